"""Hostile arguments: every constructor and method called with arbitrary
objects (property-based, hypothesis). Huge, negative and subclassed ints,
bools, floats with NaN and infinities, str with lone surrogates and NUL
bytes, bytes, and objects whose __index__, __float__, __len__, __iter__ or
__getitem__ raise, return the wrong thing, call back into the instance being
converted for, run the collector, or empty the keyword dict of the call.

Whatever comes in, only these may come out: TypeError, OverflowError and
UnicodeEncodeError from the conversions; ValueError with one of the class's
own messages; PanicError from SerialBus.read for an unusable timeout;
RuntimeError "Already borrowed" from a call back into a borrowed instance;
and the exceptions of the objects' own code, unchanged (an exact TypeError
with the argument prefix). Never a crash, never a descriptor or reference
left behind, never an instance left borrowed."""

import array
import copy
import ctypes
import gc
import math
import os
import re
import struct
import sys
import tempfile
from decimal import Decimal
from fractions import Fraction

import pytest

hypothesis = pytest.importorskip("hypothesis")
from hypothesis import HealthCheck, given, settings  # noqa: E402
from hypothesis import strategies as st  # noqa: E402

import lorv  # noqa: E402
from hardening_support import (CHIP_PATH, EEPROM, HELD, I2C_PATH, SILENT, Pty, devsim, open_fds, panic_error,
                               simulated_devices)  # noqa: E402
from hardening_support import frozen_interpreter  # noqa: F401,E402 (a fixture)

pytestmark = [
    pytest.mark.usefixtures("frozen_interpreter"),
    # CPython's own warnings for an __index__ or __float__ that returns a
    # subclass instance.
    pytest.mark.filterwarnings("ignore:__index__ returned non-int:DeprecationWarning"),
    pytest.mark.filterwarnings("ignore:.*__float__ returned non-float:DeprecationWarning"),
]

# Bounded: the suite runs on six interpreters and in the sanitizer lane.
HOSTILE = settings(max_examples=120, deadline=None, database=None, print_blob=True,
                   suppress_health_check=[HealthCheck.too_slow, HealthCheck.data_too_large,
                                          HealthCheck.filter_too_much])

_call = ctypes.pythonapi.PyObject_Call
_call.restype = ctypes.py_object
_call.argtypes = [ctypes.py_object, ctypes.py_object, ctypes.py_object]


def call_through_c_api(function, args, kwargs):
    """function(*args, **kwargs) the way C code calls it: with a keyword
    dict of the caller's own, which Python code can still reach."""
    return _call(function, tuple(args), kwargs)


# --- the objects' own behaviour -----------------------------------------------------

class Hostile(Exception):
    """Raised by the test's objects themselves."""


class HostileTypeError(TypeError):
    """A TypeError subclass: passes unprefixed."""


class Behaviour(tuple):
    """What one dunder method does, as (kind, ...); a plain tuple is data."""


class Context:
    """What the objects of one call may reach, and what they saw."""

    def reset(self, same=None, other=None, borrowed=False):
        self.same = same  # a call on the instance being converted for
        self.other = other  # a call on an unrelated instance
        self.borrowed = borrowed  # whether `same` must be refused
        self.kwargs = None
        self.raised = []
        self.violations = []
        self.cleared = False

    def done(self):
        for e in self.raised:
            e.__traceback__ = None  # the frames would keep the objects alive


CTX = Context()
CTX.reset()


def act(behaviour, where):
    """Runs one behaviour of a dunder method and returns its value."""
    kind = behaviour[0]
    if kind == "return":
        return behaviour[1]
    if kind == "raise":
        error = behaviour[1](f"raised by {where}")
        CTX.raised.append(error)
        raise error
    if kind == "collect":
        gc.collect()
        return behaviour[1]
    if kind == "clear keywords":
        if CTX.kwargs is not None and CTX.kwargs:
            CTX.kwargs.clear()
            CTX.cleared = True
            gc.collect()
        return behaviour[1]
    if kind == "call back":
        _, target, propagate, value = behaviour
        if target == "same" and CTX.same is not None:
            try:
                CTX.same()
            except RuntimeError as e:
                if str(e) != "Already borrowed" or not CTX.borrowed:
                    CTX.violations.append(f"{where}: re-entry raised {e!r}")
                CTX.raised.append(e)
                if propagate:
                    raise
            else:
                if CTX.borrowed:
                    CTX.violations.append(f"{where}: re-entry into a borrowed instance was let through")
        elif CTX.other is not None:
            try:
                CTX.other()
            except BaseException as e:  # noqa: B036
                CTX.violations.append(f"{where}: a call on another instance failed: {e!r}")
        return value
    raise AssertionError(behaviour)


class Index:
    def __init__(self, behaviour):
        self.behaviour = behaviour

    def __index__(self):
        return act(self.behaviour, "__index__")

    def __repr__(self):
        return f"Index({self.behaviour!r})"


class Float:
    def __init__(self, behaviour):
        self.behaviour = behaviour

    def __float__(self):
        return act(self.behaviour, "__float__")

    def __repr__(self):
        return f"Float({self.behaviour!r})"


class Sequence:
    """__len__ and __getitem__ only: iterated through __getitem__."""

    def __init__(self, length, items):
        self.length, self.items = length, items

    def __len__(self):
        return act(self.length, "__len__")

    def __getitem__(self, index):
        if index >= len(self.items):
            raise IndexError(index)
        item = self.items[index]
        return act(item, "__getitem__") if isinstance(item, Behaviour) else item

    def __repr__(self):
        return f"{type(self).__name__}({self.length!r}, {self.items!r})"


class IterableSequence(Sequence):
    """A sequence with an __iter__ of its own, which iteration uses."""

    def __init__(self, length, items, iterator):
        super().__init__(length, items)
        self.iterator = iterator

    def __iter__(self):
        got = act(self.iterator, "__iter__")
        if got == "items":
            return self._items()
        return got  # whatever it returned: an iterator or not

    def _items(self):
        for item in self.items:
            yield act(item, "__iter__ item") if isinstance(item, Behaviour) else item

    def __repr__(self):
        return f"IterableSequence({self.length!r}, {self.items!r}, {self.iterator!r})"


class Int(int):
    pass


class Real(float):
    pass


class Text(str):
    pass


# --- strategies -----------------------------------------------------------------

EDGE_INTS = [0, 1, 5, 8, 255, 256, 65535, 65536, 2**31, 2**32 - 1, 2**32, 2**63 - 1, 2**63, 2**64, -1, -2**63,
                -2**63 - 1, 10**40, -10**40]
EDGE_FLOATS = [math.nan, math.inf, -math.inf, 0.0, -0.0, 5e-324, 1e-12, 0.001, 3.4028235e38, 3.4028236e38, 1e39,
                  2.0**64, 2.0**64 - 2.0**40, 1e20, -1e-30, -1.0]
EDGE_TEXTS = ["", "\0", "\ud800", "a\udcffb", "None", "Odd", "Even", "in", "out", "high", "low", "HIGH",
                 "/dev/null", I2C_PATH, I2C_PATH + "\0", CHIP_PATH, "/nonexistent/device", "é" * 40]

ints = st.one_of(st.integers(), st.sampled_from(EDGE_INTS))
floats = st.one_of(st.floats(), st.sampled_from(EDGE_FLOATS))
texts = st.one_of(st.text(st.characters(exclude_categories=()), max_size=12), st.sampled_from(EDGE_TEXTS))
byte_strings = st.binary(max_size=24)

ODDITIES = [object(), {}, {1: 2}, set(), frozenset([1]), 1j, Fraction(1, 3), Decimal("2.5"), Decimal("nan"),
            memoryview(b"\x01\x02"), array.array("B", [1, 2]), array.array("d", [1.5]), range(3), range(2**62),
            range(250, 260), int, lorv.SerialBus, print, Ellipsis, NotImplemented]

plain = st.one_of(
    st.none(), st.booleans(), ints, ints.map(Int), floats, floats.map(Real), texts, texts.map(Text),
    byte_strings, byte_strings.map(bytearray), st.lists(ints, max_size=6), st.lists(ints, max_size=6).map(tuple),
    st.sampled_from(ODDITIES),
)

ERRORS = st.sampled_from([Hostile, TypeError, HostileTypeError, OverflowError, ValueError, RuntimeError])


def behaviours(values):
    """What one dunder method does: return a value, raise, or first call
    back into an instance, run the collector or empty the call's dict."""
    return st.one_of(
        values.map(lambda v: Behaviour(("return", v))),
        values.map(lambda v: Behaviour(("return", v))),
        ERRORS.map(lambda e: Behaviour(("raise", e))),
        st.tuples(st.just("call back"), st.sampled_from(["same", "other"]), st.booleans(), values).map(Behaviour),
        values.map(lambda v: Behaviour(("collect", v))),
        values.map(lambda v: Behaviour(("clear keywords", v))),
    )


index_values = st.one_of(ints, ints, ints.map(Int), floats, texts, st.none(), st.booleans())
indexes = behaviours(index_values).map(Index)
reals = behaviours(st.one_of(floats, floats, ints, texts, floats.map(Real))).map(Float)
items = st.one_of(st.integers(0, 255), st.integers(0, 255), ints, indexes, plain,
                  behaviours(st.integers(0, 255)))
sequences = st.one_of(
    st.builds(Sequence, behaviours(st.one_of(ints, st.integers(0, 8), texts)), st.lists(items, max_size=6)),
    st.builds(IterableSequence, behaviours(st.one_of(ints, st.integers(0, 8))), st.lists(items, max_size=6),
              behaviours(st.one_of(st.just("items"), st.just("items"), plain))),
)

anything = st.one_of(plain, plain, indexes, reals, sequences)


def argument(valid):
    """Mostly values the call accepts, so that later steps are reached too."""
    return st.one_of(valid, valid, anything)


# --- the world the calls meet ---------------------------------------------------------

class World:
    def __init__(self):
        self.chip = simulated_devices()
        self.pty = Pty()
        self.serial = lorv.SerialBus(self.pty.path, 115200, None, None, None)
        self.serial.open()
        self.closed = lorv.SerialBus(self.pty.path, 9600, None, None, None)
        self.i2c = lorv.I2CBus(EEPROM, I2C_PATH)
        self.gpio = lorv.GPIO(CHIP_PATH, 0, "in", "low")

    def probe(self):
        """Every instance is free and works."""
        assert self.closed.close() is None
        assert isinstance(self.serial.input_waiting(), int)
        assert self.i2c.read(0) == []
        assert self.gpio.get_state() in ("high", "low")
        self.pty.drain()

    def close(self):
        CTX.reset()  # it held bound methods of the instances
        del self.serial, self.closed, self.i2c, self.gpio
        gc.collect()
        self.pty.close()


@pytest.fixture(scope="module")
def world():
    # Arbitrary text reaches open(2) as a path: relative ones resolve in an
    # empty directory.
    here = os.getcwd()
    with tempfile.TemporaryDirectory() as empty:
        os.chdir(empty)
        w = World()
        try:
            yield w
        finally:
            w.close()
            os.chdir(here)
    gc.collect()
    assert devsim.open_descriptors() == []


# --- what may come out ----------------------------------------------------------------

OVERFLOW_TEXTS = {"out of range integral type conversion attempted", "Python int too large to convert to C long",
                  "int too large to convert to float"}

SERIAL_OPEN = r"Failed to open serial port: Error \{ kind: (Unknown|Io\(\w+\)), description: \"[^\"]*\" \}"
GPIO_ERRORS = [r"Ioctl to (get chip info|get line info|get line handle|get line value|set line value) failed: "
               r"\w+: [^\n]*", r"Offset \d+ is out of range", r"file name contained an unexpected NUL byte",
               r"[^\n]* \(os error \d+\)"]
VALUE_ERRORS = {
    "SerialBus.__new__": [r"Invalid byte size value: \d+", r"Invalid parity value: .*",
                          r"Invalid stop bits value: \d+"],
    "SerialBus.open": [SERIAL_OPEN],
    "SerialBus.read": [r"Port not open", r"Failed to read data: SerialError \{ err: \w+ \}"],
    "SerialBus.write": [r"Port not open", r"Failed to write data: SerialError \{ err: \w+ \}"],
    "I2CBus.__new__": [r"Failed to open I2C bus at .*"],
    "I2CBus.read": [r"Failed to read from I2C bus"],
    "I2CBus.write": [r"Failed to write to I2C bus"],
    "GPIO.__new__": [r"Invalid direction value: .*", r"Invalid state value: .*"] + GPIO_ERRORS,
    "GPIO.set_state": [r"Invalid state value: .*", GPIO_ERRORS[0]],
}


def f32(value):
    """A double as the nearest single-precision value, infinities beyond."""
    if math.isnan(value) or math.isinf(value):
        return value
    try:
        return struct.unpack("f", struct.pack("f", value))[0]
    except OverflowError:
        return math.copysign(math.inf, value)


def unusable_timeout(value):
    """Whether a timeout that converted to `value` cannot be a duration, or
    None when the value the conversion saw is not known here."""
    if isinstance(value, Float) and value.behaviour[0] != "raise":
        value = value.behaviour[-1]
    if isinstance(value, bool) or not isinstance(value, (int, float)):
        return None
    try:
        seconds = f32(float(value))
    except OverflowError:
        return None  # an int too large for a double: fails in the conversion
    return math.isnan(seconds) or seconds < 0 or seconds >= 2.0**64


def check_outcome(name, arguments, outcome, error):
    """`name` is "Class.function"; `arguments` maps parameter names to what
    was passed ("#0", "#1", ... for arguments passed by position where the
    call's parameters are not known to the test)."""
    assert not CTX.violations, CTX.violations
    if error is None:
        return
    if any(error is raised for raised in CTX.raised):
        # The objects' own exception, unchanged; an exact TypeError would
        # have been replaced by one with the argument prefix.
        assert type(error) is not TypeError, error
        return
    kind = type(error)
    text = str(error)
    if kind is TypeError:
        own = [e for e in CTX.raised if type(e) is TypeError]
        if own and any(text == f"argument '{p}': {own[-1]}" for p in arguments):
            assert error.__suppress_context__
            return
        assert (text.startswith("argument '") or text.startswith(name + "()")
                or "descriptor" in text), text
    elif kind is OverflowError:
        assert text in OVERFLOW_TEXTS, text
    elif kind is UnicodeEncodeError:
        assert error.encoding == "utf-8" and error.reason == "surrogates not allowed", error
    elif kind is ValueError:
        patterns = VALUE_ERRORS.get(name, [])
        assert any(re.fullmatch(p, text, re.DOTALL) for p in patterns), (name, text)
        assert error.args == (text,)
    elif kind is panic_error():
        assert name == "SerialBus.read", (name, text)
        assert text in ("cannot convert float seconds to Duration: value is negative",
                        "cannot convert float seconds to Duration: value is either too big or NaN"), text
        # The timeout by name, or second by position ("#1").
        timeout = arguments["timeout"] if "timeout" in arguments else arguments["#1"]
        assert unusable_timeout(timeout) is not False, arguments
    else:
        raise AssertionError(f"{name} raised {kind.__name__}: {text}")


def call(world, name, function, arguments, style, same=None, other=None, borrowed=False, use=None):
    """Calls `function` with `arguments` (a dict in parameter order) in one
    of the calling styles, checks the outcome, hands a result to `use`, and
    checks that nothing stayed behind once the result is gone."""
    world.probe()
    fds = open_fds()
    # Only objects of this example alone: the counts of shared ones (None,
    # small ints, interned texts) move with whatever else the process does.
    names = list(arguments)
    values = list(arguments.values())
    watched = [v for v in values if type(v) in PRIVATE and (type(v) is not tuple or v)]
    counts = [sys.getrefcount(v) for v in watched]
    CTX.reset(same=same, other=other, borrowed=borrowed)
    result = error = None
    try:
        if style == "positional":
            result = function(*values)
        elif style == "keywords":
            result = function(**dict(reversed(list(arguments.items()))))
        elif style == "mixed":
            half = len(values) // 2
            result = function(*values[:half], **dict(zip(names[half:], values[half:])))
        else:
            CTX.kwargs = {k: sole(v) for k, v in arguments.items()}
            result = call_through_c_api(function, (), CTX.kwargs)
    except BaseException as e:  # noqa: B036
        error = e
    try:
        check_outcome(name, arguments, result, error)
        if error is None and use is not None:
            use(result)
    finally:
        error = None
        CTX.done()
        del result
        CTX.kwargs = None
        world.probe()
        if open_fds() != fds:
            gc.collect()
            assert open_fds() == fds, "descriptors left open"
        if not CTX.cleared:
            now = [sys.getrefcount(v) for v in watched]
            if now != counts:
                gc.collect()
                now = [sys.getrefcount(v) for v in watched]
            assert now == counts, "references to the arguments kept"


def sole(value):
    """An equal object that nothing else refers to, where one can be made:
    a dict holding such copies is then the only owner of its values."""
    kind = type(value)
    if kind is float:
        return struct.unpack("d", struct.pack("d", value))[0]
    if kind is int:
        return int(str(value))
    if kind is str:
        return "".join(list(value))
    if kind in (list, bytearray):
        return kind(value)
    if kind is tuple:
        return tuple(list(value))
    if kind is bytes:
        return bytes(bytearray(value))
    if kind in (Index, Float, Sequence, IterableSequence, Int, Real, Text):
        return copy.copy(value)
    return value


def byte_list(result):
    assert type(result) is list and all(type(b) is int and 0 <= b <= 255 for b in result), result


def nothing(result):
    assert result is None, result


PRIVATE = (Index, Float, Sequence, IterableSequence, Int, Real, Text, list, tuple, bytearray)
STYLES = st.sampled_from(["positional", "keywords", "mixed", "C API"])


# --- the calls -----------------------------------------------------------------------

@HOSTILE
@given(data=st.data())
def test_serial_constructor(world, data):
    path = world.pty.path
    arguments = {
        "port_name": data.draw(argument(st.sampled_from([path, path, "/dev/null"]))),
        "baud_rate": data.draw(argument(st.integers(0, 2**32 - 1))),
        "byte_size": data.draw(argument(st.sampled_from([None, 5, 6, 7, 8]))),
        "parity": data.draw(argument(st.sampled_from([None, "None", "Odd", "Even"]))),
        "stop_bits": data.draw(argument(st.sampled_from([None, 1, 2]))),
    }

    def use(bus):
        assert type(bus) is lorv.SerialBus
        if arguments["port_name"] == path:
            # Whatever the settings, this pty opens.
            bus.open()
            bus.close()

    call(world, "SerialBus.__new__", lorv.SerialBus, arguments, data.draw(STYLES), other=world.gpio.get_state,
         use=use)


@HOSTILE
@given(data=st.data())
def test_serial_read(world, data):
    # On the open port a large timeout would wait for real: there either
    # the length or the timeout is hostile, never both.
    target = data.draw(st.sampled_from(["closed", "open", "open"]))
    bus = world.closed if target == "closed" else world.serial
    hostile_timeout = target == "closed" or data.draw(st.booleans())
    arguments = {
        "length": data.draw(argument(st.integers(0, 8))) if target == "closed" or not hostile_timeout else 0,
        "timeout": data.draw(argument(st.floats(0, 0.002))) if hostile_timeout else 0.001,
    }
    call(world, "SerialBus.read", bus.read, arguments, data.draw(STYLES), same=bus.close,
         other=lambda: world.i2c.read(0), borrowed=True, use=byte_list)


@HOSTILE
@given(data=st.data())
def test_serial_write(world, data):
    bus = data.draw(st.sampled_from([world.closed, world.serial, world.serial]))
    arguments = {"data": data.draw(argument(st.one_of(st.lists(st.integers(0, 255), max_size=16), byte_strings)))}
    call(world, "SerialBus.write", bus.write, arguments, data.draw(STYLES), same=bus.flush,
         other=lambda: world.gpio.set_state("low"), borrowed=True, use=nothing)


@HOSTILE
@given(data=st.data())
def test_i2c_constructor(world, data):
    arguments = {
        "address": data.draw(argument(st.sampled_from([EEPROM, SILENT, HELD, 0x80, 0]))),
        "path": data.draw(argument(st.sampled_from([I2C_PATH, I2C_PATH, "/dev/null", "missing"]))),
    }

    def use(bus):
        assert type(bus) is lorv.I2CBus

    call(world, "I2CBus.__new__", lorv.I2CBus, arguments, data.draw(STYLES), other=world.closed.close, use=use)


@HOSTILE
@given(data=st.data())
def test_i2c_read(world, data):
    arguments = {"length": data.draw(argument(st.integers(0, 16)))}
    call(world, "I2CBus.read", world.i2c.read, arguments, data.draw(STYLES),
         same=lambda: world.i2c.write([0]), other=world.serial.input_waiting, borrowed=True, use=byte_list)


@HOSTILE
@given(data=st.data())
def test_i2c_write(world, data):
    arguments = {"data": data.draw(argument(st.one_of(st.lists(st.integers(0, 255), max_size=16), byte_strings)))}
    call(world, "I2CBus.write", world.i2c.write, arguments, data.draw(STYLES),
         same=lambda: world.i2c.read(1), other=world.gpio.get_state, borrowed=True, use=nothing)


@HOSTILE
@given(data=st.data())
def test_gpio_constructor(world, data):
    arguments = {
        "path": data.draw(argument(st.sampled_from([CHIP_PATH, CHIP_PATH, "/dev/null"]))),
        "pin": data.draw(argument(st.integers(0, 9))),
        "direction": data.draw(argument(st.sampled_from(["in", "out"]))),
        "state": data.draw(argument(st.sampled_from(["high", "low"]))),
    }

    def use(gpio):
        assert type(gpio) is lorv.GPIO
        gpio.set_state("high")

    call(world, "GPIO.__new__", lorv.GPIO, arguments, data.draw(STYLES), other=world.serial.flush, use=use)


@HOSTILE
@given(data=st.data())
def test_gpio_set_state(world, data):
    arguments = {"state": data.draw(argument(st.sampled_from(["high", "low"])))}
    call(world, "GPIO.set_state", world.gpio.set_state, arguments, data.draw(STYLES),
         same=world.gpio.get_state, other=lambda: world.i2c.read(1), borrowed=True, use=nothing)


PARAMETERS = ["port_name", "baud_rate", "byte_size", "parity", "stop_bits", "length", "timeout", "data", "address",
              "path", "pin", "direction", "state", "Length", "", "\ud800", "x" * 300]


@HOSTILE
@given(data=st.data())
def test_arbitrary_keywords_and_counts(world, data):
    # Any number of positional arguments and any keywords, named after
    # parameters or not: binding errors, or the call as before.
    targets = {"SerialBus.__new__": lorv.SerialBus, "SerialBus.read": world.closed.read,
               "SerialBus.write": world.closed.write, "I2CBus.__new__": lorv.I2CBus, "I2CBus.read": world.i2c.read,
               "I2CBus.write": world.i2c.write, "GPIO.__new__": lorv.GPIO, "GPIO.set_state": world.gpio.set_state}
    name = data.draw(st.sampled_from(sorted(targets)))
    positional = data.draw(st.lists(anything, max_size=6))
    keywords = data.draw(st.dictionaries(st.one_of(st.sampled_from(PARAMETERS), texts.map(Text)), anything,
                                         max_size=6))
    keywords = {k: v for k, v in keywords.items() if "\ud800" not in k or data.draw(st.booleans())}
    arguments = dict(keywords)
    arguments.update({f"#{i}": v for i, v in enumerate(positional)})
    CTX.reset(other=world.gpio.get_state)
    world.probe()
    fds = open_fds()
    try:
        result = targets[name](*positional, **keywords)
    except BaseException as e:  # noqa: B036
        check_outcome(name, arguments, None, e)
    else:
        del result
    finally:
        CTX.done()
    world.probe()
    gc.collect()
    assert open_fds() == fds
