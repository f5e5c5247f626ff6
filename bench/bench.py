"""lorv against python-periphery, gpiod, pyserial and smbus2, and against the
two floors: its own system calls from C, and those plus a do-nothing call. Run it with bench/run, which sets up the contenders
and starts this under the device simulator.

    bench/run [--rounds N] [--batch-ms MS] [--skip-memory]
"""

import argparse
import faulthandler
import os
import platform
import sys
import time
from importlib import metadata

import devsim
import periphery

from devices import GPIO_CHIP, FloorLibrary, PtyPair
import harness
import memory
import operations
import report

HERE = os.path.dirname(os.path.abspath(__file__))
WATCHDOG_SECONDS = 120


def periphery_gpio_check():
    """What periphery.GPIO, as a user would call it, does on the simulated chip."""
    try:
        gpio = periphery.GPIO(GPIO_CHIP, 15, "out")
    except Exception as e:  # noqa: BLE001 - the failure is the finding
        return "%s: %s" % (type(e).__name__, e)
    gpio.close()
    return "works (%s)" % type(gpio).__name__


def context_text(args, periphery_gpio, elapsed):
    versions = ", ".join("%s %s" % (name, metadata.version(name))
                         for name in ("python-periphery", "gpiod", "pyserial", "smbus2"))
    return (
        "\nMachine: %s, %d CPUs, Linux %s, CPython %s. Contenders: %s; lorv built from this tree "
        "(Release). Run: %d rounds per operation (more where a batch holds one call), batches of "
        "about %g ms, %.0f s in all.\n\n"
        "GPIO and I2C run on the device simulator's chip and EEPROM; serial on a pty pair. Every "
        "contender runs under the same preloaded simulator, with its own descriptor of the same "
        "device. The C floor makes the same system calls as lorv in the same order from a C loop "
        "(bench/floor.c, through ctypes once per batch). The do-nothing call is a method of an "
        "extension type written directly on the 3.8 limited API (bench/call_floor.c): the same "
        "calling convention (METH_VARARGS | METH_KEYWORDS, or none for a method without "
        "parameters), the same conversions of the arguments and the same kind of result, and no "
        "system call.\n\n"
        "python-periphery as its users call it, periphery.GPIO, on the simulated chip: %s; it is "
        "\"python-periphery\" here (uAPI v2), and its v1 class (periphery.gpio_cdev1.Cdev1GPIO), "
        "which makes the same requests as lorv, is \"python-periphery v1\". gpiod is libgpiod 2's "
        "own bindings (uAPI v2): request_lines() once, then set_value()/get_value(). smbus2 is timed "
        "with a message made per call, as its documentation shows, and with one message made once "
        "(\"smbus2 prepared\").\n"
        % (platform.processor() or platform.machine(), os.cpu_count(), platform.release(),
           platform.python_version(), versions, args.rounds, args.batch_ms, elapsed, periphery_gpio))


def run_operations(floor, pty, args):
    groups = [operations.gpio_operations(floor), operations.i2c_operations(floor),
              operations.serial_operations(floor, pty)]
    rows = []
    for group in groups:
        for op in group:
            rounds = args.rounds * op.more_rounds
            started = time.monotonic()
            # A contender that waits forever on the device must not hold the run.
            faulthandler.dump_traceback_later(WATCHDOG_SECONDS, exit=True)
            # The simulator logs every request it answers; emptying its log
            # between rounds keeps every round's simulator in the same state.
            samples = harness.measure(op.contenders, rounds, args.batch_ms * 1e6, between=devsim.clear_log)
            faulthandler.cancel_dump_traceback_later()
            row = report.Row(op, samples)
            rows.append(row)
            print("  %-44s lorv %9s µs   %5.1f s" % (op.title, report.us(row.median["lorv"]),
                                                   time.monotonic() - started), flush=True)
    return rows


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--rounds", type=int, default=31, help="interleaved rounds per operation (default 31)")
    parser.add_argument("--batch-ms", type=float, default=8.0, help="length of one batch (default 8 ms)")
    parser.add_argument("--skip-memory", action="store_true", help="leave out the live-instance memory")
    parser.add_argument("--floor", default=os.path.join(HERE, ".build", "libfloor.so"))
    parser.add_argument("--out", default=os.path.join(HERE, "results"))
    args = parser.parse_args()

    started = time.monotonic()
    floor = FloorLibrary(args.floor)
    pty = PtyPair()
    periphery_gpio = periphery_gpio_check()
    print("python-periphery's periphery.GPIO on the simulated chip: %s" % periphery_gpio)
    print("timing (%d rounds, batches of about %g ms):" % (args.rounds, args.batch_ms), flush=True)
    rows = run_operations(floor, pty, args)
    notes = [operations.serial_write_from_a_method(floor, pty, args.rounds, args.batch_ms * 1e6,
                                                   between=devsim.clear_log)]
    print("  " + notes[0], flush=True)
    footprints = []
    if not args.skip_memory:
        print("memory of live instances ...", flush=True)
        footprints = memory.measure(floor, args.floor, pty)
        devsim.clear_log()
    elapsed = time.monotonic() - started

    text = report.document(rows, footprints, context_text(args, periphery_gpio, elapsed), notes)
    os.makedirs(args.out, exist_ok=True)
    with open(os.path.join(args.out, "results.md"), "w") as f:
        f.write(text)
    report.chart(rows, os.path.join(args.out, "ratios.png"))
    print()
    print(text)
    print("written: %s, %s" % (os.path.join(args.out, "results.md"), os.path.join(args.out, "ratios.png")))
    return 0


if __name__ == "__main__":
    sys.exit(main())
