"""Many Python threads on the same instances and on different ones.

The module holds the GIL for the whole of every call, so another thread can
only come in while Python code runs inside a call: an __index__ or a
sequence's iterator during the argument conversion. Such a thread must meet
"Already borrowed" on the same instance and must get through on any other
one; every call either works or is refused so, and afterwards every
instance is free, holds what it held before and still works."""

import gc
import sys
import threading
import time

import pytest

import lorv
from hardening_support import CHIP_PATH, EEPROM, I2C_PATH, Pty, devsim, open_fds, simulated_devices
from hardening_support import frozen_interpreter  # noqa: F401 (a fixture)

pytestmark = pytest.mark.usefixtures("frozen_interpreter")

THREADS = 8
CALLS = 150  # per thread


class Yields:
    """An index that lets the other threads run while it is converted."""

    def __init__(self, value):
        self.value = value

    def __index__(self):
        # Gives up the GIL for a real pause. sleep(0) gave it up for so short
        # a moment that on two loaded cores the waiting threads were never
        # scheduled in time: every call got through and the threads never met.
        time.sleep(0.0001)
        return self.value


@pytest.fixture
def devices(no_fd_leak):
    chip = simulated_devices()
    pty = Pty()
    yield chip, pty
    gc.collect()
    pty.close()
    assert devsim.open_descriptors() == []


@pytest.fixture
def fast_switching():
    interval = sys.getswitchinterval()
    sys.setswitchinterval(1e-6)
    yield
    sys.setswitchinterval(interval)


def run_threads(work):
    """Runs work(index) on THREADS threads at once; the exceptions they met."""
    start = threading.Barrier(THREADS)
    unexpected = []

    def body(index):
        start.wait()
        try:
            work(index)
        except BaseException as e:  # noqa: B036
            unexpected.append(e)

    threads = [threading.Thread(target=body, args=(i,)) for i in range(THREADS)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(60)
        assert not t.is_alive(), "a thread hung"
    return unexpected


class Tally:
    def __init__(self):
        self.lock = threading.Lock()
        self.done = self.refused = 0

    def attempt(self, call):
        try:
            result = call()
        except RuntimeError as e:
            assert str(e) == "Already borrowed"
            with self.lock:
                self.refused += 1
            return None
        with self.lock:
            self.done += 1
        return result


def test_one_i2c_bus_shared_by_many_threads(devices, fast_switching):
    bus = lorv.I2CBus(EEPROM, I2C_PATH)
    bus.read(1)
    refs = sys.getrefcount(bus)
    tally = Tally()
    devsim.clear_log()

    def work(index):
        for n in range(CALLS):
            if n % 2:
                data = tally.attempt(lambda: bus.read(Yields(4)))
                assert data is None or len(data) == 4
            else:
                tally.attempt(lambda: bus.write([Yields(0x40 + index), Yields(n % 256)]))

    assert run_threads(work) == []
    assert tally.done + tally.refused == THREADS * CALLS
    assert tally.refused > 0, "the threads never met each other"
    # Exactly the calls that went through reached the adapter, one message each.
    transfers = [e for e in devsim.log(I2C_PATH) if e["request"] == "I2C_RDWR"]
    assert len(transfers) == tally.done
    assert sys.getrefcount(bus) == refs
    assert bus.read(1) is not None  # free again


def test_one_serial_bus_shared_by_many_threads(devices, fast_switching):
    chip, pty = devices
    bus = lorv.SerialBus(pty.path, 115200, None, None, None)
    bus.open()
    refs = sys.getrefcount(bus)
    tally = Tally()

    def work(index):
        for n in range(CALLS):
            step = n % 4
            if step == 0:
                tally.attempt(lambda: bus.write([Yields(index), Yields(n % 256)]))
            elif step == 1:
                tally.attempt(lambda: bus.read(Yields(0), 0.0))
            elif step == 2:
                tally.attempt(bus.flush)
            else:
                tally.attempt(bus.input_waiting)
            if index == 0:
                pty.drain()

    assert run_threads(work) == []
    assert tally.done + tally.refused == THREADS * CALLS
    assert tally.refused > 0, "the threads never met each other"
    assert sys.getrefcount(bus) == refs
    bus.open()
    bus.write([1])
    bus.close()


def test_different_instances_never_refuse_each_other(devices, fast_switching):
    chip, pty = devices
    # One instance per thread; each conversion gives the others the GIL.
    buses = [lorv.I2CBus(EEPROM, I2C_PATH) for _ in range(THREADS // 2)]
    for bus in buses:
        bus.read(1)  # bound: no descriptor changes hands from here on
    lines = [lorv.GPIO(CHIP_PATH, 1 + i, "in", "low") for i in range(THREADS // 2)]
    before = open_fds()

    def work(index):
        for n in range(CALLS):
            if index % 2:
                bus = buses[index // 2]
                assert len(bus.read(Yields(2))) == 2
                bus.write([Yields(0x10), Yields(n % 256)])
            else:
                gpio = lines[index // 2]
                state = "high" if n % 2 else "low"
                gpio.set_state(state)
                assert gpio.get_state() == state

    assert run_threads(work) == []  # not one "Already borrowed"
    assert open_fds() == before
    for i, gpio in enumerate(lines):
        assert chip.level(1 + i) == 1  # the last state each thread set was "high"


def test_close_cannot_slip_into_a_write(devices):
    # Thread A is inside the conversion of a write; thread B's close must be
    # refused, or A would go on to write on a port that was closed under it.
    chip, pty = devices
    bus = lorv.SerialBus(pty.path, 115200, None, None, None)
    bus.open()
    inside = threading.Event()
    tried = threading.Event()
    seen = []

    class Holds:
        def __index__(self):
            inside.set()
            assert tried.wait(10)
            return 0x5A

    def a():
        seen.append(bus.write([Holds()]))

    def b():
        assert inside.wait(10)
        for call in (bus.close, bus.flush, bus.open):
            try:
                seen.append(call())
            except RuntimeError as e:
                seen.append(str(e))
        tried.set()

    threads = [threading.Thread(target=a), threading.Thread(target=b)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(20)
    assert seen == ["Already borrowed"] * 3 + [None]
    assert pty.receive(1) == b"\x5a"
    assert bus.input_waiting() == 0  # still open
    bus.close()


def test_refusal_is_decided_at_the_instance_not_by_timing(devices):
    # Deterministic: thread A holds the bus inside a conversion until thread
    # B has tried the same bus and another one.
    bus = lorv.I2CBus(EEPROM, I2C_PATH)
    other = lorv.I2CBus(EEPROM, I2C_PATH)
    inside = threading.Event()
    tried = threading.Event()
    seen = []

    class Holds:
        def __index__(self):
            inside.set()
            assert tried.wait(10)
            return 1

    def a():
        seen.append(("a", bus.read(Holds())))

    def b():
        assert inside.wait(10)
        for call in (lambda: bus.read(1), lambda: bus.write([0]), lambda: other.read(1)):
            try:
                seen.append(("b", call()))
            except RuntimeError as e:
                seen.append(("b", str(e)))
        tried.set()

    threads = [threading.Thread(target=a), threading.Thread(target=b)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(20)
    # The memory device's pointer tells the order: the other instance read
    # first, while A was still converting.
    assert [s for s in seen if s[0] == "b"] == [("b", "Already borrowed"), ("b", "Already borrowed"),
                                               ("b", [0])]
    assert [s for s in seen if s[0] == "a"] == [("a", [1])]
    assert bus.read(1) == [2]  # free again
