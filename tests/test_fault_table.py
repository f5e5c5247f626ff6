"""The fault table (testkit/fault_table.py) on the simulator and, inside the kernel
lane's guest, on the lane's real devices: the same lorv call on the same
fault must give the same answer on both. Rows the simulator cannot bring
about yet are run by the lane alone (the GPIO chip taken away in
kernel-lane/tests/test_lane_gpio_gone.py, the USB adapter pulled out in
kernel-lane/tests/test_lane_usb_serial.py)."""

import errno
import gc
import json
import os
import signal

import pytest

import lorv
from testkit.fault_table import FAULTS, outcome

pytestmark = pytest.mark.kernel_lane

LANE = os.environ.get("LORV_KERNEL_LANE")
TIME_LIMIT = 60  # seconds


@pytest.fixture(autouse=True)
def time_limit(request):
    def expired(signum, frame):
        raise TimeoutError(f"{request.node.nodeid} still running after {TIME_LIMIT} s")

    previous = signal.signal(signal.SIGALRM, expired)
    signal.alarm(TIME_LIMIT)
    yield
    signal.alarm(0)
    signal.signal(signal.SIGALRM, previous)


def simulator():
    try:
        import devsim

        devsim.reset()  # outside a simulated world: SimulatorNotLoaded, an ImportError
    except ImportError:
        pytest.skip("the simulator is not loaded (run under sim/run)")
    return devsim


class Adapter:
    """A plain-I2C adapter with a memory at `present`, nothing at `absent`
    and, at `refusing`, a part that refuses the data bytes of a write."""

    def __init__(self, path, present, absent, refusing, refuse):
        self.path, self.present, self.absent, self.refusing = path, present, absent, refusing
        self.refuse = refuse  # makes the part at `refusing` refuse the next write's data


@pytest.fixture(params=["simulator", "kernel"])
def adapter(request, no_fd_leak):
    if request.param == "simulator":
        sim = simulator()
        bus = sim.i2c_adapter("/dev/i2c-4")
        bus.device(0x50, memory=256)
        bus.device(0x52, memory=256)
        # The simulator has no part that refuses data of its own: the next
        # I2C_RDWR fails as the kernel's adapter fails a NAK after a data byte.
        yield Adapter("/dev/i2c-4", 0x50, 0x51, 0x52,
                      lambda: sim.fail("/dev/i2c-4", "I2C_RDWR", errno.EIO))
    else:
        if not LANE:
            pytest.skip("runs inside the kernel lane's guest only")
        with open(LANE) as f:
            table = json.load(f)["i2c"]["eeprom"]
        yield Adapter(table["path"], table["address"], table["absent_address"], table["refusing_address"],
                      lambda: None)
    gc.collect()


I2C_CALLS = {
    "i2c-absent-read": lambda a: lorv.I2CBus(a.absent, a.path).read(1),
    "i2c-absent-write": lambda a: lorv.I2CBus(a.absent, a.path).write([0x00]),
    "i2c-refused-byte": lambda a: (a.refuse(), lorv.I2CBus(a.refusing, a.path).write([0x10, 0x42]))[1],
}


@pytest.mark.parametrize("row", sorted(I2C_CALLS))
def test_i2c_faults_answer_as_the_table_says(adapter, row):
    # Twice: a fault leaves the instance as it was, and the answer stays.
    for _ in range(2):
        assert outcome(lambda: I2C_CALLS[row](adapter)) == FAULTS[row].answer


def test_the_part_that_refuses_data_still_takes_its_address(adapter):
    # Only the data byte is refused: an address-only write and a read reach it.
    bus = lorv.I2CBus(adapter.refusing, adapter.path)
    bus.write([])
    assert len(bus.read(2)) == 2
    del bus
