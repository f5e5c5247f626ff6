#!/usr/bin/env python3
"""GPIO blink with read-back: drive a line high and low and read each level back.

    python3 examples/gpio_blink.py                          # /dev/gpiochip0, line 17 (GPIO17 on a Raspberry Pi)
    python3 examples/gpio_blink.py --chip /dev/gpiochip2 --line 5 --count 10 --period 0.5
    sim/run --config examples/gpio_blink.json -- python3 examples/gpio_blink.py

Wire an LED with a series resistor (330 ohm or more) from the line to ground.

WARNING: lorv requests every line as an OUTPUT driven LOW the moment the
GPIO object is made, whatever `direction` says. Only run this on a line
that nothing else drives: not on a button, a jumper to another chip's
output, or a pin a HAT uses. `direction="in"` below does not make the line
an input; it only allows get_state(), which reads the level back.

Exit status 0 when every level read back matched the level driven, 1
otherwise, 2 when the line could not be requested.
"""

import argparse
import sys
import time

import lorv


def blink(line, count, period):
    """Drives high, then low, `count` times; returns the (driven, read back) pairs."""
    seen = []
    for _ in range(count):
        for level in ("high", "low"):
            line.set_state(level)
            seen.append((level, line.get_state()))
            time.sleep(period / 2)
    return seen


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--chip", default="/dev/gpiochip0", help="GPIO chip device (default /dev/gpiochip0)")
    parser.add_argument("--line", type=int, default=17, help="line offset on the chip (default 17)")
    parser.add_argument("--count", type=int, default=3, help="number of blinks (default 3)")
    parser.add_argument("--period", type=float, default=0.2, help="seconds per blink (default 0.2)")
    args = parser.parse_args(argv)

    try:
        # From here on the line is an output at low level (see the warning above).
        led = lorv.GPIO(args.chip, args.line, "in", "low")
    except ValueError as error:
        # e.g. "Ioctl to get line handle failed: EBUSY: Device or resource busy"
        # when a driver or another process holds the line.
        print(f"{args.chip} line {args.line}: {error}", file=sys.stderr)
        return 2
    seen = blink(led, args.count, args.period)
    for driven, read_back in seen:
        print(f"{args.chip} line {args.line}: set {driven:4} -> reads {read_back}")
    del led  # gives the line back to the kernel; it keeps its last level
    return 0 if all(driven == read_back for driven, read_back in seen) else 1


if __name__ == "__main__":
    sys.exit(main())
