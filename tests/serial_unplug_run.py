"""The USB adapter pulled out under lorv, in a simulated world of its own: a
loopback plug at /dev/ttyUSB0 (peer "usb"), unplugged with devsim.unplug
while lorv waits in a read, in the middle of a long write, and between
calls, then plugged back. Each case runs lorv in a forked child that reports
over a pipe (lorv holds the interpreter lock for a whole transfer), as the
kernel lane's USB test does, while this process waits for the state it
needs in the world's log and pulls the adapter out. Prints one JSON object:
the reports of every case, by case."""

import json
import os
import sys
import time

import devsim
import lorv
from testkit.fault_table import outcome
from testkit.forked import Child

PATH = "/dev/ttyUSB0"
LIMIT = 60.0  # seconds a child may take to report, or a state to come


def finish(child, count):
    """The child's last `count` reports and its exit status."""
    reports = [child.next(LIMIT) for _ in range(count)]
    return reports, child.finish()


def moved(pid, request):
    """The bytes the process `pid` has read or written on the line so far,
    as the world's log has them."""
    return sum(e["result"] for e in devsim.log(PATH)
               if e["request"] == request and e["pid"] == pid and e["result"] > 0)


def wait_for(condition, what):
    deadline = time.monotonic() + LIMIT
    while not condition():
        if time.monotonic() > deadline:
            raise TimeoutError(what)
        time.sleep(0.001)


def bus():
    b = lorv.SerialBus(PATH, 115200, 8, "None", 1)
    b.open()
    return b


def read_waiting():
    def body(report):
        b = bus()
        b.write(b"0123456789")  # the plug sends them back
        report(event="open")
        report(event="read", outcome=outcome(lambda: b.read(1000, 600.0)))
        report(event="read again", outcome=outcome(lambda: b.read(10, 1.0)))
        report(event="close", outcome=outcome(b.close))

    child = Child(body)
    assert child.next(LIMIT)["event"] == "open"
    wait_for(lambda: moved(child.pid, "read") >= 10, "the child did not take the ten bytes")
    devsim.unplug("usb")
    return finish(child, 4)


PATTERN = bytes(range(256)) * (64 << 10)  # 16 MiB


def write_running():
    def body(report):
        b = bus()
        report(event="open")
        # The plug sends every byte back and the child reads none: the line
        # backs up long before the write is done.
        report(event="write", outcome=outcome(lambda: b.write(PATTERN)))
        report(event="close", outcome=outcome(b.close))

    child = Child(body)
    assert child.next(LIMIT)["event"] == "open"
    wait_for(lambda: moved(child.pid, "write") >= 4096, "the child's write did not start")
    devsim.unplug("usb")
    return finish(child, 3)


def between_calls():
    go_r, go_w = os.pipe()

    def body(report):
        os.close(go_w)
        b = bus()
        b.write(b"before")
        b.flush()
        report(event="open")
        assert os.read(go_r, 1) == b"g"
        os.close(go_r)
        for name, call in [("read", lambda: b.read(10, 1.0)), ("write", lambda: b.write(b"after")),
                           ("flush", b.flush), ("input_waiting", b.input_waiting),
                           ("close", b.close), ("open", b.open)]:
            report(event=name, outcome=outcome(call))

    child = Child(body)
    os.close(go_r)
    assert child.next(LIMIT)["event"] == "open"
    devsim.unplug("usb")
    os.write(go_w, b"g")
    os.close(go_w)
    return finish(child, 7)


def back_in_use():
    """Plugged back: a new SerialBus opens and carries bytes both ways."""
    devsim.plug("usb")
    b = bus()
    try:
        b.write(b"again")
        return {"echo": bytes(b.read(5, 30.0)).decode(), "plugged": devsim.serial_line("usb")["plugged"]}
    finally:
        b.close()


def main():
    results = {}
    for case in (read_waiting, write_running, between_calls):
        reports, status = case()
        results[case.__name__] = {"reports": reports, "status": status, "again": back_in_use()}
    json.dump(results, sys.stdout)


if __name__ == "__main__":
    main()
