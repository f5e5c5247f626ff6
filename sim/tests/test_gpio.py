"""GPIO chips through the character device, uAPI v1: line handles and line
event handles."""

import ctypes
import errno
import fcntl
import os
import select
import time

import pytest

import devsim
from testkit.uapi import (EVENT_REQ_FALLING, EVENT_REQ_RISING, GPIO_GET_CHIPINFO_IOCTL, GPIO_GET_LINEEVENT_IOCTL,
                        GPIO_GET_LINEHANDLE_IOCTL, GPIO_GET_LINEINFO_IOCTL,
                        GPIOHANDLE_GET_LINE_VALUES_IOCTL, GPIOHANDLE_SET_LINE_VALUES_IOCTL,
                        GPIOLINE_FLAG_ACTIVE_LOW, GPIOLINE_FLAG_IS_OUT, GPIOLINE_FLAG_KERNEL,
                        GPIOLINE_FLAG_OPEN_DRAIN, REQ_ACTIVE_LOW, REQ_BIAS_DISABLE, REQ_INPUT, REQ_OPEN_DRAIN,
                        REQ_OPEN_SOURCE, REQ_OUTPUT, REQ_PULL_DOWN, REQ_PULL_UP, GpiochipInfo, GpiohandleData,
                        GpioeventData, GpioeventRequest, GpiohandleRequest, GpiolineInfo)

CHIP = "/dev/gpiochip0"
ACTIVE_LOW, HELD, CLEARING = 3, 6, 5


@pytest.fixture
def chip():
    return devsim.gpio_chip(CHIP, 8, name="gpiochip0", label="sim", active_low=(ACTIVE_LOW, CLEARING),
                            used={HELD: "kernel"}, names=["LED", "BUTTON"], request_clears_active_low=[CLEARING])


@pytest.fixture
def chip_fd(chip):
    fd = os.open(CHIP, os.O_RDONLY | os.O_CLOEXEC)
    yield fd
    os.close(fd)


def line_info(fd, offset):
    info = GpiolineInfo(line_offset=offset)
    fcntl.ioctl(fd, GPIO_GET_LINEINFO_IOCTL, info)
    return info


def request(fd, offsets, flags, defaults=(), label=b"test"):
    req = GpiohandleRequest(flags=flags, lines=len(offsets), consumer_label=label)
    for i, off in enumerate(offsets):
        req.lineoffsets[i] = off
    for i, value in enumerate(defaults):
        req.default_values[i] = value
    fcntl.ioctl(fd, GPIO_GET_LINEHANDLE_IOCTL, req)
    return req.fd


def get_values(handle):
    data = GpiohandleData()
    fcntl.ioctl(handle, GPIOHANDLE_GET_LINE_VALUES_IOCTL, data)
    return list(data.values)


def set_values(handle, *values):
    data = GpiohandleData()
    data.values[:len(values)] = list(values)
    fcntl.ioctl(handle, GPIOHANDLE_SET_LINE_VALUES_IOCTL, data)


def errno_of(call, *args, **kwargs):
    with pytest.raises(OSError) as info:
        call(*args, **kwargs)
    return info.value.errno


def test_chip_info(chip_fd):
    info = GpiochipInfo()
    fcntl.ioctl(chip_fd, GPIO_GET_CHIPINFO_IOCTL, info)
    assert (info.name, info.label, info.lines) == (b"gpiochip0", b"sim", 8)


@pytest.mark.parametrize("offset, flags, name, consumer", [
    (0, 0, b"LED", b""),
    (ACTIVE_LOW, GPIOLINE_FLAG_ACTIVE_LOW, b"", b""),
    (HELD, GPIOLINE_FLAG_KERNEL, b"", b"kernel"),
    (7, 0, b"", b""),
])
def test_line_info(chip_fd, offset, flags, name, consumer):
    info = line_info(chip_fd, offset)
    assert (info.flags, info.name, info.consumer) == (flags, name, consumer)


def test_line_info_offset_out_of_range(chip_fd):
    assert errno_of(line_info, chip_fd, 8) == errno.EINVAL


@pytest.mark.parametrize("offsets, flags, expected", [
    ([0], REQ_INPUT | REQ_OUTPUT, errno.EINVAL),
    ([0], REQ_OPEN_DRAIN, errno.EINVAL),                   # drive flags need OUTPUT
    ([0], REQ_INPUT | REQ_OPEN_SOURCE, errno.EINVAL),
    ([0], REQ_OUTPUT | REQ_OPEN_DRAIN | REQ_OPEN_SOURCE, errno.EINVAL),
    ([0], REQ_PULL_UP, errno.EINVAL),                      # bias needs a direction
    ([0], REQ_INPUT | REQ_PULL_UP | REQ_PULL_DOWN, errno.EINVAL),
    ([0], REQ_INPUT | REQ_BIAS_DISABLE | REQ_PULL_DOWN, errno.EINVAL),
    ([0], 1 << 8, errno.EINVAL),                           # unknown flag bit
    ([], REQ_OUTPUT, errno.EINVAL),                        # lines 0
    ([0] * 65, REQ_OUTPUT, errno.EINVAL),                  # lines above 64
    ([8], REQ_OUTPUT, errno.EINVAL),                       # offset out of range
    ([HELD], REQ_OUTPUT, errno.EBUSY),                     # a kernel driver holds it
    ([1, 1], REQ_OUTPUT, errno.EBUSY),                     # the same line twice
    ([0, 8], REQ_OUTPUT, errno.EINVAL),
])
def test_line_request_refusals_hold_nothing(no_leak, chip_fd, offsets, flags, expected):
    if len(offsets) > 64:
        req = GpiohandleRequest(flags=flags, lines=65)
        assert errno_of(fcntl.ioctl, chip_fd, GPIO_GET_LINEHANDLE_IOCTL, req) == expected
    else:
        assert errno_of(request, chip_fd, offsets, flags) == expected
    assert line_info(chip_fd, 0).flags == 0
    assert line_info(chip_fd, 1).flags == 0


@pytest.mark.parametrize("flags", [0, REQ_ACTIVE_LOW, REQ_INPUT | REQ_PULL_UP, REQ_OUTPUT | REQ_OPEN_DRAIN,
                                   REQ_OUTPUT | REQ_BIAS_DISABLE])
def test_valid_flag_combinations(chip_fd, flags):
    os.close(request(chip_fd, [0], flags))


def test_handle_holds_the_line_until_closed(no_leak, chip_fd):
    handle = request(chip_fd, [0], REQ_OUTPUT | REQ_OPEN_DRAIN, label=b"relay")
    assert handle not in (chip_fd, -1) and handle in map(int, os.listdir("/proc/self/fd"))
    info = line_info(chip_fd, 0)
    assert info.flags == GPIOLINE_FLAG_KERNEL | GPIOLINE_FLAG_IS_OUT | GPIOLINE_FLAG_OPEN_DRAIN
    assert info.consumer == b"relay"
    assert errno_of(request, chip_fd, [0], REQ_OUTPUT) == errno.EBUSY
    os.close(handle)
    assert line_info(chip_fd, 0).flags & GPIOLINE_FLAG_KERNEL == 0
    os.close(request(chip_fd, [0], REQ_OUTPUT))


def test_handle_outlives_the_chip_descriptor(no_leak, chip):
    fd = os.open(CHIP, os.O_RDONLY)
    handle = request(fd, [2], REQ_OUTPUT, defaults=[1])
    os.close(fd)
    set_values(handle, 0)
    assert chip.level(2) == 0
    os.close(handle)


def test_output_values_are_logical(chip_fd, chip):
    handle = request(chip_fd, [0, ACTIVE_LOW], REQ_OUTPUT, defaults=[1, 1])
    try:
        # The active-low line is driven low for a logical 1.
        assert (chip.level(0), chip.level(ACTIVE_LOW)) == (1, 0)
        assert get_values(handle)[:3] == [1, 1, 0]
        set_values(handle, 0, 0)
        assert (chip.level(0), chip.level(ACTIVE_LOW)) == (0, 1)
        set_values(handle, 7, 0)  # any non-zero value is 1
        assert chip.level(0) == 1
    finally:
        os.close(handle)


def test_input_values_follow_the_outside_level(chip_fd, chip):
    handle = request(chip_fd, [1, ACTIVE_LOW], REQ_INPUT)
    try:
        assert get_values(handle)[:2] == [0, 1]
        chip.drive_input(1, 1)
        chip.drive_input(ACTIVE_LOW, 1)
        assert get_values(handle)[:2] == [1, 0]
        assert errno_of(set_values, handle, 1) == errno.EPERM
        assert line_info(chip_fd, 1).flags == GPIOLINE_FLAG_KERNEL
    finally:
        os.close(handle)


@pytest.mark.parametrize("offset, flags, active_low_after", [
    (ACTIVE_LOW, REQ_OUTPUT, True),       # this line keeps its flag
    (CLEARING, REQ_OUTPUT, False),        # this one behaves like newer kernels
    (CLEARING, REQ_OUTPUT | REQ_ACTIVE_LOW, True),
    (0, REQ_OUTPUT | REQ_ACTIVE_LOW, True),
])
def test_active_low_after_request(chip_fd, offset, flags, active_low_after):
    handle = request(chip_fd, [offset], flags)
    try:
        assert bool(line_info(chip_fd, offset).flags & GPIOLINE_FLAG_ACTIVE_LOW) == active_low_after
    finally:
        os.close(handle)
    # Released, the line has lost the flag, a configured one too, as the
    # kernel clears it when it frees the line; it stays an output.
    assert line_info(chip_fd, offset).flags == GPIOLINE_FLAG_IS_OUT


def test_log_of_a_line_request(chip_fd):
    label = b"x" * 32  # fills the field without a terminating zero
    handle = request(chip_fd, [4], REQ_OUTPUT, defaults=[1], label=label)
    # The consumer shown is cut to fit the 32-byte field with its zero.
    assert line_info(chip_fd, 4).consumer == b"x" * 31
    set_values(handle, 0)
    os.close(handle)
    entries = devsim.log(CHIP)
    req = next(e for e in entries if e["request"] == "GPIO_GET_LINEHANDLE_IOCTL")
    assert req["lineoffsets"] == [4] + [0] * 63
    assert req["default_values"] == [1] + [0] * 63
    assert (req["flags"], req["lines"], req["fd"], req["result"]) == (REQ_OUTPUT, 1, handle, 0)
    assert req["consumer_label"] == label
    later = [e for e in entries if e.get("descriptor") == handle]
    assert [e["request"] for e in later] == ["GPIOHANDLE_SET_LINE_VALUES_IOCTL", "close"]
    assert all(e["path"] == CHIP for e in later)
    assert later[0]["values"] == [0] * 64


def test_unknown_requests_are_einval(chip_fd):
    handle = request(chip_fd, [0], REQ_OUTPUT)
    try:
        assert errno_of(fcntl.ioctl, chip_fd, 0x5401, bytes(60)) == errno.EINVAL
        assert errno_of(fcntl.ioctl, handle, 0x5401, bytes(60)) == errno.EINVAL
    finally:
        os.close(handle)


def test_fault_on_a_line_handle_request(no_leak, chip_fd):
    devsim.fail(CHIP, "GPIOHANDLE_GET_LINE_VALUES_IOCTL", errno.EIO)
    handle = request(chip_fd, [0], REQ_INPUT)
    assert errno_of(get_values, handle) == errno.EIO
    assert get_values(handle)[0] == 0
    os.close(handle)


def request_events(fd, offset, handleflags=REQ_INPUT, eventflags=EVENT_REQ_RISING | EVENT_REQ_FALLING):
    req = GpioeventRequest(lineoffset=offset, handleflags=handleflags, eventflags=eventflags, consumer_label=b"ev")
    fcntl.ioctl(fd, GPIO_GET_LINEEVENT_IOCTL, req)
    return req.fd


def edge_events(fd):
    size = ctypes.sizeof(GpioeventData)
    data = os.read(fd, 64 * size)
    return [GpioeventData.from_buffer_copy(data, i) for i in range(0, len(data), size)]


@pytest.mark.parametrize("offset, handleflags, eventflags, expected", [
    (8, REQ_INPUT, EVENT_REQ_RISING, errno.EINVAL),
    (0, REQ_OUTPUT, EVENT_REQ_RISING, errno.EINVAL),             # events only on an input
    (0, REQ_OPEN_DRAIN, EVENT_REQ_RISING, errno.EINVAL),
    (0, REQ_INPUT, 4, errno.EINVAL),                             # unknown event flag
    (0, 1 << 8, EVENT_REQ_RISING, errno.EINVAL),
    (0, REQ_INPUT | REQ_PULL_UP | REQ_PULL_DOWN, EVENT_REQ_RISING, errno.EINVAL),
    (HELD, REQ_INPUT, EVENT_REQ_RISING, errno.EBUSY),
])
def test_line_event_refusals_hold_nothing(no_leak, chip_fd, offset, handleflags, eventflags, expected):
    assert errno_of(request_events, chip_fd, offset, handleflags, eventflags) == expected
    assert line_info(chip_fd, 0).flags == 0


def test_line_events(no_leak, chip_fd, chip):
    # Line 3 is active low: its level falling is a rising edge.
    events = request_events(chip_fd, ACTIVE_LOW, REQ_INPUT, EVENT_REQ_RISING)
    try:
        assert line_info(chip_fd, ACTIVE_LOW).flags == GPIOLINE_FLAG_KERNEL | GPIOLINE_FLAG_ACTIVE_LOW
        assert select.select([events], [events], [], 0) == ([], [], [])
        before = time.monotonic_ns()
        chip.drive_input(ACTIVE_LOW, 1)  # logical 0: a falling edge, not asked for
        chip.drive_input(ACTIVE_LOW, 0)
        assert select.select([events], [], [], 0)[0] == [events]
        (e,) = edge_events(events)
        assert e.id == 1 and before <= e.timestamp <= time.monotonic_ns()
        data = GpiohandleData()
        fcntl.ioctl(events, GPIOHANDLE_GET_LINE_VALUES_IOCTL, data)
        assert data.values[0] == 1
        assert errno_of(set_values, events, 0) == errno.EINVAL
        assert errno_of(os.read, events, ctypes.sizeof(GpioeventData) - 1) == errno.EINVAL
        # The queue holds 16 events; those that find it full are dropped.
        for i in range(20):
            if i == 16:
                full = time.monotonic_ns()
            chip.drive_input(ACTIVE_LOW, 1)
            chip.drive_input(ACTIVE_LOW, 0)
        got = edge_events(events)
        assert len(got) == 16 and all(e.timestamp < full for e in got)
    finally:
        os.close(events)
    assert line_info(chip_fd, ACTIVE_LOW).flags & GPIOLINE_FLAG_KERNEL == 0
