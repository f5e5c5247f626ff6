"""The simulator's table of tool commands (testkit/tool_table.py) on the
lane's real devices: i2c-stub for the SMBus adapter, the lane's EEPROM
adapter for plain I2C, and gpio-sim; each case starts from the table's
state, as the simulator's run of the same table does."""

import fcntl
import importlib.util
import os
import shutil
import subprocess

import pytest

from testkit import tool_table as table
from testkit.uapi import REQ_INPUT, I2C_SLAVE, I2C_SMBUS_WRITE, Message, rdwr, request_line, smbus_byte_data

pytestmark = pytest.mark.kernel_lane

def bus_number(path):
    return int(path.rsplit("-", 1)[1])


@pytest.fixture(scope="module")
def names(devices):
    return {"bus": bus_number(devices["i2c"]["stub"]["path"]),
            "i2c_bus": bus_number(devices["i2c"]["eeprom"]["path"]),
            "chip": os.path.basename(devices["gpio"]["sim"]["path"])}


def open_fds():
    return len(os.listdir("/proc/self/fd"))


@pytest.fixture
def lane(devices):
    """The devices in the table's starting state; no descriptor left open."""
    stub, eeprom, chip = devices["i2c"]["stub"], devices["i2c"]["eeprom"], devices["gpio"]["sim"]
    fd = os.open(stub["path"], os.O_RDWR)
    try:
        fcntl.ioctl(fd, I2C_SLAVE, table.ADDRESS)
        for register, value in enumerate(table.MEMORY):
            smbus_byte_data(fd, I2C_SMBUS_WRITE, register, value)
    finally:
        os.close(fd)
    fd = os.open(eeprom["path"], os.O_RDWR)
    try:
        rdwr(fd, [Message(table.ADDRESS, b"\x00" + table.MEMORY)])
    finally:
        os.close(fd)
    # Every line but the hog an input again (an output stays one when
    # released), pulled to the table's level.
    fd = os.open(chip["path"], os.O_RDONLY)
    try:
        for line in range(table.GPIO_LINES):
            if line == table.GPIO_HOG[0]:
                continue
            with open(chip["drive"].format(line=line), "w") as f:
                f.write("pull-up" if table.GPIO_INPUTS.get(line) else "pull-down")
            os.close(request_line(fd, line, REQ_INPUT))
    finally:
        os.close(fd)
    before = open_fds()
    yield
    assert open_fds() == before


def test_the_lane_devices_are_the_tables(devices):
    sim = devices["gpio"]["sim"]
    assert {int(k): v for k, v in sim["names"].items()} == table.GPIO_NAMES
    assert (sim["hog"]["line"], sim["hog"]["consumer"]) == table.GPIO_HOG
    assert sim["hog"]["direction"] == table.GPIO_HOG_DIRECTION
    assert (sim["label"], sim["lines"]) == (table.GPIO_LABEL, table.GPIO_LINES)
    assert devices["i2c"]["stub"]["address"] == devices["i2c"]["eeprom"]["address"] == table.ADDRESS


def run_command(argv):
    done = subprocess.run(argv, capture_output=True, text=True, timeout=60)
    return done.returncode, done.stdout, done.stderr


@pytest.mark.parametrize("tool", [
    pytest.param(t, id=t.id, marks=pytest.mark.skipif(shutil.which(t.program) is None,
                                                      reason=t.program + " not installed in the guest's root"))
    for t in table.TOOLS])
def test_tool(lane, names, tool):
    table.check_tool(tool, names, run_command)


@pytest.mark.parametrize("call", [pytest.param(c, id=c.id) for c in table.CALLS])
def test_library_call(lane, names, devices, call):
    if importlib.util.find_spec(call.module) is None:
        pytest.skip(call.module + " not installed in the guest's root")
    if "gpio-v2" in call.needs:
        assert table.chip_offers_v2(devices["gpio"]["sim"]["path"])  # a kernel of 5.10 or newer
    assert call.call(names) == call.expected
