"""Argument binding, conversions, the borrow flag and the argument prefix.

Everything here runs on a Closed SerialBus or on constructor calls that
fail before any device is touched, so no device is needed.
"""

import math

import pytest

import lorv

PORT = "/dev/ttyUSB0"


def closed_bus():
    return lorv.SerialBus(PORT, 9600, None, None, None)


BINDING_ERRORS = [
    # (callable factory, args, kwargs, message)
    (lambda: lorv.SerialBus, (PORT,), {},
     "SerialBus.__new__() missing 4 required positional arguments: 'baud_rate', 'byte_size', 'parity', and 'stop_bits'"),
    (lambda: lorv.SerialBus, (), {},
     "SerialBus.__new__() missing 5 required positional arguments: 'port_name', 'baud_rate', 'byte_size', 'parity', and 'stop_bits'"),
    (lambda: lorv.SerialBus, (PORT, 9600, None), {"stop_bits": 1},
     "SerialBus.__new__() missing 1 required positional argument: 'parity'"),
    (lambda: lorv.I2CBus, (1,), {}, "I2CBus.__new__() missing 1 required positional argument: 'path'"),
    (lambda: lorv.I2CBus, (), {}, "I2CBus.__new__() missing 2 required positional arguments: 'address' and 'path'"),
    (lambda: lorv.I2CBus, (1, "/dev/i2c-1", 3), {"bogus": 1},
     "I2CBus.__new__() takes 2 positional arguments but 3 were given"),
    (lambda: lorv.I2CBus, (1,), {"address": 2}, "I2CBus.__new__() got multiple values for argument 'address'"),
    (lambda: lorv.I2CBus, (1,), {"path": "/dev/i2c-1", "speed": 2},
     "I2CBus.__new__() got an unexpected keyword argument 'speed'"),
    (lambda: lorv.GPIO, ("/dev/gpiochip0", 1, "in"), {}, "GPIO.__new__() missing 1 required positional argument: 'state'"),
    (lambda: closed_bus().read, (1, 2, 3), {}, "SerialBus.read() takes 2 positional arguments but 3 were given"),
    (lambda: closed_bus().read, (1,), {}, "SerialBus.read() missing 1 required positional argument: 'timeout'"),
    (lambda: closed_bus().read, (), {"timeout": 1, "length": 2, "Length": 3},
     "SerialBus.read() got an unexpected keyword argument 'Length'"),
    (lambda: closed_bus().write, ([1], [2]), {}, "SerialBus.write() takes 1 positional arguments but 2 were given"),
    (lambda: closed_bus().write, (), {}, "SerialBus.write() missing 1 required positional argument: 'data'"),
    # The first failing keyword ends binding, in the dict's order.
    (lambda: closed_bus().write, ([1],), {"data": [2], "x": 1}, "SerialBus.write() got multiple values for argument 'data'"),
    (lambda: closed_bus().write, ([1],), {"x": 1, "data": [2]}, "SerialBus.write() got an unexpected keyword argument 'x'"),
    (lambda: lorv.I2CBus.read, (), {}, None),  # unbound method: CPython's own descriptor error
]


@pytest.mark.parametrize("factory,args,kwargs,message", BINDING_ERRORS)
def test_binding_errors(factory, args, kwargs, message):
    with pytest.raises(TypeError) as info:
        factory()(*args, **kwargs)
    if message is not None:
        assert str(info.value) == message
        assert info.value.args == (message,)


def test_methods_without_parameters_refuse_arguments_before_the_module():
    bus = closed_bus()
    with pytest.raises(TypeError, match=r"takes no arguments"):
        bus.open(1)
    with pytest.raises(TypeError):
        bus.close(x=1)


CONVERSION_ERRORS = [
    # (call, exception type, exact message or None to skip)
    (lambda: lorv.I2CBus(256, "/dev/i2c-1"), OverflowError, "out of range integral type conversion attempted"),
    (lambda: lorv.I2CBus(-1, "/dev/i2c-1"), OverflowError, "out of range integral type conversion attempted"),
    (lambda: lorv.I2CBus(2**70, "/dev/i2c-1"), OverflowError, None),
    (lambda: lorv.SerialBus(PORT, 2**32, None, None, None), OverflowError, "out of range integral type conversion attempted"),
    (lambda: lorv.SerialBus(PORT, 9600, 256, None, None), OverflowError, "out of range integral type conversion attempted"),
    (lambda: lorv.SerialBus(PORT, 9600, None, None, 256), OverflowError, "out of range integral type conversion attempted"),
    (lambda: lorv.GPIO("/dev/gpiochip0", 256, "in", "low"), OverflowError, "out of range integral type conversion attempted"),
    (lambda: closed_bus().read(65536, 0), OverflowError, "out of range integral type conversion attempted"),
    (lambda: closed_bus().write([1, 300]), OverflowError, "out of range integral type conversion attempted"),
    (lambda: closed_bus().write([1, -1]), OverflowError, "out of range integral type conversion attempted"),
    (lambda: lorv.GPIO(1, 22, "in", "low"), TypeError, "argument 'path': 'int' object cannot be converted to 'PyString'"),
    (lambda: lorv.SerialBus(b"/dev/tty", 9600, None, None, None), TypeError,
     "argument 'port_name': 'bytes' object cannot be converted to 'PyString'"),
    (lambda: lorv.SerialBus(PORT, 9600, None, 1, None), TypeError,
     "argument 'parity': 'int' object cannot be converted to 'PyString'"),
    (lambda: closed_bus().write({1: 2}), TypeError, "argument 'data': 'dict' object cannot be converted to 'Sequence'"),
    (lambda: closed_bus().write({1, 2}), TypeError, "argument 'data': 'set' object cannot be converted to 'Sequence'"),
    (lambda: closed_bus().write(iter([1])), TypeError,
     "argument 'data': 'list_iterator' object cannot be converted to 'Sequence'"),
    (lambda: closed_bus().write(5), TypeError, "argument 'data': 'int' object cannot be converted to 'Sequence'"),
    (lambda: closed_bus().write([1, "a"]), TypeError, "argument 'data': 'str' object cannot be interpreted as an integer"),
    (lambda: lorv.I2CBus(1.0, "/dev/i2c-1"), TypeError, "argument 'address': 'float' object cannot be interpreted as an integer"),
    (lambda: closed_bus().read("3", 0), TypeError, "argument 'length': 'str' object cannot be interpreted as an integer"),
    (lambda: closed_bus().read(1, "0.5"), TypeError, "argument 'timeout': must be real number, not str"),
]


@pytest.mark.parametrize("call,exc_type,message", CONVERSION_ERRORS)
def test_conversion_errors(call, exc_type, message):
    with pytest.raises(exc_type) as info:
        call()
    assert type(info.value) is exc_type
    if message is not None:
        assert str(info.value) == message


def test_str_is_refused_as_data_with_the_prefix():
    with pytest.raises(TypeError) as info:
        closed_bus().write("ab")
    assert str(info.value).startswith("argument 'data': ")
    assert "str" in str(info.value)


def test_prefixed_type_error_replaces_the_original():
    with pytest.raises(TypeError) as info:
        lorv.I2CBus(1.0, "/dev/i2c-1")
    assert info.value.__cause__ is None
    assert info.value.__suppress_context__ is True


def test_prefixed_type_error_keeps_the_cause_of_the_original():
    root = ValueError("root cause")

    class Index:
        def __index__(self):
            raise TypeError("inner") from root

    with pytest.raises(TypeError) as info:
        lorv.I2CBus(Index(), "/dev/i2c-1")
    assert str(info.value) == "argument 'address': inner"
    assert info.value.__cause__ is root


def test_type_error_subclasses_and_other_errors_pass_unprefixed():
    class MyTypeError(TypeError):
        pass

    class Index:
        def __init__(self, exc):
            self.exc = exc

        def __index__(self):
            raise self.exc

    for exc in (MyTypeError("sub"), ZeroDivisionError("zero"), OverflowError("big")):
        with pytest.raises(type(exc)) as info:
            lorv.I2CBus(Index(exc), "/dev/i2c-1")
        assert info.value is exc


def test_lone_surrogate_fails_encoding_unprefixed():
    with pytest.raises(UnicodeEncodeError):
        lorv.SerialBus("/dev/tty\udc80", 9600, None, None, None)


def test_integer_conversions_accept_bool_and_index():
    class Index:
        def __index__(self):
            return 2

    # A Closed port proves the conversions succeeded: the state check follows them.
    for length in (0, True, Index(), 65535):
        with pytest.raises(ValueError, match="^Port not open$"):
            closed_bus().read(length, 0)
    lorv.SerialBus(PORT, True, 5, "None", True)
    lorv.SerialBus(PORT, 0, None, None, None)
    lorv.SerialBus(PORT, 2**32 - 1, None, None, None)


OUT_OF_RANGE = "out of range integral type conversion attempted"
BEYOND_64_BITS = "Python int too large to convert to C long"
# The same answers on every platform, whatever the width of its C long: a
# 32-bit board must neither refuse a valid baud rate nor word the refusal of
# 2**32 differently.
BAUD_RATE_EDGES = [
    (2**31, None),
    (2**32 - 1, None),
    (2**32, OUT_OF_RANGE),
    (2**63 - 1, OUT_OF_RANGE),
    (-1, OUT_OF_RANGE),
    (-2**31 - 1, OUT_OF_RANGE),
    (-2**63, OUT_OF_RANGE),
    (2**63, BEYOND_64_BITS),
    (2**64, BEYOND_64_BITS),
    (-2**63 - 1, BEYOND_64_BITS),
    (10**40, BEYOND_64_BITS),
]


class Index:
    def __init__(self, value):
        self.value = value

    def __index__(self):
        return self.value


@pytest.mark.parametrize("wrap", [int, Index], ids=["int", "__index__"])
@pytest.mark.parametrize("value,message", BAUD_RATE_EDGES)
def test_integer_edges_convert_alike_on_every_platform(value, message, wrap):
    if message is None:
        assert isinstance(lorv.SerialBus(PORT, wrap(value), None, None, None), lorv.SerialBus)
        return
    with pytest.raises(OverflowError) as info:
        lorv.SerialBus(PORT, wrap(value), None, None, None)
    assert type(info.value) is OverflowError
    assert info.value.args == (message,)
    # The narrow widths answer the same way.
    with pytest.raises(OverflowError) as info:
        lorv.I2CBus(wrap(value), "/dev/i2c-1")
    assert info.value.args == (message,)


@pytest.mark.parametrize("data", [[], (1, 2), bytes([1, 2]), bytearray(b"\x00\xff"), range(3), [True, 0, 255]])
def test_byte_lists_accept_any_sequence_of_small_ints(data):
    with pytest.raises(ValueError, match="^Port not open$"):
        closed_bus().write(data)


@pytest.mark.parametrize("timeout", [2, 0.5, 1e-12, 0, -0.0, 1e18, True])
def test_timeout_conversions_accept_real_numbers(timeout):
    with pytest.raises(ValueError, match="^Port not open$"):
        closed_bus().read(1, timeout)


def test_timeout_beyond_single_precision_becomes_infinite():
    # 1e40 cannot be a float32: it becomes +inf, which no deadline can hold.
    with pytest.raises(BaseException) as info:
        closed_bus().read(1, 1e40)
    assert str(info.value) == "cannot convert float seconds to Duration: value is either too big or NaN"


class ReentrantIndex:
    """An __index__ that calls back into the same instance while it is borrowed."""

    def __init__(self, bus, value=1):
        self.bus = bus
        self.value = value
        self.inner_error = None

    def __index__(self):
        try:
            self.bus.input_waiting()
        except RuntimeError as e:
            self.inner_error = e
        return self.value


def test_reentry_from_index_is_refused_and_instance_is_free_afterwards():
    bus = closed_bus()
    index = ReentrantIndex(bus)
    with pytest.raises(ValueError, match="^Port not open$"):
        bus.read(index, 0)
    assert str(index.inner_error) == "Already borrowed"
    assert type(index.inner_error) is RuntimeError
    with pytest.raises(ValueError, match="^Port not open$"):
        bus.input_waiting()  # free again


def test_reentry_from_an_iterator_is_refused():
    bus = closed_bus()
    seen = []

    class Data:
        def __len__(self):
            return 2

        def __getitem__(self, i):
            if i >= 2:
                raise IndexError
            try:
                bus.close()
            except RuntimeError as e:
                seen.append(str(e))
            return i

    with pytest.raises(ValueError, match="^Port not open$"):
        bus.write(Data())
    assert seen == ["Already borrowed", "Already borrowed"]
    bus.close()


def test_other_instances_are_not_borrowed_by_a_call():
    bus, other = closed_bus(), closed_bus()

    class Index:
        def __index__(self):
            other.close()
            return 1

    with pytest.raises(ValueError, match="^Port not open$"):
        bus.read(Index(), 0)


def test_sequence_whose_len_fails_is_still_iterated():
    class Data:
        def __len__(self):
            raise RuntimeError("no length")

        def __getitem__(self, i):
            if i >= 3:
                raise IndexError
            return i

    with pytest.raises(ValueError, match="^Port not open$"):
        closed_bus().write(Data())


def test_failing_iteration_fails_the_conversion():
    class Data:
        def __len__(self):
            return 1

        def __getitem__(self, i):
            raise KeyError("broken sequence")

    with pytest.raises(KeyError):
        closed_bus().write(Data())


def test_nan_timeout_is_refused_as_a_panic():
    with pytest.raises(BaseException) as info:
        closed_bus().read(1, math.nan)
    assert type(info.value).__name__ == "PanicError"
