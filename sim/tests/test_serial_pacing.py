"""A paced serial peer: its bytes reach the program no faster than the
program's line settings carry them (start, data, parity and stop bits at
the speed set), so that a read's deadline ends with part of an answer as
on the wire, and nothing of it is lost."""

import json
import textwrap

import pytest

from launch import run_program, write_model

# The launcher's peer and the kernel's pty: nothing here differs by architecture.
pytestmark = pytest.mark.arch_independent

# For each case: the settings, then b"go" to the peer, which answers with
# `count` bytes; the program counts what came before its deadline and when,
# then reads the rest. Prints one JSON object per case.
PROGRAM = textwrap.dedent("""
    import fcntl, json, os, select, struct, sys, termios, time, tty
    fd = os.open(os.environ["DEVSIM_SERIAL_METER"], os.O_RDWR | os.O_NOCTTY)
    tty.setraw(fd)
    TCGETS2, TCSETS2, BOTHER, CBAUD = 0x802C542A, 0x402C542B, 0o010000, 0o010017
    T2 = struct.Struct("=IIIIB19sII")
    for speed, stop_bits, parity, count, deadline in json.loads(sys.argv[1]):
        if speed in ("B1200", "B9600", "B19200"):
            a = termios.tcgetattr(fd)
            a[4] = a[5] = getattr(termios, speed)
            a[2] = (a[2] & ~(termios.CSTOPB | termios.PARENB)) | (termios.CSTOPB if stop_bits == 2 else 0)
            a[2] |= termios.PARENB if parity else 0
            termios.tcsetattr(fd, termios.TCSANOW, a)
        else:  # a rate of its own, by termios2
            f = list(T2.unpack(fcntl.ioctl(fd, TCGETS2, bytes(T2.size))))
            f[2] = (f[2] & ~(CBAUD | termios.CSTOPB)) | BOTHER | (termios.CSTOPB if stop_bits == 2 else 0)
            f[6] = f[7] = speed
            fcntl.ioctl(fd, TCSETS2, T2.pack(*f))
        start = time.monotonic()
        os.write(fd, b"go")
        got, last = b"", start
        while time.monotonic() < start + deadline:
            if select.select([fd], [], [], max(0, start + deadline - time.monotonic()))[0]:
                got += os.read(fd, 4096)
                last = time.monotonic()
        early = len(got)
        while len(got) < count:
            got += os.read(fd, 4096)
        print(json.dumps({"early": early, "by": last - start, "all": got == bytes(i % 256 for i in range(count))}), flush=True)
""")

# Answers the n-th b"go" with counts[n] bytes.
MODEL = """
    class Meter:
        counts = %r
        def received(self, data):
            return bytes(i %% 256 for i in range(self.counts.pop(0))) if data.endswith(b"go") else None
"""
DEADLINE = 0.1
WIRE_TIME = 0.3  # how long each answer takes on the line


def paced_run(tmp_path, cases):
    counts = [int(bits_per_second(*c) * WIRE_TIME) for c in cases]
    model = write_model(tmp_path, "meter.py", MODEL % counts)
    config = {"serial": [{"name": "meter", "model": model + ":Meter", "paced": True}]}
    args = [c + [n, DEADLINE] for c, n in zip(cases, counts)]
    done = run_program(tmp_path, PROGRAM, [json.dumps(args)], config=config)
    assert done.returncode == 0, done.stderr
    return [dict(json.loads(line), count=n) for line, n in zip(done.stdout.splitlines(), counts)]


def bits_per_second(speed, stop_bits, parity=False):
    rate = {"B1200": 1200, "B9600": 9600, "B19200": 19200}.get(speed, speed)
    return rate / (1 + 8 + (1 if parity else 0) + stop_bits)


def check(cases, results):
    assert len(results) == len(cases)
    for case, r in zip(cases, results):
        # No more than the line carried in the time the program waited (the
        # first byte takes a whole byte's time); all of it in the end.
        assert r["early"] <= bits_per_second(*case) * r["by"] + 1, (case, r)
        assert r["early"] < r["count"] and r["all"], (case, r)


def test_a_paced_peer_sends_at_the_speed_and_framing_the_program_set(tmp_path):
    # 8E2 is a bit longer than the 8N2 that a bare pty keeps of it.
    cases = [["B1200", 1, False], ["B9600", 2, False], ["B19200", 2, True]]
    check(cases, paced_run(tmp_path, cases))


@pytest.mark.kernel_termios2
def test_a_paced_peer_follows_a_rate_set_by_termios2(tmp_path):
    cases = [[2000, 1, False], [4000, 2, False]]
    check(cases, paced_run(tmp_path, cases))
