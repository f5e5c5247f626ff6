"""The cost of the simulator's request log: a simulated GPIO set and I2C
write from C (bench/world_floor.c) with the log as a run has it by default
(every request kept) and with ``--log off``, each beside a read of /dev/null
timed in the same process; runs of the two alternate, and every figure is
the median over the rounds. Then the time devsim.log() takes to fetch a
million entries, and beside it the time to make all of them into dicts.

Everything runs on one CPU, the least busy one over a short look at
/proc/stat (or --cpu N), so that other work on the machine disturbs the
ratios as little as it can.

    python3 bench/simulator_log.py --build DIR [--rounds N] [--cpu N]

Writes bench/results/simulator_log.md and prints the table.
"""

import argparse
import os
import subprocess
import sys
import time

from simulator_rounds import BUS, CHIP, CONFIG, RUN, Rounds, build_floor, config_file, outside_env, write_result

FETCH = ("import devsim, time\n"
         "t = time.perf_counter()\n"
         "entries = devsim.log()\n"
         "fetched = time.perf_counter() - t\n"
         "t = time.perf_counter()\n"
         "decoded = sum(1 for _ in entries)\n"
         "print(len(entries), fetched, time.perf_counter() - t)\n")


def quiet_cpu(seconds=1.0):
    """The CPU of this process's set that was busy least over `seconds`."""
    def busy():
        times = {}
        with open("/proc/stat") as f:
            for line in f:
                name, *fields = line.split()
                if name.startswith("cpu") and name != "cpu":
                    values = [int(x) for x in fields]
                    times[int(name[3:])] = sum(values) - values[3] - values[4]  # not idle, not iowait
        return times
    before = busy()
    time.sleep(seconds)
    after = busy()
    allowed = os.sched_getaffinity(0)
    return min(allowed, key=lambda cpu: after.get(cpu, 0) - before.get(cpu, 0))


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--build", required=True)
    parser.add_argument("--rounds", type=int, default=7)
    parser.add_argument("--count", type=int, default=20000)
    parser.add_argument("--fetch", type=int, default=1000000, help="entries to fetch at the end")
    parser.add_argument("--cpu", type=int, help="the CPU to run on (default: the least busy one)")
    args = parser.parse_args()
    cpu = args.cpu if args.cpu is not None else quiet_cpu()
    os.sched_setaffinity(0, {cpu})  # the runs below inherit it

    floor = build_floor(args.build)
    env = outside_env()
    loop = [floor, CHIP, BUS, "3", str(args.count)]
    rounds = Rounds("on", "off")
    with config_file(CONFIG) as config:
        for _ in range(args.rounds):
            rounds.run("on", [RUN, "--config", config, "--"] + loop, env)
            rounds.run("off", [RUN, "--log", "off", "--config", config, "--"] + loop, env)
        # A GPIO set and an I2C write each log one entry: half the count of each.
        half = str(args.fetch // 2)
        fetch = subprocess.run([RUN, "--config", config, "--", "sh", "-c",
                                '"$0" "$@" >/dev/null && exec "$PYTHON" -c "$FETCH"',
                                floor, CHIP, BUS, "1", half],
                               env=dict(env, PYTHON=sys.executable, FETCH=FETCH),
                               capture_output=True, text=True, check=True, timeout=1800)
        fetched, seconds, decoding = fetch.stdout.split()
    median, ratio = rounds.median, rounds.ratio

    lines = ["# Simulator: the cost of the request log", "",
             "Each loop of %d calls from C (bench/world_floor.c) under sim/run, %d rounds with the log "
             "on (the default: every request kept, in compact form) and with `--log off`, alternating, "
             "all on CPU %d. ns per call, median; \"÷ read\" is the median of the ratio to the read of "
             "/dev/null timed in the same round. Load average at the end: %s." % (
                 args.count, rounds.count("on"), cpu, " ".join("%.1f" % x for x in os.getloadavg())), "",
             "| call | log on (ns) | log off (ns) | on ÷ read | off ÷ read | target on ÷ read | "
             "target off ÷ read |", "| --- | ---: | ---: | ---: | ---: | ---: | ---: |"]
    for name, i in (("GPIO set (GPIOHANDLE_SET_LINE_VALUES_IOCTL)", 1), ("I2C write (I2C_RDWR, 2 bytes)", 2)):
        lines.append("| %s | %.0f | %.0f | %.2f | %.2f | 3 | 2 |" % (
            name, median("on", i), median("off", i), ratio("on", i), ratio("off", i)))
    lines += ["", "read(/dev/null, 1) from C: %.0f ns (log on runs), %.0f ns (log off runs)." % (
        median("on", 0), median("off", 0)),
        "", "devsim.log() after %d requests logged: %s entries (what the 64 MiB ring holds of them) "
        "fetched in %.3f s (target: a million in under 1 s); making every one of them a dict (walking "
        "the whole log once) took %.2f s more." % (args.fetch, fetched, float(seconds), float(decoding))]
    sys.stdout.write(write_result("simulator_log.md", lines))


if __name__ == "__main__":
    main()
