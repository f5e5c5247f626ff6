"""Shared fixtures. These tests run inside the simulator:

    sim/run -- python3 -m pytest sim/tests
"""

import faulthandler
import os
import sys

import pytest

import devsim

# The test kit is on this process's path (the repository's pytest
# configuration); the Python programs the tests start find it too.
ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
os.environ["PYTHONPATH"] = os.pathsep.join(p for p in (ROOT, os.environ.get("PYTHONPATH")) if p)

# Appended, not put first: this suite's own modules (test_gpio, ...) keep
# their names.
sys.path.append(os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tests"))
import qemu_gaps  # noqa: E402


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


# The gaps of qemu-user that the marked tests skip for (tests/qemu_gaps.py).
def pytest_configure(config):
    config.addinivalue_line("markers", "kernel_termios2: sends TCGETS2 or TCSETS2 to a real pty")
    config.addinivalue_line("markers", "kernel_tty: opens a lorv serial port on a real pty (termios2)")
    config.addinivalue_line("markers", "kernel_ioctl_answer: needs the kernel's own answer (ENOTTY) to an "
                            "ioctl a real file does not know")


def pytest_runtest_setup(item):
    if (item.get_closest_marker("kernel_termios2") or item.get_closest_marker("kernel_tty")) and \
            qemu_gaps.termios2_missing():
        pytest.skip(qemu_gaps.TERMIOS2_MISSING)
    if item.get_closest_marker("kernel_ioctl_answer") and qemu_gaps.unknown_ioctl_gives_enosys():
        pytest.skip(qemu_gaps.UNKNOWN_IOCTL_ENOSYS)


# pytest-timeout's signal ends a test that hangs in Python, but not one held
# in the simulator's C code (a wait on the world's lock retries through the
# signal, and a fork waits for that lock in its handler): there the
# session would hang. Past half as long again as the test's limit, the
# interpreter's fault handler prints every thread's stack, which names the
# test, on the session's own standard error and ends the session.
def _time_limit(item):
    marker = item.get_closest_marker("timeout")
    if marker is not None:
        return float(marker.args[0] if marker.args else marker.kwargs.get("timeout", 0))
    return float(item.config.getoption("timeout", None) or item.config.getini("timeout") or 0)


def _session_stderr(config):
    # While a test runs, descriptor 2 is pytest's capture file, lost when the
    # session ends this way; the capture keeps the session's own.
    capture = getattr(config.pluginmanager.getplugin("capturemanager"), "_global_capturing", None)
    return os.dup(getattr(getattr(capture, "err", None), "targetfd_save", 2))


@pytest.hookimpl(hookwrapper=True)
def pytest_runtest_protocol(item, nextitem):
    limit = _time_limit(item)
    if limit > 0:
        if not hasattr(item.config, "_hang_report_fd"):
            item.config._hang_report_fd = _session_stderr(item.config)
        faulthandler.dump_traceback_later(limit * 1.5 + 10, exit=True, file=item.config._hang_report_fd)
    try:
        yield
    finally:
        faulthandler.cancel_dump_traceback_later()
