"""A recording checked before it is played, a replay that serves every
transfer the kernel allows and never passes over a request it could not
answer, and the replay's own faults: an idle entry answering what it is not,
a handed-out descriptor of the wrong kind, a replay process that dies."""

import json
import sys

import pytest

from devsim import recording
from launch import recorded_open_flags, sim_run

CHIP = {"gpio": [{"path": "/dev/gpiochip0", "lines": 8}]}


def write_recording(path, lines):
    path.write_text("".join((line if isinstance(line, str) else json.dumps(line)) + "\n" for line in lines))
    return str(path)


OPEN = {"path": "/dev/i2c-1", "request": "open", "flags": 2, "result": 3}
CLOSE = {"path": "/dev/i2c-1", "request": "close", "result": 0}


def entry(request, result=0, path="/dev/i2c-1", **fields):
    return dict({"path": path, "request": request, "result": result}, **fields)


def transfer(*msgs, result=None):
    return entry("I2C_RDWR", len(msgs) if result is None else result, nmsgs=len(msgs),
                 msgs=[{"addr": 0x50, "flags": f, "len": n, "buf": b} for f, n, b in msgs])


HOSTILE = [
    (entry("read", 4, path="/dev/ttyUSB0", count=4, buf=1234), "buf is a number, not bytes as hexadecimal text"),
    (entry("read", 2, path="/dev/ttyUSB0", count=4, buf="abzz"), "buf is not hexadecimal text"),
    (entry("read", 16, path="/dev/ttyUSB0", count=48, buf="01" * 17), "buf has 17 bytes where the read returned 16"),
    (entry("read", 8, path="/dev/ttyUSB0", count=4, buf="01" * 8), "result is 8, more than the 4 bytes of the request"),
    # a write that claims more than it was given
    (entry("write", 5, path="/dev/ttyUSB0", count=2, buf="abcd"), "result is 5, more than the 2 bytes of the request"),
    (entry("I2C_SMBUS", 10 ** 30, read_write=1, command=0, size=2, reply="00"),
     "result is %d, out of -4095..2147483647" % 10 ** 30),
    (entry("I2C_FUNCS", funcs="0x0eff0009"), "funcs is text, not a number"),
    (entry("I2C_FUNCS", funcs=2 ** 70), "funcs is %d, out of 0..%d" % (2 ** 70, 2 ** 64 - 1)),
    (entry("I2C_FUNCS", funcs=-1), "funcs is -1, out of 0..%d" % (2 ** 64 - 1)),
    (entry("I2C_FUNCS", funcs=1.5), "funcs is a fraction, not a number"),
    (entry("I2C_FUNCS"), "funcs is missing"),
    (entry("GPIO_GET_LINEINFO_IOCTL", path="/dev/gpiochip0", line_offset=5, name="LED", consumer=""),
     "flags is missing"),
    (entry("GPIO_V2_LINE_GET_VALUES_IOCTL", path="/dev/gpiochip0", mask=1, bits="1"), "bits is text, not a number"),
    (entry("GPIO_V2_GET_LINEINFO_IOCTL", path="/dev/gpiochip0", offset=0, name="", consumer="", flags=0,
           attrs=[{"id": 3, "debounce_period_us": -1}]),
     "attrs[0].debounce_period_us is -1, out of 0..%d" % (2 ** 64 - 1)),
    (entry("GPIO_V2_GET_LINEINFO_IOCTL", path="/dev/gpiochip0", offset=0, name="", consumer="", flags=0,
           attrs=[7]), "attrs[0] is a number, not an object"),
    (entry("GPIOHANDLE_GET_LINE_VALUES_IOCTL", path="/dev/gpiochip0", values=[1, "1"]),
     "values[1] is text, not a number"),
    (entry("GPIO_GET_CHIPINFO_IOCTL", path="/dev/gpiochip0", name=["gpiochip0"], label="", lines=8),
     "name is a list, not text"),
    (transfer((0, 1, "10"), (1, 2, "010203")), "msgs[1].buf has 3 bytes where the message has 2"),
    (transfer((1, 2, "abcd"), result=3), "result is 3, more than the transfer's 1 message(s)"),
    (transfer(*[(0, 1, "00")] * 43), "msgs has 43 messages, more than the 42 of a transfer"),
    (transfer((1, 8193, "00" * 8193)), "msgs[0].len is 8193, more than the 8192 bytes of a message"),
    (dict(transfer((1, 1, "00")), nmsgs=2), "nmsgs is 2 where msgs has 1 message(s)"),
    (entry("I2C_RDWR", 1, nmsgs=1, msgs=[{"addr": 0x50, "flags": 1, "len": 1}]), "msgs[0].buf is missing"),
    (entry("I2C_SLAVE", arg="0x50"), "arg is text, not a number"),
]


@pytest.mark.arch_independent
@pytest.mark.parametrize("bad, why", HOSTILE, ids=[why.split(" ")[0] + "-" + str(i) for i, (_, why) in
                                                      enumerate(HOSTILE)])
def test_a_hostile_field_is_refused_with_its_file_line_and_field(tmp_path, bad, why):
    # The bad entry is line 2, between two sound ones: it is never blamed on its neighbour.
    path = write_recording(tmp_path / "rec.jsonl", [OPEN, bad, CLOSE])
    with pytest.raises(ValueError) as refused:
        recording.load(path)
    assert str(refused.value) == "%s:2: field %s" % (path, why)


@pytest.mark.arch_independent
@pytest.mark.parametrize("line", [
    '{"path": "/dev/i2c-1", "request": "open", "result": 3, "x": ' + "[" * 100000 + "]" * 100000 + "}",
    '{"path": "/dev/i2c-1", "request": "open", "result": 3, "x": ' + '{"a": ' * 5000 + "1" + "}" * 5000 + "}",
], ids=["lists", "objects"])
def test_deep_nesting_is_refused_with_its_line_not_a_traceback(tmp_path, line):
    path = write_recording(tmp_path / "rec.jsonl", [OPEN, line])
    with pytest.raises(ValueError) as refused:
        recording.load(path)
    assert str(refused.value) == "%s:2: nested deeper than the 4 levels of a log entry" % path


@pytest.mark.arch_independent
def test_sound_entries_of_every_shape_pass_the_check(tmp_path):
    # What the log writes: nulls where a field has no value, a failed read without its bytes.
    sound = [OPEN, transfer((0, 1, "10"), (1, 2, "abcd")), entry("I2C_RDWR", -121, nmsgs=1, msgs=[
        {"addr": 0x50, "flags": 1, "len": 2, "buf": None}]),
        entry("read", -11, path="/dev/ttyUSB0", count=4, repeats=3),
        entry("TCGETS", path="/dev/ttyUSB0", c_iflag=0, c_oflag=0, c_cflag=0o10017, c_lflag=0, c_line=0,
              c_cc="00" * 19, c_ispeed=None, c_ospeed=None),
        entry("poll", 0, path="/dev/ttyUSB0", events=1, revents=0, timeout_ns=None), CLOSE]
    assert [e["_line"] for e in recording.load(write_recording(tmp_path / "rec.jsonl", sound))] == [1, 2, 3, 4, 5, 6, 7]


@pytest.mark.arch_independent
def test_a_refused_recording_stops_the_launch_before_the_command(tmp_path):
    path = write_recording(tmp_path / "rec.jsonl", [OPEN, entry("I2C_FUNCS", funcs=1), entry("I2C_FUNCS", funcs="1")])
    ran = tmp_path / "ran"
    done = sim_run("--replay", path, "--", sys.executable, "-c", "open(%r, 'w')" % str(ran))
    assert done.returncode == 2, done.stderr
    assert done.stderr == "devsim: %s:3: field funcs is text, not a number\n" % path
    assert not ran.exists()


@pytest.mark.arch_independent
def test_a_failing_request_is_answered_and_the_process_goes_on(tmp_path):
    # Past the check (an entry made by hand), a request that cannot be
    # answered fails alone: the process answers the next one.
    from devsim import replay_host
    player = replay_host.Player([dict(OPEN, _line=1), dict(entry("I2C_FUNCS", 10 ** 30, funcs=1), _line=2)], "x")
    ask = json.dumps({"request": "open", "flags": 2}).encode()
    packet = replay_host.HEADER.pack(replay_host.REQUEST, 7, len("/dev/i2c-1"), len(ask)) + b"/dev/i2c-1" + ask
    assert replay_host.ANSWER.unpack_from(player.reply(packet)) == (3, 1)
    ask = json.dumps({"request": "I2C_FUNCS"}).encode()
    packet = replay_host.HEADER.pack(replay_host.REQUEST, 7, len("/dev/i2c-1"), len(ask)) + b"/dev/i2c-1" + ask
    assert replay_host.ANSWER.unpack_from(player.reply(packet)) == (-5, 0)
    assert player.summary()["ok"] is False


@pytest.fixture(scope="module")
def open_flags(tmp_path_factory):
    return recorded_open_flags(tmp_path_factory.mktemp("probe"))


# The largest transfer i2c-dev takes (42 messages of 8192 bytes, writes and
# reads in turn) and a long write and read on a serial port.
LARGE = """
import ctypes, fcntl, json, os, sys
from testkit import uapi as k
flags, big = json.loads(sys.argv[1])
fd = os.open("/dev/i2c-1", os.O_RDWR)
bufs = [(ctypes.c_uint8 * 8192).from_buffer_copy(bytes([i]) * 8192) for i in range(42)]
msgs = (k.I2cMsg * 42)(*[k.I2cMsg(0x50, i % 2, 8192, ctypes.cast(b, ctypes.POINTER(ctypes.c_uint8)))
                         for i, b in enumerate(bufs)])
try:
    result = fcntl.ioctl(fd, k.I2C_RDWR, k.I2cRdwrData(msgs, 42))
except OSError as e:
    result = -e.errno
os.close(fd)
fd = os.open("/dev/ttyUSB0", os.O_RDWR)
try:
    wrote = os.write(fd, bytes(range(256)) * (big // 256))
    got = os.read(fd, big)
except OSError as e:
    wrote, got = -e.errno, b""
os.close(fd)
print(json.dumps([result, [bytes(b)[:2].hex() + str(len(set(bytes(b)))) for b in bufs[1::2]], wrote,
                  got == bytes(reversed(range(256))) * (big // 256)]))
"""


def test_transfers_as_large_as_the_kernel_allows_play_whole(tmp_path, open_flags):
    big = 256 * 1024
    msgs = [{"addr": 0x50, "flags": i % 2, "len": 8192, "buf": ("%02x" % (i if i % 2 == 0 else 0xF0 + i % 16)) * 8192}
            for i in range(42)]
    path = write_recording(tmp_path / "rec.jsonl", [
        dict(OPEN, flags=open_flags), entry("I2C_RDWR", 42, nmsgs=42, msgs=msgs), CLOSE,
        entry("open", 3, path="/dev/ttyUSB0", flags=open_flags),
        entry("write", big, path="/dev/ttyUSB0", count=big, buf=(bytes(range(256)) * (big // 256)).hex()),
        entry("read", big, path="/dev/ttyUSB0", count=big, buf=(bytes(reversed(range(256))) * (big // 256)).hex()),
        entry("close", path="/dev/ttyUSB0")])
    done = sim_run("--replay", path, "--", sys.executable, "-c", LARGE, json.dumps([open_flags, big]))
    assert done.returncode == 0, done.stderr
    result, reads, wrote, read_back = json.loads(done.stdout)
    assert result == 42
    assert reads == ["%02x%02x1" % (0xF0 + i % 16, 0xF0 + i % 16) for i in range(1, 42, 2)]
    assert (wrote, read_back) == (big, True)
    assert done.stderr == ""


# Handles handed out by a replayed chip: a v1 line handle (no poll in the
# kernel: epoll refuses it) and a v2 line request (epoll takes it).
HANDLES = """
import ctypes, fcntl, json, os, select
import devsim
from testkit import uapi as k
chip = os.open("/dev/gpiochip0", os.O_RDWR)
v1 = k.request_line(chip, 1, 1)
req = k.GpioV2LineRequest(num_lines=1, consumer=b"t")
req.offsets[0] = 2
req.config.flags = 4  # input
fcntl.ioctl(chip, k.GPIO_V2_GET_LINE_IOCTL, req)
ep = select.epoll()
took = []
for fd in (v1, req.fd):
    try:
        ep.register(fd, select.EPOLLIN)
        took.append(True)
    except OSError as e:
        took.append(e.errno)
ep.close()
kinds = sorted(d["kind"] for d in devsim.open_descriptors())
for fd in (v1, req.fd, chip):
    os.close(fd)
print(json.dumps([took, kinds]))
"""


def test_replayed_handles_are_of_their_own_kind(tmp_path):
    rec = str(tmp_path / "rec.jsonl")
    config = tmp_path / "chip.json"
    config.write_text(json.dumps(CHIP))
    recorded = sim_run("--config", str(config), "--record", rec, "--", sys.executable, "-c", HANDLES)
    assert recorded.returncode == 0, recorded.stderr
    played = sim_run("--replay", rec, "--", sys.executable, "-c", HANDLES)
    assert played.returncode == 0, played.stderr
    took, kinds = json.loads(played.stdout)
    assert took == json.loads(recorded.stdout)[0] == [1, True]  # EPERM for the v1 handle
    assert kinds == ["replayed", "replayed-handle", "replayed-handle"]


def test_an_idle_entry_answers_only_its_own_request(tmp_path, open_flags):
    # An idle poll may come again; a read that is not the recorded one may not
    # take its answer.
    tty = "/dev/ttyUSB0"
    path = write_recording(tmp_path / "rec.jsonl", [
        entry("open", 3, path=tty, flags=open_flags),
        entry("poll", 0, path=tty, events=1, revents=0, timeout_ns=0, repeats=2),
        entry("read", 1, path=tty, count=1, buf="41"), entry("close", path=tty)])
    program = """
import os, select
fd = os.open("/dev/ttyUSB0", os.O_RDWR)
p = select.poll()
p.register(fd, select.POLLIN)
print(p.poll(0), p.poll(0), p.poll(0))
try:
    print(os.read(fd, 2))
except OSError as e:
    print(e.errno)
"""
    done = sim_run("--replay", path, "--", sys.executable, "-c", program)
    assert done.stdout == "[] [] []\n5\n", done.stderr
    assert done.returncode == 1
    lines = done.stderr.splitlines()
    assert lines[0].startswith("devsim: replay: %s: request 3 differs from the recording" % tty), lines
    assert lines[1] == '  expected: {"request": "read", "count": 1}'
    assert lines[2] == '  came:     {"request": "read", "count": 2}'



# The program kills its sibling, the replay process, for real, and waits until it is gone.
KILL_THE_REPLAY = """
import signal
me, parent = os.getpid(), os.getppid()
def parent_of(pid):
    try:
        with open("/proc/%s/stat" % pid) as f:
            return f.read().rsplit(")", 1)[1].split()[1]
    except OSError:
        return None  # a process of the machine that has just ended
def holds(pid, sockets):
    try:
        return any(os.readlink("/proc/%s/fd/%s" % (pid, fd)) in sockets for fd in os.listdir("/proc/%s/fd" % pid))
    except OSError:
        return False
# The launcher's other child (its cleaner) is no helper: the replay process
# is the one that holds the run's "replay" socket.
with open("/proc/net/unix") as f:
    sockets = {"socket:[%s]" % line.split()[6] for line in f if line.rstrip().endswith("/replay")}
helpers = [int(p) for p in os.listdir("/proc") if p.isdigit() and int(p) != me and parent_of(p) == str(parent)
           and holds(p, sockets)]
assert len(helpers) == 1, helpers
os.kill(helpers[0], signal.SIGKILL)
while open("/proc/%d/stat" % helpers[0]).read().rsplit(")", 1)[1].split()[0] != "Z":
    os.sched_yield()
"""
BIG = 9 << 20  # as hexadecimal text, longer than the 16 MiB answer the library takes


@pytest.mark.parametrize("prepare, big, said", [
    (KILL_THE_REPLAY, 4, ["devsim: replay: the replay process did not answer at the end: it was killed by signal 9"]),
    # the program shrugs off its EIO; the run still fails
    ("", BIG, ["devsim: replay: /dev/ttyUSB0: a request of pid ",
               "failed with EIO: its answer did not reach the program: the replay gave an answer too long"]),
], ids=["killed", "too-long"])
def test_a_request_the_replay_could_not_answer_fails_the_run(tmp_path, open_flags, prepare, big, said):
    path = write_recording(tmp_path / "rec.jsonl", [
        entry("open", 3, path="/dev/ttyUSB0", flags=open_flags),
        entry("read", big, path="/dev/ttyUSB0", count=big, buf="00" * big)])
    program = """
import os
fd = os.open("/dev/ttyUSB0", os.O_RDWR)
%s
before = len(os.listdir("/proc/self/fd"))
try:
    os.read(fd, %d)
except OSError as e:
    print(e.errno)
assert len(os.listdir("/proc/self/fd")) == before, "a descriptor was left open"
""" % (prepare, big)
    done = sim_run("--replay", path, "--", sys.executable, "-c", program)
    assert done.stdout == "5\n", done.stderr
    assert done.returncode == 1
    for words in said:
        assert words in done.stderr
    assert done.stderr.rstrip().endswith("sim/run: the run does not match the recording")
