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
