"""GPIO uAPI v2 on gpio-sim through libgpiod 2's Python bindings: the checks
that the simulator's tests make of a simulated chip (testkit/gpiod_checks.py),
held to a real kernel."""


import pytest

pytestmark = pytest.mark.kernel_lane

pytest.importorskip("gpiod")
from testkit import gpiod_checks  # noqa: E402 - after the skip: it needs gpiod
import gpio_sim_edges  # noqa: E402 - beside this file


class SimRig:
    """gpio-sim's chip: its inputs pulled through sysfs, its outputs read there."""

    def __init__(self, entry):
        self.path, self.label = entry["path"], entry["label"]
        self.template = entry["drive"]

    def drive(self, *steps):
        for line, level in steps:
            gpio_sim_edges.pull(self.template, line, level)

    def drive_edges(self, *steps):
        for line, level in steps:
            gpio_sim_edges.drive_edge(self.template, line, level)

    def pull(self, line, pull):
        gpio_sim_edges.pull(self.template, line, pull == "pull-up")

    def wait_armed(self, line):
        gpio_sim_edges.wait_armed(line)

    def level(self, line):
        with open(self.template.format(line=line).replace("/pull", "/value")) as f:
            return int(f.read())


@pytest.fixture
def rig(devices):
    rig = SimRig(devices["gpio"]["sim"])
    rig.drive(*[(line, 0) for line in range(8)])
    return rig


@pytest.mark.parametrize("check, args", [
    pytest.param(check, args, id=check.__name__[len("check_"):] + "".join("-%s" % a for a in args))
    for check, args in gpiod_checks.CHECKS])
def test_gpiod(rig, check, args):
    check(rig, *args)
