"""Counting the descriptors a process has open, for the leak checks."""

import os


def open_fds():
    """The descriptors this process has open right now, with their targets."""
    fds = {}
    for name in os.listdir("/proc/self/fd"):
        try:
            fds[int(name)] = os.readlink(f"/proc/self/fd/{name}")
        except FileNotFoundError:
            pass  # the descriptor listdir used for the directory itself
    return fds
