"""What qemu-user lacks, found by asking (not guessed from the machine's
architecture). The ARM wheels' suites (scripts/test-wheels) run both test
suites under qemu-user, which passes system calls on to the real kernel with
these gaps; the tests that need the kernel's own behaviour skip there, and the
ARM kernel lane runs them:
- it converts each ioctl's argument from a table of its own, which has no
  TCGETS2 or TCSETS2 (lorv's serial ports use them): ENOSYS where the kernel
  answers;
- a request missing from that table gets ENOSYS where a kernel says ENOTTY.

Both suites' conftest.py use this module (sim/tests finds it on its path)."""

import errno
import fcntl
import functools
import os

TCGETS2 = 0x802C542A
GPIO_GET_CHIPINFO_IOCTL = 0x8044B401

TERMIOS2_MISSING = ("qemu-user does not implement TCGETS2 (ENOSYS): needs a kernel's tty, "
                    "the ARM kernel lane runs it")
UNKNOWN_IOCTL_ENOSYS = ("qemu-user answers an ioctl it does not know with ENOSYS where a kernel says "
                        "ENOTTY: the ARM kernel lane runs it")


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
