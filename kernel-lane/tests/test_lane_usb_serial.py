"""SerialBus on QEMU's FTDI adapter (usb-serial on an xHCI controller) under
the kernel's ftdi_sio, wired to a 16550 in the guest (the device table's
"far" tty), and the adapter pulled out through QEMU's monitor while lorv
waits in a read, in the middle of a long write, and between calls.

lorv holds the interpreter lock for a whole transfer, so each case runs
lorv in a forked child that reports over a pipe, while this process drives
the far end and asks the host to unplug the adapter."""

import errno
import fcntl
import os
import select
import struct
import termios
import threading

import pytest

import lorv
from testkit.uapi import BOTHER, CBAUD, CLOCAL, CREAD, CS8, get_termios2, raw_termios2, set_termios2
from testkit.fault_table import matches, outcome
from testkit.forked import Child
from lane_host import plug, unplug, usb_serial_ttys, wait_for

pytestmark = pytest.mark.kernel_lane

CFLAG, ISPEED, OSPEED = 2, 6, 7
B115200 = 0o010002
CHILD_LIMIT = 60.0  # seconds a child may take to report


@pytest.fixture
def usb(devices):
    table = devices["serial"].get("usb")
    if table is None:
        pytest.skip("this lane's kernel has no ftdi_sio, usbserial or xhci-pci: no USB adapter")
    # A case that unplugged the adapter leaves it plugged back, under the
    # name the kernel gave it then.
    state = dict(table)
    yield state
    if not usb_serial_ttys():
        state["path"] = plug(state)


class Far:
    """The far end of the adapter's line, read all the time by a thread so
    that the line never backs up into QEMU (the adapter's backend write
    blocks the machine while the line is full)."""

    def __init__(self, path):
        self.fd = os.open(path, os.O_RDWR | os.O_NOCTTY | os.O_NONBLOCK)
        set_termios2(self.fd, raw_termios2(B115200 | CS8 | CREAD | CLOCAL, 115200))
        termios.tcflush(self.fd, termios.TCIOFLUSH)
        self.received = bytearray()
        self.lock = threading.Condition()
        self.stop_r, self.stop_w = os.pipe()
        self.thread = threading.Thread(target=self._drain, daemon=True)
        self.thread.start()

    def _drain(self):
        while True:
            ready, _, _ = select.select([self.fd, self.stop_r], [], [])
            if self.stop_r in ready:
                return
            try:
                chunk = os.read(self.fd, 65536)
            except BlockingIOError:
                continue
            with self.lock:
                self.received += chunk
                self.lock.notify_all()

    def wait_received(self, count, limit=CHILD_LIMIT):
        with self.lock:
            if not self.lock.wait_for(lambda: len(self.received) >= count, limit):
                raise TimeoutError(f"the far end had {len(self.received)} of {count} bytes after {limit} s")
            return bytes(self.received)

    def wait_ending(self, data, limit=CHILD_LIMIT):
        """Waits for `data` to be the last bytes received (bytes of an
        earlier writer may still be on their way before them)."""
        with self.lock:
            if not self.lock.wait_for(lambda: self.received.endswith(data), limit):
                raise TimeoutError(f"the far end did not get {data!r} in {limit} s: {bytes(self.received[-64:])!r}")

    def send(self, data):
        os.set_blocking(self.fd, True)
        try:
            os.write(self.fd, data)
        finally:
            os.set_blocking(self.fd, False)

    def close(self):
        os.write(self.stop_w, b"x")
        self.thread.join()
        for fd in (self.fd, self.stop_r, self.stop_w):
            os.close(fd)


@pytest.fixture
def far(usb):
    end = Far(usb["far"])
    yield end
    end.close()


# --- the adapter plugged in --------------------------------------------------------

# ftdi_sio reports the rate it programmed back through the tty core
# (tty_encode_baud_rate): the one asked for, re-encoded as Bnnn where one
# exists, as the 8250 does.
RATES = [(9600, "B9600"), (115200, "B115200"), (250000, "BOTHER"), (1000000, "B1000000"),
         (3000000, "B3000000")]
CBAUD_CODES = {"B9600": 0o000015, "B115200": B115200, "BOTHER": BOTHER, "B1000000": 0o010010,
               "B3000000": 0o010015}


@pytest.mark.parametrize("rate,code", RATES, ids=[str(r) for r, _ in RATES])
def test_rates_read_back_through_the_kernel(usb, rate, code):
    bus = lorv.SerialBus(usb["path"], rate, 8, "None", 1)
    bus.open()
    try:
        fd = os.open(usb["path"], os.O_RDWR | os.O_NOCTTY | os.O_NONBLOCK)  # as root, past TIOCEXCL
        try:
            t = get_termios2(fd)
        finally:
            os.close(fd)
    finally:
        bus.close()
    assert (t[CFLAG] & CBAUD, t[ISPEED], t[OSPEED]) == (CBAUD_CODES[code], rate, rate)


def test_exclusive_open_refuses_a_second_open_without_privilege(usb):
    bus = lorv.SerialBus(usb["path"], 115200, None, None, None)
    bus.open()
    try:
        pid = os.fork()
        if pid == 0:
            code = 3
            try:
                os.setgid(65534)
                os.setuid(65534)
                os.open(usb["path"], os.O_RDWR | os.O_NOCTTY | os.O_NONBLOCK)
                code = 2
            except OSError as e:
                code = 0 if e.errno == errno.EBUSY else 1
            finally:
                os._exit(code)
        _, status = os.waitpid(pid, 0)
    finally:
        bus.close()
    assert os.waitstatus_to_exitcode(status) == 0


def test_bytes_cross_both_ways_with_deadlines(usb, far):
    bus = lorv.SerialBus(usb["path"], 115200, 8, "None", 1)
    bus.open()
    try:
        out = bytes(range(256)) * 16
        bus.write(out)
        bus.flush()
        assert far.wait_received(len(out)) == out

        back = b"from the far end\n" * 16
        far.send(back)
        assert bytes(bus.read(len(back), 30.0)) == back
        # More asked for than the line carries: what came, once the deadline passed.
        far.send(b"tail")
        assert bytes(bus.read(100, 2.0)) == b"tail"
        assert bus.input_waiting() == 0
    finally:
        bus.close()


# --- the adapter pulled out ------------------------------------------------------

def test_unplug_while_a_read_waits_keeps_the_bytes_taken(usb, far):
    def body(report):
        bus = lorv.SerialBus(usb["path"], 115200, 8, "None", 1)
        bus.open()
        report(event="open")
        report(event="read", outcome=outcome(lambda: bus.read(1000, 600.0)))
        report(event="read again", outcome=outcome(lambda: bus.read(10, 1.0)))
        report(event="close", outcome=outcome(bus.close))

    child = Child(body)
    assert child.next()["event"] == "open"
    far.send(b"0123456789")
    # The child has taken the ten bytes once the adapter's queue is empty.
    fd = os.open(usb["path"], os.O_RDONLY | os.O_NOCTTY | os.O_NONBLOCK)
    try:
        def queue_empty():
            return struct.unpack("i", fcntl.ioctl(fd, termios.FIONREAD, b"\0" * 4))[0] == 0
        wait_for(queue_empty, "the child did not take the bytes")
    finally:
        os.close(fd)
    unplug(usb)
    reports = [child.next() for _ in range(4)]
    assert child.finish() == 0
    # The read ends at the hangup with what it took, long before its
    # deadline; the next read meets the hangup.
    assert [r["event"] for r in reports] == ["read", "read again", "close", "done"]
    assert matches("serial-unplugged-read-waiting", reports[0]["outcome"])
    assert matches("serial-unplugged-read", reports[1]["outcome"])
    assert matches("serial-unplugged-close", reports[2]["outcome"])
    assert reports[3]["leaked"] == []
    back_in_use(usb, far)


PATTERN = bytes(range(256)) * (64 << 10)  # 16 MiB


def test_unplug_in_the_middle_of_a_long_write(usb, far):
    def body(report):
        bus = lorv.SerialBus(usb["path"], 115200, 8, "None", 1)
        bus.open()
        report(event="open")
        # Far more than the line carries before the unplug on any machine.
        report(event="write", outcome=outcome(lambda: bus.write(PATTERN)))
        report(event="close", outcome=outcome(bus.close))

    child = Child(body)
    assert child.next()["event"] == "open"
    far.wait_received(4096)
    unplug(usb)
    reports = [child.next() for _ in range(3)]
    assert child.finish() == 0
    # The hangup swaps the tty's file operations at a moment of its own:
    # between lorv's readiness check and its write(2) the write fails with
    # EIO (Other), between a write and the next check the check sees POLLHUP
    # (BrokenPipe). A failure either way, never a success.
    assert [r["event"] for r in reports] == ["write", "close", "done"]
    assert matches("serial-unplugged-write-running", reports[0]["outcome"]), reports[0]
    assert matches("serial-unplugged-close", reports[1]["outcome"])
    assert reports[2]["leaked"] == []
    # What left before the unplug left whole and in order.
    received = far.wait_received(4096)
    assert received == PATTERN[:len(received)]
    back_in_use(usb, far)


def test_unplug_between_calls(usb, far):
    def body(report):
        bus = lorv.SerialBus(usb["path"], 115200, 8, "None", 1)
        bus.open()
        bus.write(b"before")
        bus.flush()
        report(event="open")
        assert os.read(go_r, 1) == b"g"
        for name, call in [("read", lambda: bus.read(10, 1.0)), ("write", lambda: bus.write(b"after")),
                           ("flush", bus.flush), ("input_waiting", bus.input_waiting),
                           ("close", bus.close), ("open", bus.open)]:
            report(event=name, outcome=outcome(call))

    go_r, go_w = os.pipe()
    child = Child(body)
    os.close(go_r)
    assert child.next()["event"] == "open"
    far.wait_ending(b"before")  # after whatever an earlier test left on the line
    unplug(usb)
    os.write(go_w, b"g")
    os.close(go_w)
    reports = [child.next() for _ in range(7)]
    assert child.finish() == 0
    rows = {"read": "serial-unplugged-read", "write": "serial-unplugged-write", "flush": "serial-unplugged-flush",
            "input_waiting": "serial-unplugged-input-waiting", "close": "serial-unplugged-close",
            "open": "serial-unplugged-open"}
    assert [r["event"] for r in reports] == list(rows) + ["done"]
    for report in reports[:-1]:
        assert matches(rows[report["event"]], report["outcome"]), report
    assert reports[-1]["leaked"] == []
    back_in_use(usb, far)


def back_in_use(usb, far):
    """The adapter plugged back: a new SerialBus on it opens exclusively and
    carries bytes both ways."""
    usb["path"] = plug(usb)
    test_exclusive_open_refuses_a_second_open_without_privilege(usb)
    bus = lorv.SerialBus(usb["path"], 115200, 8, "None", 1)
    bus.open()
    try:
        bus.write(b"again")
        bus.flush()
        far.wait_ending(b"again")
        far.send(b"back")
        assert bytes(bus.read(4, 30.0)) == b"back"
    finally:
        bus.close()


# --- plugged back: the tty's name and number ------------------------------------

def usb_serial_minors():
    """The minors usb-serial holds now: a port's stays held until the last
    close of its tty, after the adapter has gone."""
    with open("/proc/tty/driver/usbserial") as f:
        return {int(line.split(":", 1)[0]) for line in f if line.split(":", 1)[0].isdigit()}


def tty_numbers(path):
    """stat's device number of `path` and sysfs's of its tty, as "MAJOR:MINOR"."""
    rdev = os.stat(path).st_rdev
    with open("/sys/class/tty/%s/dev" % os.path.basename(path)) as f:
        return "%d:%d" % (os.major(rdev), os.minor(rdev)), f.read().strip()


def test_a_replug_gets_the_lowest_free_minor_and_an_open_tty_holds_its_own(usb):
    first = usb["path"]
    numbers = [tty_numbers(first)]
    held = os.open(first, os.O_RDWR | os.O_NOCTTY | os.O_NONBLOCK)
    try:
        unplug(usb)
        # Still open: its minor is held, and the adapter comes back on the next one.
        usb["path"] = plug(usb)
        second = usb["path"]
        numbers.append(tty_numbers(second))
    finally:
        os.close(held)
    # The last close lets the first minor go (from a work queue, a moment later).
    wait_for(lambda: os.minor(os.stat(second).st_rdev) in usb_serial_minors() and len(usb_serial_minors()) == 1,
             "the minor of the closed tty still held")
    unplug(usb)
    usb["path"] = plug(usb)
    numbers.append(tty_numbers(usb["path"]))
    assert second != first and usb["path"] == first
    # stat and sysfs agree on each; the second is another number than the first.
    assert [a == b for a, b in numbers] == [True, True, True]
    assert numbers[1][0] != numbers[0][0] and numbers[2] == numbers[0]
