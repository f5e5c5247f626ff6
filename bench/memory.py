"""Peak memory of many live instances, per class and per contender.

tracemalloc sees only the interpreter's allocations, not those of native
code; the figure here is the growth of the resident set (/proc/self/statm)
from before the first instance is made to when all are alive, with the
garbage collected and the C library's free memory handed back (malloc_trim)
before each reading.

Each measurement runs in a fresh child process (started from the benchmark
process, under the same simulator): in a process that has already made and
freed instances, the next ones land on pages that stay resident, and the
growth reads as nothing.

What is not the contenders' own is taken out or named:

- the simulator keeps an entry per open simulated descriptor and logs every
  request it answers, so a contender that makes more requests per instance
  would pay for the simulator's log. Each GPIO and I2C contender has a floor
  that makes the same requests from C and keeps the same descriptors open;
  the floor's growth is subtracted. The pty is not simulated: its floor is
  zero (a descriptor's own memory is the kernel's, outside the resident set).
- this machine's descriptor limit may not hold 10,000 instances of a class
  that keeps several descriptors each: such a class is measured at the
  largest count that fits, and its figure per instance is scaled to 10,000.
"""

import argparse
import array
import ctypes
import gc
import json
import os
import resource
import statistics
import subprocess
import sys

import lorv
import serial
import smbus2
from periphery import I2C, Serial
from periphery.gpio_cdev1 import Cdev1GPIO

from devices import BAUD, EEPROM, I2C_ADAPTER, MEMORY_CHIP_LINES, MEMORY_CHIPS, FloorLibrary
from operations import FLOOR, LORV, PERIPHERY, PERIPHERY_V1, PYSERIAL, SMBUS2

WANTED = 10_000
WARM_UP = 50  # instances made first and kept, outside the count: first-use allocations
PAGE = os.sysconf("SC_PAGE_SIZE")
_libc = ctypes.CDLL(None)


def resident_bytes():
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * PAGE


def settle():
    gc.collect()
    _libc.malloc_trim(0)


class Kind:
    """How one contender makes an instance, and how many descriptors it keeps."""

    def __init__(self, cls, name, make, descriptors, floor=None, note=""):
        self.cls = cls
        self.name = name
        self.make = make  # make(i) -> instance number i
        self.descriptors = descriptors
        self.floor = floor  # a Kind that makes the same requests from C, or None
        self.note = note


def kinds(floor, pty):
    def line(i):
        return MEMORY_CHIPS[i // MEMORY_CHIP_LINES], i % MEMORY_CHIP_LINES

    # The floors keep their descriptors in an array made beforehand: a Python
    # int per descriptor would be counted as the simulator's share.
    held = array.array("i", [-1]) * (2 * (WANTED + WARM_UP))

    def gpio_floor(label, lorv_sequence):
        def make(i):
            chip, offset = line(i)
            held[2 * i], held[2 * i + 1] = floor.gpio_request(chip, offset, label, lorv_sequence)
        return Kind("GPIO", FLOOR, make, 2)

    def i2c_floor(lorv_sequence):
        badapter = I2C_ADAPTER.encode()

        def make(i):
            held[i] = floor.check(floor.floor_i2c_open(badapter, 0, lorv_sequence), "open")
        return Kind("I2CBus", FLOOR, make, 1)

    def lorv_port(i):
        port = lorv.SerialBus(pty.path, BAUD, 8, "None", 1)
        port.open()
        return port

    return [
        Kind("GPIO", LORV, lambda i: lorv.GPIO(*line(i), "out", "low"), 2, gpio_floor(b"gpio", True)),
        Kind("GPIO", PERIPHERY_V1, lambda i: Cdev1GPIO(*line(i), "out"), 2, gpio_floor(b"periphery", False)),
        Kind("I2CBus", LORV, lambda i: lorv.I2CBus(EEPROM, I2C_ADAPTER), 1, i2c_floor(True)),
        Kind("I2CBus", PERIPHERY, lambda i: I2C(I2C_ADAPTER), 1, i2c_floor(False)),
        Kind("I2CBus", SMBUS2, lambda i: smbus2.SMBus(I2C_ADAPTER), 1, i2c_floor(False)),
        Kind("SerialBus", LORV, lorv_port, 1, note="open"),
        Kind("SerialBus", LORV, lambda i: lorv.SerialBus(pty.path, BAUD, 8, "None", 1), 0,
             note="as constructed, before open()"),
        Kind("SerialBus", PERIPHERY, lambda i: Serial(pty.path, BAUD), 1, note="open"),
        Kind("SerialBus", PYSERIAL, lambda i: serial.Serial(pty.path, BAUD), 5,
             note="open; 4 more descriptors: its two cancel pipes"),
    ]


def growth_per_instance(kind, count, first=0):
    """Resident-set growth (bytes) per live instance, with `count` alive
    (instance numbers from `first` on). They stay alive: the process ends."""
    alive = [None] * count
    settle()
    before = resident_bytes()
    for i in range(count):
        alive[i] = kind.make(first + i)
    settle()
    grown = resident_bytes() - before
    return grown / count, alive


class _PtyPath:
    """The serial device as a child sees it: the parent holds the pty's master."""

    def __init__(self, path):
        self.path = path


def child(args):
    """One measurement in a process of its own: a page that an earlier
    measurement freed would be reused without showing as growth. Nothing
    is freed: the descriptors go with the process."""
    floor = FloorLibrary(args.floor_library)
    pty = _PtyPath(args.pty)
    kind = kinds(floor, pty)[args.index]
    if args.floor:
        kind = kind.floor
    kept = [[kind.make(i) for i in range(WARM_UP)]]  # first-use allocations, outside the count
    count = args.count
    per_instance, alive = growth_per_instance(kind, count, first=WARM_UP)
    kept.append(alive)
    print(json.dumps({"per_instance": per_instance, "count": count}), flush=True)
    os._exit(0)  # with every instance still alive: nothing is torn down


class Footprint:
    def __init__(self, kind, count, growth, floor):
        self.cls, self.name, self.note = kind.cls, kind.name, kind.note
        self.count = count
        self.growth = growth  # bytes per instance, as measured
        self.floor = floor  # bytes per instance that the same requests from C cost
        self.own = growth - floor

    @property
    def for_wanted_mib(self):
        return self.own * WANTED / (1 << 20)


def _run_child(floor_library, pty, index, count, floor):
    command = [sys.executable, os.path.abspath(__file__), "--child", "--floor-library", floor_library,
               "--pty", pty.path, "--index", str(index), "--count", str(count)]
    if floor:
        command.append("--floor")
    done = subprocess.run(command, stdout=subprocess.PIPE, check=True, text=True, timeout=120)
    return json.loads(done.stdout.strip().splitlines()[-1])["per_instance"]


def measure(floor, floor_library, pty, rounds=3):
    """Footprints of every kind: medians over `rounds` rounds, in rotating order,
    each measurement in a fresh process under the same simulator."""
    every = kinds(floor, pty)
    soft, _ = resource.getrlimit(resource.RLIMIT_NOFILE)
    room = soft - 64 - 256 - WARM_UP * 5  # a fresh interpreter's own descriptors, and the warm-up's
    counts = {id(k): WANTED if k.descriptors == 0 else min(WANTED, room // k.descriptors) for k in every}
    growth = {id(k): [] for k in every}
    floors = {id(k): [] for k in every}
    order = list(range(len(every)))
    for r in range(rounds):
        start = r % len(every)
        for index in order[start:] + order[:start]:
            kind = every[index]
            count = counts[id(kind)]
            growth[id(kind)].append(_run_child(floor_library, pty, index, count, False))
            if kind.floor:
                floors[id(kind)].append(_run_child(floor_library, pty, index, count, True))
    result = []
    for kind in every:
        floor_bytes = statistics.median(floors[id(kind)]) if floors[id(kind)] else 0.0
        result.append(Footprint(kind, counts[id(kind)], statistics.median(growth[id(kind)]), floor_bytes))
    return result


if __name__ == "__main__":
    parser = argparse.ArgumentParser()
    parser.add_argument("--child", action="store_true", required=True)
    parser.add_argument("--floor-library", required=True)
    parser.add_argument("--pty", required=True)
    parser.add_argument("--index", type=int, required=True)
    parser.add_argument("--count", type=int, required=True)
    parser.add_argument("--floor", action="store_true")
    child(parser.parse_args())
