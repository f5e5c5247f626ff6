"""What qemu-user lacks, found by asking (not guessed from the machine's
architecture). The ARM wheels' suites (scripts/test-wheels) run both test
suites under qemu-user, which passes system calls on to the real kernel with
these gaps; the tests that need the kernel's own behaviour skip there, and the
ARM kernel lane runs them:
- it converts each ioctl's argument from a table of its own, which has no
  TCGETS2 or TCSETS2 (lorv's serial ports use them): ENOSYS where the kernel
  answers;
- a request missing from that table gets ENOSYS where a kernel says ENOTTY;
- it does not implement set_robust_list, so the death of a robust mutex's
  holder is never reported (EOWNERDEAD) and the next locker waits forever.

Both suites' conftest.py use this module (sim/tests finds it on its path)."""

import ctypes
import errno
import fcntl
import functools
import mmap
import os

TCGETS2 = 0x802C542A
GPIO_GET_CHIPINFO_IOCTL = 0x8044B401

TERMIOS2_MISSING = ("qemu-user does not implement TCGETS2 (ENOSYS): needs a kernel's tty, "
                    "the ARM kernel lane runs it")
UNKNOWN_IOCTL_ENOSYS = ("qemu-user answers an ioctl it does not know with ENOSYS where a kernel says "
                        "ENOTTY: the ARM kernel lane runs it")
OWNER_DEATH_UNREPORTED = ("qemu-user does not implement set_robust_list: the death of a robust mutex's "
                          "holder is never reported (no EOWNERDEAD), the ARM kernel lane runs it")


def _ioctl_errno(request, fd, *others):
    """The errno the request gets on fd (0 if it succeeds); closes every fd."""
    try:
        fcntl.ioctl(fd, request, bytes(68))
        return 0
    except OSError as e:
        return e.errno
    finally:
        for each in (fd, *others):
            os.close(each)


@functools.lru_cache(maxsize=None)
def termios2_missing():
    master, slave = os.openpty()
    return _ioctl_errno(TCGETS2, slave, master) == errno.ENOSYS


@functools.lru_cache(maxsize=None)
def unknown_ioctl_gives_enosys():
    return _ioctl_errno(GPIO_GET_CHIPINFO_IOCTL, os.open(os.devnull, os.O_RDONLY)) == errno.ENOSYS


class _Timespec(ctypes.Structure):
    _fields_ = [("tv_sec", ctypes.c_long), ("tv_nsec", ctypes.c_long)]


@functools.lru_cache(maxsize=None)
def owner_death_unreported():
    """Locks a process-shared robust mutex in a child that exits holding it:
    True when the next lock does not get EOWNERDEAD within two seconds."""
    libc = ctypes.CDLL(None, use_errno=True)
    shared = mmap.mmap(-1, 4096)  # MAP_SHARED | MAP_ANONYMOUS
    mutex = ctypes.c_char.from_buffer(shared)  # room for any pthread_mutex_t
    attr = ctypes.create_string_buffer(64)
    assert libc.pthread_mutexattr_init(attr) == 0
    assert libc.pthread_mutexattr_setpshared(attr, 1) == 0  # PTHREAD_PROCESS_SHARED
    assert libc.pthread_mutexattr_setrobust(attr, 1) == 0  # PTHREAD_MUTEX_ROBUST
    assert libc.pthread_mutex_init(ctypes.byref(mutex), attr) == 0
    pid = os.fork()
    if pid == 0:
        os._exit(0 if libc.pthread_mutex_lock(ctypes.byref(mutex)) == 0 else 1)
    _, status = os.waitpid(pid, 0)
    assert os.waitstatus_to_exitcode(status) == 0
    now = _Timespec()
    libc.clock_gettime(0, ctypes.byref(now))  # CLOCK_REALTIME
    deadline = _Timespec(now.tv_sec + 2, now.tv_nsec)
    got = libc.pthread_mutex_timedlock(ctypes.byref(mutex), ctypes.byref(deadline))
    if got in (0, errno.EOWNERDEAD):
        if got == errno.EOWNERDEAD:
            libc.pthread_mutex_consistent(ctypes.byref(mutex))
        libc.pthread_mutex_unlock(ctypes.byref(mutex))
    del mutex
    shared.close()
    return got != errno.EOWNERDEAD
