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
import shutil
import subprocess
import sys

from simulator_rounds import (BUS, CHIP, CONFIG, ROOT, RUN, Rounds, build_floor, config_file, outside_env,
                              write_result)

# The same, and a register map played by the model process at 0x51.
MODEL_CONFIG = dict(CONFIG, models=[{"at": BUS + ":0x51", "register_map": {"registers": {"0x10": 0}}}])
# The simulator before the world was shared.
BEFORE_REV = "7798035"


def build_before(rev, build):
    """The simulator of revision `rev`, built into `build` as that revision's
    own sim/run built it: with its sim/CMakeLists.txt (cmake -S sim, whatever
    folders its sources stand in), or, for a revision from before the
    simulator had one, with the single g++ line over sim/src/*.cpp that its
    sim/run ran. Returns how to run a command under it (a function of the
    configuration file and the environment giving the command's prefix and
    its environment) and how it was built. A revision with CMake runs the command through its own
    sim/run (its world is set up by its own devsim package); an older one
    preloads the library with DEVSIM_CONFIG, as it was run then."""
    commit = subprocess.run(["git", "-C", ROOT, "rev-parse", "--verify", rev + "^{commit}"], check=True,
                            capture_output=True, text=True).stdout.strip()
    out = os.path.join(build, "before-%s" % commit[:12])
    sim = os.path.join(out, "sim")
    if not os.path.exists(os.path.join(out, ".extracted")):
        shutil.rmtree(out, ignore_errors=True)
        os.makedirs(out)
        archive = subprocess.run(["git", "-C", ROOT, "archive", commit, "sim"], check=True,
                                 capture_output=True).stdout
        subprocess.run(["tar", "-x", "-C", out], input=archive, check=True)
        open(os.path.join(out, ".extracted"), "w").close()
    # Where that revision's sim/run looks for its library.
    lib = os.path.join(sim, "build", "libdevsim.so")
    if os.path.exists(os.path.join(sim, "CMakeLists.txt")):
        if not os.path.exists(lib):
            subprocess.run(["cmake", "-S", sim, "-B", os.path.dirname(lib), "-DCMAKE_BUILD_TYPE=Release"],
                           check=True, stdout=subprocess.DEVNULL)
            subprocess.run(["cmake", "--build", os.path.dirname(lib), "--target", "devsim_preload", "-j", "4"],
                           check=True, stdout=subprocess.DEVNULL)
        run = os.path.join(sim, "run")
        return (lambda config, env: ([run, "--config", config, "--"], env)), "its own CMake build, run by its sim/run"
    if not os.path.exists(lib):
        os.makedirs(os.path.dirname(lib), exist_ok=True)
        src = os.path.join(sim, "src")
        sources = sorted(os.path.join(src, f) for f in os.listdir(src) if f.endswith(".cpp"))
        subprocess.run(["g++", "-std=c++20", "-O2", "-fPIC", "-shared", "-fvisibility=hidden", "-fno-exceptions",
                        "-U_FORTIFY_SOURCE", "-o", lib, *sources, "-ldl", "-lpthread"], check=True)
    return (lambda config, env: ([], dict(env, LD_PRELOAD=lib, DEVSIM_CONFIG=config))), "a world per process"


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--build", required=True)
    parser.add_argument("--before", default=BEFORE_REV)
    parser.add_argument("--rounds", type=int, default=7)
    parser.add_argument("--count", type=int, default=20000)
    args = parser.parse_args()

    floor = build_floor(args.build)
    before, before_kind = build_before(args.before, args.build)
    loop = [floor, CHIP, BUS, "3", str(args.count)]
    env = outside_env()
    rounds = Rounds("before", "after", "model")
    model_loop = [floor, CHIP, BUS, "3", str(max(1, args.count // 20)), "0x51"]
    with config_file(CONFIG) as config, config_file(MODEL_CONFIG) as model_config:
        before_prefix, before_env = before(config, env)
        for _ in range(args.rounds):
            rounds.run("before", before_prefix + loop, before_env, timeout=600)
            rounds.run("after", [RUN, "--config", config, "--"] + loop, env, timeout=600)
            rounds.run("model", [RUN, "--config", model_config, "--"] + model_loop, env, timeout=600)
    median, ratio = rounds.median, rounds.ratio

    rows = [("read(/dev/null, 1), C", 0), ("GPIO set (GPIOHANDLE_SET_LINE_VALUES_IOCTL)", 1),
            ("I2C write (I2C_RDWR, 2 bytes)", 2)]
    lines = ["# Simulator: the shared world against a world per process", "",
             "Before: the simulator of %s (%s); after: this tree's, one world file "
             "shared by the run. Each loop of %d calls from C (bench/world_floor.c), %d rounds of each, "
             "alternating. ns per call, median; \"÷ read\" is the median of the ratio to the read of "
             "/dev/null timed in the same round." % (args.before, before_kind, args.count, rounds.count("after")), "",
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
