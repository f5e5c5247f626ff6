import gc
import os
import subprocess
import sys
import textwrap

import pytest

from fdcount import open_fds  # noqa: F401 (the tests import it from here)
from qemu_gaps import TERMIOS2_MISSING, UNKNOWN_IOCTL_ENOSYS, termios2_missing, unknown_ioctl_gives_enosys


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


def simulator():
    """devsim, reset; skips the test when the simulator is not loaded."""
    try:
        import devsim

        devsim.reset()  # outside a simulated world: SimulatorNotLoaded, an ImportError
    except ImportError:
        pytest.skip("the simulator is not loaded (run under sim/run)")
    return devsim


# The gaps of qemu-user that the marked tests skip for (qemu_gaps.py).
def require_kernel_tty():
    """Skips the test when termios2 does not reach the kernel (qemu-user)."""
    if termios2_missing():
        pytest.skip(TERMIOS2_MISSING)


def pytest_configure(config):
    config.addinivalue_line("markers", "kernel_tty: opens a serial port on a real pty (the pty helpers "
                            "check for themselves)")
    config.addinivalue_line("markers", "kernel_ioctl_answer: needs the kernel's own answer to an ioctl "
                            "a device does not know (ENOTTY)")


def pytest_runtest_setup(item):
    if item.get_closest_marker("kernel_tty"):
        require_kernel_tty()
    if item.get_closest_marker("kernel_ioctl_answer") and unknown_ioctl_gives_enosys():
        pytest.skip(UNKNOWN_IOCTL_ENOSYS)


@pytest.hookimpl(hookwrapper=True)
def pytest_runtest_teardown(item):
    # pytest keeps a failed test's traceback for a debugger (sys.last_traceback);
    # its frames would keep the test's instances, and the descriptors they hold,
    # open into the fixtures' leak checks and the tests that follow.
    for name in ("last_type", "last_value", "last_traceback", "last_exc"):
        if hasattr(sys, name):
            delattr(sys, name)
    yield
