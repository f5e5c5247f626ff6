"""SerialBus on real pseudo-terminals: the slave end is the device, the
master end plays the peer. Settings are read back through the kernel."""

import os
import subprocess
import sys
import termios
import time

import pytest

import lorv
from conftest import open_fds
from ttyutil import (BOTHER, CAP_DAC_OVERRIDE, CAP_DAC_READ_SEARCH, CAP_SYS_ADMIN, CBAUD, CLOCAL, CREAD, CRTSCTS,
                     CSTOPB, PARODD, VMIN, VTIME, PtyPair, queued, termios2, without_capabilities)

BROKEN_PIPE = "SerialError { err: BrokenPipe }"


@pytest.fixture
def pty():
    pair = PtyPair()
    yield pair
    pair.close()


@pytest.fixture
def bus(pty):
    serial = lorv.SerialBus(pty.path, 115200, None, None, None)
    serial.open()
    yield serial
    serial.close()


def open_error(bus):
    with pytest.raises(ValueError) as info:
        bus.open()
    message = str(info.value)
    assert message.startswith("Failed to open serial port: ")
    return message[len("Failed to open serial port: "):]


# --- construction -----------------------------------------------------------

CONSTRUCTOR_REFUSALS = [
    ((4, None, None), "Invalid byte size value: 4"),
    ((9, "bad", 3), "Invalid byte size value: 9"),
    ((None, "none", None), "Invalid parity value: none"),
    ((None, "ODD", 3), "Invalid parity value: ODD"),
    ((None, "", None), "Invalid parity value: "),
    ((8, "Even", 0), "Invalid stop bits value: 0"),
    ((8, None, 3), "Invalid stop bits value: 3"),
]


@pytest.mark.parametrize("settings,message", CONSTRUCTOR_REFUSALS)
def test_constructor_checks_in_order(settings, message, no_fd_leak):
    with pytest.raises(ValueError) as info:
        lorv.SerialBus("/dev/ttyUSB0", 9600, *settings)
    assert info.value.args == (message,)


def test_constructor_touches_no_device(no_fd_leak):
    bus = lorv.SerialBus("/no/such/tty", 0, None, None, None)
    with pytest.raises(ValueError, match="^Port not open$"):
        bus.read(0, 0)


@pytest.mark.parametrize("method,args", [("read", (0, 0)), ("write", ([],)), ("flush", ()), ("input_waiting", ())])
def test_transfers_need_an_open_port(method, args):
    bus = lorv.SerialBus("/dev/ttyUSB0", 9600, None, None, None)
    with pytest.raises(ValueError) as info:
        getattr(bus, method)(*args)
    assert info.value.args == ("Port not open",)
    bus.close()
    bus.close()


# --- opening ------------------------------------------------------------------

@pytest.mark.parametrize("baud", [9600, 250000, 1000000, 0, 4294967295])
@pytest.mark.parametrize("parity,stop_bits", [("None", 1), ("Odd", 2), ("Even", 1)])
def test_open_applies_raw_mode_and_line_settings(pty, baud, parity, stop_bits):
    bus = lorv.SerialBus(pty.path, baud, 7, parity, stop_bits)
    bus.open()
    t = termios2(pty.slave)
    assert t["cflag"] & CREAD and t["cflag"] & CLOCAL
    assert not t["cflag"] & CRTSCTS
    assert t["cflag"] & CBAUD == BOTHER
    assert (t["ispeed"], t["ospeed"]) == (baud, baud)
    assert bool(t["cflag"] & CSTOPB) == (stop_bits == 2)
    # A pty forces CS8 and clears PARENB; PARODD survives and shows the choice.
    assert bool(t["cflag"] & PARODD) == (parity == "Odd")
    assert bool(t["iflag"] & termios.INPCK) == (parity != "None")
    assert bool(t["iflag"] & termios.IGNPAR) == (parity == "None")
    assert not t["iflag"] & (termios.IXON | termios.IXOFF | termios.ICRNL | termios.ISTRIP)
    assert not t["lflag"] & (termios.ICANON | termios.ECHO | termios.ISIG | termios.IEXTEN)
    assert not t["oflag"] & termios.OPOST
    assert (t["cc"][VMIN], t["cc"][VTIME]) == (1, 0)
    bus.close()


def test_open_twice_leaves_the_device_alone(pty, bus):
    attrs = termios.tcgetattr(pty.slave)
    attrs[3] |= termios.ECHO
    termios.tcsetattr(pty.slave, termios.TCSANOW, attrs)
    bus.open()
    assert termios2(pty.slave)["lflag"] & termios.ECHO


def test_open_holds_one_descriptor_in_blocking_mode(pty, no_fd_leak):
    before = open_fds()
    bus = lorv.SerialBus(pty.path, 9600, None, None, None)
    bus.open()
    new = set(open_fds()) - set(before)
    assert len(new) == 1
    fd = new.pop()
    assert os.get_blocking(fd)
    assert os.readlink(f"/proc/self/fd/{fd}") == pty.path
    assert os.get_inheritable(fd) is False
    bus.close()
    assert not os.path.exists(f"/proc/self/fd/{fd}")


def test_freeing_an_open_bus_releases_the_port(pty, no_fd_leak):
    bus = lorv.SerialBus(pty.path, 9600, None, None, None)
    bus.open()
    del bus
    # Exclusive mode went with it: an unprivileged open succeeds again.
    with without_capabilities(CAP_SYS_ADMIN):
        again = lorv.SerialBus(pty.path, 9600, None, None, None)
        again.open()
        again.close()


OPEN_FAILURES = [
    ("/no/such/tty", 'Error { kind: Io(NotFound), description: "No such file or directory" }'),
    ("/dev/null", 'Error { kind: Unknown, description: "Not a typewriter" }'),
    ("/dev/tty\0S0", 'Error { kind: Unknown, description: "Invalid argument" }'),
    ("/proc/self/status", 'Error { kind: Unknown, description: "Not a typewriter" }'),
    ("/", 'Error { kind: Unknown, description: "Is a directory" }'),
]


@pytest.mark.parametrize("path,record", OPEN_FAILURES)
def test_open_failures(path, record, no_fd_leak):
    bus = lorv.SerialBus(path, 9600, None, None, None)
    assert open_error(bus) == record
    with pytest.raises(ValueError, match="^Port not open$"):
        bus.read(1, 0)


def test_open_without_permission(pty, no_fd_leak):
    os.chmod(pty.path, 0)
    bus = lorv.SerialBus(pty.path, 9600, None, None, None)
    with without_capabilities(CAP_DAC_OVERRIDE, CAP_DAC_READ_SEARCH):
        record = open_error(bus)
    assert record == 'Error { kind: Io(PermissionDenied), description: "Permission denied" }'


def test_exclusive_mode_refuses_a_second_open_until_the_first_closes(pty, bus, no_fd_leak):
    second = lorv.SerialBus(pty.path, 9600, None, None, None)
    with without_capabilities(CAP_SYS_ADMIN):
        assert open_error(second) == 'Error { kind: Unknown, description: "Device or resource busy" }'
        bus.close()
        second.open()
        second.close()
    bus.open()


def test_reopen_after_close_applies_the_settings_again(pty):
    bus = lorv.SerialBus(pty.path, 4800, None, None, None)
    bus.open()
    bus.close()
    termios.tcsetattr(pty.slave, termios.TCSANOW, termios.tcgetattr(pty.slave)[:4] + [termios.B9600, termios.B9600]
                      + [termios.tcgetattr(pty.slave)[6]])
    bus.open()
    assert termios2(pty.slave)["ospeed"] == 4800
    bus.close()


# --- transfers ----------------------------------------------------------------

def test_write_reaches_the_peer_and_flush_returns(pty, bus):
    bus.write([0x55, 0xAA, 0])
    bus.write(b"\x01\x02")
    bus.write(range(3, 6))
    bus.write([])
    bus.flush()
    assert pty.receive(8) == b"\x55\xaa\x00\x01\x02\x03\x04\x05"


def test_read_returns_at_length_and_leaves_the_rest_queued(pty, bus):
    pty.send(b"abcde")
    assert bus.input_waiting() == 5
    assert bus.read(3, 5) == list(b"abc")
    assert bus.input_waiting() == 2
    assert bus.read(2, 5) == list(b"de")
    assert bus.input_waiting() == 0


def test_read_of_zero_bytes_returns_at_once(pty, bus):
    pty.send(b"x")
    assert bus.read(0, 100) == []
    assert bus.input_waiting() == 1


@pytest.mark.parametrize("timeout", [0, 1e-12, -0.0])
def test_read_with_no_time_returns_empty_and_keeps_the_bytes(pty, bus, timeout):
    pty.send(b"xyz")
    assert bus.read(3, timeout) == []
    assert bus.input_waiting() == 3


# How late a read may return after its deadline. It busy-waits and looks at
# the clock between attempts, so it is late only by the time the scheduler
# keeps it off the processor: on two cores shared with four processes that
# never sleep (stress-ng --cpu 4), 300 reads of 0.3 s returned at most 12 ms
# late, and at most 0.10 s late with eight such processes. A read that waits
# for twice its deadline is at least 0.3 s late.
LATE = 0.15


@pytest.mark.parametrize("sent,length,timeout", [(b"", 1, 0.3), (b"\x01\x02\x03\x04", 10, 0.5)],
                         ids=["silent line", "four bytes then silence"])
def test_read_returns_what_came_once_its_deadline_has_passed(pty, bus, sent, length, timeout):
    if sent:
        pty.send(sent)
    start = time.monotonic()
    assert bus.read(length, timeout) == list(sent)
    assert timeout <= time.monotonic() - start < timeout + LATE


FAR_TIMEOUTS = [
    1e10,                 # 1e19 ns: beyond a signed 64-bit count of nanoseconds
    2.0**55,              # 2^55 * 1e9 ns is a multiple of 2^64: a wrapping count would say zero
    1e19,                 # in nanoseconds beyond any 64-bit count
    2.0**64 - 2.0**40,    # the largest timeout below 2^64 s
]


@pytest.mark.parametrize("timeout", FAR_TIMEOUTS)
def test_read_with_a_far_deadline_waits_for_late_bytes(pty, timeout):
    # The peer, in another process because a read holds the interpreter,
    # answers only after the read has started waiting.
    bus = lorv.SerialBus(pty.path, 115200, None, None, None)
    bus.open()
    peer = subprocess.Popen(
        [sys.executable, "-c", "import os, sys, time; time.sleep(0.3); os.write(int(sys.argv[1]), b'\\x07\\x08')",
         str(pty.master)],
        pass_fds=[pty.master])
    try:
        start = time.monotonic()
        assert bus.read(2, timeout) == [7, 8]
        assert time.monotonic() - start >= 0.25
    finally:
        peer.wait()
        bus.close()


def test_hang_up_during_read_and_write_leaves_the_port_open(pty, bus):
    pty.hang_up()
    for call, head in ((lambda: bus.read(1, 0.2), "Failed to read data: "),
                       (lambda: bus.write([1]), "Failed to write data: ")):
        with pytest.raises(ValueError) as info:
            call()
        assert info.value.args == (head + BROKEN_PIPE,)
    # Still Open (a Closed port would say "Port not open"); a hung-up pty
    # answers FIONREAD with EIO.
    with pytest.raises(ValueError) as info:
        bus.input_waiting()
    assert info.value.args == ('Failed to get bytes in input buffer: Error { kind: Unknown, description: "I/O error" }',)
    bus.close()


def test_bytes_taken_before_a_hang_up_are_returned_not_dropped(pty, bus):
    # A peer in another process sends two bytes and then goes away while
    # the read is still gathering: the two bytes come back as a short read,
    # and the hang-up is met again by the next call.
    # The peer waits a second before it goes: time enough, on a loaded
    # machine too, for the two bytes to cross the pty and be read.
    peer = subprocess.Popen(
        [sys.executable, "-c", "import os, sys, time; os.write(int(sys.argv[1]), b'ok'); time.sleep(1)",
         str(pty.master)],
        pass_fds=[pty.master])
    pty.hang_up()  # only the peer holds the master now
    start = time.monotonic()
    assert bus.read(10, 30) == list(b"ok")
    assert time.monotonic() - start < 20  # ended by the hang-up, not by the deadline
    peer.wait()
    with pytest.raises(ValueError) as info:
        bus.read(10, 1)
    assert info.value.args == ("Failed to read data: " + BROKEN_PIPE,)


def test_write_sends_bytes_given_by_position_or_keyword_whole_and_in_order(pty, bus):
    # An exact bytes is written from its own storage, not copied: every
    # length, the ones around the inline buffer's 64 included, arrives whole.
    sent = b""
    for n in (1, 63, 64, 65, 300):
        data = bytes((n + i) & 0xFF for i in range(n))
        bus.write(data)
        bus.write(data=data[::-1])
        sent += data + data[::-1]
    assert pty.receive(len(sent)) == sent


def test_write_to_a_peer_that_never_reads_gives_up_after_a_stall(pty, bus):
    # The pty stops taking bytes once about 19 KiB are queued at the master.
    start = time.monotonic()
    with pytest.raises(ValueError) as info:
        bus.write(bytes(64 * 1024))
    elapsed = time.monotonic() - start
    assert info.value.args == ("Failed to write data: SerialError { err: Other }",)
    # Never before 3 s: the stall counts from the first refused attempt of the
    # byte after the last one taken (within one attempt of it). Filling the
    # pty first took 0.2 to 0.4 s on two cores shared with stress-ng --cpu 4,
    # but 3.4 s once the rest of the machine was busy too (6.36 s in all).
    assert 3 <= elapsed < 15
    # The object is still Open and the bytes already taken stay written.
    assert bus.input_waiting() == 0
    assert len(pty.receive(64 * 1024, deadline=0.5)) > 1024


# The far end in a process of its own (the module holds the interpreter lock
# while it writes, so a thread could not drain): it says it is ready, then
# takes at most 2 KiB every quarter of a second until its standard input
# closes, and reports how many bytes it took.
SLOW_PEER = """
import os, select, sys
master = int(sys.argv[1])
print("ready", flush=True)
taken = 0
while not select.select([sys.stdin], [], [], 0.25)[0]:
    try:
        taken += len(os.read(master, 2048))
    except BlockingIOError:
        pass
print(taken)
"""


def test_write_to_a_slow_but_steady_peer_completes_after_longer_than_the_stall_limit(pty, bus):
    # About 19 KiB fit into the pty at once; the rest goes at the peer's 8 KiB/s,
    # so the write takes well over the 3 s that a stall may last, and each
    # byte is taken long before 3 s have passed since the byte before.
    data = bytes(range(256)) * 256
    peer = subprocess.Popen([sys.executable, "-c", SLOW_PEER, str(pty.master)], pass_fds=[pty.master],
                            stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    try:
        assert peer.stdout.readline() == "ready\n"
        start = time.monotonic()
        bus.write(data)
        elapsed = time.monotonic() - start
    finally:
        taken, _ = peer.communicate(timeout=60)
    assert elapsed > 3  # longer than a stall may last: counted from the start, the write would have failed
    rest = pty.receive(len(data) - int(taken))
    assert int(taken) + len(rest) == len(data)
    assert rest == data[int(taken):]


def test_input_waiting_counts_received_bytes(pty, bus):
    assert bus.input_waiting() == 0
    pty.send(bytes(range(200)))
    assert bus.input_waiting() == 200
    assert bus.read(200, 1) == list(range(200))


def test_bus_can_be_reopened_after_close_and_keeps_working(pty):
    bus = lorv.SerialBus(pty.path, 9600, 8, "None", 1)
    for _ in range(3):
        bus.open()
        pty.send(b"!")
        assert bus.read(1, 1) == [ord("!")]
        bus.close()
