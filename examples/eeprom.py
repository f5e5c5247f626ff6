#!/usr/bin/env python3
"""EEPROM register write and read-back over I2C (24C02-style memory).

    python3 examples/eeprom.py                                  # /dev/i2c-1, address 0x50, register 0x10
    python3 examples/eeprom.py --bus /dev/i2c-3 --address 0x57 --register 0x20 "hi there"
    sim/run --config examples/eeprom.json -- python3 examples/eeprom.py

A 24Cxx EEPROM keeps a register pointer. A write message carries the pointer
(one byte on a 24C02, two on a 24C32 and larger) followed by the data to
store from there on; a read message returns bytes from the pointer on. lorv
sends one message per call and has no combined write-then-read, so reading a
register is a write of the pointer followed by a separate read.

After a write the chip spends a few milliseconds storing the data and does
not acknowledge its address meanwhile; the program polls for that acknowledge
by writing the pointer again until the chip answers.

Exit status 0 when the bytes read back are the bytes written, 1 otherwise, 2
when the adapter cannot be opened or the chip does not answer.
"""

import argparse
import sys
import time

import lorv

WRITE_CYCLE = 0.05  # seconds; datasheets give at most 5 or 10 ms


def pointer(register, pointer_bytes):
    return list(register.to_bytes(pointer_bytes, "big"))


def store(chip, register, data, pointer_bytes=1):
    """One write message: the register pointer, then the data.

    Keep `data` within one page (8 bytes on a 24C02, 16 to 64 on larger
    parts): on the chip, bytes past the page's end wrap to its beginning.
    """
    chip.write(pointer(register, pointer_bytes) + list(data))


def wait_until_stored(chip, register, pointer_bytes=1, deadline=WRITE_CYCLE):
    """Acknowledge polling: the chip ignores its address until the write cycle ends.

    Each attempt is the write of the register pointer that the next read
    needs anyway; a refused attempt raises ValueError("Failed to write to I2C bus").
    """
    end = time.monotonic() + deadline
    while True:
        try:
            chip.write(pointer(register, pointer_bytes))
            return
        except ValueError:
            if time.monotonic() > end:
                raise
            time.sleep(0.001)


def fetch(chip, register, length, pointer_bytes=1):
    """Sets the pointer (one message), then reads `length` bytes (a second message)."""
    chip.write(pointer(register, pointer_bytes))
    return bytes(chip.read(length))


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("text", nargs="?", default="lorv!", help="bytes to store (default 'lorv!')")
    parser.add_argument("--bus", default="/dev/i2c-1", help="i2c-dev adapter (default /dev/i2c-1)")
    parser.add_argument("--address", type=lambda s: int(s, 0), default=0x50, help="chip address (default 0x50)")
    parser.add_argument("--register", type=lambda s: int(s, 0), default=0x10, help="first register (default 0x10)")
    parser.add_argument("--pointer-bytes", type=int, choices=(1, 2), default=1,
                        help="1 for 24C01..24C16, 2 for 24C32 and larger (default 1)")
    args = parser.parse_args(argv)
    data = args.text.encode()

    try:
        chip = lorv.I2CBus(args.address, args.bus)  # opens the adapter; nothing is sent yet
    except ValueError as error:
        print(error, file=sys.stderr)  # "Failed to open I2C bus at /dev/i2c-1"
        return 2
    try:
        before = fetch(chip, args.register, len(data), args.pointer_bytes)
        store(chip, args.register, data, args.pointer_bytes)
        wait_until_stored(chip, args.register, args.pointer_bytes)
        after = fetch(chip, args.register, len(data), args.pointer_bytes)
    except ValueError as error:
        # The message never says why: no chip at that address, a chip still
        # busy, a bus fault and a refused address all read the same.
        print(f"{args.bus} address {args.address:#04x}: {error}", file=sys.stderr)
        return 2
    print(f"{args.bus} address {args.address:#04x}, register {args.register:#04x}:")
    print(f"  before: {before.hex(' ')}  {before!r}")
    print(f"  wrote:  {data.hex(' ')}  {data!r}")
    print(f"  after:  {after.hex(' ')}  {after!r}")
    return 0 if after == data else 1


if __name__ == "__main__":
    sys.exit(main())
