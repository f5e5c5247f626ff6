"""The tool commands of testkit/tool_table.py under the simulator, against the
devices the kernel lane has, configured alike; the lane runs the same table
on a real kernel (kernel-lane/tests/test_lane_tools.py)."""

import importlib.util
import shutil
import subprocess

import pytest

import devsim
from conftest import open_fd_count
from testkit.tool_table import CALLS, TOOLS, check_tool, chip_offers_v2, simulator_config

SMBUS, I2C, CHIP = "/dev/i2c-3", "/dev/i2c-4", "/dev/gpiochip1"
NAMES = {"bus": 3, "i2c_bus": 4, "chip": "gpiochip1"}


@pytest.fixture
def world():
    devsim.configure(simulator_config(SMBUS, I2C, CHIP))
    before = open_fd_count()
    yield
    # A tool that failed, or a library call that raised, left nothing open here.
    assert open_fd_count() == before
    assert devsim.open_descriptors() == []


def run_command(argv):
    done = subprocess.run(argv, capture_output=True, text=True, timeout=60)
    return done.returncode, done.stdout, done.stderr


def tool_params():
    for tool in TOOLS:
        marks = [pytest.mark.skipif(shutil.which(tool.program) is None, reason=tool.program + " not installed")]
        if tool.simulator_differs:
            marks.append(pytest.mark.xfail(reason="the simulator differs: " + tool.simulator_differs, strict=True))
        yield pytest.param(tool, id=tool.id, marks=marks)


@pytest.mark.parametrize("tool", list(tool_params()))
def test_tool_answers_as_the_kernel(world, tool):
    check_tool(tool, NAMES, run_command)


@pytest.mark.parametrize("call", [pytest.param(c, id=c.id) for c in CALLS])
def test_library_call_answers_as_the_kernel(world, call):
    if importlib.util.find_spec(call.module) is None:
        pytest.skip(call.module + " not installed")
    if "gpio-v2" in call.needs and not chip_offers_v2(CHIP):
        pytest.skip("needs the GPIO uAPI v2, which the simulator does not offer yet")
    assert call.call(NAMES) == call.expected
