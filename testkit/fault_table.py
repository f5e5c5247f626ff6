"""What lorv answers when the device under it fails, as the kernel lane's
real drivers make it fail: an I2C address nobody acknowledges, a data byte a
part refuses, a GPIO chip taken away with lines held, a USB serial adapter
pulled out. One table for both sides: tests/test_fault_table.py runs each
row on the simulator and on the lane's I2C adapter, and the lane's chip and
USB adapter tests (kernel-lane/tests/test_lane_gpio_gone.py,
test_lane_usb_serial.py) hold their faults to the GPIO and serial rows.

A row's answer is ("ValueError", message) or ("result", value). `errno` is
what the kernel's own call fails with underneath (for the I2C rows, I2C_RDWR
on the lane's adapter); `simulator` names the devsim function that brings
the fault about on the simulator's side (None: a configuration says it)."""

from collections import namedtuple

Fault = namedtuple("Fault", "id fault call answer errno simulator")

BROKEN_PIPE_READ = "Failed to read data: SerialError { err: BrokenPipe }"
BROKEN_PIPE_WRITE = "Failed to write data: SerialError { err: BrokenPipe }"

FAULTS = {row.id: row for row in [
    # I2CBus on a plain-I2C adapter (the lane's EEPROM adapter, the simulator's
    # adapter): lorv's messages are fixed, the errno does not reach them.
    Fault("i2c-absent-read", "address not acknowledged", "read(1)",
          ("ValueError", "Failed to read from I2C bus"), "ENXIO", None),
    Fault("i2c-absent-write", "address not acknowledged", "write([0x00])",
          ("ValueError", "Failed to write to I2C bus"), "ENXIO", None),
    Fault("i2c-refused-byte", "data byte not acknowledged", "write([0x10, 0x42])",
          ("ValueError", "Failed to write to I2C bus"), "EIO", None),
    # GPIO with the chip's device gone (driver unbound, gpio-sim switched off).
    Fault("gpio-gone-set", "chip removed", "set_state('high')",
          ("ValueError", "Ioctl to set line value failed: ENODEV: No such device"), "ENODEV", "remove_chip"),
    Fault("gpio-gone-get", "chip removed", "get_state()",
          ("ValueError", "Ioctl to get line value failed: ENODEV: No such device"), "ENODEV", "remove_chip"),
    # SerialBus on a USB adapter that was pulled out. A read waiting when it
    # goes ends at once with the bytes it took; the next call meets the
    # hangup. A write in progress fails with BrokenPipe (the hangup seen by
    # the readiness check) or Other (write(2) failing with EIO), by when the
    # hangup lands between the two.
    Fault("serial-unplugged-read-waiting", "peer unplugged", "read(1000, 600.0) after 10 bytes came",
          ("result", list(b"0123456789")), None, "unplug"),
    Fault("serial-unplugged-write-running", "peer unplugged", "write(16 MiB)",
          ("ValueError", (BROKEN_PIPE_WRITE, "Failed to write data: SerialError { err: Other }")), "EIO", "unplug"),
    Fault("serial-unplugged-read", "peer unplugged", "read(10, 1.0)",
          ("ValueError", BROKEN_PIPE_READ), None, "unplug"),
    Fault("serial-unplugged-write", "peer unplugged", "write(b'after')",
          ("ValueError", BROKEN_PIPE_WRITE), None, "unplug"),
    Fault("serial-unplugged-flush", "peer unplugged", "flush()",
          ("ValueError", "Failed to flush data: SerialError { err: Other }"), "EIO", "unplug"),
    Fault("serial-unplugged-input-waiting", "peer unplugged", "input_waiting()",
          ("ValueError", 'Failed to get bytes in input buffer: Error { kind: Unknown, description: "I/O error" }'),
          "EIO", "unplug"),
    Fault("serial-unplugged-close", "peer unplugged", "close()", ("result", None), None, "unplug"),
    Fault("serial-unplugged-open", "peer unplugged", "open() after close()",
          ("ValueError", 'Failed to open serial port: Error { kind: Io(NotFound), description: "No such file or directory" }'),
          "ENOENT", "unplug"),
]}


def outcome(call):
    """What a lorv call gave, in a row's form."""
    try:
        return ("result", call())
    except ValueError as e:
        return ("ValueError", *e.args)


def matches(row_id, got):
    """Whether `got` (an outcome) is the row's answer; a row may allow
    several messages (a tuple of them)."""
    kind, expected = FAULTS[row_id].answer
    if got[0] != kind:
        return False
    if isinstance(expected, tuple):
        return got[1] in expected
    return got[1] == expected
