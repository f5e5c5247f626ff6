"""Faults the hostile-argument properties found in the argument conversion,
kept as plain tests. They need no device: everything here fails or ends at
a closed SerialBus."""

import subprocess
import sys
import textwrap

import pytest

import lorv

EMPTIED_KEYWORDS = textwrap.dedent('''
    import ctypes, gc
    import lorv

    call = ctypes.pythonapi.PyObject_Call
    call.restype = ctypes.py_object
    call.argtypes = [ctypes.py_object] * 3

    class Clears:
        """An earlier argument whose conversion empties the caller's dict."""
        def __init__(self, value):
            self.value = value
        def __index__(self):
            keywords.clear()
            gc.collect()
            return self.value

    class Seconds:
        def __float__(self):
            print("timeout converted", flush=True)
            return 0.0
        def __del__(self):
            print("timeout freed", flush=True)

    class Parity(str):
        def __del__(self):
            print("parity freed", flush=True)

    class Data:
        """A sequence whose __len__ empties the dict that holds it."""
        def __len__(self):
            keywords.clear()
            gc.collect()
            return 1
        def __getitem__(self, index):
            if index:
                raise IndexError(index)
            return 7
        def __del__(self):
            print("data freed", flush=True)

    bus = lorv.SerialBus("/nonexistent/tty", 9600, None, None, None)
    keywords = {"length": Clears(1), "timeout": Seconds()}
    try:
        call(bus.read, (), keywords)
    except ValueError as e:
        print(e, flush=True)

    keywords = {"port_name": "/nonexistent/tty", "baud_rate": Clears(9600), "byte_size": None,
                "parity": Parity("Odd"), "stop_bits": None}
    print(type(call(lorv.SerialBus, (), keywords)).__name__, flush=True)

    keywords = {"data": Data()}
    try:
        call(bus.write, (), keywords)
    except ValueError as e:
        print(e, flush=True)
''')


def test_keyword_values_outlive_the_conversions():
    # C code that calls with a dict of its own (PyObject_Call, or `f(**d)`
    # on CPython 3.8, which passes `d` itself) leaves the dict reachable
    # from Python; a conversion may empty it. Each value bound from it must
    # stay alive until the call is done with it. A child runs this, since a
    # freed object in use may crash it.
    result = subprocess.run([sys.executable, "-c", EMPTIED_KEYWORDS], capture_output=True, text=True,
                            timeout=60)
    assert result.returncode == 0, result.stderr
    assert result.stdout.splitlines() == [
        "timeout converted", "timeout freed", "Port not open",
        "parity freed", "SerialBus",
        "data freed", "Port not open",
    ]


class ClaimsToBeHuge:
    def __len__(self):
        return sys.maxsize

    def __getitem__(self, index):
        if index < 3:
            return index + 1
        raise IndexError(index)


@pytest.mark.parametrize("data,error,message", [
    # A true sequence of 2**62 items: its item 256 is what fails.
    (range(2**62), OverflowError, "out of range integral type conversion attempted"),
    # A __len__ may claim anything; the three items convert.
    (ClaimsToBeHuge(), ValueError, "Port not open"),
])
def test_byte_list_length_is_only_a_hint(data, error, message):
    with pytest.raises(error) as info:
        lorv.SerialBus("/nonexistent/tty", 9600, None, None, None).write(data)
    assert info.value.args == (message,)
