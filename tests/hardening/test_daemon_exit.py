"""A daemon thread inside a lorv call while the interpreter exits.

When the main thread finishes, CPython (3.8 to 3.13) ends every daemon
thread with pthread_exit as soon as it asks for the GIL again. A daemon
thread that is running Python code on behalf of a lorv call (an __index__,
a sequence's __getitem__) is ended right there, and the unwind goes through
lorv's frames. The process must exit as it would without lorv: status 0,
nothing on standard error.

Each case runs in a child interpreter. The daemon thread dozes in short
sleeps inside the call, so that it keeps asking for the GIL; the main thread
exits once the daemon is inside, and the interpreter's last flush of
sys.stdout, made while it finalizes, sleeps so that the daemon gets its
turn then.
"""

import sys

import pytest

import lorv
from conftest import run_python

PROGRAM = """
import sys, threading, time
import lorv

inside = threading.Event()

def doze():
    inside.set()
    while True:
        time.sleep(0.001)

class DozingIndex:
    def __index__(self):
        doze()

class DozingItems:
    def __len__(self):
        return 3
    def __getitem__(self, index):
        doze()

class DozingText:
    def __str__(self):
        doze()

class RaisingIndex:
    def __index__(self):
        # a TypeError is given the argument's name, which takes str() of it
        raise TypeError(DozingText())

bus = lorv.SerialBus("/dev/null", 9600, None, None, None)
other = lorv.SerialBus("/dev/null", 9600, None, None, None)

class NestedIndex:
    # the outer call waits in this __index__ while the inner one dozes
    def __index__(self):
        other.write(DozingItems())

call = %s
threading.Thread(target=lambda: call(), daemon=True).start()
inside.wait()

class SlowFlush:
    def write(self, text):
        return len(text)
    def flush(self, sleep=time.sleep):
        sleep(0.05)

sys.stdout = SlowFlush()
"""

CALLS = {
    "SerialBus.read length": "lambda: bus.read(DozingIndex(), 0.1)",
    "SerialBus.write items": "lambda: bus.write(DozingItems())",
    "SerialBus() baud_rate": 'lambda: lorv.SerialBus("/dev/null", DozingIndex(), None, None, None)',
    "I2CBus() address": 'lambda: lorv.I2CBus(DozingIndex(), "/dev/null")',
    "GPIO() pin": 'lambda: lorv.GPIO("/dev/null", DozingIndex(), "in", "low")',
    "nested calls": "lambda: bus.read(NestedIndex(), 0.1)",
    "argument error text": "lambda: bus.read(RaisingIndex(), 0.1)",
}


@pytest.mark.parametrize("call", CALLS.values(), ids=CALLS.keys())
def test_daemon_thread_in_a_call_lets_the_interpreter_exit(call):
    child = run_python(PROGRAM % call)
    assert (child.returncode, child.stderr) == (0, "")


def test_calls_made_from_python_code_inside_a_call_still_drop_their_references():
    # The other side of the rule above: a call made by Python code that an
    # outer call runs (here from an __index__) finishes normally and must
    # give back everything it took, while the outer call is still inside
    # Python code.
    outer = lorv.SerialBus("/dev/null", 9600, None, None, None)
    inner = lorv.SerialBus("/dev/null", 9600, None, None, None)
    data = [1, 2, 3]

    class CallsInner:
        def __index__(self):
            try:
                inner.write(data)
            except ValueError:  # "Port not open", after the conversion
                pass
            return 1

    before = sys.getrefcount(data), sys.getrefcount(inner)
    for _ in range(100):
        try:
            outer.read(CallsInner(), 0)
        except ValueError:
            pass
    assert (sys.getrefcount(data), sys.getrefcount(inner)) == before
