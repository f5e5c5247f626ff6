"""GPIO uAPI v2 on gpio-sim through libgpiod 2's Python bindings: the checks
that the simulator's tests make of a simulated chip (sim/tests/gpiod_checks.py),
held to a real kernel."""

import os
import sys
import time

import pytest

pytestmark = pytest.mark.kernel_lane

pytest.importorskip("gpiod")
sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__)))),
                                "sim", "tests"))
import gpiod_checks  # noqa: E402

class SimRig:
    """gpio-sim's chip: its inputs pulled through sysfs, its outputs read there."""

    def __init__(self, entry):
        self.path, self.label = entry["path"], entry["label"]
        self.template = entry["drive"]

    def drive(self, *steps):
        for line, level in steps:
            self._pull(line, level)

    def drive_edges(self, *steps):
        """Each step an edge that a request of the line sees: gpio-sim raises
        the line's interrupt from an irq_work, and the request's handler
        thread queues the edge. The next step waits until both have run for
        this one (the interrupt's count has grown, the thread has gone back
        to sleep), so that no edge folds into the one before."""
        for line, level in steps:
            irq, thread = line_interrupt(line)
            count, switches = interrupt_count(irq), voluntary_switches(thread)
            self._pull(line, level)
            deadline = time.monotonic() + gpiod_checks.EDGE_WAIT
            while not (interrupt_count(irq) > count and voluntary_switches(thread) > switches
                       and thread_state(thread) == "S"):
                assert time.monotonic() < deadline, "line %d's interrupt %d was not handled" % (line, irq)
                time.sleep(0.001)

    def _pull(self, line, level):
        with open(self.template.format(line=line), "w") as f:
            f.write("pull-up" if level else "pull-down")

    def level(self, line):
        with open(self.template.format(line=line).replace("/pull", "/value")) as f:
            return int(f.read())


def line_interrupt(line):
    """The interrupt of a simulated chip's line that a request has armed for
    edges (one of irq_sim's with that line's number and a handler thread),
    and its thread's pid."""
    threads = {}
    for pid in os.listdir("/proc"):
        try:
            with open("/proc/%s/comm" % pid) as f:
                name = f.read().strip()
        except OSError:
            continue
        if pid.isdigit() and name.startswith("irq/"):
            threads[name[4:].partition("-")[0]] = pid
    found = []
    for irq, pid in threads.items():
        base = "/sys/kernel/irq/%s/" % irq
        try:
            with open(base + "chip_name") as f, open(base + "hwirq") as g:
                if (f.read().strip(), g.read().strip()) == ("irq_sim", str(line)):
                    found.append((int(irq), pid))
        except OSError:
            continue
    assert len(found) == 1, "not one armed interrupt of line %d: %s" % (line, found)
    return found[0]


def interrupt_count(irq):
    with open("/sys/kernel/irq/%d/per_cpu_count" % irq) as f:
        return sum(int(n) for n in f.read().split(","))


def thread_status(pid, field):
    with open("/proc/%s/status" % pid) as f:
        for row in f:
            if row.startswith(field + ":"):
                return row.split()[1]
    raise AssertionError("no %s in /proc/%s/status" % (field, pid))


def voluntary_switches(pid):
    return int(thread_status(pid, "voluntary_ctxt_switches"))


def thread_state(pid):
    return thread_status(pid, "State")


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
