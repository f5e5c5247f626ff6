"""GPIO end to end under the device simulator."""

import errno
import gc
import os

import pytest

import lorv
from conftest import open_fds

devsim = pytest.importorskip("devsim", reason="needs the device simulator (run under sim/run)")
if not devsim.loaded():  # installed with lorv, but this process is in no simulated world
    pytest.skip("needs the device simulator (run under sim/run)", allow_module_level=True)

CHIP = "/dev/gpiochip5"
GPIOHANDLE_REQUEST_OUTPUT = 1 << 1


@pytest.fixture
def chip(no_fd_leak):
    devsim.reset()
    c = devsim.gpio_chip(CHIP, 8, name="gpiochip5", label="test", active_low=(3,), used={6: "kernel"})
    yield c
    gc.collect()
    assert devsim.open_descriptors() == []


def requests():
    return [e["request"] for e in devsim.log(CHIP)]


@pytest.mark.parametrize("direction,state", [("in", "low"), ("in", "high"), ("out", "high"), ("out", "low")])
def test_every_instance_requests_its_line_as_an_output_driven_low(chip, direction, state):
    gpio = lorv.GPIO(CHIP, 2, direction, state)
    (request,) = [e for e in devsim.log(CHIP) if e["request"] == "GPIO_GET_LINEHANDLE_IOCTL"]
    assert request["flags"] == GPIOHANDLE_REQUEST_OUTPUT
    assert request["lines"] == 1
    assert request["lineoffsets"][0] == 2
    assert request["default_values"][0] == 0
    assert bytes(request["consumer_label"]) == b"gpio" + bytes(28)
    assert chip.level(2) == 0
    assert requests() == ["open", "GPIO_GET_CHIPINFO_IOCTL", "GPIO_GET_LINEHANDLE_IOCTL", "GPIO_GET_LINEINFO_IOCTL"]
    del gpio


@pytest.mark.parametrize("pin,clears,written", [
    (0, False, [1, 0, 1]),  # a plain line: the values go out as they are
    (3, False, [0, 1, 0]),  # active-low kept by the request: lorv inverts, the kernel inverts back
    (3, True, [1, 0, 1]),   # a kernel whose request clears active-low: the line info says so
])
def test_set_and_get_state_drive_the_physical_level(no_fd_leak, pin, clears, written):
    devsim.reset()
    chip = devsim.gpio_chip(CHIP, 8, active_low=(3,), request_clears_active_low=(3,) if clears else ())
    gpio = lorv.GPIO(CHIP, pin, "in", "low")
    for state in ("high", "low", "high"):
        gpio.set_state(state)
        assert chip.level(pin) == (state == "high")
        assert gpio.get_state() == state
    values = [e["values"][0] for e in devsim.log(CHIP) if e["request"] == "GPIOHANDLE_SET_LINE_VALUES_IOCTL"]
    assert values == written
    del gpio
    gc.collect()
    assert devsim.open_descriptors() == []


def test_set_state_drives_lines_of_either_direction(chip):
    gpio = lorv.GPIO(CHIP, 1, "out", "low")
    gpio.set_state(state="high")
    assert chip.level(1) == 1


def test_get_state_on_an_output_makes_no_request(chip):
    gpio = lorv.GPIO(CHIP, 1, "out", "low")
    devsim.clear_log()
    with pytest.raises(ValueError):
        gpio.get_state()
    assert requests() == []
    gpio.set_state("high")


CONSTRUCTOR_CHECKS = [
    (("IN", "low"), "Invalid direction value: IN"),
    (("", "low"), "Invalid direction value: "),
    (("input", "bad"), "Invalid direction value: input"),
    (("in", "Low"), "Invalid state value: Low"),
    (("out", ""), "Invalid state value: "),
]


@pytest.mark.parametrize("args,message", CONSTRUCTOR_CHECKS)
def test_direction_and_state_checks_touch_no_device(chip, args, message):
    devsim.clear_log()
    with pytest.raises(ValueError) as info:
        lorv.GPIO(CHIP, 0, *args)
    assert info.value.args == (message,)
    assert requests() == []


def test_set_state_refuses_other_words_without_touching_the_line(chip):
    gpio = lorv.GPIO(CHIP, 0, "in", "low")
    gpio.set_state("high")
    devsim.clear_log()
    for word in ("HIGH", "1", "on"):
        with pytest.raises(ValueError) as info:
            gpio.set_state(word)
        assert info.value.args == ("Invalid state value: " + word,)
    assert requests() == []
    assert chip.level(0) == 1


class Word(str):
    pass


@pytest.mark.parametrize("word,level", [(Word("high"), 1), (Word("low"), 0), ("hig" + "h", 1)])
def test_set_state_takes_the_words_as_any_str(chip, word, level):
    gpio = lorv.GPIO(CHIP, 0, "in", "low")
    gpio.set_state("high" if level == 0 else "low")
    gpio.set_state(state=word)
    assert chip.level(0) == level


@pytest.mark.parametrize("word,exc,args", [
    ("high\0", ValueError, ("Invalid state value: high\0",)),
    ("lo", ValueError, ("Invalid state value: lo",)),
    ("", ValueError, ("Invalid state value: ",)),
    ("h\u00efgh", ValueError, ("Invalid state value: h\u00efgh",)),
    (Word("HIGH"), ValueError, ("Invalid state value: HIGH",)),
    (b"high", TypeError, ("argument 'state': 'bytes' object cannot be converted to 'PyString'",)),
    ("\udc80", UnicodeEncodeError, None),
])
def test_set_state_refuses_near_words_as_before(chip, word, exc, args):
    gpio = lorv.GPIO(CHIP, 0, "in", "low")
    devsim.clear_log()
    with pytest.raises(exc) as info:
        gpio.set_state(word)
    assert type(info.value) is exc
    if args is not None:
        assert info.value.args == args
    assert requests() == []
    gpio.set_state("high")  # the instance is free again
    assert chip.level(0) == 1


def test_offset_out_of_range_closes_the_chip(chip):
    with pytest.raises(ValueError) as info:
        lorv.GPIO(CHIP, 8, "in", "low")
    assert info.value.args == ("Offset 8 is out of range",)
    assert requests() == ["open", "GPIO_GET_CHIPINFO_IOCTL", "close"]
    lorv.GPIO(CHIP, 7, "in", "low")


def test_line_held_by_another_consumer(chip):
    with pytest.raises(ValueError) as info:
        lorv.GPIO(CHIP, 6, "in", "low")
    assert info.value.args == ("Ioctl to get line handle failed: EBUSY: Device or resource busy",)


def test_line_held_by_another_instance_until_it_is_freed(chip):
    first = lorv.GPIO(CHIP, 4, "in", "low")
    with pytest.raises(ValueError, match="^Ioctl to get line handle failed: EBUSY: Device or resource busy$"):
        lorv.GPIO(CHIP, 4, "out", "low")
    del first
    lorv.GPIO(CHIP, 4, "out", "low")


def test_chip_stays_open_while_the_instance_lives(chip):
    before = open_fds()
    gpio = lorv.GPIO(CHIP, 0, "in", "low")
    assert len(set(open_fds()) - set(before)) == 2  # the chip and the line handle
    del gpio
    assert open_fds() == before
    assert requests().count("close") == 2


def test_missing_chip_gives_the_os_error_text(no_fd_leak):
    with pytest.raises(ValueError) as info:
        lorv.GPIO("/dev/no-such-gpiochip", 0, "in", "low")
    assert info.value.args == (os.strerror(errno.ENOENT) + " (os error 2)",)


def test_path_with_a_nul_byte(no_fd_leak):
    with pytest.raises(ValueError) as info:
        lorv.GPIO("/dev/gpio\0chip0", 0, "in", "low")
    assert info.value.args == ("file name contained an unexpected NUL byte",)


@pytest.mark.kernel_ioctl_answer
def test_null_device_is_not_a_chip(no_fd_leak):
    with pytest.raises(ValueError) as info:
        lorv.GPIO("/dev/null", 0, "in", "low")
    assert info.value.args == ("Ioctl to get chip info failed: ENOTTY: Not a typewriter",)


INJECTED = [
    ("GPIO_GET_CHIPINFO_IOCTL", errno.EIO, "Ioctl to get chip info failed: EIO: I/O error"),
    ("GPIO_GET_LINEHANDLE_IOCTL", errno.EINVAL, "Ioctl to get line handle failed: EINVAL: Invalid argument"),
    ("GPIO_GET_LINEINFO_IOCTL", errno.ENODEV, "Ioctl to get line info failed: ENODEV: No such device"),
    ("GPIO_GET_LINEINFO_IOCTL", 200, "Ioctl to get line info failed: UnknownErrno: Unknown errno"),
]


@pytest.mark.parametrize("request_name,err,message", INJECTED)
def test_constructor_failures_release_everything(chip, request_name, err, message):
    devsim.fail(CHIP, request_name, err)
    with pytest.raises(ValueError) as info:
        lorv.GPIO(CHIP, 0, "in", "low")
    assert info.value.args == (message,)
    lorv.GPIO(CHIP, 0, "in", "low")  # the line came back


def test_chip_open_is_retried_while_interrupted(chip):
    devsim.fail(CHIP, "open", errno.EINTR, times=2)
    gpio = lorv.GPIO(CHIP, 0, "in", "low")
    assert requests().count("open") == 3
    gpio.set_state("high")


@pytest.mark.parametrize("err,text", [(errno.EIO, "EIO: I/O error"), (errno.EAGAIN, "EAGAIN: Try again"),
                                      (134, "UnknownErrno: Unknown errno")])
def test_failed_value_transfers_leave_the_instance_usable(chip, err, text):
    gpio = lorv.GPIO(CHIP, 0, "in", "low")
    devsim.fail(CHIP, "GPIOHANDLE_SET_LINE_VALUES_IOCTL", err)
    with pytest.raises(ValueError) as info:
        gpio.set_state("high")
    assert info.value.args == ("Ioctl to set line value failed: " + text,)
    devsim.fail(CHIP, "GPIOHANDLE_GET_LINE_VALUES_IOCTL", err)
    with pytest.raises(ValueError) as info:
        gpio.get_state()
    assert info.value.args == ("Ioctl to get line value failed: " + text,)
    gpio.set_state("high")
    assert gpio.get_state() == "high"


def test_pin_bounds_pass_the_conversion(chip):
    big = devsim.gpio_chip("/dev/gpiochip9", 256)
    for pin in (0, 255):
        lorv.GPIO("/dev/gpiochip9", pin, "in", "low")
    with pytest.raises(OverflowError):
        lorv.GPIO("/dev/gpiochip9", 256, "in", "low")
    del big


def test_keyword_names(chip):
    gpio = lorv.GPIO(state="low", direction="in", pin=0, path=CHIP)
    with pytest.raises(TypeError) as info:
        gpio.set_state(value="high")
    assert info.value.args == ("GPIO.set_state() got an unexpected keyword argument 'value'",)
