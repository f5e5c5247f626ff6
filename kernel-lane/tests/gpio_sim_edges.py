"""Edges on gpio-sim's lines, driven one at a time. A pull written to sysfs
raises the line's interrupt from an irq_work, and the handler thread of the
request that armed it queues the edge later still: an edge driven before the
one before it was handled folds into it. drive_edge() returns once both have
run for its edge: the interrupt's count has grown and the thread has gone
back to sleep. For lines that a request has armed for edges: wait_armed()
waits for that, as a line shows as used (its info) before the kernel has
armed its interrupt, and an edge before then is lost."""

import os
import time

# Seconds an edge may take on an emulated, busy machine; a passing drive
# never waits that long.
EDGE_WAIT = 60


def pull(template, line, level):
    with open(template.format(line=line), "w") as f:
        f.write("pull-up" if level else "pull-down")


def drive_edge(template, line, level):
    """Pulls the line (TEMPLATE is its sysfs pull file with {line}) to a level
    that is an edge to the request on it, and waits until the edge is queued."""
    irq, thread = line_interrupt(line)
    count, switches = interrupt_count(irq), voluntary_switches(thread)
    pull(template, line, level)
    deadline = time.monotonic() + EDGE_WAIT
    while not (interrupt_count(irq) > count and voluntary_switches(thread) > switches
               and thread_state(thread) == "S"):
        assert time.monotonic() < deadline, "line %d's interrupt %d was not handled" % (line, irq)
        time.sleep(0.001)


def wait_armed(line):
    """Returns once a request's interrupt on the line is in place."""
    deadline = time.monotonic() + EDGE_WAIT
    while True:
        try:
            return line_interrupt(line)
        except AssertionError:
            assert time.monotonic() < deadline, "no interrupt of line %d was armed" % line
            time.sleep(0.001)


def line_interrupt(line):
    """The interrupt of a simulated chip's line that a request has armed for
    edges (irq_sim's, with that line's number, a handler thread and its
    handler in place), and the thread's pid."""
    threads = {}
    for pid in os.listdir("/proc"):
        if not pid.isdigit():
            continue
        try:
            with open("/proc/%s/comm" % pid) as f:
                name = f.read().strip()
        except OSError:
            continue
        if name.startswith("irq/"):
            threads[name[4:].partition("-")[0]] = pid
    found = []
    for irq, pid in threads.items():
        base = "/sys/kernel/irq/%s/" % irq
        try:
            with open(base + "chip_name") as f, open(base + "hwirq") as g, open(base + "actions") as h:
                if (f.read().strip(), g.read().strip()) == ("irq_sim", str(line)) and h.read().strip():
                    found.append((int(irq), pid))
        except OSError:
            continue
    assert len(found) == 1, "not one armed interrupt of line %d: %s" % (line, found)
    return found[0]


def interrupt_count(irq):
    with open("/sys/kernel/irq/%d/per_cpu_count" % irq) as f:
        return sum(int(n) for n in f.read().split(","))


def _status(pid, field):
    with open("/proc/%s/status" % pid) as f:
        for row in f:
            if row.startswith(field + ":"):
                return row.split()[1]
    raise AssertionError("no %s in /proc/%s/status" % (field, pid))


def voluntary_switches(pid):
    return int(_status(pid, "voluntary_ctxt_switches"))


def thread_state(pid):
    return _status(pid, "State")
