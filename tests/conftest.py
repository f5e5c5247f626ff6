import errno
import fcntl
import functools
import gc
import os
import subprocess
import sys
import textwrap

import pytest

from fdcount import open_fds  # noqa: F401 (the tests import it from here)


@pytest.fixture
def no_fd_leak():
    """Fails the test when it leaves more descriptors open than it found."""
    before = open_fds()
    yield
    # A caught exception's traceback keeps the test's frame, and with it the
    # test's instances, alive in a cycle until the collector runs.
    gc.collect()
    after = open_fds()
    leaked = {fd: target for fd, target in after.items() if before.get(fd) != target}
    assert not leaked, f"descriptors left open: {leaked}"


def run_python(code, *args, check=False):
    """Runs code in a fresh interpreter (same environment) and returns it."""
    return subprocess.run(
        [sys.executable, "-c", textwrap.dedent(code), *args],
        capture_output=True,
        text=True,
        timeout=120,
        check=check,
    )


# qemu-user (the ARM wheels' stage, scripts/test-wheels) passes system calls
# on to the real kernel, but an ioctl only when its own table says how to
# convert the argument: that table has no TCGETS2 or TCSETS2, and a request
# missing from it gets ENOSYS where the kernel says ENOTTY. The tests that
# need the kernel's own answer skip there (every real pty goes through
# require_kernel_tty; the rest are marked), found by asking, not guessed from
# the machine's architecture. The ARM kernel lane runs them on a real kernel.
TCGETS2 = 0x802C542A
GPIO_GET_CHIPINFO_IOCTL = 0x8044B401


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
def _termios2_missing():
    return _ioctl_errno(TCGETS2, *os.openpty()) == errno.ENOSYS


@functools.lru_cache(maxsize=None)
def _unknown_ioctl_gives_enosys():
    return _ioctl_errno(GPIO_GET_CHIPINFO_IOCTL, os.open("/dev/null", os.O_RDONLY)) == errno.ENOSYS


TERMIOS2_MISSING = ("qemu-user does not implement TCGETS2 (ENOSYS): needs a kernel's tty, "
                    "the ARM kernel lane runs it")
UNKNOWN_IOCTL_ENOSYS = ("qemu-user answers an ioctl it does not know with ENOSYS where a kernel says "
                        "ENOTTY: the ARM kernel lane runs it")


def require_kernel_tty():
    """Skips the test when termios2 does not reach the kernel (qemu-user)."""
    if _termios2_missing():
        pytest.skip(TERMIOS2_MISSING)


def pytest_configure(config):
    config.addinivalue_line("markers", "kernel_tty: opens a serial port on a real pty (the pty helpers "
                            "check for themselves)")
    config.addinivalue_line("markers", "kernel_ioctl_answer: needs the kernel's own answer to an ioctl "
                            "a device does not know (ENOTTY)")


def pytest_runtest_setup(item):
    if item.get_closest_marker("kernel_tty"):
        require_kernel_tty()
    if item.get_closest_marker("kernel_ioctl_answer") and _unknown_ioctl_gives_enosys():
        pytest.skip(UNKNOWN_IOCTL_ENOSYS)
