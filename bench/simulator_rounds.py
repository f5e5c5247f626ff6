"""What the simulator's benchmarks share: the devices that bench/world_floor.c
drives, its build, and the rounds of runs timed against the read of
/dev/null in the same process."""

import contextlib
import json
import os
import statistics
import subprocess
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
RUN = os.path.join(ROOT, "sim", "run")
CHIP, BUS = "/dev/gpio-bench", "/dev/i2c-bench"
CONFIG = {"i2c": [{"path": BUS, "devices": [{"address": 0x50, "memory": 256}]}],
          "gpio": [{"path": CHIP, "lines": 16}]}


def build_floor(build):
    """bench/world_floor.c compiled into `build`: its path."""
    os.makedirs(build, exist_ok=True)
    floor = os.path.join(build, "world_floor")
    subprocess.run(["gcc", "-std=c11", "-O2", "-Wall", "-Wextra", "-Werror", "-o", floor,
                    os.path.join(HERE, "world_floor.c")], check=True)
    return floor


@contextlib.contextmanager
def config_file(doc):
    """A configuration file holding `doc`, removed afterwards."""
    with tempfile.NamedTemporaryFile("w", suffix=".json", delete=False) as f:
        json.dump(doc, f)
    try:
        yield f.name
    finally:
        os.unlink(f.name)


def outside_env():
    """This environment without the simulator of the process that runs the benchmark."""
    return {k: v for k, v in os.environ.items() if k not in ("LD_PRELOAD", "DEVSIM_WORLD", "DEVSIM_LIBRARY")}


class Rounds:
    """The rounds of each kind of run: every line of a run's output one
    round of ns per call, the read of /dev/null first."""

    def __init__(self, *kinds):
        self.results = {kind: [] for kind in kinds}

    def run(self, kind, command, env, timeout=900):
        done = subprocess.run(command, env=env, capture_output=True, text=True, check=True, timeout=timeout)
        self.results[kind] += [tuple(float(x) for x in line.split()) for line in done.stdout.splitlines()]

    def count(self, kind):
        return len(self.results[kind])

    def median(self, kind, i):
        return statistics.median(r[i] for r in self.results[kind])

    def ratio(self, kind, i, to=0):
        """The median of the ratio to column `to` of the same round (the read)."""
        return statistics.median(r[i] / r[to] for r in self.results[kind])


def write_result(name, lines):
    """Writes the lines to bench/results/NAME and returns the text."""
    text = "\n".join(lines) + "\n"
    os.makedirs(os.path.join(HERE, "results"), exist_ok=True)
    with open(os.path.join(HERE, "results", name), "w") as f:
        f.write(text)
    return text
