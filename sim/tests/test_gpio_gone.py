"""A GPIO chip taken away with lines held (devsim.remove_chip), as when its
driver is unbound or a USB GPIO expander is pulled out, and brought back
(devsim.restore_chip): what the descriptors open on it answer, and what the
chip is once it is back."""

import errno
import fcntl
import os
import select

import pytest

import devsim
from testkit.uapi import (EVENT_REQ_RISING, GPIO_GET_CHIPINFO_IOCTL, GPIO_GET_LINEEVENT_IOCTL,
                          GPIO_GET_LINEINFO_IOCTL, GPIOHANDLE_GET_LINE_VALUES_IOCTL, GPIOHANDLE_SET_LINE_VALUES_IOCTL,
                          REQ_INPUT, REQ_OUTPUT, GpiochipInfo, GpioeventRequest, GpiohandleData, GpiolineInfo,
                          request_line)

pytestmark = pytest.mark.arch_independent

CHIP = "/dev/gpiochip3"
KERNEL = 3  # a line a kernel driver holds


def fds():
    return sorted(os.listdir("/proc/self/fd"))


def errno_of(call):
    try:
        call()
    except OSError as e:
        return errno.errorcode[e.errno]
    return None


@pytest.fixture
def chip():
    devsim.reset()
    devsim.gpio_chip(CHIP, 4, label="expander", used={KERNEL: "kernel"}, pulls={1: "pull-up"})
    yield devsim.GpioChip(CHIP)
    devsim.reset()


def test_held_lines_and_the_chip_descriptor_answer_enodev_and_the_path_goes(chip):
    before = fds()
    chip_fd = os.open(CHIP, os.O_RDONLY)
    out = request_line(chip_fd, 0, REQ_OUTPUT, 1)
    in_ = request_line(chip_fd, 1, REQ_INPUT)
    event = GpioeventRequest(lineoffset=2, handleflags=REQ_INPUT, eventflags=EVENT_REQ_RISING, consumer_label=b"t")
    fcntl.ioctl(chip_fd, GPIO_GET_LINEEVENT_IOCTL, event)
    devsim.remove_chip(CHIP)
    # A wait on what was open on it ends at once: hung up and in error.
    waits = select.poll()
    for fd in (chip_fd, event.fd):
        waits.register(fd, select.POLLIN)
    assert sorted(waits.poll(60_000)) == sorted((fd, select.POLLHUP | select.POLLERR) for fd in (chip_fd, event.fd))
    answers = {
        "chip info": errno_of(lambda: fcntl.ioctl(chip_fd, GPIO_GET_CHIPINFO_IOCTL, GpiochipInfo())),
        "line info": errno_of(lambda: fcntl.ioctl(chip_fd, GPIO_GET_LINEINFO_IOCTL, GpiolineInfo(line_offset=0))),
        "set": errno_of(lambda: fcntl.ioctl(out, GPIOHANDLE_SET_LINE_VALUES_IOCTL, GpiohandleData())),
        "get": errno_of(lambda: fcntl.ioctl(in_, GPIOHANDLE_GET_LINE_VALUES_IOCTL, GpiohandleData())),
        "open": errno_of(lambda: os.open(CHIP, os.O_RDONLY)),
        "stat": errno_of(lambda: os.stat(CHIP)),
    }
    assert answers == {"chip info": "ENODEV", "line info": "ENODEV", "set": "ENODEV", "get": "ENODEV",
                       "open": "ENOENT", "stat": "ENOENT"}
    assert os.path.basename(CHIP) not in os.listdir("/dev")
    with pytest.raises(LookupError):
        devsim.remove_chip(CHIP)  # gone already
    # Closing what was open on it gives nothing back and leaves nothing open.
    assert errno_of(lambda: os.read(event.fd, 16)) == "ENODEV"
    for fd in (out, in_, event.fd, chip_fd):
        os.close(fd)
    assert fds() == before


def test_back_again_it_is_a_new_device_and_the_old_descriptors_stay_dead(chip):
    chip_fd = os.open(CHIP, os.O_RDONLY)
    out = request_line(chip_fd, 0, REQ_OUTPUT, 1)
    devsim.remove_chip(CHIP)
    devsim.restore_chip(CHIP)
    with pytest.raises(LookupError):
        devsim.restore_chip(CHIP)  # back already
    try:
        # The descriptors of before are the old device's.
        assert errno_of(lambda: fcntl.ioctl(out, GPIOHANDLE_SET_LINE_VALUES_IOCTL, GpiohandleData())) == "ENODEV"
        assert errno_of(lambda: fcntl.ioctl(chip_fd, GPIO_GET_CHIPINFO_IOCTL, GpiochipInfo())) == "ENODEV"
        # The lines requests held are free, at their pulls; the kernel's stays held.
        assert {o: chip.line(o)["requested"] for o in range(4)} == {0: False, 1: False, 2: False, KERNEL: True}
        assert [chip.level(o) for o in (0, 1)] == [0, 1]
        fresh = os.open(CHIP, os.O_RDONLY)
        try:
            again = request_line(fresh, 0, REQ_OUTPUT, 1)
            assert chip.level(0) == 1
            os.close(again)
        finally:
            os.close(fresh)
    finally:
        os.close(out)
        os.close(chip_fd)


def test_a_chip_made_at_its_path_meanwhile_keeps_it(chip):
    devsim.remove_chip(CHIP)
    devsim.gpio_chip(CHIP, 2, label="another")
    with pytest.raises(ValueError, match="another device"):
        devsim.restore_chip(CHIP)
    assert devsim.GpioChip(CHIP).line(0)["requested"] is False
