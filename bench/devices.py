"""The devices every contender uses, and the C floor library.

GPIO and I2C devices are the simulator's (bench/devices.json, loaded by
sim/run). The serial device is a pty pair made here: the contenders open the
slave by its path; this side keeps the master, to queue the bytes a read
takes and to drain the bytes a write sends.
"""

import ctypes
import errno
import fcntl
import os
import select
import struct
import termios
import time

GPIO_CHIP = "/dev/gpio-bench"  # 16 lines: one per contender and operation
I2C_ADAPTER = "/dev/i2c-bench"  # a 256-byte EEPROM at 0x50 holding 00 01 02 ... ff
EEPROM = 0x50
MEMORY_CHIPS = ["/dev/gpio-m%d" % i for i in range(40)]  # 40 x 256 lines for the live-instance counts
MEMORY_CHIP_LINES = 256
BAUD = 115200

# Lines of GPIO_CHIP. A line is held by one request at a time, so each
# contender of an operation has its own line of the same chip.
LINES = {
    ("set", "lorv"): 0, ("set", "python-periphery"): 1, ("set", "C floor"): 2,
    ("get", "lorv"): 3, ("get", "python-periphery"): 4, ("get", "C floor"): 5,
    ("construct", None): 6,
    ("set", "python-periphery v1"): 7, ("get", "python-periphery v1"): 8,
    ("set", "gpiod"): 9, ("get", "gpiod"): 10,
}


class FloorLibrary:
    """bench/floor.c, compiled by bench/run, with its argument types declared."""

    def __init__(self, path):
        lib = ctypes.CDLL(path)
        c_int, c_uint, c_long, c_char_p, c_void_p = (
            ctypes.c_int, ctypes.c_uint, ctypes.c_long, ctypes.c_char_p, ctypes.c_void_p)
        signatures = {
            "floor_gpio_request": (c_int, [c_char_p, c_uint, c_char_p, c_int, ctypes.POINTER(c_int)]),
            "floor_gpio_construct": (c_int, [c_char_p, c_uint, c_long]),
            "floor_gpio_set": (c_int, [c_int, c_int, c_long]),
            "floor_gpio_get": (c_int, [c_int, c_long]),
            "floor_i2c_open": (c_int, [c_char_p, c_uint, c_int]),
            "floor_i2c_construct": (c_int, [c_char_p, c_long]),
            "floor_i2c_transfer": (c_int, [c_int, c_uint, c_int, c_void_p, c_uint, c_long]),
            "floor_serial_open": (c_int, [c_char_p, c_uint]),
            "floor_serial_open_close": (c_int, [c_char_p, c_uint, c_long]),
            "floor_serial_input_waiting": (c_int, [c_int, c_long]),
            "floor_serial_write": (c_int, [c_int, c_void_p, c_long, c_long]),
            "floor_serial_read": (c_long, [c_int, c_void_p, c_long, ctypes.c_double]),
        }
        for name, (restype, argtypes) in signatures.items():
            function = getattr(lib, name)
            function.restype = restype
            function.argtypes = argtypes
        self.lib = lib

    def __getattr__(self, name):
        return getattr(self.lib, name)

    @staticmethod
    def check(result, what):
        if result < 0:
            raise OSError(-result, "C floor: %s: %s" % (what, os.strerror(-result)))
        return result

    def gpio_request(self, chip, offset, label=b"floor", lorv_sequence=True):
        """(handle, chip descriptor) of a line taken with the given request sequence."""
        chip_fd = ctypes.c_int(-1)
        handle = self.lib.floor_gpio_request(os.fsencode(chip), offset, label, int(lorv_sequence),
                                             ctypes.byref(chip_fd))
        self.check(handle, "requesting line %d of %s" % (offset, chip))
        return handle, chip_fd.value


def input_count(fd):
    """FIONREAD: the bytes a tty has received and not yet handed out."""
    return struct.unpack("i", fcntl.ioctl(fd, termios.FIONREAD, b"\0\0\0\0"))[0]


class PtyPair:
    """The serial device: the contenders open `path`; this side holds the master."""

    # What the slave's line discipline holds at most; more waits in the pty.
    LINE_DISCIPLINE_QUEUE = 4095

    def __init__(self):
        self.master, self.slave = os.openpty()
        self.path = os.ttyname(self.slave)
        os.set_blocking(self.master, False)

    def queue(self, data):
        """Sends data towards the contenders and waits until the tty holds
        as much of it as its line discipline can (the rest waits in the pty
        and moves as the reader makes room)."""
        os.write(self.master, data)
        wanted = min(len(data), self.LINE_DISCIPLINE_QUEUE)
        deadline = time.monotonic() + 2.0
        while input_count(self.slave) < wanted:
            if time.monotonic() > deadline:
                raise RuntimeError("the pty did not deliver %d queued bytes" % wanted)
            time.sleep(0.0001)

    def drain(self, expected):
        """Takes `expected` bytes that the contenders wrote off the master."""
        got = 0
        deadline = time.monotonic() + 5.0
        while got < expected:
            left = deadline - time.monotonic()
            if left <= 0:
                raise RuntimeError("the pty master got %d of %d written bytes" % (got, expected))
            select.select([self.master], [], [], left)
            try:
                got += len(os.read(self.master, 1 << 16))
            except OSError as e:
                if e.errno != errno.EAGAIN:
                    raise
        return got

    def flush_input(self):
        """Drops whatever the tty holds for a reader."""
        termios.tcflush(self.slave, termios.TCIFLUSH)
