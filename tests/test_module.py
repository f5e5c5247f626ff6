"""What Python sees of the module and its three classes as objects."""

import sys
import weakref

import pytest

import lorv
from conftest import run_python

CLASSES = [
    (
        lorv.SerialBus,
        "SerialBus",
        '(port_name, baud_rate, byte_size, parity, stop_bits)',
        'SerialBus(port_name="/dev/ttyUSB0", baud_rate=9600, byte_size=8, parity="None", stop_bits=1)'
        "\n\nSerial bus definition.",
    ),
    (lorv.I2CBus, "I2CBus", "(address, path)", 'I2CBus(address=0x01, path="/dev/i2c-1")\n\nI2C bus definition.'),
    (
        lorv.GPIO,
        "GPIO",
        "(path, pin, direction, state)",
        'GPIO(path="/dev/gpiochip0", pin=22, direction="in", state="low")\n\nGPIO definition.',
    ),
]

METHODS = [
    (lorv.SerialBus, "open", "($self)", "Opens the serial bus."),
    (lorv.SerialBus, "close", "($self)", "Closes the serial bus."),
    (lorv.SerialBus, "read", "($self, length, timeout)", "Reads data from the serial bus."),
    (lorv.SerialBus, "write", "($self, data)", "Writes data to the serial bus."),
    (lorv.SerialBus, "flush", "($self)", "Flushes the serial bus."),
    (lorv.SerialBus, "input_waiting", "($self)", "Returns the number of bytes waiting in the input buffer."),
    (lorv.I2CBus, "read", "($self, length)", "Reads data from the I2C bus."),
    (lorv.I2CBus, "write", "($self, data)", "Writes data to the I2C bus."),
    (lorv.GPIO, "set_state", "($self, state)", "Sets the GPIO state."),
    (lorv.GPIO, "get_state", "($self)", "Gets the GPIO state."),
]


def test_module_identity():
    assert lorv.__name__ == "lorv"
    assert lorv.__doc__ == "An I/O device communication module written in C++."
    assert lorv.__all__ == ["SerialBus", "I2CBus", "GPIO"]
    own = {name for name in dir(lorv) if not name.startswith("__")}
    assert own == {"SerialBus", "I2CBus", "GPIO"}
    assert not any(callable(getattr(lorv, n)) and not isinstance(getattr(lorv, n), type) for n in dir(lorv))


@pytest.mark.parametrize("cls,name,signature,doc", CLASSES, ids=[c[1] for c in CLASSES])
def test_class_object_model(cls, name, signature, doc):
    assert cls.__name__ == name
    assert cls.__qualname__ == name
    assert cls.__module__ == "builtins"
    assert cls.__doc__ == doc
    assert cls.__mro__ == (cls, object)
    # Heap types expose the signature only on some interpreters.
    assert getattr(cls, "__text_signature__", None) in (None, signature)
    with pytest.raises(TypeError):
        type("Derived", (cls,), {})


@pytest.mark.parametrize("cls,method,signature,doc", METHODS, ids=[f"{m[0].__name__}.{m[1]}" for m in METHODS])
def test_method_docs_and_signatures(cls, method, signature, doc):
    function = getattr(cls, method)
    assert function.__doc__ == doc
    assert function.__text_signature__ == signature


def test_method_tables_hold_exactly_the_listed_methods():
    for cls in (lorv.SerialBus, lorv.I2CBus, lorv.GPIO):
        own = {k for k in vars(cls) if not k.startswith("__")}
        assert own == {m for c, m, _, _ in METHODS if c is cls}


def test_instances_have_no_dict_and_no_weak_references():
    bus = lorv.SerialBus("/dev/ttyUSB0", 9600, None, None, None)
    with pytest.raises(AttributeError):
        bus.speed = 1
    with pytest.raises(TypeError):
        weakref.ref(bus)
    assert not hasattr(bus, "__dict__")


def test_instances_give_back_their_reference_to_the_class():
    before = sys.getrefcount(lorv.SerialBus)
    for _ in range(10000):
        lorv.SerialBus("/dev/ttyUSB0", 9600, None, None, None)
    after = sys.getrefcount(lorv.SerialBus)  # outside the assert: pytest's rewriting holds temporaries
    assert after == before


def test_second_initialisation_is_refused_and_first_module_stays_valid():
    result = run_python(
        """
        import importlib, sys
        import lorv
        first = lorv
        del sys.modules["lorv"]
        try:
            importlib.import_module("lorv")
        except ImportError as e:
            print("refused:", e)
        bus = first.SerialBus("/dev/ttyUSB0", 9600, None, None, None)
        bus.close()
        print("first ok", type(bus).__name__, first.__all__)
        """
    )
    assert result.returncode == 0, result.stderr
    lines = result.stdout.splitlines()
    assert lines[0].startswith("refused: ")
    assert lines[0].endswith("modules compiled for CPython 3.8 or older may only be initialized once per interpreter process")
    assert lines[1] == "first ok SerialBus ['SerialBus', 'I2CBus', 'GPIO']"
