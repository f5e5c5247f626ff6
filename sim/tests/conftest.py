"""Shared fixtures. These tests run inside the simulator:

    sim/run -- python3 -m pytest sim/tests
"""

import errno
import fcntl
import functools
import os

import pytest

import devsim
from kernel_abi import TCGETS2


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


# qemu-user (scripts/test-wheels runs this suite for the ARM wheels) converts
# each ioctl's argument from a table of its own, which has no TCGETS2 or
# TCSETS2: it answers them with ENOSYS. The tests that send them to a real pty
# are marked and skip there, found by asking; the ARM kernel lane runs them.
def pytest_configure(config):
    config.addinivalue_line("markers", "kernel_termios2: sends TCGETS2 or TCSETS2 to a real pty")


@functools.lru_cache(maxsize=None)
def _termios2_missing():
    master, slave = os.openpty()
    try:
        fcntl.ioctl(slave, TCGETS2, bytes(44))
        return False
    except OSError as e:
        return e.errno == errno.ENOSYS
    finally:
        os.close(slave)
        os.close(master)


def pytest_runtest_setup(item):
    if item.get_closest_marker("kernel_termios2") and _termios2_missing():
        pytest.skip("qemu-user does not implement TCGETS2 (ENOSYS): needs a kernel's tty, "
                    "the ARM kernel lane runs it")
