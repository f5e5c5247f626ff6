"""The simulator's own figures, each beside what it stands in for, in
interleaved rounds:

- start-up: `sim/run -- true` and `devsim-run -- true` against `true` itself,
  and umockdev's `umockdev-run -- true` beside them (umockdev-run when
  Debian's umockdev is installed);
- a serial exchange ("AT\\r" out, "OK\\r\\n" back) with the simulator's script
  peer and with a Python model peer, against a bare pty with a Python echo
  peer in a process of its own and no simulator, and umockdev's script
  replay of the same dialogue beside them;
- record and replay: the same loop of I2C writes on a simulated EEPROM,
  plain, recorded (--record) and replayed from that recording (--replay).

Only the launcher commands are used (sim/run, devsim-run), so the figures
follow the simulator wherever its sources live.

    python3 bench/simulator_figures.py [--rounds N] [--devsim-run PATH]

Writes bench/results/simulator_figures.md and prints it.
"""

import argparse
import json
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

from simulator_rounds import RUN, outside_env, write_result

EXCHANGES = 300
WRITES = 3000

# The program side of a serial exchange: raw mode, then `exchanges` times
# the request out and the answer read back; prints ns per exchange.
SERIAL_PROGRAM = r"""
import os, sys, termios, time, tty
path = sys.argv[1] if len(sys.argv) > 1 else os.environ["DEVSIM_SERIAL_MODEM"]
fd = os.open(path, os.O_RDWR | os.O_NOCTTY)
tty.setraw(fd)
def exchange():
    os.write(fd, %(request)r)
    got = b""
    while not got.endswith(%(answer)r):
        got += os.read(fd, 64)
for _ in range(%(warm_up)d):
    exchange()
start = time.perf_counter_ns()
for _ in range(%(exchanges)d):
    exchange()
print((time.perf_counter_ns() - start) / %(exchanges)d)
"""

# The bare pty: the peer is a child process answering every request.
BARE_PTY_PROGRAM = r"""
import os, subprocess, sys, tty
master, slave = os.openpty()
tty.setraw(master)
peer = os.fork()
if peer == 0:
    os.close(slave)
    got = b""
    while True:
        try:
            data = os.read(master, 64)
        except OSError:
            os._exit(0)
        if not data:
            os._exit(0)
        got += data
        while %(request)r in got:
            got = got.split(%(request)r, 1)[1]
            os.write(master, %(answer)r)
os.close(master)
done = subprocess.run([sys.executable, "-c", sys.argv[1], os.ttyname(slave)])
os.close(slave)
os.kill(peer, 15)
os.waitpid(peer, 0)
sys.exit(done.returncode)
"""

MODEL = """
class Echo:
    def __init__(self):
        self.got = b""

    def received(self, data):
        self.got += data
        replies = b""
        while %(request)r in self.got:
            self.got = self.got.split(%(request)r, 1)[1]
            replies += %(answer)r
        return replies or None
"""


def umockdev_text(data):
    """Bytes as umockdev's script writes them: a control character as ^X."""
    return "".join("^" + chr(b + 64) if b < 32 else chr(b) for b in data)


# WRITES one-message I2C writes on the simulated EEPROM; prints ns per write.
I2C_PROGRAM = r"""
import fcntl, os, struct, sys, time, ctypes
I2C_RDWR = 0x0707
fd = os.open("/dev/i2c-bench", os.O_RDWR)
data = (ctypes.c_uint8 * 2)(0x10, 0xA5)
msg = struct.pack("HHHxxP", 0x50, 0, 2, ctypes.addressof(data))
msgs = ctypes.create_string_buffer(msg, len(msg))
arg = struct.pack("PIxxxx", ctypes.addressof(msgs), 1)
for _ in range(50):
    fcntl.ioctl(fd, I2C_RDWR, arg)
start = time.perf_counter_ns()
for _ in range(%d):
    fcntl.ioctl(fd, I2C_RDWR, arg)
print((time.perf_counter_ns() - start) / %d)
""" % (WRITES, WRITES)


def timed(command, env, cwd=None, timeout=300):
    """Wall time of a command, in ns, and its output."""
    start = time.perf_counter_ns()
    done = subprocess.run(command, env=env, cwd=cwd, capture_output=True, text=True, timeout=timeout)
    elapsed = time.perf_counter_ns() - start
    if done.returncode != 0:
        raise RuntimeError("%s failed (%d):\n%s%s" % (" ".join(command), done.returncode, done.stdout, done.stderr))
    return elapsed, done.stdout


def interleave(kinds, rounds, measure):
    """{kind: [figure per round]}, the kinds in a rotating order."""
    results = {k: [] for k in kinds}
    names = list(kinds)
    for r in range(rounds):
        for k in names[r % len(names):] + names[:r % len(names)]:
            results[k].append(measure(k))
    return results


def ratio(results, kind, base):
    return statistics.median(a / b for a, b in zip(results[kind], results[base]))


def per_call_rows(commands, rounds, env, base):
    """Table rows of the commands' own figures (ns per call, the last word
    each prints), in µs and as the median ratio to `base` in the same round."""
    results = interleave(commands, rounds, lambda k: float(timed(commands[k], env)[1].split()[-1]))
    return ["| %s | %.2f | %.2fx |" % (k, statistics.median(results[k]) / 1e3, ratio(results, k, base))
            for k in commands]


def startup(rounds, devsim_run, env):
    commands = {"true": ["true"], "sim/run -- true": [RUN, "--", "true"]}
    if devsim_run:
        commands["devsim-run -- true"] = [devsim_run, "--", "true"]
    if shutil.which("umockdev-run"):
        commands["umockdev-run -- true"] = ["umockdev-run", "--", "true"]
    results = interleave(commands, rounds, lambda k: timed(commands[k], env)[0])
    lines = ["## Start-up\n", "Wall time of the whole command, median of %d interleaved rounds." % rounds, "",
             "| command | ms | ÷ true |", "| --- | ---: | ---: |"]
    for k in commands:
        lines.append("| `%s` | %.1f | %.0fx |" % (k, statistics.median(results[k]) / 1e6, ratio(results, k, "true")))
    return lines


def exchange_rows(rounds, env, tmp, request=b"AT\r", answer=b"OK\r\n", exchanges=EXCHANGES, warm_up=20):
    """The peers' table rows: `request` out and `answer` back `exchanges`
    times, after `warm_up` exchanges, with the simulator's script peer and
    model peer, a bare pty with a Python echo peer and umockdev's script."""
    dialogue = {"request": request, "answer": answer, "exchanges": exchanges, "warm_up": warm_up}
    program = SERIAL_PROGRAM % dialogue
    config = os.path.join(tmp, "serial.json")
    with open(os.path.join(tmp, "peer.py"), "w") as f:
        f.write(MODEL % dialogue)
    with open(config, "w") as f:
        json.dump({"serial": [{"name": "modem", "script": [{"expect": request.decode(),
                                                             "send": answer.decode()}]}]}, f)
    model_config = os.path.join(tmp, "model.json")
    with open(model_config, "w") as f:
        json.dump({"serial": [{"name": "modem", "model": "peer.py:Echo"}]}, f)
    python = sys.executable
    commands = {
        "bare pty, Python echo peer": [python, "-c", BARE_PTY_PROGRAM % dialogue, program],
        "simulator, script peer": [RUN, "--config", config, "--", python, "-c", program],
        "simulator, model peer": [RUN, "--config", model_config, "--", python, "-c", program],
    }
    if shutil.which("umockdev-run"):
        # A tty made by hand (umockdev backs it with a pty) and a script of
        # the same dialogue: umockdev checks each write and then sends the read.
        with open(os.path.join(tmp, "tty.umockdev"), "w") as f:
            f.write("P: /devices/pseudo/ttyUSB0\nN: ttyUSB0\nE: DEVNAME=/dev/ttyUSB0\nE: SUBSYSTEM=tty\n"
                    "A: dev=188:0\n")
        with open(os.path.join(tmp, "modem.script"), "w") as f:
            f.write("w 0 %s\nr 0 %s\n" % (umockdev_text(request), umockdev_text(answer)) * (exchanges + warm_up))
        commands["umockdev, script"] = [
            "umockdev-run", "-d", os.path.join(tmp, "tty.umockdev"),
            "-s", "/dev/ttyUSB0=" + os.path.join(tmp, "modem.script"), "--",
            python, "-c", program, "/dev/ttyUSB0"]
    return per_call_rows(commands, rounds, env, "bare pty, Python echo peer")


def serial_exchange(rounds, env, tmp):
    lines = ["## A serial exchange\n",
             "\"AT\\r\" written, \"OK\\r\\n\" read back, %d times in a raw-mode loop (timed inside the "
             "program), median of %d interleaved rounds. umockdev (when installed) plays the same "
             "dialogue from a script of its own format on a tty it emulates." % (EXCHANGES, rounds), "",
             "| peer | µs per exchange | ÷ bare pty |", "| --- | ---: | ---: |"]
    return lines + exchange_rows(rounds, env, tmp)


def record_replay(rounds, env, tmp):
    config = os.path.join(tmp, "i2c.json")
    with open(config, "w") as f:
        json.dump({"i2c": [{"path": "/dev/i2c-bench", "devices": [{"address": 0x50, "memory": 256}]}]}, f)
    recording = os.path.join(tmp, "recorded.jsonl")
    python = sys.executable
    subprocess.run([RUN, "--config", config, "--record", recording, "--", python, "-c", I2C_PROGRAM],
                   env=env, check=True, capture_output=True, timeout=300)
    commands = {
        "simulated, log off": [RUN, "--config", config, "--log", "off", "--", python, "-c", I2C_PROGRAM],
        "simulated, log on": [RUN, "--config", config, "--", python, "-c", I2C_PROGRAM],
        "recorded": [RUN, "--config", config, "--record", os.path.join(tmp, "again.jsonl"), "--",
                     python, "-c", I2C_PROGRAM],
        "replayed": [RUN, "--replay", recording, "--", python, "-c", I2C_PROGRAM],
    }
    lines = ["## Record and replay\n",
             "%d I2C_RDWR writes of 2 bytes from a Python loop (fcntl.ioctl, timed inside the program) on "
             "a simulated EEPROM, median of %d interleaved rounds; the replay plays the recording of the "
             "same program. umockdev's ioctl record and replay covers usbdevfs, evdev and spidev, not "
             "i2c-dev, so it has no row here." % (WRITES, rounds), "",
             "| run | µs per write | ÷ simulated, log off |", "| --- | ---: | ---: |"]
    return lines + per_call_rows(commands, rounds, env, "simulated, log off")


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--rounds", type=int, default=11)
    parser.add_argument("--devsim-run", default=shutil.which("devsim-run"),
                        help="an installed lorv's launcher (default: the one on PATH)")
    args = parser.parse_args()
    env = outside_env()
    lines = ["# Simulator: start-up, serial peers, record and replay", "",
             "Load average at the start: %s." % " ".join(open("/proc/loadavg").read().split()[:3]), ""]
    with tempfile.TemporaryDirectory(prefix="lorv-simfigures-") as tmp:
        lines += startup(args.rounds, args.devsim_run, env) + [""]
        lines += serial_exchange(args.rounds, env, tmp) + [""]
        lines += record_replay(args.rounds, env, tmp)
    print(write_result("simulator_figures.md", lines))
    return 0


if __name__ == "__main__":
    sys.exit(main())
