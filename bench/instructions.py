"""Instructions per call: a figure the machine's load cannot move.

Each contender's loop runs under valgrind (cachegrind without its cache
model) twice, SHORT and LONG calls long, in processes that are the same but
for the loop's length; the difference of the two counts over LONG - SHORT is
what one call costs, with the start-up, imports and set-up cancelled out.
Contenders: lorv, the do-nothing call (bench/call_floor.c, the same
arguments the same way) and the C loop of the same system calls
(bench/floor.c), all under the device simulator with its log off.

bench/run runs it when valgrind is installed, after making the builds it
uses, and it writes bench/results/instructions.md. On its own, under the
simulator (--lorv names another build of lorv to count, for a before/after):

    sim/run --config bench/devices.json -- bench/.venv/bin/python bench/instructions.py [--lorv BUILD]
"""

import argparse
import ctypes
import os
import re
import subprocess
import sys
import tempfile
from concurrent.futures import ThreadPoolExecutor

HERE = os.path.dirname(os.path.abspath(__file__))
SHORT, LONG = 20000, 60000
LORV, NOTHING, C_LOOP = "lorv", "do-nothing call", "C loop"

# operation key: title (as in the timing table)
OPERATIONS = {
    "gpio_set": 'GPIO.set_state("high")',
    "gpio_get": "GPIO.get_state()",
    "i2c_write": "I2CBus.write(2 bytes)",
    "i2c_read": "I2CBus.read(16)",
    "serial_waiting": "SerialBus.input_waiting()",
    "serial_write1": "SerialBus.write(1 byte)",
}


def drained(pty):
    """The pty's master read to its end by `cat`, so that a long loop of
    writes never finds the tty full. cat is a program of its own, which
    valgrind does not follow: its reads are in no count."""
    os.set_blocking(pty.master, True)
    reader = subprocess.Popen(["cat"], stdin=pty.master, stdout=subprocess.DEVNULL)
    os.close(pty.master)
    return reader


def loop(contender, key, floor, n):
    """A function of n that makes n calls of the operation."""
    from devices import BAUD, EEPROM, GPIO_CHIP, I2C_ADAPTER, LINES, PtyPair
    from harness import call_loop

    if contender == NOTHING:
        import call_floor
        nothing = call_floor.Nothing()
        calls = {
            "gpio_set": (nothing.set_state, ("high",)),
            "gpio_get": (nothing.get_state, ()),
            "i2c_write": (nothing.write, ([0x10, 0xA5],)),
            "i2c_read": (nothing.read, (16,)),
            "serial_waiting": (nothing.input_waiting, ()),
            "serial_write1": (nothing.write, (b"\x55",)),
        }
        return call_loop(calls[key][0], *calls[key][1])
    if key.startswith("gpio"):
        if contender == LORV:
            import lorv
            # Each contender has its own line: the runs share the simulator's world.
            # (and both lengths run at once: the long one takes the upper half).
            line = LINES["set" if key == "gpio_set" else "get", "lorv"] + (8 if n == LONG else 0)
            gpio = lorv.GPIO(GPIO_CHIP, line, "out" if key == "gpio_set" else "in", "low")
            return call_loop(gpio.set_state, "high") if key == "gpio_set" else call_loop(gpio.get_state)
        line = LINES["set" if key == "gpio_set" else "get", "C floor"] + (8 if n == LONG else 0)
        handle, _ = floor.gpio_request(GPIO_CHIP, line)
        if key == "gpio_set":
            return lambda n: floor.check(floor.floor_gpio_set(handle, 1, n), "set")
        return lambda n: floor.check(floor.floor_gpio_get(handle, n), "get")
    if key.startswith("i2c"):
        if contender == LORV:
            import lorv
            bus = lorv.I2CBus(EEPROM, I2C_ADAPTER)
            bus.write([0x10])
            return call_loop(bus.write, [0x10, 0xA5]) if key == "i2c_write" else call_loop(bus.read, 16)
        fd = floor.check(floor.floor_i2c_open(I2C_ADAPTER.encode(), EEPROM, 1), "open")
        reading = key == "i2c_read"
        buffer = (ctypes.c_uint8 * 16)(0x10, 0xA5)
        length = 16 if reading else 2
        return lambda n: floor.check(floor.floor_i2c_transfer(fd, EEPROM, int(reading), buffer, length, n), "I2C_RDWR")
    pty = PtyPair()
    loop.keep = pty
    writing = key == "serial_write1"
    if writing:
        loop.reader = drained(pty)
    if contender == LORV:
        import lorv
        port = lorv.SerialBus(pty.path, BAUD, 8, "None", 1)
        port.open()
        return call_loop(port.write, b"\x55") if writing else call_loop(port.input_waiting)
    fd = floor.check(floor.floor_serial_open(pty.path.encode(), BAUD), "open")
    if writing:
        one = ctypes.create_string_buffer(b"\x55", 1)
        loop.keep_buffer = one
        return lambda n: floor.check(floor.floor_serial_write(fd, one, 1, n), "write")
    return lambda n: floor.check(floor.floor_serial_input_waiting(fd, n), "FIONREAD")


def child(contender, key, n):
    import devsim
    from devices import FloorLibrary
    devsim.log_options(enabled=False)
    floor = FloorLibrary(os.path.join(HERE, ".build", "libfloor.so"))
    batch = loop(contender, key, floor, n)
    batch(100)  # first-call paths, the same in both lengths
    batch(n)
    reader = getattr(loop, "reader", None)
    if reader is not None:
        reader.terminate()
        reader.wait()


def count(contender, key, n, lorv_build):
    with tempfile.TemporaryDirectory(prefix="lorv-instructions-") as tmp:
        out = os.path.join(tmp, "cachegrind.out")
        env = dict(os.environ, PYTHONHASHSEED="0",
                   PYTHONPATH=os.pathsep.join([lorv_build, os.path.join(HERE, ".build"), HERE,
                                               os.environ.get("PYTHONPATH", "")]))
        command = ["valgrind", "--tool=cachegrind", "--cache-sim=no", "--cachegrind-out-file=" + out,
                   sys.executable, os.path.abspath(__file__), "--child", contender, key, str(n)]
        run = subprocess.run(command, env=env, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                             text=True, timeout=600)
        if run.returncode != 0:
            raise RuntimeError("%s %s %d: valgrind failed:\n%s" % (contender, key, n, run.stdout[-3000:]))
        with open(out) as f:
            summary = re.search(r"^summary:\s+(\d+)", f.read(), re.M)
        return int(summary.group(1))


def callgrind_functions(key, n, lorv_build):
    """{function: instructions} of lorv's own functions (exclusive) in one run."""
    with tempfile.TemporaryDirectory(prefix="lorv-callgrind-") as tmp:
        out = os.path.join(tmp, "callgrind.out")
        env = dict(os.environ, PYTHONHASHSEED="0",
                   PYTHONPATH=os.pathsep.join([lorv_build, os.path.join(HERE, ".build"), HERE,
                                               os.environ.get("PYTHONPATH", "")]))
        command = ["valgrind", "--tool=callgrind", "--callgrind-out-file=" + out,
                   sys.executable, os.path.abspath(__file__), "--child", LORV, key, str(n)]
        run = subprocess.run(command, env=env, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                             text=True, timeout=600)
        if run.returncode != 0:
            raise RuntimeError("callgrind %s %d failed:\n%s" % (key, n, run.stdout[-3000:]))
        text = subprocess.run(["callgrind_annotate", "--threshold=99.99", out], capture_output=True,
                              text=True, check=True).stdout
    functions = {}
    for line in text.splitlines():
        m = re.match(r"\s*([\d,]+)\s+\([^)]*\)\s+\S*?:(.*) \[(.*)\]$", line)
        if not m or not m.group(3).endswith("lorv.abi3.so"):
            continue
        name = short_name(m.group(2))
        functions[name] = functions.get(name, 0) + int(m.group(1).replace(",", ""))
    return functions


def short_name(name):
    """A C++ function's name without its template arguments and parameters."""
    out, depth = [], 0
    for ch in name:
        if ch in "<(":
            depth += 1
        elif ch in ">)":
            depth -= 1
        elif depth == 0:
            out.append(ch)
    name = "".join(out).replace("lorv::", "").replace("_object* ", "").strip()
    return name.replace("::{lambda#1}::operator const", " (its body)")


def where(lorv_build, jobs):
    """Per operation, lorv's own functions and their instructions per call."""
    runs = [(k, n) for k in OPERATIONS for n in (SHORT, LONG)]
    with ThreadPoolExecutor(jobs) as pool:
        found = dict(zip(runs, pool.map(lambda r: callgrind_functions(*r, lorv_build), runs)))
    lines = ["", "Where lorv's own instructions go (callgrind, exclusive instructions per call in the "
             "module's own functions, the same two loop lengths; the interpreter's functions that the "
             "module calls are not in these):", ""]
    for key, title in OPERATIONS.items():
        short, long_ = found[key, SHORT], found[key, LONG]
        per_call = {f: (long_.get(f, 0) - short.get(f, 0)) / (LONG - SHORT) for f in set(short) | set(long_)}
        parts = ["%s %.0f" % (f, v) for f, v in sorted(per_call.items(), key=lambda kv: -kv[1]) if v >= 3]
        lines.append("- %s: %.0f in all; %s" % (title, sum(per_call.values()), ", ".join(parts)))
    return lines


BEFORE = "lorv before"


def measure(lorv_build, jobs, before_build=None):
    """Instructions per call of each contender; BEFORE is lorv from before_build."""
    jobs_list = [(c, k, n) for k in OPERATIONS for c in (LORV, NOTHING, C_LOOP) for n in (SHORT, LONG)]
    if before_build:
        jobs_list += [(BEFORE, k, n) for k in OPERATIONS for n in (SHORT, LONG)]

    def one(job):
        contender, key, n = job
        if contender == BEFORE:
            return count(LORV, key, n, before_build)
        return count(contender, key, n, lorv_build)

    with ThreadPoolExecutor(jobs) as pool:
        counts = dict(zip(jobs_list, pool.map(one, jobs_list)))
    contenders = {c for c, _, _ in jobs_list}
    return {(c, k): (counts[c, k, LONG] - counts[c, k, SHORT]) / (LONG - SHORT)
            for k in OPERATIONS for c in contenders}


def before_after_table(per_call, before_label, label):
    lines = [
        "Before and after, in the same run: lorv %s against %s, each ÷ (C loop + do-nothing call)." % (
            before_label, label), "",
        "| operation | before | after | change | before ÷ floor | after ÷ floor | own before | own after |",
        "| --- | ---: | ---: | ---: | ---: | ---: | ---: | ---: |",
    ]
    for key, title in OPERATIONS.items():
        floor = per_call[NOTHING, key] + per_call[C_LOOP, key]
        before, after = per_call[BEFORE, key], per_call[LORV, key]
        lines.append("| %s | %s | %s | %+.0f | %.2fx | %.2fx | %s | %s |" % (
            title, "{:,.0f}".format(before), "{:,.0f}".format(after), after - before, before / floor,
            after / floor, "{:,.0f}".format(before - floor), "{:,.0f}".format(after - floor)))
    return "\n".join(lines) + "\n"


def table(per_call, label):
    lines = [
        "| operation | lorv | do-nothing call | C loop | C loop + do-nothing | lorv ÷ (C loop + do-nothing) | lorv's own |",
        "| --- | ---: | ---: | ---: | ---: | ---: | ---: |",
    ]
    for key, title in OPERATIONS.items():
        ours, nothing, c = per_call[LORV, key], per_call[NOTHING, key], per_call[C_LOOP, key]
        floor = nothing + c
        lines.append("| %s | %s | %s | %s | %s | %.2fx | %s |" % (
            title, "{:,.0f}".format(ours), "{:,.0f}".format(nothing), "{:,.0f}".format(c),
            "{:,.0f}".format(floor), ours / floor, "{:,.0f}".format(ours - floor)))
    return "%s\n\n%s\n" % (label, "\n".join(lines))


def main():
    if len(sys.argv) > 1 and sys.argv[1] == "--child":
        child(sys.argv[2], sys.argv[3], int(sys.argv[4]))
        return 0
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--lorv", default=os.path.join(HERE, ".build"), help="the build of lorv to count")
    parser.add_argument("--label", default="lorv built from this tree (Release)")
    parser.add_argument("--before", help="another build of lorv, counted in the same run")
    parser.add_argument("--before-label", default="before")
    parser.add_argument("--jobs", type=int, default=3)
    parser.add_argument("--out", default=os.path.join(HERE, "results", "instructions.md"))
    parser.add_argument("--no-where", action="store_true", help="leave out the callgrind breakdown")
    parser.add_argument("--only", help="count these operations alone (keys, comma-separated; "
                        "give --out - or another file then)")
    args = parser.parse_args()
    if args.only:
        wanted = args.only.split(",")
        unknown = [k for k in wanted if k not in OPERATIONS]
        if unknown:
            parser.error("unknown operations: %s (known: %s)" % (", ".join(unknown), ", ".join(OPERATIONS)))
        for key in list(OPERATIONS):
            if key not in wanted:
                del OPERATIONS[key]
    before = os.path.abspath(args.before) if args.before else None
    per_call = measure(os.path.abspath(args.lorv), args.jobs, before)
    text = table(per_call, "Instructions per call (valgrind, cachegrind --cache-sim=no; %s against %s calls; "
                 "the simulator's log off), %s:" % ("{:,}".format(LONG), "{:,}".format(SHORT), args.label))
    if before:
        text += "\n" + before_after_table(per_call, args.before_label, args.label)
    if not args.no_where:
        text += "\n".join(where(os.path.abspath(args.lorv), args.jobs)) + "\n"
    print(text)
    if args.out != "-":
        with open(args.out, "w") as f:
            f.write("# Instructions per call\n\n" + text)
    return 0


if __name__ == "__main__":
    sys.exit(main())
