"""A serial exchange of one byte each way (one byte written, one read back)
with the simulator's script peer and model peer, against a bare pty with a
Python echo peer in a process of its own and no simulator, and umockdev's
script replay of the same dialogue (when Debian's umockdev is installed), in
interleaved rounds, as ratios to the bare pty of the same round.

    python3 bench/serial_exchange.py [--rounds N]

Writes bench/results/serial_exchange.md and prints it.
"""

import argparse
import json
import os
import shutil
import sys
import tempfile

from simulator_figures import per_call_rows
from simulator_rounds import RUN, outside_env, write_result

EXCHANGES = 1000

# The program side: raw mode, then EXCHANGES times b"?" out and one byte back;
# prints ns per exchange.
PROGRAM = r"""
import os, sys, termios, time, tty
path = sys.argv[1] if len(sys.argv) > 1 else os.environ["DEVSIM_SERIAL_MODEM"]
fd = os.open(path, os.O_RDWR | os.O_NOCTTY)
tty.setraw(fd)
def exchange():
    os.write(fd, b"?")
    while not os.read(fd, 1):
        pass
for _ in range(50):
    exchange()
start = time.perf_counter_ns()
for _ in range(%d):
    exchange()
print((time.perf_counter_ns() - start) / %d)
""" % (EXCHANGES, EXCHANGES)

# The bare pty: a child process answers every byte with "!".
BARE_PTY = r"""
import os, subprocess, sys, tty
master, slave = os.openpty()
tty.setraw(master)
peer = os.fork()
if peer == 0:
    os.close(slave)
    while True:
        try:
            data = os.read(master, 64)
        except OSError:
            os._exit(0)
        if not data:
            os._exit(0)
        os.write(master, b"!" * len(data))
os.close(master)
done = subprocess.run([sys.executable, "-c", sys.argv[1], os.ttyname(slave)])
os.close(slave)
os.kill(peer, 15)
os.waitpid(peer, 0)
sys.exit(done.returncode)
"""

MODEL = '''
class Echo:
    def received(self, data):
        return b"!" * len(data)
'''


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--rounds", type=int, default=11)
    args = parser.parse_args()
    env = outside_env()
    python = sys.executable
    with tempfile.TemporaryDirectory(prefix="lorv-serial-exchange-") as tmp:
        script = os.path.join(tmp, "script.json")
        with open(script, "w") as f:
            json.dump({"serial": [{"name": "modem", "script": [{"expect": "?", "send": "!"}]}]}, f)
        with open(os.path.join(tmp, "peer.py"), "w") as f:
            f.write(MODEL)
        model = os.path.join(tmp, "model.json")
        with open(model, "w") as f:
            json.dump({"serial": [{"name": "modem", "model": os.path.join(tmp, "peer.py") + ":Echo"}]}, f)
        commands = {
            "bare pty, Python echo peer": [python, "-c", BARE_PTY, PROGRAM],
            "simulator, script peer": [RUN, "--config", script, "--", python, "-c", PROGRAM],
            "simulator, model peer": [RUN, "--config", model, "--", python, "-c", PROGRAM],
        }
        if shutil.which("umockdev-run"):
            with open(os.path.join(tmp, "tty.umockdev"), "w") as f:
                f.write("P: /devices/pseudo/ttyUSB0\nN: ttyUSB0\nE: DEVNAME=/dev/ttyUSB0\nE: SUBSYSTEM=tty\n"
                        "A: dev=188:0\n")
            with open(os.path.join(tmp, "modem.script"), "w") as f:
                f.write("w 0 ?\nr 0 !\n" * (EXCHANGES + 50))
            commands["umockdev, script"] = [
                "umockdev-run", "-d", os.path.join(tmp, "tty.umockdev"),
                "-s", "/dev/ttyUSB0=" + os.path.join(tmp, "modem.script"), "--",
                python, "-c", PROGRAM, "/dev/ttyUSB0"]
        lines = ["# A serial exchange of one byte each way", "",
                 "Load average at the start: %s." % " ".join(open("/proc/loadavg").read().split()[:3]), "",
                 "One byte written, one read back, %d times in a raw-mode loop (timed inside the program), "
                 "median of %d interleaved rounds; the ratio is the median of each round's ratio to the "
                 "bare pty of that round." % (EXCHANGES, args.rounds), "",
                 "| peer | µs per exchange | ÷ bare pty |", "| --- | ---: | ---: |"]
        lines += per_call_rows(commands, args.rounds, env, "bare pty, Python echo peer")
    print(write_result("serial_exchange.md", lines))
    return 0


if __name__ == "__main__":
    sys.exit(main())
