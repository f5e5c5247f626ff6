import os
import subprocess
import sys
import textwrap

import pytest


def open_fds():
    """The descriptors this process has open right now."""
    return set(os.listdir("/proc/self/fd"))


@pytest.fixture
def no_fd_leak():
    """Fails the test when it leaves more descriptors open than it found."""
    before = open_fds()
    yield
    after = open_fds()
    # listdir itself holds one descriptor while it runs; it is in neither set.
    leaked = after - before
    assert not leaked, f"descriptors left open: {sorted(leaked)}"


def run_python(code, *args, check=False):
    """Runs code in a fresh interpreter (same environment) and returns it."""
    return subprocess.run(
        [sys.executable, "-c", textwrap.dedent(code), *args],
        capture_output=True,
        text=True,
        timeout=120,
        check=check,
    )
