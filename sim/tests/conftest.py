"""Shared fixtures. These tests run inside the simulator:

    sim/run -- python3 -m pytest sim/tests
"""

import os

import pytest

import devsim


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
