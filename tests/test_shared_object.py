"""The built shared object: what it exports and which C library calls it
makes on devices (all of them must be ones the device simulator plays)."""

import re
import shutil
import subprocess

import pytest

import lorv

pytestmark = pytest.mark.skipif(shutil.which("nm") is None, reason="needs binutils' nm")

# The calls that reach a device, by the names the dynamic linker resolves.
DEVICE_CALLS = {"open", "open64", "openat", "openat64", "__open_2", "__open64_2", "__openat_2", "__openat64_2",
                "close", "ioctl", "fcntl", "fcntl64", "read", "__read_chk", "write", "ppoll", "__ppoll_chk",
                "tcgetattr", "tcsetattr", "tcdrain", "poll", "select", "pread", "pwrite", "readv", "writev",
                "tcflush", "cfsetispeed", "cfsetospeed", "dup", "dup2", "dup3", "fopen", "fdopen"}
SIMULATED = {"open", "open64", "openat", "openat64", "__open_2", "__open64_2", "__openat_2", "__openat64_2",
             "close", "ioctl", "fcntl", "fcntl64", "read", "__read_chk", "write", "ppoll", "__ppoll_chk",
             "tcgetattr", "tcsetattr", "tcdrain"}


def symbols(*flags):
    out = subprocess.run(["nm", "-D", *flags, lorv.__file__], capture_output=True, text=True, check=True).stdout
    return {re.sub(r"@.*", "", line.split()[-1]) for line in out.splitlines() if line.strip()}


def test_only_the_initialisation_function_is_exported():
    assert symbols("--defined-only") == {"PyInit_lorv"}


def test_every_device_call_is_one_the_simulator_plays():
    used = symbols("--undefined-only") & DEVICE_CALLS
    assert used, "the module makes no device calls at all?"
    assert used <= SIMULATED, f"calls the simulator would not see: {sorted(used - SIMULATED)}"
