"""Tracing and fault injection on a real terminal: a pty slave."""

import ctypes
import errno
import fcntl
import os
import select
import struct
import termios
import time
import tty

import pytest

import devsim
from testkit.uapi import BOTHER, CBAUD, TCGETS2, TCSETS2, TERMIOS2_FORMAT

TIOCEXCL, TIOCNXCL, FIONREAD = 0x540C, 0x540D, 0x541B


@pytest.fixture
def pty():
    """A pty pair; the slave's path is traced. Yields (master fd, slave path)."""
    master, slave = os.openpty()
    path = os.ttyname(slave)
    os.close(slave)
    devsim.trace(path)
    yield master, path
    os.close(master)


@pytest.fixture
def slave(pty):
    """A descriptor of the traced slave, opened the way a serial port is."""
    fd = os.open(pty[1], os.O_RDWR | os.O_NOCTTY | os.O_NONBLOCK | os.O_CLOEXEC)
    tty.setraw(fd)  # bytes pass at once, not line by line
    yield fd
    os.close(fd)


def get2(fd):
    return list(struct.unpack(TERMIOS2_FORMAT, fcntl.ioctl(fd, TCGETS2, bytes(44))))


def set2(fd, fields):
    fcntl.ioctl(fd, TCSETS2, struct.pack(TERMIOS2_FORMAT, *fields))


def wait_queued(fd, count, timeout=5.0):
    """Waits until `count` bytes are in the slave's input queue: a pty hands
    what the master wrote over through a work queue, not at once."""
    end = time.monotonic() + timeout
    while struct.unpack("i", fcntl.ioctl(fd, FIONREAD, int_arg()))[0] < count:
        assert time.monotonic() < end, f"{count} bytes did not reach the slave"
        time.sleep(0.001)


def last(path, request):
    return [e for e in devsim.log(path) if e["request"] == request][-1]


def test_only_traced_paths_are_logged(pty):
    master, path = pty
    os.write(master, b"x")
    assert devsim.log() == []
    other_master, other_slave = os.openpty()
    os.close(other_master)
    os.close(other_slave)
    assert devsim.log() == []


def test_tcsetattr_is_logged_as_tcsets(slave, pty):
    attrs = termios.tcgetattr(slave)
    attrs[3] &= ~termios.ECHO
    attrs[4] = attrs[5] = termios.B9600
    termios.tcsetattr(slave, termios.TCSADRAIN, attrs)
    entry = last(pty[1], "TCSETSW")
    assert entry["result"] == 0
    cflag = attrs[2] & ~CBAUD | termios.B9600  # the speed travels in c_cflag
    assert (entry["c_iflag"], entry["c_oflag"], entry["c_cflag"], entry["c_lflag"]) == (*attrs[:2], cflag, attrs[3])
    assert (entry["c_ispeed"], entry["c_ospeed"]) == (9600, 9600)
    assert termios.tcgetattr(slave)[3] & termios.ECHO == 0


@pytest.mark.kernel_termios2
@pytest.mark.parametrize("csize, parenb", [(termios.CS5, termios.PARENB), (termios.CS7, 0)])
def test_tcsets2_shows_what_was_asked(slave, pty, csize, parenb):
    fields = get2(slave)
    cflag = fields[2] & ~(termios.CSIZE | termios.PARENB | CBAUD)
    fields[2] = cflag | csize | parenb | BOTHER
    fields[-2:] = [250000, 250000]
    set2(slave, fields)
    entry = last(pty[1], "TCSETS2")
    assert entry["c_cflag"] & termios.CSIZE == csize
    assert entry["c_cflag"] & termios.PARENB == parenb
    assert entry["c_cflag"] & CBAUD == BOTHER
    assert (entry["c_ispeed"], entry["c_ospeed"]) == (250000, 250000)
    # A pty forces eight data bits and no parity whatever it is given: only
    # the log shows the request.
    assert get2(slave)[2] & (termios.CSIZE | termios.PARENB) == termios.CS8


def int_arg():
    return bytes(4)


CASES = [
    ("TCGETS", lambda fd: termios.tcgetattr(fd)),
    ("TCSETS", lambda fd: termios.tcsetattr(fd, termios.TCSANOW, termios.tcgetattr(fd))),
    pytest.param("TCGETS2", lambda fd: get2(fd), marks=pytest.mark.kernel_termios2, id="TCGETS2"),
    pytest.param("TCSETS2", lambda fd: fcntl.ioctl(fd, TCSETS2, fcntl.ioctl(fd, TCGETS2, bytes(44))),
                 marks=pytest.mark.kernel_termios2, id="TCSETS2"),
    ("TIOCEXCL", lambda fd: fcntl.ioctl(fd, TIOCEXCL)),
    ("TIOCNXCL", lambda fd: fcntl.ioctl(fd, TIOCNXCL)),
    ("FIONREAD", lambda fd: fcntl.ioctl(fd, FIONREAD, int_arg())),
    ("F_SETFL", lambda fd: fcntl.fcntl(fd, fcntl.F_SETFL, 0)),
    ("TCSBRK", lambda fd: termios.tcdrain(fd)),
]


@pytest.mark.parametrize("request_, call", CASES, ids=[getattr(c, "id", None) or c[0] for c in CASES])
def test_injected_failure_of_each_request(slave, pty, request_, call):
    call(slave)  # works before
    devsim.fail(pty[1], request_, errno.EIO)
    with pytest.raises((OSError, termios.error)) as info:
        call(slave)
    assert info.value.args[0] == errno.EIO
    entry = last(pty[1], request_)
    assert entry["result"] == -errno.EIO and entry["injected"]
    call(slave)  # one time only
    assert last(pty[1], request_)["result"] >= 0


def test_fionread_is_logged_with_its_count(slave, pty):
    os.write(pty[0], b"abc")
    wait_queued(slave, 3)
    count = struct.unpack("i", fcntl.ioctl(slave, FIONREAD, int_arg()))[0]
    assert count == 3 and last(pty[1], "FIONREAD")["value"] == 3


def test_read_fails_after_two_bytes(slave, pty):
    master, path = pty
    os.write(master, b"xyz")
    wait_queued(slave, 3)
    devsim.fail(path, "read", errno.EIO, after=2)
    assert os.read(slave, 1) + os.read(slave, 1) == b"xy"
    with pytest.raises(OSError) as info:
        os.read(slave, 1)
    assert info.value.errno == errno.EIO
    assert os.read(slave, 1) == b"z"
    reads = [e for e in devsim.log(path) if e["request"] == "read"]
    assert [(e["result"], e.get("buf")) for e in reads] == [(1, b"x"), (1, b"y"), (-errno.EIO, None), (1, b"z")]


def test_write_is_logged_and_can_fail(slave, pty):
    master, path = pty
    devsim.fail(path, "write", errno.ENOSPC, after=1)
    assert os.write(slave, b"a") == 1
    with pytest.raises(OSError) as info:
        os.write(slave, b"b")
    assert info.value.errno == errno.ENOSPC
    assert [e["buf"] for e in devsim.log(path) if e["request"] == "write"] == [b"a", b"b"]


class PollFd(ctypes.Structure):
    _fields_ = [("fd", ctypes.c_int), ("events", ctypes.c_short), ("revents", ctypes.c_short)]


class Timespec(ctypes.Structure):
    _fields_ = [("tv_sec", ctypes.c_long), ("tv_nsec", ctypes.c_long)]


libc = ctypes.CDLL(None, use_errno=True)
libc.ppoll.argtypes = [ctypes.POINTER(PollFd), ctypes.c_ulong, ctypes.POINTER(Timespec), ctypes.c_void_p]


def ppoll(fd, events):
    entry = PollFd(fd, events, 0)
    r = libc.ppoll(ctypes.byref(entry), 1, ctypes.byref(Timespec(0, 0)), None)
    return r, entry.revents, ctypes.get_errno()


def test_ppoll_reports_forced_events_then_the_real_ones(slave, pty):
    devsim.poll_events(pty[1], select.POLLERR)
    assert ppoll(slave, select.POLLOUT)[:2] == (1, select.POLLERR)
    assert ppoll(slave, select.POLLOUT)[:2] == (1, select.POLLOUT)
    assert ppoll(slave, select.POLLIN)[:2] == (0, 0)
    entries = [e for e in devsim.log(pty[1]) if e["request"] == "ppoll"]
    assert [(e["events"], e["revents"], e["timeout_ns"]) for e in entries] == [
        (select.POLLOUT, select.POLLERR, 0), (select.POLLOUT, select.POLLOUT, 0), (select.POLLIN, 0, 0)]


def test_ppoll_failure(slave, pty):
    devsim.fail(pty[1], "ppoll", errno.EINTR)
    assert ppoll(slave, select.POLLIN) == (-1, 0, errno.EINTR)


def test_readback_differs_after_a_write(slave, pty):
    devsim.tty_readback(pty[1], c_iflag=termios.IGNPAR)
    before = termios.tcgetattr(slave)  # not a read-back: nothing was written yet
    termios.tcsetattr(slave, termios.TCSANOW, before)
    after = termios.tcgetattr(slave)
    assert after[0] == before[0] ^ termios.IGNPAR
    assert after[1:4] == before[1:4]
    assert last(pty[1], "TCGETS")["c_iflag"] == after[0]
    assert termios.tcgetattr(slave)[0] == before[0]  # the next read is true again


def test_open_fault_on_a_real_path_leaves_nothing_open(no_leak, pty):
    devsim.fail(pty[1], "open", errno.EBUSY)
    with pytest.raises(OSError) as info:
        os.open(pty[1], os.O_RDWR | os.O_NOCTTY)
    assert info.value.errno == errno.EBUSY
    fd = os.open(pty[1], os.O_RDWR | os.O_NOCTTY)
    assert [d["kind"] for d in devsim.open_descriptors()] == ["traced"]
    os.close(fd)


def test_close_fault_still_closes(pty):
    fd = os.open(pty[1], os.O_RDWR | os.O_NOCTTY)
    devsim.fail(pty[1], "close", errno.EIO)
    with pytest.raises(OSError):
        os.close(fd)
    assert str(fd) not in os.listdir("/proc/self/fd") or devsim.open_descriptors() == []
    assert devsim.open_descriptors() == []


def test_every_request_has_its_own_entry_but_idle_polls_fold(slave, pty):
    devsim.clear_log()
    devsim.fail(pty[1], "TCGETS", errno.EIO, times=2)
    for _ in range(2):
        with pytest.raises(termios.error):
            termios.tcgetattr(slave)
    termios.tcgetattr(slave)
    termios.tcgetattr(slave)
    for _ in range(5):
        ppoll(slave, select.POLLIN)
    entries = devsim.log(pty[1])
    assert [e["request"] for e in entries] == ["TCGETS"] * 4 + ["ppoll"]
    assert entries[-1]["repeats"] == 5 and "repeats" not in entries[2]


def select_ready(fd, want):
    r, w, x = select.select([fd] if "r" in want else [], [fd] if "w" in want else [],
                            [fd] if "x" in want else [], 0)
    return "".join(k for k, s in (("r", r), ("w", w), ("x", x)) if s)


def test_poll_and_select_see_the_planned_events(slave, pty):
    # poll(2) and select(2) go through the kernel's poll of the file, as ppoll does.
    poller = select.poll()
    poller.register(slave, select.POLLIN)
    devsim.poll_events(pty[1], select.POLLIN)
    assert poller.poll(0) == [(slave, select.POLLIN)]
    assert poller.poll(0) == []
    devsim.poll_events(pty[1], select.POLLPRI)
    assert select_ready(slave, "rwx") == "x"
    devsim.poll_events(pty[1], select.POLLHUP)  # a hang-up makes the line readable for select()
    assert select_ready(slave, "rw") == "r"
    assert select_ready(slave, "rw") == "w"
    requests = [e["request"] for e in devsim.log(pty[1]) if e["request"] in ("poll", "select")]
    assert requests == ["poll", "poll", "select", "select", "select"]


def test_poll_and_select_failure(slave, pty):
    # ENOMEM: Python would retry an EINTR on its own.
    poller = select.poll()
    poller.register(slave, select.POLLIN)
    for name, call in (("poll", lambda: poller.poll(0)), ("select", lambda: select.select([slave], [], [], 0))):
        devsim.fail(pty[1], name, errno.ENOMEM)
        with pytest.raises(OSError) as info:
            call()
        assert info.value.errno == errno.ENOMEM
    assert poller.poll(0) == [] and select.select([slave], [], [], 0) == ([], [], [])
