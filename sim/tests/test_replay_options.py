"""The replay's options for recordings made elsewhere: a recorded path
played at another (--map), named input fields let through (--tolerate,
counted in the report) and the recorded gaps waited out (--replay-timing);
the strict default stays."""

import json
import sys

import pytest

from launch import recorded_open_flags, sim_run

TTY = "/dev/ttyUSB0"


@pytest.fixture(scope="module")
def open_flags(tmp_path_factory):
    return recorded_open_flags(tmp_path_factory.mktemp("probe"))


def recording(tmp_path, flags, path=TTY, gap_ns=0, wrote="61"):
    """open, a write of one byte `gap_ns` after it, a read, close."""
    entries = [{"path": path, "request": "open", "flags": flags, "result": 3, "time_ns": 1000},
               {"path": path, "request": "write", "count": 1, "buf": wrote, "result": 1, "time_ns": 1000 + gap_ns},
               {"path": path, "request": "read", "count": 1, "buf": "7a", "result": 1, "time_ns": 2000 + gap_ns},
               {"path": path, "request": "close", "result": 0, "time_ns": 3000 + gap_ns}]
    rec = tmp_path / "rec.jsonl"
    rec.write_text("".join(json.dumps(e) + "\n" for e in entries))
    return str(rec)


# Opens the port, writes a byte, reads one: prints what it read and how long
# the write took after the open was asked for.
PROGRAM = """
import os, sys, time
start = time.monotonic()
fd = os.open(%r, os.O_RDWR)
os.write(fd, sys.argv[1].encode())
took = time.monotonic() - start
print(os.read(fd, 1).decode(), took)
os.close(fd)
""" % TTY


@pytest.mark.arch_independent
@pytest.mark.parametrize("recorded, options, written, status, said", [
    # the program opens /dev/ttyUSB0; the recording has the pty of the board's peer
    ("/dev/pts/7", ["--map", "/dev/pts/7=" + TTY], "a", 0, ""),
    (TTY, ["--tolerate", "write.buf"], "b", 0, "devsim: replay: tolerated 1 difference(s) in write.buf (--tolerate)\n"),
    # strict by default: expected and came
    (TTY, [], "b", 1, '  expected: {"request": "write", "count": 1, "buf": "61"}\n'
                      '  came:     {"request": "write", "count": 1, "buf": "62"}\n'),
    # only the values named
    (TTY, ["--tolerate", "write.buf=62,63"], "b", 0,
     "devsim: replay: tolerated 1 difference(s) in write.buf (--tolerate)\n"),
    (TTY, ["--tolerate", "write.buf=63"], "b", 1, '  came:     {"request": "write", "count": 1, "buf": "62"}\n'),
    # a tolerated field of another kind lets nothing else through
    (TTY, ["--tolerate", "read.count"], "b", 1, '  came:     {"request": "write", "count": 1, "buf": "62"}\n'),
], ids=["map", "tolerate", "strict", "tolerate-value", "tolerate-other-value", "tolerate-other-kind"])
def test_replay_options_play_what_they_name_and_nothing_more(tmp_path, open_flags, recorded, options, written,
                                                             status, said):
    rec = recording(tmp_path, open_flags, path=recorded)
    done = sim_run("--replay", rec, *options, "--", sys.executable, "-c", PROGRAM, written)
    assert done.returncode == status, done.stderr
    assert said in done.stderr
    if status == 0:
        assert done.stdout.split()[0] == "z" and done.stderr == said


@pytest.mark.arch_independent
def test_replay_timing_waits_out_the_recorded_gap(tmp_path, open_flags):
    # A gap longer than the helpers' deadline: the run lengthens it.
    gap = 0.6
    rec = recording(tmp_path, open_flags, gap_ns=int(gap * 1e9))
    done = sim_run("--replay", rec, "--replay-timing", "--", sys.executable, "-c", PROGRAM, "a",
                   DEVSIM_MODEL_TIMEOUT="0.2")
    assert done.returncode == 0, done.stderr
    read, took = done.stdout.split()
    assert read == "z" and float(took) >= gap


@pytest.mark.arch_independent
@pytest.mark.parametrize("options, message", [
    (["--map", "/dev/ttyS9=/dev/ttyUSB1"], "--map /dev/ttyS9=/dev/ttyUSB1: /dev/ttyS9 is no path of <rec>"),
    (["--map", TTY + "=dev/ttyUSB1"], "--map %s=dev/ttyUSB1: dev/ttyUSB1 is not an absolute, normalised path" % TTY),
    (["--map", TTY + "=/dev//ttyUSB1"], "/dev//ttyUSB1 is not an absolute, normalised path"),
    (["--map", TTY], "--map %s: give RECORDED=PATH" % TTY),
    (["--tolerate", "write"], "--tolerate write: give KIND.FIELD"),
    (["--tolerate", "write.buf="], "--tolerate write.buf=: give KIND.FIELD"),
    (["--tolerate", "write.count=2,x"], "--tolerate write.count=2,x: x is no number, as write.count is recorded"),
    (["--tolerate", "write.result"], "--tolerate write.result: no write request of <rec> has an input field result"),
    (["--tolerate", "TCSETS.c_cflag"], "no TCSETS request of <rec> has an input field c_cflag"),
])
def test_replay_options_that_name_nothing_are_refused(tmp_path, open_flags, options, message):
    rec = recording(tmp_path, open_flags)
    ran = tmp_path / "ran"
    done = sim_run("--replay", rec, *options, "--", sys.executable, "-c", "open(%r, 'w')" % str(ran))
    assert done.returncode == 2 and message.replace("<rec>", rec) in done.stderr, done.stderr
    assert not ran.exists()


@pytest.mark.arch_independent
def test_replay_options_need_a_replay(tmp_path):
    done = sim_run("--replay-timing", "--", "true")
    assert done.returncode == 2
    assert "--replay-timing, --tolerate and --map need --replay FILE" in done.stderr
