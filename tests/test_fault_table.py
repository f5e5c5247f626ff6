"""The fault table (testkit/fault_table.py) on the simulator and, inside the kernel
lane's guest, on the lane's real devices: the same lorv call on the same
fault must give the same answer on both. The lane's own tests bring about
the faults it needs a driver for (the GPIO chip taken away in
kernel-lane/tests/test_lane_gpio_gone.py, the USB adapter pulled out in
kernel-lane/tests/test_lane_usb_serial.py); here the simulator brings them
about with devsim (remove_chip, unplug)."""

import errno
import gc
import json
import os
import signal
import subprocess
import sys

import pytest

import lorv
from conftest import require_kernel_tty, simulator
from testkit.fault_table import FAULTS, matches, outcome

HERE = os.path.dirname(os.path.abspath(__file__))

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


# The USB adapter pulled out: one run of a world of its own with a loopback
# plug at /dev/ttyUSB0 (tests/serial_unplug_run.py), three cases, each
# plugged back after it. The rows each report is held to, by case.
UNPLUG_ROWS = {
    "read_waiting": [("read", "serial-unplugged-read-waiting"), ("read again", "serial-unplugged-read"),
                     ("close", "serial-unplugged-close")],
    "write_running": [("write", "serial-unplugged-write-running"), ("close", "serial-unplugged-close")],
    "between_calls": [("read", "serial-unplugged-read"), ("write", "serial-unplugged-write"),
                      ("flush", "serial-unplugged-flush"), ("input_waiting", "serial-unplugged-input-waiting"),
                      ("close", "serial-unplugged-close"), ("open", "serial-unplugged-open")],
}


def test_serial_unplug_answers_as_the_table_says(tmp_path):
    simulator()
    # The simulated line's settings reach its pty through termios2, which
    # qemu-user does not carry: there the port cannot open (ENOSYS).
    require_kernel_tty()
    config = tmp_path / "usb.json"
    config.write_text(json.dumps({"serial": [{"name": "usb", "path": "/dev/ttyUSB0", "loopback": True}]}))
    # A world of its own: without this one's world and library, with the rest
    # of what is preloaded (a sanitizer's runtime, which must come first).
    env = {k: v for k, v in os.environ.items() if k != "DEVSIM_WORLD"}
    env["LD_PRELOAD"] = ":".join(entry for entry in os.environ.get("LD_PRELOAD", "").replace(" ", ":").split(":")
                                 if entry and not os.path.basename(entry).startswith("libdevsim"))
    env["PYTHONPATH"] = os.pathsep.join([os.path.dirname(HERE)] + sys.path)
    done = subprocess.run([sys.executable, "-m", "devsim", "--config", str(config), "--", sys.executable,
                           os.path.join(HERE, "serial_unplug_run.py")],
                          capture_output=True, text=True, env=env, timeout=TIME_LIMIT - 5)
    assert done.returncode == 0, done.stderr
    results = json.loads(done.stdout)
    assert sorted(results) == sorted(UNPLUG_ROWS)
    for case, rows in UNPLUG_ROWS.items():
        got = results[case]
        events = [r["event"] for r in got["reports"]]
        assert events == [event for event, _ in rows] + ["done"], (case, got["reports"])
        for (event, row), report in zip(rows, got["reports"]):
            assert matches(row, report["outcome"]), (case, event, report)
        assert got["reports"][-1]["leaked"] == [], case
        assert got["status"] == 0, case
        # Plugged back, a new SerialBus on it carries bytes both ways.
        assert got["again"] == {"echo": "again", "plugged": True}, case


def test_gpio_chip_removed_answers_as_the_table_says(no_fd_leak):
    # As the lane's gpio-sim chip unbound or switched off (test_lane_gpio_gone.py).
    sim = simulator()
    path = "/dev/gpiochip7"
    sim.gpio_chip(path, 4, label="lorv-gone")
    output = lorv.GPIO(path, 2, "out", "high")
    input_ = lorv.GPIO(path, 1, "in", "low")
    output.set_state("low")
    assert input_.get_state() == "low"
    sim.remove_chip(path)
    assert not os.path.exists(path)
    answers = {"gpio-gone-set": outcome(lambda: output.set_state("high")),
               "gpio-gone-get": outcome(input_.get_state)}
    del output, input_
    gc.collect()
    assert answers == {row: FAULTS[row].answer for row in answers}
    # Back again, as a new device: its lines free, a new GPIO takes one.
    sim.restore_chip(path)
    again = lorv.GPIO(path, 2, "out", "high")
    again.set_state("high")
    assert sim.GpioChip(path).level(2) == 1
    del again
