"""Shared fixtures. These tests run inside the simulator:

    sim/run -- python3 -m pytest sim/tests
"""

import errno
import fcntl
import functools
import os

import pytest

import devsim
from kernel_abi import GPIO_GET_CHIPINFO_IOCTL, TCGETS2


@pytest.fixture(autouse=True)
def fresh_simulator():
    devsim.reset()
    yield
    devsim.reset()


def open_fd_count():
    return len(os.listdir("/proc/self/fd"))


@pytest.fixture
def no_leak():
    """Fails the test if it leaves a descriptor open, real or simulated."""
    before = open_fd_count()
    yield
    assert open_fd_count() == before
    assert devsim.open_descriptors() == []


# qemu-user (scripts/test-wheels runs this suite for the ARM wheels) passes
# system calls on to the kernel, with these gaps, each found by asking (not
# guessed from the machine's architecture); the tests that need the kernel's
# own behaviour are marked and skip there, and the ARM kernel lane runs them:
# - it converts each ioctl's argument from a table of its own, which has no
#   TCGETS2 or TCSETS2 (lorv's serial ports use them): ENOSYS;
# - a request missing from that table gets ENOSYS where a kernel says ENOTTY.
def pytest_configure(config):
    config.addinivalue_line("markers", "kernel_termios2: sends TCGETS2 or TCSETS2 to a real pty")
    config.addinivalue_line("markers", "kernel_tty: opens a lorv serial port on a real pty (termios2)")
    config.addinivalue_line("markers", "kernel_ioctl_answer: needs the kernel's own answer (ENOTTY) to an "
                            "ioctl a real file does not know")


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
    master, slave = os.openpty()
    return _ioctl_errno(TCGETS2, slave, master) == errno.ENOSYS


@functools.lru_cache(maxsize=None)
def _unknown_ioctl_gives_enosys():
    return _ioctl_errno(GPIO_GET_CHIPINFO_IOCTL, os.open(os.devnull, os.O_RDONLY)) == errno.ENOSYS


def pytest_runtest_setup(item):
    if (item.get_closest_marker("kernel_termios2") or item.get_closest_marker("kernel_tty")) and \
            _termios2_missing():
        pytest.skip("qemu-user does not implement TCGETS2 (ENOSYS): needs a kernel's tty, "
                    "the ARM kernel lane runs it")
    if item.get_closest_marker("kernel_ioctl_answer") and _unknown_ioctl_gives_enosys():
        pytest.skip("qemu-user answers an ioctl it does not know with ENOSYS where a kernel says ENOTTY: "
                    "the ARM kernel lane runs it")
