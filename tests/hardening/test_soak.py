"""Leak soaks: every operation of every class, on its success path and on
each of its failure paths, thousands of times in this process. Before and
after each soak the process's descriptors, Python blocks, native heap bytes
and resident memory are taken (hardening_support.Footprint); any growth
beyond the allocators' noise fails. The counts are chosen so that each soak
takes a fraction of a second: a leak of one block or one heap chunk per call
shows as thousands."""

import errno
import select
import sys
import termios

import pytest

import lorv
from hardening_support import (CHIP_PATH, EEPROM, HELD, I2C_PATH, KERNEL_LINE, SILENT, Pty, devsim,
                               panic_error, simulated_descriptors_closed, simulated_devices, soak)
from hardening_support import frozen_interpreter  # noqa: F401 (a fixture)

pytestmark = pytest.mark.usefixtures("frozen_interpreter")

# Calls per soak. A leak of one Python block or one heap chunk per call
# leaves at least this many behind, far beyond the slack of
# hardening_support.growth; FEWER is for calls that cost a
# hundred microseconds or more.
MANY = 2000
FEWER = 1000


class Rig:
    """A pty, a simulated adapter and chip, and one instance of each class."""

    def __init__(self):
        self.chip = simulated_devices()
        self.pty = Pty()
        self.bus = lorv.SerialBus(self.pty.path, 115200, None, None, None)
        self.bus.open()
        self.closed = lorv.SerialBus(self.pty.path, 115200, None, None, None)
        self.i2c = lorv.I2CBus(EEPROM, I2C_PATH)
        self.i2c.read(1)  # bound from here on
        self.silent = lorv.I2CBus(SILENT, I2C_PATH)
        self.refused = lorv.I2CBus(0x80, I2C_PATH)  # no ten-bit mode
        self.held = lorv.I2CBus(HELD, I2C_PATH)
        self.gpio_in = lorv.GPIO(CHIP_PATH, 0, "in", "low")
        self.gpio_out = lorv.GPIO(CHIP_PATH, 1, "out", "low")

    def close(self):
        del self.bus, self.closed, self.i2c, self.silent, self.refused, self.held, self.gpio_in, self.gpio_out
        self.pty.close()


@pytest.fixture
def rig(no_fd_leak):
    r = Rig()
    yield r
    r.close()
    assert simulated_descriptors_closed()


def raises(exc_type, call, *args, **kwargs):
    """One call that must fail with exactly `exc_type`."""
    def operation():
        try:
            call(*args, **kwargs)
        except exc_type as e:
            if type(e) is not exc_type:
                raise
        else:
            raise AssertionError(f"{call} did not raise {exc_type.__name__}")
    return operation


def injected(path, request, err, call, exc_type=ValueError, after=0):
    """A call with one failure of `request` planned for it."""
    fails = raises(exc_type, call)

    def operation():
        devsim.fail(path, request, err, after=after)
        fails()
    return operation


class Reentrant:
    """An index that calls back into the instance being converted for."""

    def __init__(self, call):
        self.call = call

    def __index__(self):
        try:
            self.call()
        except RuntimeError as e:
            assert str(e) == "Already borrowed"
        else:
            raise AssertionError("re-entry was not refused")
        return 1


# --- SerialBus ------------------------------------------------------------------

def serial_cases(r):
    p = r.pty.path
    bus, closed = r.bus, r.closed
    queued = [0]  # bytes known to wait at the slave

    def construct():
        lorv.SerialBus(p, 9600, 7, "Even", 2)

    def open_close():
        s = lorv.SerialBus(p, 9600, None, None, None)
        s.open()
        s.open()  # already open: nothing happens
        s.close()
        s.close()

    def freed_while_open():
        lorv.SerialBus(p, 9600, None, None, None).open()

    def read_bytes():
        if queued[0] == 0:  # refilled in batches: a pty holds 4 KiB
            r.pty.send(b"x" * 2048)
            queued[0] = 2048
        queued[0] -= 4
        assert bus.read(4, 5.0) == [0x78] * 4

    def read_failing():
        # The failure is planned for the read(2) after a successful ppoll:
        # a byte must wait, and it stays queued since the call never ran.
        if r.pty.queued() == 0:
            r.pty.send(b"z")
        devsim.fail(p, "read", errno.EIO)
        raises(ValueError, bus.read, 1, 0.5)()

    def read_back_differs():
        devsim.tty_readback(p, c_lflag=0o2)  # ICANON comes back set
        raises(ValueError, fresh().open)()

    def read_nothing():
        assert bus.read(1, 0.0) == []

    def write_bytes():
        bus.write([1, 2, 3])
        r.pty.drain()

    def hang_up(call):
        def operation():
            devsim.poll_events(p, select.POLLHUP)
            raises(ValueError, call)()
        return operation

    def write_reentrant():
        bus.write([Reentrant(bus.flush)])
        r.pty.drain()

    def read_gathered_then_failing():
        termios.tcflush(r.pty.slave, termios.TCIFLUSH)  # what other soaks left queued
        r.pty.send(b"ab")
        devsim.fail(p, "read", errno.EIO, after=1)
        assert bus.read(2, 5.0) == [0x61]
        assert bus.read(1, 5.0) == [0x62]

    fresh = lambda: lorv.SerialBus(p, 9600, None, None, None)  # noqa: E731
    # TCSETS is left out: the pty is in raw mode already, so its failure goes
    # unnoticed by the read-back; read_back_differs stands for it.
    steps = [("open", 0), ("TIOCEXCL", 0), ("TCGETS", 0), ("TCGETS", 1), ("F_SETFL", 0), ("TCGETS2", 0),
             ("TCSETS2", 0)]
    cases = [
        ("construct", construct, MANY),
        ("construct: byte size", raises(ValueError, lorv.SerialBus, p, 9600, 9, None, None), MANY),
        ("construct: parity", raises(ValueError, lorv.SerialBus, p, 9600, None, "odd", None), MANY),
        ("construct: stop bits", raises(ValueError, lorv.SerialBus, p, 9600, None, None, 3), MANY),
        ("construct: port_name type", raises(TypeError, lorv.SerialBus, b"/dev/tty", 9600, None, None, None), MANY),
        ("construct: baud_rate range", raises(OverflowError, lorv.SerialBus, p, 2**32, None, None, None), MANY),
        ("construct: missing", raises(TypeError, lorv.SerialBus, p, 9600), MANY),
        ("construct: keyword", raises(TypeError, lorv.SerialBus, p, 9600, None, None, None, speed=1), MANY),
        ("open + close", open_close, FEWER),
        ("freed while open", freed_while_open, FEWER),
        ("open: missing path", raises(ValueError, lorv.SerialBus("/dev/no-such-tty", 9600, None, None, None).open),
         MANY),
        ("open: NUL in path", raises(ValueError, lorv.SerialBus(p + "\0", 9600, None, None, None).open), MANY),
        ("open: not a tty", raises(ValueError, lorv.SerialBus("/dev/null", 9600, None, None, None).open), MANY),
    ]
    cases += [(f"open: {name} #{after} fails", injected(p, name, errno.EIO, lambda: fresh().open(), after=after),
               FEWER) for name, after in steps]
    cases += [("open: read-back differs", read_back_differs, FEWER)]
    cases += [
        ("read", read_bytes, FEWER),
        ("read: deadline", read_nothing, MANY),
        ("read: failed byte", read_failing, MANY),
        ("read: failed readiness check", injected(p, "ppoll", errno.EIO, lambda: bus.read(1, 0.5)), MANY),
        ("read: failure after a byte", read_gathered_then_failing, FEWER),
        ("read: hang-up", hang_up(lambda: bus.read(1, 0.5)), MANY),
        ("read: panic", raises(panic_error(), bus.read, 1, -1.0), FEWER),
        ("read: not open", raises(ValueError, closed.read, 1, 0.0), MANY),
        ("read: length range", raises(OverflowError, bus.read, 65536, 0.0), MANY),
        ("read: timeout type", raises(TypeError, bus.read, 1, "0"), MANY),
        ("read: re-entry", lambda: bus.read(Reentrant(bus.close), 0.0), MANY),
        ("write", write_bytes, MANY),
        ("write: failed byte", injected(p, "write", errno.EIO, lambda: bus.write([1])), MANY),
        ("write: failed readiness check", injected(p, "ppoll", errno.EIO, lambda: bus.write([1])), MANY),
        ("write: hang-up", hang_up(lambda: bus.write([1])), MANY),
        ("write: not open", raises(ValueError, closed.write, [1, 2]), MANY),
        ("write: str", raises(TypeError, bus.write, "ab"), MANY),
        ("write: item range", raises(OverflowError, bus.write, [1, 256]), MANY),
        ("write: re-entry", write_reentrant, MANY),
        ("flush", bus.flush, MANY),
        ("flush: drain fails", injected(p, "TCSBRK", errno.EIO, bus.flush), MANY),
        ("flush: not open", raises(ValueError, closed.flush), MANY),
        ("input_waiting", bus.input_waiting, MANY),
        ("input_waiting: fails", injected(p, "FIONREAD", errno.EIO, bus.input_waiting), MANY),
        ("input_waiting: not open", raises(ValueError, closed.input_waiting), MANY),
    ]
    return cases


# --- I2CBus ---------------------------------------------------------------------

def i2c_cases(r):
    i2c, silent, refused = r.i2c, r.silent, r.refused

    def new_and_first_transfer():
        assert len(lorv.I2CBus(EEPROM, I2C_PATH).read(2)) == 2

    big = bytes(65536)
    cases = [
        ("construct + free", lambda: lorv.I2CBus(EEPROM, I2C_PATH), MANY),
        ("construct + first transfer + free", new_and_first_transfer, MANY),
        ("construct: missing path", raises(ValueError, lorv.I2CBus, EEPROM, "/dev/i2c-none"), MANY),
        ("construct: not an adapter", raises(ValueError, lorv.I2CBus, EEPROM, "/dev/null"), MANY),
        ("construct: NUL in path", raises(ValueError, lorv.I2CBus, EEPROM, I2C_PATH + "\0"), MANY),
        ("construct: I2C_SLAVE fails", injected(I2C_PATH, "I2C_SLAVE", errno.EIO,
                                                lambda: lorv.I2CBus(EEPROM, I2C_PATH)), MANY),
        ("construct: I2C_PEC fails", injected(I2C_PATH, "I2C_PEC", errno.EIO,
                                              lambda: lorv.I2CBus(EEPROM, I2C_PATH)), MANY),
        ("construct: address range", raises(OverflowError, lorv.I2CBus, 256, I2C_PATH), MANY),
        ("construct: path type", raises(TypeError, lorv.I2CBus, EEPROM, 7), MANY),
        ("read", lambda: i2c.read(16), MANY),
        ("write", lambda: i2c.write([0, 1, 2, 3]), MANY),
        ("read: no acknowledge", raises(ValueError, silent.read, 1), MANY),
        ("write: no acknowledge", raises(ValueError, silent.write, [1]), MANY),
        ("read: binding refused", raises(ValueError, refused.read, 1), MANY),
        ("write: binding refused", raises(ValueError, refused.write, [1]), MANY),
        ("read: address held by a driver", raises(ValueError, r.held.read, 1), MANY),
        ("read: I2C_RDWR fails", injected(I2C_PATH, "I2C_RDWR", errno.EIO, lambda: i2c.read(1)), MANY),
        ("write: too long", raises(ValueError, i2c.write, big), FEWER),
        ("read: length type", raises(TypeError, i2c.read, 1.5), MANY),
        ("write: not a sequence", raises(TypeError, i2c.write, {1: 2}), MANY),
        ("write: re-entry", lambda: i2c.write([0, Reentrant(lambda: i2c.read(1))]), MANY),
    ]
    return cases


# --- GPIO -----------------------------------------------------------------------

def gpio_cases(r):
    gin, gout = r.gpio_in, r.gpio_out
    cases = [
        ("construct + free", lambda: lorv.GPIO(CHIP_PATH, 2, "out", "high"), MANY),
        ("construct: direction", raises(ValueError, lorv.GPIO, CHIP_PATH, 2, "IN", "low"), MANY),
        ("construct: state", raises(ValueError, lorv.GPIO, CHIP_PATH, 2, "in", "LOW"), MANY),
        ("construct: missing chip", raises(ValueError, lorv.GPIO, "/dev/gpiochip-none", 2, "in", "low"), MANY),
        ("construct: not a chip", raises(ValueError, lorv.GPIO, "/dev/null", 2, "in", "low"), MANY),
        ("construct: NUL in path", raises(ValueError, lorv.GPIO, CHIP_PATH + "\0", 2, "in", "low"), MANY),
        ("construct: offset", raises(ValueError, lorv.GPIO, CHIP_PATH, 8, "in", "low"), MANY),
        ("construct: line held", raises(ValueError, lorv.GPIO, CHIP_PATH, KERNEL_LINE, "in", "low"), MANY),
        ("construct: line held by an instance", raises(ValueError, lorv.GPIO, CHIP_PATH, 0, "in", "low"), MANY),
        ("construct: chip info fails", injected(CHIP_PATH, "GPIO_GET_CHIPINFO_IOCTL", errno.EIO,
                                                lambda: lorv.GPIO(CHIP_PATH, 2, "in", "low")), MANY),
        ("construct: line info fails", injected(CHIP_PATH, "GPIO_GET_LINEINFO_IOCTL", errno.EIO,
                                                lambda: lorv.GPIO(CHIP_PATH, 2, "in", "low")), MANY),
        ("construct: pin range", raises(OverflowError, lorv.GPIO, CHIP_PATH, -1, "in", "low"), MANY),
        ("set_state", lambda: gin.set_state("high") or gin.set_state("low"), MANY),
        ("get_state", gin.get_state, MANY),
        ("set_state: word", raises(ValueError, gin.set_state, "on"), MANY),
        ("set_state: type", raises(TypeError, gin.set_state, 1), MANY),
        ("set_state: fails", injected(CHIP_PATH, "GPIOHANDLE_SET_LINE_VALUES_IOCTL", errno.EIO,
                                      lambda: gin.set_state("high")), MANY),
        ("get_state: fails", injected(CHIP_PATH, "GPIOHANDLE_GET_LINE_VALUES_IOCTL", errno.EIO, gin.get_state),
         MANY),
        ("get_state: direction out", raises(ValueError, gout.get_state), MANY),
    ]
    return cases


SUITES = {"SerialBus": serial_cases, "I2CBus": i2c_cases, "GPIO": gpio_cases}


def soak_all(suite, rig):
    """Every soak of one class; the texts of those that failed."""
    failures = []
    for name, operation, count in SUITES[suite](rig):
        try:
            soak(operation, count, f"{suite} {name}")
        except AssertionError as e:
            failures.append(str(e).splitlines()[0])
    return failures


@pytest.mark.parametrize("suite", SUITES)
def test_soak(no_fd_leak, suite):
    rig = Rig()
    try:
        failures = soak_all(suite, rig)
    finally:
        rig.close()
    assert not failures, "\n".join(failures)
    assert simulated_descriptors_closed()


def test_every_class_and_method_is_soaked(rig):
    assert set(SUITES) == set(lorv.__all__)
    names = {suite: " ".join(name for name, _, _ in build(rig)) for suite, build in SUITES.items()}
    methods = {"SerialBus": ["construct", "open", "close", "freed while open", "read", "write", "flush",
                             "input_waiting", "panic"],
               "I2CBus": ["construct", "free", "read", "write"],
               "GPIO": ["construct", "free", "set_state", "get_state"]}
    for suite, wanted in methods.items():
        for method in wanted:
            assert method in names[suite], (suite, method)


def test_instance_and_type_references_come_back(rig):
    # Each call borrows the instance with an extra reference, each instance
    # holds one on its type: all of them must be given back.
    counts = lambda: (sys.getrefcount(rig.bus), sys.getrefcount(lorv.SerialBus),  # noqa: E731
                      sys.getrefcount(rig.i2c), sys.getrefcount(lorv.I2CBus),
                      sys.getrefcount(rig.gpio_in), sys.getrefcount(lorv.GPIO))
    before = counts()
    for _ in range(FEWER):
        rig.bus.input_waiting()
        rig.i2c.read(1)
        rig.gpio_in.get_state()
        for call in (lambda: rig.bus.read(1, -1), lambda: rig.i2c.read(-1), lambda: rig.gpio_in.set_state("x")):
            try:
                call()
            except BaseException:  # noqa: B036
                pass
        lorv.SerialBus("x", 1, None, None, None)
        lorv.I2CBus(EEPROM, I2C_PATH)
        lorv.GPIO(CHIP_PATH, 2, "in", "low")
    assert counts() == before


@pytest.mark.parametrize("data", [[1, 2, 3], (1, 2, 3), bytearray(b"\1\2\3"), range(1, 4)])
def test_argument_references_come_back(rig, data):
    before = sys.getrefcount(data)
    for _ in range(FEWER):
        rig.i2c.write(data)
        try:
            rig.refused.write(data)
        except ValueError:
            pass
    assert sys.getrefcount(data) == before
