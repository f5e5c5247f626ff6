"""Helpers for the serial tests: pty pairs, termios2 read-back, capabilities."""

import contextlib
import ctypes
import fcntl
import os
import select
import struct
import time

from conftest import require_kernel_tty
from qemu_gaps import TCGETS2

TERMIOS2 = struct.Struct("IIII B 19s II")  # iflag oflag cflag lflag line cc[19] ispeed ospeed
FIONREAD = 0x541B

# <asm/termbits.h>, octal as the header writes them
CSIZE, CS5, CS6, CS7, CS8 = 0o60, 0o0, 0o20, 0o40, 0o60
CSTOPB, CREAD, PARENB, PARODD, CLOCAL = 0o100, 0o200, 0o400, 0o1000, 0o4000
CBAUD, BOTHER, CRTSCTS = 0o10017, 0o10000, 0o20000000000
VTIME, VMIN = 5, 6

CAP_DAC_OVERRIDE, CAP_DAC_READ_SEARCH, CAP_SYS_ADMIN = 1, 2, 21


class PtyPair:
    """A pseudo-terminal: `path` is the device lorv opens, `master` the peer."""

    def __init__(self):
        require_kernel_tty()
        self.master, self.slave = os.openpty()
        self.path = os.ttyname(self.slave)
        os.set_blocking(self.master, False)

    def send(self, data, wait=True):
        os.write(self.master, bytes(data))
        if wait:
            self.wait_queued(len(data))

    def wait_queued(self, count, deadline=5.0):
        # The pty moves bytes to the slave's input queue asynchronously.
        end = time.monotonic() + deadline
        while queued(self.slave) < count:
            if time.monotonic() > end:
                raise AssertionError(f"only {queued(self.slave)} of {count} bytes arrived")
            time.sleep(0.001)

    def receive(self, count, deadline=5.0):
        return read_exactly(self.master, count, deadline)

    def hang_up(self):
        if self.master is not None:
            os.close(self.master)
            self.master = None

    def close(self):
        self.hang_up()
        if self.slave is not None:
            os.close(self.slave)
            self.slave = None


def read_exactly(fd, count, timeout=5.0):
    """Reads from `fd` until `count` bytes have come or `timeout` seconds
    have passed, and returns what came (shorter only at the deadline or at
    the end of a pipe).

    One read right after the other end wrote may return part of it: a pty
    hands bytes to the master through a work queue, a child process writes
    when it is scheduled, and lorv writes one byte at a time.
    """
    data = b""
    end = time.monotonic() + timeout
    poller = select.poll()
    poller.register(fd, select.POLLIN)
    while len(data) < count:
        left = end - time.monotonic()
        if left <= 0 or not poller.poll(left * 1000):
            break
        try:
            chunk = os.read(fd, count - len(data))
        except BlockingIOError:
            continue
        if not chunk:
            break
        data += chunk
    return data


def queued(fd):
    return struct.unpack("i", fcntl.ioctl(fd, FIONREAD, b"\0" * 4))[0]


def termios2(fd):
    iflag, oflag, cflag, lflag, line, cc, ispeed, ospeed = TERMIOS2.unpack(
        fcntl.ioctl(fd, TCGETS2, b"\0" * TERMIOS2.size))
    return dict(iflag=iflag, oflag=oflag, cflag=cflag, lflag=lflag, cc=cc, ispeed=ispeed, ospeed=ospeed)


class _CapHeader(ctypes.Structure):
    _fields_ = [("version", ctypes.c_uint32), ("pid", ctypes.c_int)]


class _CapData(ctypes.Structure):
    _fields_ = [("effective", ctypes.c_uint32), ("permitted", ctypes.c_uint32), ("inheritable", ctypes.c_uint32)]


_libc = ctypes.CDLL(None, use_errno=True)


@contextlib.contextmanager
def without_capabilities(*caps):
    """Drops capabilities from this thread's effective set for the block.

    Root keeps them permitted, so they come back afterwards. Used where the
    kernel's answer to an unprivileged process is the point of the test
    (CAP_SYS_ADMIN overrides a tty's exclusive mode, CAP_DAC_* file modes).
    """
    header = _CapHeader(0x20080522, 0)
    data = (_CapData * 2)()
    if _libc.capget(ctypes.byref(header), data) != 0:
        raise OSError(ctypes.get_errno(), "capget")
    saved = [(d.effective, d.permitted, d.inheritable) for d in data]
    for cap in caps:
        data[cap // 32].effective &= ~(1 << (cap % 32))
    if _libc.capset(ctypes.byref(header), data) != 0:
        raise OSError(ctypes.get_errno(), "capset")
    try:
        yield
    finally:
        for d, (e, p, i) in zip(data, saved):
            d.effective, d.permitted, d.inheritable = e, p, i
        _libc.capset(ctypes.byref(header), data)
