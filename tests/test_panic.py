"""Internal faults reach Python as native_runtime.PanicError, never as a crash."""

import pytest

import lorv
from conftest import run_python

NEGATIVE = "cannot convert float seconds to Duration: value is negative"
TOO_BIG = "cannot convert float seconds to Duration: value is either too big or NaN"


def closed_bus():
    return lorv.SerialBus("/dev/ttyUSB0", 9600, None, None, None)


@pytest.mark.parametrize(
    "timeout,message",
    [(-1, NEGATIVE), (-1e-30, NEGATIVE), (float("-inf"), NEGATIVE), (float("nan"), TOO_BIG),
     (float("inf"), TOO_BIG), (1e20, TOO_BIG), (2.0**64, TOO_BIG)],
)
def test_unusable_timeout_panics(timeout, message):
    bus = closed_bus()
    with pytest.raises(BaseException) as info:
        bus.read(1, timeout)
    error = info.value
    assert not isinstance(error, Exception)
    assert str(error) == message
    assert error.args == (message,)
    assert type(error).__name__ == "PanicError"
    assert type(error).__module__ == "native_runtime"
    assert type(error).__mro__[-2:] == (BaseException, object)
    # The panic left the instance free and the module usable.
    with pytest.raises(ValueError, match="^Port not open$"):
        bus.read(1, 0)


def test_largest_representable_timeout_below_the_limit_is_accepted():
    # 2**64 - 2**40 is the largest float32 below 2**64 seconds.
    with pytest.raises(ValueError, match="^Port not open$"):
        closed_bus().read(1, 2.0**64 - 2.0**40)


def test_except_exception_does_not_catch_a_panic():
    result = run_python(
        """
        import lorv
        bus = lorv.SerialBus("/dev/ttyUSB0", 9600, None, None, None)
        try:
            try:
                bus.read(1, -1)
            except Exception:
                print("caught by except Exception")
        except BaseException as e:
            print("escaped:", type(e).__module__, type(e).__name__, e)
            print("doc:", repr(type(e).__doc__))
        """
    )
    assert result.returncode == 0, result.stderr
    assert "caught by except Exception" not in result.stdout
    assert f"escaped: native_runtime PanicError {NEGATIVE}" in result.stdout
    assert "Like SystemExit, this exception is derived from BaseException so that\\n" in result.stdout
    # The fault report names the thread, the place in the source and the message.
    assert "panicked at " in result.stderr
    assert "serial_bus_class.cpp:" in result.stderr
    assert NEGATIVE in result.stderr


def test_panic_type_is_made_once():
    types = set()
    for timeout in (-1, float("nan")):
        try:
            closed_bus().read(1, timeout)
        except BaseException as e:
            types.add(type(e))
    assert len(types) == 1
    assert not hasattr(lorv, "PanicError")


def test_panic_coming_back_from_python_is_resumed_with_banner_and_traceback():
    result = run_python(
        """
        import lorv
        bus = lorv.SerialBus("/dev/ttyUSB0", 9600, None, None, None)
        caught = None
        try:
            bus.read(1, -1)
        except BaseException as e:
            caught = e

        class Index:
            def __index__(self):
                raise caught

        try:
            bus.read(Index(), 0)
        except BaseException as e:
            print("second:", type(e).__name__, e, e is caught)
        bus.close()
        print("usable")
        """
    )
    assert result.returncode == 0, result.stderr
    assert "second: PanicError cannot convert float seconds to Duration: value is negative False" in result.stdout
    assert "usable" in result.stdout
    stderr = result.stderr
    banner = next(line for line in stderr.splitlines() if "Resuming" in line or "resuming" in line)
    assert banner.startswith("--- ") and banner.endswith(" ---")
    after = stderr[stderr.index(banner):]
    assert "Python stack trace below:" in after
    assert "Traceback (most recent call last):" in after
    assert "in __index__" in after
    # A resumed panic writes no second fault report.
    assert stderr.count("panicked at ") == 1
