"""The fault sweep: for each operation, every system call it makes fails in
turn, through the simulator's fault injection, with each errno of
SWEEP_ERRNOS (EINTR, EAGAIN, EIO, ENODEV, EBUSY and one without a catalogue
entry). Each gives exactly its class's message, the instance stays usable
where it should, no descriptor stays open, and the log shows which calls
were made again: the opens of an I2C adapter and a GPIO chip while
interrupted, a serial byte while it cannot move yet, nothing else."""

import errno
import gc
import termios

import pytest

import lorv
from hardening_support import (CHIP_PATH, EEPROM, ERRNO_TEXT, I2C_PATH, NOT_READY, SERIAL_RECORD,
                               SETTINGS_NOT_APPLIED, SWEEP_ERRNOS, Pty, devsim, open_fds, os_error_text,
                               simulated_devices)
from hardening_support import frozen_interpreter  # noqa: F401 (a fixture)

pytestmark = pytest.mark.usefixtures("frozen_interpreter")


def calls(path, request):
    """How many times `request` reached the simulator for `path` (folded
    busy-wait repeats included), and whether the last one was injected."""
    entries = [e for e in devsim.log(path) if e["request"] == request]
    return sum(e.get("repeats", 1) for e in entries), bool(entries) and entries[-1].get("injected", False)


def failed_once(path, request):
    count, injected = calls(path, request)
    return count == 1 and injected


def expect_value_error(call, message, *args):
    with pytest.raises(ValueError) as info:
        call(*args)
    assert info.value.args == (message,)


# --- SerialBus ------------------------------------------------------------------

@pytest.fixture
def pty(no_fd_leak):
    devsim.reset()
    pair = Pty()
    cooked = termios.tcgetattr(pair.slave)

    def restart(settings=False):
        # Before each errno: nothing queued either way, nothing logged and,
        # for the open sequence, the settings of a new pty (not raw mode,
        # so that a tcsetattr that never happened shows in the read-back).
        if settings:
            termios.tcsetattr(pair.slave, termios.TCSANOW, cooked)
        termios.tcflush(pair.slave, termios.TCIOFLUSH)
        pair.drain()
        devsim.clear_log()

    pair.restart = restart
    yield pair
    pair.close()


def open_bus(pty):
    bus = lorv.SerialBus(pty.path, 9600, None, None, None)
    bus.open()
    devsim.clear_log()
    return bus


# (request, how many calls of it go through first): the open sequence in order.
OPEN_STEPS = [("open", 0), ("TIOCEXCL", 0), ("TCGETS", 0), ("TCSETS", 0), ("TCGETS", 1), ("F_SETFL", 0),
              ("TCGETS2", 0), ("TCSETS2", 0)]


@pytest.mark.parametrize("request_name,after", OPEN_STEPS)
def test_serial_open(pty, request_name, after):
    # tcsetattr's own answer is not looked at, and a read-back that fails
    # counts as one that differs: both end in the read-back's record.
    read_back = request_name == "TCSETS" or (request_name, after) == ("TCGETS", 1)
    for err in SWEEP_ERRNOS:
        pty.restart(settings=True)
        before = open_fds()
        bus = lorv.SerialBus(pty.path, 9600, None, None, None)
        devsim.fail(pty.path, request_name, err, after=after)
        record = SETTINGS_NOT_APPLIED if read_back else SERIAL_RECORD[err]
        expect_value_error(bus.open, "Failed to open serial port: " + record)
        count, injected = calls(pty.path, request_name)
        assert (count, injected) == (after + 1, True), (err, "made again")  # EINTR too: no retry
        if request_name != "open":
            assert [e["request"] for e in devsim.log(pty.path)][-2:] == ["TIOCNXCL", "close"]
        assert open_fds() == before, err
        expect_value_error(bus.input_waiting, "Port not open")  # still Closed
        bus.open()  # and nothing stands in the way of the next open
        bus.close()


@pytest.mark.parametrize("release", ["close", "free"])
@pytest.mark.parametrize("request_name", ["TIOCNXCL", "close"])
def test_serial_release_failures_are_ignored(pty, request_name, release):
    for err in SWEEP_ERRNOS:
        pty.restart()
        before = open_fds()
        bus = lorv.SerialBus(pty.path, 9600, None, None, None)
        bus.open()
        devsim.fail(pty.path, request_name, err)
        if release == "close":
            assert bus.close() is None
        else:
            del bus
            gc.collect()
        assert failed_once(pty.path, request_name), err
        assert open_fds() == before, err  # gone all the same
        again = lorv.SerialBus(pty.path, 9600, None, None, None)
        again.open()
        again.close()


@pytest.mark.parametrize("request_name", ["ppoll", "read"])
@pytest.mark.parametrize("position", [0, 1])
def test_serial_read(pty, request_name, position):
    bus = open_bus(pty)
    for err in SWEEP_ERRNOS:
        pty.restart()
        pty.send(b"ab")
        devsim.fail(pty.path, request_name, err, after=position)
        if err in NOT_READY:
            # Not ready yet: the byte is tried again at once.
            assert bus.read(2, 5.0) == list(b"ab"), err
            count, _ = calls(pty.path, request_name)
            assert count == 3, err
            continue
        if position == 0:
            expect_value_error(lambda: bus.read(2, 5.0), "Failed to read data: SerialError { err: Other }")
            assert failed_once(pty.path, request_name), err
            assert bus.read(2, 5.0) == list(b"ab")  # open, and the bytes still queued
        else:
            assert bus.read(2, 5.0) == list(b"a"), err  # what was gathered comes back
            assert bus.read(1, 5.0) == list(b"b")
    bus.close()


@pytest.mark.parametrize("request_name", ["ppoll", "write"])
@pytest.mark.parametrize("position", [0, 1])
def test_serial_write(pty, request_name, position):
    bus = open_bus(pty)
    for err in SWEEP_ERRNOS:
        pty.restart()
        devsim.fail(pty.path, request_name, err, after=position)
        if err in NOT_READY:
            assert bus.write([1, 2]) is None
            assert pty.receive(2) == b"\1\2", err
            count, _ = calls(pty.path, request_name)
            assert count == 3, err
            continue
        expect_value_error(lambda: bus.write([1, 2]), "Failed to write data: SerialError { err: Other }")
        assert pty.receive(position) == b"\1\2"[:position], err  # written before stays written
        count, injected = calls(pty.path, request_name)
        assert (count, injected) == (position + 1, True), err
        bus.write([3])
        assert pty.receive(1) == b"\3"
    bus.close()


def test_serial_flush(pty):
    bus = open_bus(pty)
    for err in SWEEP_ERRNOS:
        pty.restart()
        devsim.fail(pty.path, "TCSBRK", err)
        expect_value_error(bus.flush, "Failed to flush data: SerialError { err: Other }")
        assert failed_once(pty.path, "TCSBRK"), err  # EINTR too: the drain is not retried
        assert bus.flush() is None
    bus.close()


def test_serial_input_waiting(pty):
    bus = open_bus(pty)
    for err in SWEEP_ERRNOS:
        pty.restart()
        pty.send(b"xyz")
        devsim.fail(pty.path, "FIONREAD", err)
        expect_value_error(bus.input_waiting, "Failed to get bytes in input buffer: " + SERIAL_RECORD[err])
        assert failed_once(pty.path, "FIONREAD"), err
        assert bus.input_waiting() == 3
    bus.close()


# --- I2CBus ---------------------------------------------------------------------

@pytest.fixture
def devices(no_fd_leak):
    chip = simulated_devices()
    yield chip
    gc.collect()
    assert devsim.open_descriptors() == []


def simulated_open():
    gc.collect()  # a caught exception's traceback keeps its frames' instances
    return sorted(d["kind"] for d in devsim.open_descriptors())


@pytest.mark.parametrize("request_name", ["open", "I2C_SLAVE", "I2C_PEC"])
def test_i2c_constructor(devices, request_name):
    for err in SWEEP_ERRNOS:
        devsim.clear_log()
        devsim.fail(I2C_PATH, request_name, err)
        if request_name == "open" and err == errno.EINTR:
            bus = lorv.I2CBus(EEPROM, I2C_PATH)  # interrupted: opened again
            assert calls(I2C_PATH, "open")[0] == 2
            assert len(bus.read(1)) == 1
            del bus
            continue
        expect_value_error(lambda: lorv.I2CBus(EEPROM, I2C_PATH), "Failed to open I2C bus at " + I2C_PATH)
        assert failed_once(I2C_PATH, request_name), err
        assert simulated_open() == [], err


@pytest.mark.parametrize("request_name", ["I2C_SLAVE", "I2C_PEC"])
def test_i2c_constructor_cleanup_close_fails_too(devices, request_name):
    for err in SWEEP_ERRNOS:
        devsim.fail(I2C_PATH, request_name, errno.EIO)
        devsim.fail(I2C_PATH, "close", err)
        expect_value_error(lambda: lorv.I2CBus(EEPROM, I2C_PATH), "Failed to open I2C bus at " + I2C_PATH)
        assert simulated_open() == [], err


# The first transfer of an instance opens the adapter again at its address,
# then closes the file it had.
FIRST_TRANSFER = ["open", "I2C_SLAVE", "I2C_PEC", "close", "I2C_RDWR"]
TRANSFERS = {
    "read": (lambda bus: bus.read(2), "Failed to read from I2C bus"),
    "write": (lambda bus: bus.write([0x10, 0xAA]), "Failed to write to I2C bus"),
}


@pytest.mark.parametrize("method", TRANSFERS)
@pytest.mark.parametrize("request_name", FIRST_TRANSFER)
def test_i2c_first_transfer(devices, method, request_name):
    transfer, message = TRANSFERS[method]
    for err in SWEEP_ERRNOS:
        bus = lorv.I2CBus(EEPROM, I2C_PATH)
        devsim.clear_log()
        devsim.fail(I2C_PATH, request_name, err)
        if request_name == "close" or (request_name == "open" and err == errno.EINTR):
            # A failing close of the old file is of no concern; an
            # interrupted open is made again.
            transfer(bus)
            assert calls(I2C_PATH, request_name)[0] == (2 if request_name == "open" else 1)
        else:
            expect_value_error(transfer, message, bus)
            assert failed_once(I2C_PATH, request_name), err
            transfer(bus)  # usable: the next call binds again
        assert simulated_open() == ["i2c-adapter"], err
        del bus


@pytest.mark.parametrize("method", TRANSFERS)
def test_i2c_bound_transfer(devices, method):
    transfer, message = TRANSFERS[method]
    bus = lorv.I2CBus(EEPROM, I2C_PATH)
    transfer(bus)
    for err in SWEEP_ERRNOS:
        devsim.clear_log()
        devsim.fail(I2C_PATH, "I2C_RDWR", err)
        expect_value_error(lambda: transfer(bus), message)
        assert failed_once(I2C_PATH, "I2C_RDWR"), err  # EINTR too
        assert [e["request"] for e in devsim.log(I2C_PATH)] == ["I2C_RDWR"]  # no rebinding either
        transfer(bus)


def test_i2c_free_with_failing_close(devices):
    for err in SWEEP_ERRNOS:
        bus = lorv.I2CBus(EEPROM, I2C_PATH)
        bus.read(1)
        devsim.fail(I2C_PATH, "close", err)
        del bus
        assert simulated_open() == [], err


# --- GPIO -----------------------------------------------------------------------

GPIO_CONSTRUCTOR = {
    "open": None,  # the OS error text
    "GPIO_GET_CHIPINFO_IOCTL": "Ioctl to get chip info failed: ",
    "GPIO_GET_LINEHANDLE_IOCTL": "Ioctl to get line handle failed: ",
    "GPIO_GET_LINEINFO_IOCTL": "Ioctl to get line info failed: ",
}


@pytest.mark.parametrize("request_name", GPIO_CONSTRUCTOR)
def test_gpio_constructor(devices, request_name):
    head = GPIO_CONSTRUCTOR[request_name]
    for err in SWEEP_ERRNOS:
        devsim.clear_log()
        devsim.fail(CHIP_PATH, request_name, err)
        if request_name == "open" and err == errno.EINTR:
            gpio = lorv.GPIO(CHIP_PATH, 2, "in", "low")
            assert calls(CHIP_PATH, "open")[0] == 2
            gpio.set_state("high")
            del gpio
            continue
        message = os_error_text(err) if head is None else head + ERRNO_TEXT[err]
        expect_value_error(lambda: lorv.GPIO(CHIP_PATH, 2, "in", "low"), message)
        assert failed_once(CHIP_PATH, request_name), err
        assert simulated_open() == [], err
        assert not devices.line(2)["requested"], err
    lorv.GPIO(CHIP_PATH, 2, "in", "low")  # the line is free


@pytest.mark.parametrize("request_name,closes", [("GPIO_GET_CHIPINFO_IOCTL", 1), ("GPIO_GET_LINEINFO_IOCTL", 2)])
def test_gpio_constructor_cleanup_closes_fail_too(devices, request_name, closes):
    for err in SWEEP_ERRNOS:
        for which in range(closes):  # the handle's, then the chip's
            devsim.fail(CHIP_PATH, request_name, errno.EIO)
            devsim.fail(CHIP_PATH, "close", err, after=which)
            with pytest.raises(ValueError):
                lorv.GPIO(CHIP_PATH, 2, "in", "low")
            assert simulated_open() == [], (err, which)
            assert not devices.line(2)["requested"], (err, which)
    lorv.GPIO(CHIP_PATH, 2, "in", "low")


@pytest.mark.parametrize("request_name,call,head", [
    ("GPIOHANDLE_SET_LINE_VALUES_IOCTL", lambda g: g.set_state("high"), "Ioctl to set line value failed: "),
    ("GPIOHANDLE_GET_LINE_VALUES_IOCTL", lambda g: g.get_state(), "Ioctl to get line value failed: "),
])
def test_gpio_methods(devices, request_name, call, head):
    gpio = lorv.GPIO(CHIP_PATH, 2, "in", "low")
    for err in SWEEP_ERRNOS:
        devsim.clear_log()
        devsim.fail(CHIP_PATH, request_name, err)
        expect_value_error(lambda: call(gpio), head + ERRNO_TEXT[err])
        assert failed_once(CHIP_PATH, request_name), err  # EINTR too
        gpio.set_state("high")
        assert gpio.get_state() == "high"
        gpio.set_state("low")


def test_gpio_free_with_failing_closes(devices):
    for err in SWEEP_ERRNOS:
        for which in (0, 1):  # the line handle's close, then the chip's
            gpio = lorv.GPIO(CHIP_PATH, 2, "in", "low")
            devsim.fail(CHIP_PATH, "close", err, after=which)
            del gpio
            assert simulated_open() == [], (err, which)
            assert not devices.line(2)["requested"]


def test_every_errno_of_the_sweep_has_its_texts():
    assert set(SWEEP_ERRNOS) == set(ERRNO_TEXT) == set(SERIAL_RECORD)
