"""SerialBus failures that a pty alone cannot produce, injected on a real
pty through the device simulator, and the settings `open` wrote as the
traced TCSETS2 shows them (a pty forces CS8 and no parity on read-back)."""

import errno
import select

import pytest

import lorv
from ttyutil import BOTHER, CBAUD, CS5, CS6, CS7, CS8, CSIZE, CSTOPB, PARENB, PARODD, PtyPair

devsim = pytest.importorskip("devsim", reason="needs the device simulator (run under sim/run)")
if not devsim.loaded():  # installed with lorv, but this process is in no simulated world
    pytest.skip("needs the device simulator (run under sim/run)", allow_module_level=True)

OPEN_HEAD = "Failed to open serial port: "


@pytest.fixture
def pty(no_fd_leak):
    devsim.reset()
    pair = PtyPair()
    devsim.trace(pair.path)
    yield pair
    pair.close()


def open_bus(pty, *settings):
    bus = lorv.SerialBus(pty.path, 9600, *(settings or (None, None, None)))
    bus.open()
    return bus


def requests(pty):
    return [e["request"] for e in devsim.log(pty.path)]


def test_open_sequence_order(pty):
    bus = open_bus(pty)
    assert requests(pty) == ["open", "TIOCEXCL", "TCGETS", "TCSETS", "TCGETS", "F_SETFL", "TCGETS2", "TCSETS2"]
    opened = devsim.log(pty.path)[0]
    import os
    assert opened["flags"] == os.O_RDWR | os.O_NOCTTY | os.O_NONBLOCK | os.O_CLOEXEC
    bus.close()
    assert requests(pty)[-2:] == ["TIOCNXCL", "close"]


@pytest.mark.parametrize("byte_size,csize", [(5, CS5), (6, CS6), (7, CS7), (8, CS8), (None, CS8)])
@pytest.mark.parametrize("parity,parenb,parodd", [("None", 0, 0), (None, 0, 0), ("Odd", PARENB, PARODD),
                                                   ("Even", PARENB, 0)])
@pytest.mark.parametrize("stop_bits,cstopb", [(1, 0), (2, CSTOPB), (None, 0)])
def test_tcsets2_carries_the_framing(pty, byte_size, csize, parity, parenb, parodd, stop_bits, cstopb):
    bus = lorv.SerialBus(pty.path, 250000, byte_size, parity, stop_bits)
    bus.open()
    (entry,) = [e for e in devsim.log(pty.path) if e["request"] == "TCSETS2"]
    cflag = entry["c_cflag"]
    assert cflag & CSIZE == csize
    assert cflag & (PARENB | PARODD) == parenb | parodd
    assert cflag & CSTOPB == cstopb
    assert cflag & CBAUD == BOTHER
    assert (entry["c_ispeed"], entry["c_ospeed"]) == (250000, 250000)
    bus.close()


STEP_FAILURES = [
    ("TIOCEXCL", errno.EIO, 'Error { kind: Unknown, description: "I/O error" }'),
    ("TCGETS", errno.EACCES, 'Error { kind: Io(PermissionDenied), description: "Permission denied" }'),
    ("F_SETFL", errno.EBADF, 'Error { kind: Unknown, description: "Bad file number" }'),
    ("TCGETS2", errno.ENOTTY, 'Error { kind: Unknown, description: "Not a typewriter" }'),
    ("TCSETS2", errno.EINVAL, 'Error { kind: Unknown, description: "Invalid argument" }'),
    ("TCSETS2", errno.EINTR, 'Error { kind: Io(Interrupted), description: "Interrupted system call" }'),
    ("open", errno.EBUSY, 'Error { kind: Unknown, description: "Device or resource busy" }'),
]


@pytest.mark.parametrize("request_name,err,record", STEP_FAILURES)
def test_each_failing_step_gives_its_record_and_closes_the_port(pty, request_name, err, record):
    devsim.fail(pty.path, request_name, err)
    bus = lorv.SerialBus(pty.path, 9600, None, None, None)
    with pytest.raises(ValueError) as info:
        bus.open()
    assert info.value.args == (OPEN_HEAD + record,)
    log = requests(pty)
    if request_name != "open":
        assert log[-2:] == ["TIOCNXCL", "close"] if request_name != "TIOCEXCL" else log[-1] == "close"
    bus.open()  # nothing left behind: the next attempt works
    bus.close()


def test_tcsetattr_result_is_not_looked_at_but_the_read_back_is(pty):
    open_bus(pty).close()  # the pty keeps raw mode while our slave end stays open
    devsim.fail(pty.path, "TCSETS", errno.EIO)
    bus = open_bus(pty)  # nothing changed, and the attributes read back as wanted
    bus.close()
    bus = lorv.SerialBus(pty.path, 9600, None, None, None)
    import termios
    termios.tcsetattr(pty.slave, termios.TCSANOW, termios.tcgetattr(pty.slave)[:3] + [termios.ICANON]
                      + termios.tcgetattr(pty.slave)[4:])
    devsim.fail(pty.path, "TCSETS", errno.EIO)
    with pytest.raises(ValueError, match="Settings did not apply correctly"):
        bus.open()


@pytest.mark.parametrize("field", ["c_iflag", "c_oflag", "c_cflag", "c_lflag"])
def test_read_back_mismatch(pty, field):
    devsim.tty_readback(pty.path, **{field: 0o1})
    bus = lorv.SerialBus(pty.path, 9600, None, None, None)
    with pytest.raises(ValueError) as info:
        bus.open()
    assert info.value.args == (OPEN_HEAD + 'Error { kind: Unknown, description: "Settings did not apply correctly" }',)


def test_failed_read_back_counts_as_a_mismatch(pty):
    devsim.fail(pty.path, "TCGETS", errno.EIO, after=1)
    bus = lorv.SerialBus(pty.path, 9600, None, None, None)
    with pytest.raises(ValueError) as info:
        bus.open()
    assert str(info.value).endswith('description: "Settings did not apply correctly" }')


def test_input_count_failure(pty):
    bus = open_bus(pty)
    devsim.fail(pty.path, "FIONREAD", errno.EACCES)
    with pytest.raises(ValueError) as info:
        bus.input_waiting()
    assert info.value.args == ('Failed to get bytes in input buffer: '
                               'Error { kind: Io(PermissionDenied), description: "Permission denied" }',)
    assert bus.input_waiting() == 0
    bus.close()


@pytest.mark.parametrize("err", [errno.EIO, errno.EINTR, errno.EAGAIN])
def test_flush_failure_is_always_other(pty, err):
    bus = open_bus(pty)
    devsim.fail(pty.path, "TCSBRK", err)
    with pytest.raises(ValueError) as info:
        bus.flush()
    assert info.value.args == ("Failed to flush data: SerialError { err: Other }",)
    bus.flush()
    bus.close()


def test_read_failure_after_two_bytes_returns_them(pty):
    bus = open_bus(pty)
    pty.send(b"abcd")
    devsim.fail(pty.path, "read", errno.EIO, after=2)
    assert bus.read(4, 2) == list(b"ab")
    # The bytes after the failure are still queued for the next call.
    assert bus.read(4, 0.5) == list(b"cd")
    bus.close()


def test_read_failure_before_any_byte_is_raised(pty):
    bus = open_bus(pty)
    pty.send(b"ab")
    devsim.fail(pty.path, "read", errno.ECONNRESET)
    with pytest.raises(ValueError) as info:
        bus.read(2, 1)
    assert info.value.args == ("Failed to read data: SerialError { err: ConnectionReset }",)
    assert bus.read(2, 1) == list(b"ab")
    bus.close()


@pytest.mark.parametrize("request_name", ["read", "ppoll"])
@pytest.mark.parametrize("err", [errno.EAGAIN, errno.EINTR, errno.ETIMEDOUT])
def test_would_block_failures_are_retried(pty, request_name, err):
    bus = open_bus(pty)
    pty.send(b"z")
    devsim.fail(pty.path, request_name, err, times=3)
    assert bus.read(1, 2) == [ord("z")]
    bus.close()


@pytest.mark.parametrize("revents,kind", [(select.POLLERR, "Other"), (select.POLLNVAL, "BrokenPipe"),
                                          (select.POLLHUP | select.POLLOUT, "BrokenPipe"),
                                          (0x8000, "Other")])
def test_unexpected_poll_events(pty, revents, kind):
    bus = open_bus(pty)
    devsim.poll_events(pty.path, revents)
    with pytest.raises(ValueError) as info:
        bus.write([1])
    assert info.value.args == (f"Failed to write data: SerialError {{ err: {kind} }}",)
    bus.write([1])
    bus.close()


@pytest.mark.parametrize("err,kind", [(errno.EIO, "Other"), (errno.ENOTCONN, "NotConnected"),
                                      (errno.EACCES, "PermissionDenied")])
def test_write_failure_kinds(pty, err, kind):
    bus = open_bus(pty)
    devsim.fail(pty.path, "write", err, after=1)
    with pytest.raises(ValueError) as info:
        bus.write([1, 2, 3])
    assert info.value.args == (f"Failed to write data: SerialError {{ err: {kind} }}",)
    assert pty.receive(1) == b"\x01"  # the byte before the failure stays written
    bus.close()


def test_transfers_make_one_readiness_check_and_one_call_per_byte(pty):
    bus = open_bus(pty)
    devsim.clear_log()
    bus.write([1, 2, 3])
    assert requests(pty) == ["ppoll", "write"] * 3
    pty.send(b"xyz")
    devsim.clear_log()
    assert bus.read(3, 2) == list(b"xyz")
    assert requests(pty) == ["ppoll", "read"] * 3
    devsim.clear_log()
    bus.write([])
    assert bus.read(0, 1) == []
    assert requests(pty) == []
    bus.close()
