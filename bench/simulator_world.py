"""The cost of the shared world: a simulated GPIO set and I2C write from C,
with the simulator of a given revision ("before", by default the last one
with a world per process) and with this tree's ("after"), each beside a read
of /dev/null timed in the same process. Runs of the two alternate, and every
figure is the median over the rounds.

    python3 bench/simulator_world.py --build DIR [--before REV] [--rounds N]

Writes bench/results/simulator.md and prints the table.
"""

import argparse
import os
import subprocess
import sys

from simulator_rounds import (BUS, CHIP, CONFIG, ROOT, RUN, Rounds, build_floor, config_file, outside_env,
                              write_result)

# The same, and a register map played by the model process at 0x51.
MODEL_CONFIG = dict(CONFIG, models=[{"at": BUS + ":0x51", "register_map": {"registers": {"0x10": 0}}}])
# The simulator before the world was shared: its own g++ line, as its sim/run had it.
BEFORE_REV = "7798035"


def build_before(rev, build):
    out = os.path.join(build, "before-%s" % rev)
    lib = os.path.join(out, "libdevsim.so")
    if os.path.exists(lib):
        return lib
    os.makedirs(out, exist_ok=True)
    archive = subprocess.run(["git", "-C", ROOT, "archive", rev, "sim/src"], check=True,
                             capture_output=True).stdout
    subprocess.run(["tar", "-x", "-C", out], input=archive, check=True)
    sources = sorted(os.path.join(out, "sim", "src", f) for f in os.listdir(os.path.join(out, "sim", "src"))
                     if f.endswith(".cpp"))
    subprocess.run(["g++", "-std=c++20", "-O2", "-fPIC", "-shared", "-fvisibility=hidden", "-fno-exceptions",
                    "-U_FORTIFY_SOURCE", "-o", lib, *sources, "-ldl", "-lpthread"], check=True)
    return lib


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--build", required=True)
    parser.add_argument("--before", default=BEFORE_REV)
    parser.add_argument("--rounds", type=int, default=7)
    parser.add_argument("--count", type=int, default=20000)
    args = parser.parse_args()

    floor = build_floor(args.build)
    before_lib = build_before(args.before, args.build)
    loop = [floor, CHIP, BUS, "3", str(args.count)]
    env = outside_env()
    rounds = Rounds("before", "after", "model")
    model_loop = [floor, CHIP, BUS, "3", str(max(1, args.count // 20)), "0x51"]
    with config_file(CONFIG) as config, config_file(MODEL_CONFIG) as model_config:
        before_env = dict(env, LD_PRELOAD=before_lib, DEVSIM_CONFIG=config)
        for _ in range(args.rounds):
            rounds.run("before", loop, before_env, timeout=600)
            rounds.run("after", [RUN, "--config", config, "--"] + loop, env, timeout=600)
            rounds.run("model", [RUN, "--config", model_config, "--"] + model_loop, env, timeout=600)
    median, ratio = rounds.median, rounds.ratio

    rows = [("read(/dev/null, 1), C", 0), ("GPIO set (GPIOHANDLE_SET_LINE_VALUES_IOCTL)", 1),
            ("I2C write (I2C_RDWR, 2 bytes)", 2)]
    lines = ["# Simulator: the shared world against a world per process", "",
             "Before: the simulator of %s (a world per process); after: this tree's, one world file "
             "shared by the run. Each loop of %d calls from C (bench/world_floor.c), %d rounds of each, "
             "alternating. ns per call, median; \"÷ read\" is the median of the ratio to the read of "
             "/dev/null timed in the same round." % (args.before, args.count, rounds.count("after")), "",
             "| call | before (ns) | after (ns) | before ÷ read | after ÷ read | after ÷ before |",
             "| --- | ---: | ---: | ---: | ---: | ---: |"]
    for name, i in rows:
        lines.append("| %s | %.0f | %.0f | %.2f | %.2f | %.2f |" % (
            name, median("before", i), median("after", i), ratio("before", i), ratio("after", i),
            ratio("after", i) / ratio("before", i)))
    # Opening a chip is held to opening /dev/null in the same round: the
    # descriptor a chip stands on is made at open, and its FIFO only when
    # something waits on it.
    lines.append("| open + close of /dev/null, C | %.0f | %.0f | 1.00 | 1.00 | 1.00 |" % (
        median("before", 3), median("after", 3)))
    lines.append("| open + close of a GPIO chip (÷ open + close of /dev/null) | %.0f | %.0f | %.2f | %.2f | %.2f |" % (
        median("before", 4), median("after", 4), ratio("before", 4, 3), ratio("after", 4, 3),
        ratio("after", 4, 3) / ratio("before", 4, 3)))
    lines.append("| I2C write to a device a Python model plays (register map, a round trip to the "
                 "model process) | — | %.0f | — | %.2f | — |" % (median("model", 2), ratio("model", 2)))
    lines += ["", "Target: after ÷ before at most 1.25 for the GPIO set and the I2C write "
              "(compared as ratios to the read, so that the machine's load cancels)."]
    sys.stdout.write(write_result("simulator.md", lines))


if __name__ == "__main__":
    main()
