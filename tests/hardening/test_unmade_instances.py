"""Instances that did not come from lorv's constructor.

Such an instance's record is zeros, which as a descriptor is 0: before the
mend, GPIO and I2CBus methods sent their ioctls to descriptor 0 and freeing
the instance closed it. Here descriptor 0 is a SerialBus's open port, as in a
program that closed its standard input: every method of an unmade instance
must be refused, and freeing it must leave that port working.
"""

import pathlib
import sys

import pytest

import lorv
from conftest import run_python

pytestmark = pytest.mark.kernel_tty  # the child opens a SerialBus on a pty

TESTS = pathlib.Path(__file__).resolve().parent.parent

PROGRAM = """
import os, sys
sys.path.insert(0, %r)
import lorv
from unmade import unmade

master, slave = os.openpty()
path = os.ttyname(slave)
os.close(0)
port = lorv.SerialBus(path, 9600, None, None, None)
port.open()
assert os.readlink("/proc/self/fd/0") == path, "the port is not at descriptor 0"

CALLS = {
    lorv.SerialBus: [("open",), ("close",), ("read", 1, 0), ("write", [1]), ("flush",), ("input_waiting",)],
    lorv.I2CBus: [("read", 1), ("write", [1])],
    lorv.GPIO: [("set_state", "high"), ("get_state",)],
}
for cls, calls in CALLS.items():
    instance = unmade(cls)
    assert type(instance) is cls
    for name, *args in calls:
        try:
            getattr(instance, name)(*args)
        except RuntimeError as e:
            print(cls.__name__, name, e)
        else:
            print(cls.__name__, name, "ran")
    del instance

# descriptor 0 is still the port, and it still moves bytes both ways
port.write([0x55])
assert os.read(master, 1) == b"\\x55"
os.write(master, b"\\xaa")
assert port.read(1, 2.0) == [0xAA]
print("port works")
"""


def test_unmade_instances_are_refused_and_release_nothing():
    child = run_python(PROGRAM % str(TESTS))
    assert child.returncode == 0, child.stderr
    lines = child.stdout.splitlines()
    assert lines.pop() == "port works"
    methods = {"SerialBus": ["open", "close", "read", "write", "flush", "input_waiting"],
               "I2CBus": ["read", "write"], "GPIO": ["set_state", "get_state"]}
    assert lines == [f"{cls} {name} Instance not initialized by the constructor of {cls}"
                     for cls, names in methods.items() for name in names]


@pytest.mark.skipif(sys.version_info < (3, 10), reason="immutable types came with CPython 3.10")
@pytest.mark.parametrize("cls", [lorv.SerialBus, lorv.I2CBus, lorv.GPIO], ids=lambda c: c.__name__)
def test_classes_refuse_changes(cls):
    original = cls.__dict__["__new__"]
    with pytest.raises(TypeError, match="immutable type"):
        cls.__new__ = staticmethod(lambda c, *a, **k: object.__new__(c))
    with pytest.raises(TypeError, match="immutable type"):
        delattr(cls, "read" if hasattr(cls, "read") else "get_state")
    with pytest.raises(TypeError, match="immutable type"):
        cls.extra = 1
    assert cls.__dict__["__new__"] is original and not hasattr(cls, "extra")
