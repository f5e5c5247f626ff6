import json
import os

import pytest

LANE_ENV = "LORV_KERNEL_LANE"


def pytest_configure(config):
    config.addinivalue_line(
        "markers", "kernel_lane: runs against the real devices of the kernel lane (kernel-lane/README.md)")


@pytest.fixture(scope="session")
def devices():
    """The guest's device table (kernel-lane/README.md describes it)."""
    path = os.environ.get(LANE_ENV)
    if not path:
        pytest.skip(f"{LANE_ENV} is not set: runs inside the kernel lane's guest only")
    with open(path) as f:
        return json.load(f)


@pytest.fixture
def open_fd():
    """Opens device nodes and closes whatever the test leaves open."""
    fds = []

    def opener(path, flags=os.O_RDWR):
        fd = os.open(path, flags)
        fds.append(fd)
        return fd

    yield opener
    for fd in fds:
        try:
            os.close(fd)
        except OSError:
            pass
