"""Reference-count soak: every operation of every class, on its success and
its failure paths, repeated thousands of times, while the interpreter's
total reference count must stay where it was.

Only a debug interpreter keeps that total (sys.gettotalrefcount); elsewhere
the module is skipped. scripts/test-debug runs it on Debian's python3-dbg.
A reference leaked once per call shows up as a growth of at least ROUNDS;
what the interpreter itself moves around (free lists, caches) stays far
below LIMIT.

The total only sees the module's own Py_INCREF and Py_DECREF when the module
was compiled with the debug interpreter's headers: under the limited API of
3.8 those are inline and, compiled with release headers, change ob_refcnt
alone, so the total drifts by a fixed amount per call without any leak. The
released abi3 wheel is therefore checked by what a leak must also leave
behind, live memory blocks and the counts of the shared objects a call
touches; a build with the debug headers (Py_REF_DEBUG, it imports
_Py_RefTotal) is checked by the total as well.
"""

import errno
import gc
import math
import os
import select
import shutil
import subprocess
import sys

import pytest

import lorv
from ttyutil import PtyPair

pytestmark = pytest.mark.skipif(not hasattr(sys, "gettotalrefcount"),
                                reason="needs a debug interpreter (sys.gettotalrefcount)")
devsim = pytest.importorskip("devsim", reason="needs the device simulator (run under sim/run)")
if not devsim.loaded():  # installed with lorv, but this process is in no simulated world
    pytest.skip("needs the device simulator (run under sim/run)", allow_module_level=True)

ROUNDS = 2000
WARM_UP = 200
LIMIT = ROUNDS // 4  # seen so far: below 100 blocks, +30 references, +-4 on None

I2C = "/dev/i2c-4"
CHIP = "/dev/gpiochip4"
MISSING = "/dev/no-such-device"


def raises(exc, call, *args, **kwargs):
    try:
        call(*args, **kwargs)
    except exc:
        return
    raise AssertionError(f"{call} did not raise {exc.__name__}")


class Rig:
    """The devices every operation works on, made once for the module."""

    def __init__(self):
        devsim.reset()
        self.adapter = devsim.i2c_adapter(I2C)
        self.adapter.device(0x50, memory=256)
        self.adapter.nack(0x51)
        self.chip = devsim.gpio_chip(CHIP, 8, active_low=(3,), used={6: "kernel"})
        self.pty = PtyPair()          # held open by `serial` for the whole soak
        self.spare = PtyPair()        # opened and closed by the operations themselves
        devsim.trace(self.pty.path)
        devsim.trace(self.spare.path)
        self.serial = lorv.SerialBus(self.pty.path, 115200, None, None, None)
        self.serial.open()
        self.closed = lorv.SerialBus(self.pty.path, 9600, 8, "None", 1)
        self.i2c = lorv.I2CBus(0x50, I2C)
        self.i2c_nack = lorv.I2CBus(0x51, I2C)
        self.i2c_unbindable = lorv.I2CBus(0x80, I2C)
        self.line_in = lorv.GPIO(CHIP, 0, "in", "low")
        self.line_low = lorv.GPIO(CHIP, 3, "in", "low")
        self.line_out = lorv.GPIO(CHIP, 1, "out", "low")

    def drain_master(self):
        try:
            while os.read(self.pty.master, 4096):
                pass
        except BlockingIOError:
            pass

    def close(self):
        del self.line_in, self.line_low, self.line_out, self.i2c, self.i2c_nack, self.i2c_unbindable
        self.serial.close()
        self.pty.close()
        self.spare.close()
        devsim.reset()


@pytest.fixture(scope="module")
def rig():
    r = Rig()
    yield r
    r.close()


class Reentrant:
    """An __index__ that calls the same instance while its call is running."""

    def __init__(self, call):
        self.call = call

    def __index__(self):
        raises(RuntimeError, self.call)
        return 1


class PrefixedIndex:
    """An __index__ whose TypeError carries a cause, which the prefixed error keeps."""

    def __index__(self):
        raise TypeError("not an index") from ValueError("cause")


class Unprintable:
    def __str__(self):
        raise RuntimeError("no text")


class UnprintableIndex:
    """An __index__ whose TypeError cannot be turned into text."""

    def __index__(self):
        raise TypeError(Unprintable())


def ignore_unraisable(unraisable):
    pass


# --- SerialBus ------------------------------------------------------------------

def serial_construct(r):
    lorv.SerialBus(r.pty.path, 9600, 7, "Even", 2)
    lorv.SerialBus(r.pty.path, 9600, None, None, None)
    lorv.SerialBus(port_name=r.pty.path, baud_rate=0, byte_size=5, parity="Odd", stop_bits=1)


def serial_construct_refused(r):
    raises(ValueError, lorv.SerialBus, r.pty.path, 9600, 4, None, None)
    raises(ValueError, lorv.SerialBus, r.pty.path, 9600, None, "odd", None)
    raises(ValueError, lorv.SerialBus, r.pty.path, 9600, None, None, 3)


def serial_binding_errors(r):
    raises(TypeError, lorv.SerialBus, r.pty.path)
    raises(TypeError, lorv.SerialBus, r.pty.path, 1, 2, 3, 4, 5)
    raises(TypeError, lorv.SerialBus, r.pty.path, 9600, None, None, None, speed=1)
    raises(TypeError, lorv.SerialBus, r.pty.path, 9600, None, None, port_name="x")
    raises(TypeError, r.serial.read, 1)
    raises(TypeError, r.serial.write, [1], data=[2])
    raises(TypeError, r.serial.open, 1)


def serial_conversion_errors(r):
    raises(OverflowError, lorv.SerialBus, r.pty.path, 2**32, None, None, None)
    raises(OverflowError, lorv.SerialBus, r.pty.path, 2**70, None, None, None)
    raises(TypeError, lorv.SerialBus, 5, 9600, None, None, None)
    raises(TypeError, lorv.SerialBus, r.pty.path, 9600, None, b"None", None)
    raises(UnicodeEncodeError, lorv.SerialBus, "/dev/tty\udc80", 9600, None, None, None)
    raises(TypeError, lorv.SerialBus, r.pty.path, PrefixedIndex(), None, None, None)
    raises(TypeError, r.serial.read, "1", 0)
    raises(TypeError, r.serial.read, 1, "0")
    raises(TypeError, r.serial.write, "ab")
    raises(TypeError, r.serial.write, {1: 2})
    raises(TypeError, r.serial.write, [1, None])
    raises(OverflowError, r.serial.write, [1, 256])


def serial_unprintable_type_error(r):
    # str() of the TypeError fails: reported as unraisable, then replaced.
    hook, sys.unraisablehook = sys.unraisablehook, ignore_unraisable
    try:
        raises(TypeError, r.serial.read, UnprintableIndex(), 0)
    finally:
        sys.unraisablehook = hook


def serial_open_close(r):
    bus = lorv.SerialBus(r.spare.path, 57600, 8, "None", 1)
    bus.open()
    bus.open()
    bus.close()
    bus.close()
    bus.open()
    del bus  # freed while open


def serial_open_refused(r):
    for path in (MISSING, "/dev/null", "/dev/tty\0S0"):
        raises(ValueError, lorv.SerialBus(path, 9600, None, None, None).open)
    devsim.fail(r.spare.path, "TCGETS2", errno.EIO)
    raises(ValueError, lorv.SerialBus(r.spare.path, 9600, None, None, None).open)
    devsim.tty_readback(r.spare.path, c_lflag=1)
    raises(ValueError, lorv.SerialBus(r.spare.path, 9600, None, None, None).open)


def serial_read(r):
    os.write(r.pty.master, b"abc")
    assert r.serial.read(3, 5.0) == [97, 98, 99]
    assert r.serial.read(0, 1) == []
    assert r.serial.read(length=1, timeout=0) == []


def serial_read_keeps_bytes_taken_before_a_failure(r):
    os.write(r.pty.master, b"xyz")
    devsim.fail(r.pty.path, "read", errno.EIO, after=1)
    assert r.serial.read(3, 5.0) == [120]
    assert r.serial.read(2, 5.0) == [121, 122]


def serial_read_refused(r):
    os.write(r.pty.master, b"q")
    devsim.fail(r.pty.path, "read", errno.ECONNRESET)
    raises(ValueError, r.serial.read, 1, 5.0)
    devsim.poll_events(r.pty.path, select.POLLHUP)
    raises(ValueError, r.serial.read, 1, 5.0)
    assert r.serial.read(1, 5.0) == [113]


def serial_read_panics(r):
    raises(BaseException, r.serial.read, 1, -1.0)
    raises(BaseException, r.serial.read, 1, math.nan)
    raises(BaseException, r.closed.read, 1, 1e40)


def serial_write_flush_count(r):
    r.serial.write([1, 2])
    r.serial.write(b"\x03")
    r.serial.write(bytearray(b"\x04"))
    r.serial.write(range(2))
    r.serial.write(())
    r.serial.flush()
    assert r.serial.input_waiting() == 0
    r.drain_master()


def serial_transfers_refused(r):
    devsim.fail(r.pty.path, "write", errno.EIO)
    raises(ValueError, r.serial.write, [1])
    devsim.poll_events(r.pty.path, select.POLLERR)
    raises(ValueError, r.serial.write, [1])
    devsim.fail(r.pty.path, "TCSBRK", errno.EIO)
    raises(ValueError, r.serial.flush)
    devsim.fail(r.pty.path, "FIONREAD", errno.EACCES)
    raises(ValueError, r.serial.input_waiting)


def serial_port_not_open(r):
    raises(ValueError, r.closed.read, 1, 0)
    raises(ValueError, r.closed.write, [1])
    raises(ValueError, r.closed.flush)
    raises(ValueError, r.closed.input_waiting)
    r.closed.close()


def serial_already_borrowed(r):
    raises(ValueError, r.closed.read, Reentrant(r.closed.input_waiting), 0)
    raises(ValueError, r.closed.write, [Reentrant(r.closed.close)])


# --- I2CBus -------------------------------------------------------------------------

def i2c_construct(r):
    bus = lorv.I2CBus(0x50, I2C)
    assert bus.read(1) is not None  # binds: a second open, the first closed
    lorv.I2CBus(address=0x20, path=I2C)


def i2c_construct_refused(r):
    for path in (MISSING, "/dev/null", "bad\0path"):
        raises(ValueError, lorv.I2CBus, 0x50, path)
    devsim.fail(I2C, "I2C_PEC", errno.ENOTTY)
    raises(ValueError, lorv.I2CBus, 0x50, I2C)
    raises(OverflowError, lorv.I2CBus, 256, I2C)
    raises(TypeError, lorv.I2CBus, 1.0, I2C)
    raises(TypeError, lorv.I2CBus, 0x50, b"/dev/i2c-4")
    raises(TypeError, lorv.I2CBus, 0x50)
    raises(TypeError, lorv.I2CBus, 0x50, I2C, 3)
    raises(TypeError, lorv.I2CBus, 0x50, address=1)


def i2c_transfers(r):
    r.i2c.write([0x10, 1, 2, 3])
    r.i2c.write(b"\x10")
    assert r.i2c.read(3) == [1, 2, 3]
    r.i2c.write(data=(0x10,))
    assert r.i2c.read(length=0) == []
    r.i2c.write([])


def i2c_transfers_refused(r):
    raises(ValueError, r.i2c_nack.read, 2)
    raises(ValueError, r.i2c_nack.write, [0])
    raises(ValueError, r.i2c_unbindable.read, 1)
    raises(ValueError, r.i2c_unbindable.write, [1])
    devsim.fail(I2C, "I2C_RDWR", errno.EIO)
    raises(ValueError, r.i2c.read, 1)
    raises(ValueError, r.i2c.write, bytes(65536))  # longer than one message


def i2c_argument_errors(r):
    raises(OverflowError, r.i2c.read, 65536)
    raises(OverflowError, r.i2c.read, -1)
    raises(TypeError, r.i2c.read, "4")
    raises(TypeError, r.i2c.write, "ab")
    raises(TypeError, r.i2c.write, None)
    raises(OverflowError, r.i2c.write, [256])
    raises(TypeError, r.i2c.read, length=1, count=2)
    raises(ValueError, r.i2c_nack.write, [Reentrant(lambda: r.i2c_nack.read(1))])


# --- GPIO ---------------------------------------------------------------------------

def gpio_construct(r):
    line = lorv.GPIO(CHIP, 2, "out", "high")
    line.set_state("high")
    del line
    lorv.GPIO(path=CHIP, pin=7, direction="in", state="low")


def gpio_construct_refused(r):
    raises(ValueError, lorv.GPIO, CHIP, 2, "IN", "low")
    raises(ValueError, lorv.GPIO, CHIP, 2, "in", "Low")
    raises(ValueError, lorv.GPIO, CHIP, 8, "in", "low")
    raises(ValueError, lorv.GPIO, CHIP, 6, "in", "low")  # held by a kernel driver
    raises(ValueError, lorv.GPIO, CHIP, 0, "in", "low")  # held by r.line_in
    raises(ValueError, lorv.GPIO, MISSING, 0, "in", "low")
    raises(ValueError, lorv.GPIO, "/dev/gpio\0chip", 0, "in", "low")
    raises(ValueError, lorv.GPIO, "/dev/null", 0, "in", "low")
    for request in ("GPIO_GET_CHIPINFO_IOCTL", "GPIO_GET_LINEHANDLE_IOCTL", "GPIO_GET_LINEINFO_IOCTL"):
        devsim.fail(CHIP, request, errno.EIO)
        raises(ValueError, lorv.GPIO, CHIP, 2, "in", "low")
    raises(OverflowError, lorv.GPIO, CHIP, 256, "in", "low")
    raises(TypeError, lorv.GPIO, 1, 2, "in", "low")
    raises(TypeError, lorv.GPIO, CHIP, 2, "in")


def gpio_states(r):
    for line in (r.line_in, r.line_low):
        line.set_state("high")
        assert line.get_state() == "high"
        line.set_state(state="low")
        assert line.get_state() == "low"
    r.line_out.set_state("high")


def gpio_states_refused(r):
    raises(ValueError, r.line_out.get_state)
    raises(ValueError, r.line_in.set_state, "HIGH")
    raises(TypeError, r.line_in.set_state, value="high")
    raises(TypeError, r.line_in.set_state, 1)
    raises(TypeError, r.line_in.get_state, 1)
    devsim.fail(CHIP, "GPIOHANDLE_SET_LINE_VALUES_IOCTL", errno.EIO)
    raises(ValueError, r.line_in.set_state, "high")
    devsim.fail(CHIP, "GPIOHANDLE_GET_LINE_VALUES_IOCTL", 200)
    raises(ValueError, r.line_in.get_state)


OPERATIONS = [
    serial_construct, serial_construct_refused, serial_binding_errors, serial_conversion_errors,
    serial_unprintable_type_error, serial_open_close, serial_open_refused, serial_read,
    serial_read_keeps_bytes_taken_before_a_failure, serial_read_refused, serial_read_panics,
    serial_write_flush_count, serial_transfers_refused, serial_port_not_open, serial_already_borrowed,
    i2c_construct, i2c_construct_refused, i2c_transfers, i2c_transfers_refused, i2c_argument_errors,
    gpio_construct, gpio_construct_refused, gpio_states, gpio_states_refused,
]


def counts_its_references():
    """Whether the loaded module's reference operations reach sys.gettotalrefcount()."""
    if shutil.which("nm") is None:
        return False
    out = subprocess.run(["nm", "-D", "--undefined-only", lorv.__file__], capture_output=True, text=True).stdout
    return any(line.split()[-1] == "_Py_RefTotal" for line in out.splitlines() if line.strip())


COUNTED = counts_its_references()
# Long-lived objects that calls take references to and give back.
SHARED = {"None": None, "True": True, "False": False, "0": 0, "1": 1, "empty tuple": (),
          "SerialBus": lorv.SerialBus, "I2CBus": lorv.I2CBus, "GPIO": lorv.GPIO,
          "ValueError": ValueError, "TypeError": TypeError, "OverflowError": OverflowError,
          "RuntimeError": RuntimeError}


def snapshot():
    gc.collect()
    shared = {name: sys.getrefcount(obj) for name, obj in SHARED.items()}
    return sys.gettotalrefcount(), sys.getallocatedblocks(), shared


def growth(operation, rig):
    """What ROUNDS more calls leave behind: total refs, memory blocks, refs to shared objects."""
    for _ in range(WARM_UP):
        operation(rig)
    devsim.clear_log()
    total, blocks, shared = snapshot()
    for _ in range(ROUNDS):
        operation(rig)
    total_after, blocks_after, shared_after = snapshot()
    devsim.clear_log()
    moved = {name: shared_after[name] - shared[name] for name in shared if shared_after[name] != shared[name]}
    return total_after - total, blocks_after - blocks, moved


@pytest.mark.parametrize("operation", OPERATIONS, ids=[op.__name__ for op in OPERATIONS])
def test_nothing_is_left_behind(rig, operation):
    total, blocks, shared = growth(operation, rig)
    name = operation.__name__
    print(f"{name}: {ROUNDS} rounds, total refcount {total:+d}{'' if COUNTED else ' (not counted)'},"
          f" blocks {blocks:+d}, shared {shared or 'unchanged'}")
    assert abs(blocks) < LIMIT, f"{name}: {blocks} more memory blocks after {ROUNDS} rounds"
    assert all(abs(n) < LIMIT for n in shared.values()), f"{name}: references to shared objects moved: {shared}"
    if COUNTED:
        assert abs(total) < LIMIT, f"{name}: total refcount moved by {total} in {ROUNDS} rounds"


def test_the_soak_sees_a_leak():
    # The measurement itself: an operation that keeps one new object per
    # round, and one that keeps one reference to None per round.
    kept = []
    total, blocks, _ = growth(lambda r: kept.append(object()), None)
    assert total >= ROUNDS and blocks >= ROUNDS
    kept.clear()
    _, _, shared = growth(lambda r: kept.append(None), None)
    assert shared["None"] >= ROUNDS
