"""Shared pieces of the hardening tests: what a process holds (descriptors,
Python blocks, native heap, resident memory), the simulated devices, and the
texts that errno values must turn into.

The module has its own name, not `conftest`: pytest keeps only one module of
that name importable at a time, and the suites under tests/ and sim/tests
each have one.
"""

import ctypes
import errno
import gc
import os
import sys

import pytest

from fdcount import open_fds  # noqa: F401
from ttyutil import PtyPair, queued

devsim = pytest.importorskip("devsim", reason="needs the device simulator (run under sim/run)")
if not devsim.loaded():  # installed with lorv, but this process is in no simulated world
    pytest.skip("needs the device simulator (run under sim/run)", allow_module_level=True)

import lorv  # noqa: E402

I2C_PATH = "/dev/i2c-31"
CHIP_PATH = "/dev/gpiochip31"
EEPROM = 0x50  # a memory device that acknowledges
SILENT = 0x51  # present on no bus: never acknowledges
HELD = 0x52  # claimed by a kernel driver: I2C_SLAVE refuses it
CHIP_LINES = 8
ACTIVE_LOW_LINE = 3
KERNEL_LINE = 6  # held by another consumer

PanicError = None


def panic_error():
    """native_runtime.PanicError, obtained the way a user meets it."""
    global PanicError
    if PanicError is None:
        try:
            lorv.SerialBus("/dev/null", 9600, None, None, None).read(1, -1.0)
        except BaseException as e:  # noqa: B036 - that is the point
            PanicError = type(e)
    return PanicError


# --- what the process holds ---------------------------------------------------

_libc = ctypes.CDLL(None)
try:
    # With the ASan runtime in the process every allocation, Python's own with
    # PYTHONMALLOC=malloc, goes through its allocator, which counts them.
    _asan_allocated = _libc.__sanitizer_get_current_allocated_bytes
    _asan_allocated.restype = ctypes.c_size_t
    _asan_allocated.argtypes = []
except AttributeError:
    _asan_allocated = None

UNDER_ASAN = _asan_allocated is not None


class _Mallinfo2(ctypes.Structure):
    _fields_ = [(name, ctypes.c_size_t) for name in
                ("arena", "ordblks", "smblks", "hblks", "hblkhd", "usmblks", "fsmblks", "uordblks",
                 "fordblks", "keepcost")]


try:
    _mallinfo2 = _libc.mallinfo2
    _mallinfo2.restype = _Mallinfo2
    _mallinfo2.argtypes = []
except AttributeError:  # glibc before 2.33
    _mallinfo2 = None


def native_heap_bytes():
    """Bytes the C heap has handed out and not taken back, or None."""
    if _asan_allocated is not None:
        return _asan_allocated()
    if _mallinfo2 is not None:
        info = _mallinfo2()
        return info.uordblks + info.hblkhd  # small and large (mmap'd) chunks
    return None


def resident_bytes():
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")


@pytest.fixture(scope="module")
def frozen_interpreter():
    """Moves every object alive before the module's tests out of the
    collector's sight: the many full collections that leak checks make
    then only walk what the tests themselves created."""
    gc.collect()
    gc.freeze()
    yield
    gc.unfreeze()


class Footprint:
    """What the process holds right now, after a full collection.

    The list of descriptors is itself made of Python objects: the one taken
    before a soak is alive at both measurements, the one taken after it at
    neither (`fds_first`), so that neither shows as growth."""

    def __init__(self, fds_first):
        gc.collect()
        devsim.clear_log()  # the simulator's request log lives in this heap too
        if fds_first:
            self.fds = open_fds()
        self.blocks = sys.getallocatedblocks()  # 0 with PYTHONMALLOC=malloc
        self.heap = native_heap_bytes()
        self.rss = resident_bytes()
        if not fds_first:
            self.fds = open_fds()


# Growth allowed after a soak of `count` calls. A leak costs at least one
# block or one heap chunk (16 bytes and more) per call, so thousands of calls
# turn any leak into far more than these.
def block_slack(count):
    return 64 + count // 40


def heap_slack(count):
    return 4096 + 2 * count


RSS_SLACK = 4 << 20  # pages come and go with the allocators' own caching


def growth(before, after, count, what):
    """What grew beyond the slack between two footprints, as a text, or None."""
    leaked = sorted((fd, t) for fd, t in after.fds.items() if before.fds.get(fd) != t)
    if leaked:
        return f"{what}: {len(leaked)} descriptors left open, the first {leaked[:3]}"
    blocks = after.blocks - before.blocks
    if blocks > block_slack(count):
        return f"{what}: {blocks} Python blocks more after {count} calls"
    if before.heap is not None:
        heap = after.heap - before.heap
        if heap > heap_slack(count):
            return f"{what}: native heap grew by {heap} bytes after {count} calls"
    # ASan keeps freed memory in quarantine: resident memory only grows
    # there, and the allocator's byte count above is the measure instead.
    if not UNDER_ASAN:
        rss = after.rss - before.rss
        if rss > RSS_SLACK:
            return f"{what}: resident memory grew by {rss} bytes after {count} calls"
    return None


def soak(operation, count, what, rounds=3):
    """Runs `operation` `count` times after a warm-up; nothing may stay behind.

    A leak grows in every round. A cache or free list that fills once (the
    interpreter's, the allocator's) grows in one, so a single round without
    growth is enough, and a descriptor left open fails at once."""
    # The simulator's log keeps the capacity of its largest size: emptied
    # after every call, it stays as small in the soak as in the warm-up.
    clear_log = devsim.clear_log
    for _ in range(count // 2):  # first-use caches, free lists, the log's capacity
        operation()
        clear_log()
    for _ in range(rounds):
        before = Footprint(fds_first=True)
        for _ in range(count):
            operation()
            clear_log()
        after = Footprint(fds_first=False)
        failure = growth(before, after, count, what)
        del before, after  # their descriptor lists would count in the next round
        if failure is None or "descriptors" in failure:
            break
    assert failure is None, failure


# --- simulated devices --------------------------------------------------------

def simulated_devices():
    """A fresh simulator with one adapter and one chip; returns the chip."""
    devsim.reset()
    adapter = devsim.i2c_adapter(I2C_PATH)
    adapter.device(EEPROM, memory=bytes(range(256)))
    adapter.busy(HELD)
    return devsim.gpio_chip(CHIP_PATH, CHIP_LINES, active_low=(ACTIVE_LOW_LINE,),
                            used={KERNEL_LINE: "kernel"})


def requests(path):
    return [e["request"] for e in devsim.log(path)]


def simulated_descriptors_closed():
    gc.collect()
    return devsim.open_descriptors() == []


# --- texts that errno values become --------------------------------------------

# The errno values every fault is injected with: the two that only say "not
# yet", three that a device reports when it fails or vanishes, one that only
# says busy, and one that no catalogue entry has.
UNCATALOGUED = 200
SWEEP_ERRNOS = [errno.EINTR, errno.EAGAIN, errno.EIO, errno.ENODEV, errno.EBUSY, UNCATALOGUED]

# errno name and description as the module's own table has them (the Linux
# uapi header comments, not the C library's messages).
ERRNO_TEXT = {
    errno.EINTR: "EINTR: Interrupted system call",
    errno.EAGAIN: "EAGAIN: Try again",
    errno.EIO: "EIO: I/O error",
    errno.ENODEV: "ENODEV: No such device",
    errno.EBUSY: "EBUSY: Device or resource busy",
    UNCATALOGUED: "UnknownErrno: Unknown errno",
}

# The serial error record of an errno: its kind, and the description alone.
SERIAL_RECORD = {
    errno.EINTR: 'Error { kind: Io(Interrupted), description: "Interrupted system call" }',
    errno.EAGAIN: 'Error { kind: Io(WouldBlock), description: "Try again" }',
    errno.EIO: 'Error { kind: Unknown, description: "I/O error" }',
    errno.ENODEV: 'Error { kind: Unknown, description: "No such device" }',
    errno.EBUSY: 'Error { kind: Unknown, description: "Device or resource busy" }',
    UNCATALOGUED: 'Error { kind: Unknown, description: "Unknown errno" }',
}

SETTINGS_NOT_APPLIED = 'Error { kind: Unknown, description: "Settings did not apply correctly" }'

# Errno values that a serial transfer counts as "not ready yet" and retries.
NOT_READY = {errno.EINTR, errno.EAGAIN}


def os_error_text(err):
    """The C library's message for `err` with its number, as a chip open shows it."""
    return f"{os.strerror(err)} (os error {err})"


# --- pseudo-terminals -----------------------------------------------------------

class Pty(PtyPair):
    """A pty pair whose slave the simulator traces: lorv opens `path`; `master` plays the peer."""

    def __init__(self):
        super().__init__()
        devsim.trace(self.path)

    def queued(self):
        return queued(self.slave)

    def drain(self):
        """Reads whatever the peer has been sent so far."""
        data = b""
        while True:
            try:
                chunk = os.read(self.master, 4096)
            except BlockingIOError:
                return data
            if not chunk:
                return data
            data += chunk
