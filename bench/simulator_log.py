"""The cost of the simulator's request log: a simulated GPIO set and I2C
write from C (bench/world_floor.c) with the log as a run has it by default
(every request decoded and kept) and with ``--log off``, each beside a read
of /dev/null timed in the same process; runs of the two alternate, and every
figure is the median over the rounds. Then the time devsim.log() takes to
fetch a million entries.

    python3 bench/simulator_log.py --build DIR [--rounds N]

Writes bench/results/simulator_log.md and prints the table.
"""

import argparse
import json
import os
import statistics
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
RUN = os.path.join(ROOT, "sim", "run")
CHIP, BUS = "/dev/gpio-bench", "/dev/i2c-bench"
CONFIG = {"i2c": [{"path": BUS, "devices": [{"address": 0x50, "memory": 256}]}],
          "gpio": [{"path": CHIP, "lines": 16}]}
FETCH = ("import devsim, sys, time\n"
         "t = time.perf_counter()\n"
         "entries = devsim.log()\n"
         "print(len(entries), time.perf_counter() - t)\n")


def rounds_of(command, env):
    done = subprocess.run(command, env=env, capture_output=True, text=True, check=True, timeout=900)
    return [tuple(float(x) for x in line.split()) for line in done.stdout.splitlines()]


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--build", required=True)
    parser.add_argument("--rounds", type=int, default=7)
    parser.add_argument("--count", type=int, default=20000)
    parser.add_argument("--fetch", type=int, default=1000000, help="entries to fetch at the end")
    args = parser.parse_args()

    os.makedirs(args.build, exist_ok=True)
    floor = os.path.join(args.build, "world_floor")
    subprocess.run(["gcc", "-std=c11", "-O2", "-Wall", "-Wextra", "-Werror", "-o", floor,
                    os.path.join(HERE, "world_floor.c")], check=True)
    with tempfile.NamedTemporaryFile("w", suffix=".json", delete=False) as f:
        json.dump(CONFIG, f)
        config = f.name
    env = {k: v for k, v in os.environ.items() if k not in ("LD_PRELOAD", "DEVSIM_WORLD", "DEVSIM_LIBRARY")}
    loop = [floor, CHIP, BUS, "3", str(args.count)]
    results = {"on": [], "off": []}
    try:
        for _ in range(args.rounds):
            results["on"] += rounds_of([RUN, "--config", config, "--"] + loop, env)
            results["off"] += rounds_of([RUN, "--log", "off", "--config", config, "--"] + loop, env)
        # A GPIO set and an I2C write each log one entry: half the count of each.
        half = str(args.fetch // 2)
        fetch = subprocess.run([RUN, "--config", config, "--", "sh", "-c",
                                '"$0" "$@" >/dev/null && exec "$PYTHON" -c "$FETCH"',
                                floor, CHIP, BUS, "1", half],
                               env=dict(env, PYTHON=sys.executable, FETCH=FETCH),
                               capture_output=True, text=True, check=True, timeout=1800)
        fetched, seconds = fetch.stdout.split()
    finally:
        os.unlink(config)

    def median(which, i):
        return statistics.median(r[i] for r in results[which])

    def ratio(which, i):
        return statistics.median(r[i] / r[0] for r in results[which])

    lines = ["# Simulator: the cost of the request log", "",
             "Each loop of %d calls from C (bench/world_floor.c) under sim/run, %d rounds with the log "
             "on (the default: every request decoded and kept) and with `--log off`, alternating. ns per "
             "call, median; \"÷ read\" is the median of the ratio to the read of /dev/null timed in the "
             "same round. Load average at the end: %s." % (
                 args.count, len(results["on"]), " ".join("%.1f" % x for x in os.getloadavg())), "",
             "| call | log on (ns) | log off (ns) | on ÷ read | off ÷ read | target on ÷ read | "
             "target off ÷ read |", "| --- | ---: | ---: | ---: | ---: | ---: | ---: |"]
    for name, i in (("GPIO set (GPIOHANDLE_SET_LINE_VALUES_IOCTL)", 1), ("I2C write (I2C_RDWR, 2 bytes)", 2)):
        lines.append("| %s | %.0f | %.0f | %.2f | %.2f | 3 | 2 |" % (
            name, median("on", i), median("off", i), ratio("on", i), ratio("off", i)))
    lines += ["", "read(/dev/null, 1) from C: %.0f ns (log on runs), %.0f ns (log off runs)." % (
        median("on", 0), median("off", 0)),
        "", "devsim.log() after %d requests logged: %s entries (what the 64 MiB ring holds of them) "
        "in %.2f s (target: a million in under 1 s)." % (args.fetch, fetched, float(seconds))]
    text = "\n".join(lines) + "\n"
    os.makedirs(os.path.join(HERE, "results"), exist_ok=True)
    with open(os.path.join(HERE, "results", "simulator_log.md"), "w") as f:
        f.write(text)
    sys.stdout.write(text)


if __name__ == "__main__":
    main()
