"""The few kernel uAPI numbers and structs the smoke tests need, packed by
hand so the tests depend on nothing but the kernel's ABI. The lane runs on
x86-64, arm64 and 32-bit armhf: the ioctl encoding, the termios2 and GPIO v1
layouts and their numbers are the same on all three, but the i2c-dev
structs hold a user-space pointer, so they are packed in the machine's
native layout (struct's "@" mode: a pointer is 8 bytes on 64-bit, 4 on
armhf, each field at its C alignment)."""

import ctypes
import fcntl
import struct


def _ioc(direction, kind, nr, size):
    kind = ord(kind) if isinstance(kind, str) else kind
    return (direction << 30) | (size << 16) | (kind << 8) | nr


def _ior(kind, nr, size):
    return _ioc(2, kind, nr, size)


def _iow(kind, nr, size):
    return _ioc(1, kind, nr, size)


def _iowr(kind, nr, size):
    return _ioc(3, kind, nr, size)


# --- i2c-dev (linux/i2c-dev.h, linux/i2c.h) ---------------------------------
I2C_SLAVE = 0x0703
I2C_FUNCS = 0x0705
I2C_RDWR = 0x0707
I2C_PEC = 0x0708
I2C_SMBUS = 0x0720
I2C_M_RD = 0x0001
I2C_FUNC_I2C = 0x00000001
I2C_RDWR_IOCTL_MAX_MSGS = 42
I2C_MSG_MAX_LEN = 8192  # i2c-dev refuses longer messages
I2C_SMBUS_READ = 1
I2C_SMBUS_WRITE = 0
I2C_SMBUS_BYTE_DATA = 2

# A trailing "0P" pads a struct to its pointer alignment, as the C compiler
# does for sizeof: 16 and 8 bytes for i2c_rdwr_ioctl_data on 64 and 32 bits.
I2C_MSG = struct.Struct("@HHHP")  # addr, flags, len, buf pointer: 16 / 12 bytes
I2C_RDWR_DATA = struct.Struct("@PI0P")  # msgs pointer, nmsgs: 16 / 8 bytes
I2C_SMBUS_ARGS = struct.Struct("@BBIP0P")  # read_write, command, size, data pointer: 16 / 12 bytes


class Message:
    """One i2c_msg with a buffer that stays alive as long as the message."""

    def __init__(self, addr, data=b"", read=0, flags=0):
        self.addr = addr
        self.read = bool(read)
        if read:
            self.buf = ctypes.create_string_buffer(read)
        else:
            self.buf = ctypes.create_string_buffer(bytes(data), len(data))
        self.flags = flags | (I2C_M_RD if read else 0)

    def packed(self):
        return I2C_MSG.pack(self.addr, self.flags, len(self.buf), ctypes.addressof(self.buf))

    @property
    def data(self):
        return self.buf.raw


def rdwr(fd, messages, *, nmsgs=None):
    """I2C_RDWR with the given messages; returns the messages for reading."""
    table = ctypes.create_string_buffer(b"".join(m.packed() for m in messages) or b"\0" * I2C_MSG.size)
    arg = bytearray(I2C_RDWR_DATA.pack(ctypes.addressof(table), len(messages) if nmsgs is None else nmsgs))
    fcntl.ioctl(fd, I2C_RDWR, arg)
    return messages


def smbus_byte_data(fd, read_write, command, value=0):
    data = ctypes.create_string_buffer(bytes([value]) + b"\0" * 33, 34)
    arg = bytearray(I2C_SMBUS_ARGS.pack(read_write, command, I2C_SMBUS_BYTE_DATA, ctypes.addressof(data)))
    fcntl.ioctl(fd, I2C_SMBUS, arg)
    return data.raw[0]


# --- GPIO character device, uAPI v1 (linux/gpio.h) ---------------------------
GPIOHANDLES_MAX = 64
GPIOCHIP_INFO = struct.Struct("=32s32sI")
GPIOHANDLE_REQUEST = struct.Struct("=64II64B32sIi")  # offsets, flags, defaults, label, lines, fd
GPIOHANDLE_DATA = struct.Struct("=64B")
GPIO_GET_CHIPINFO_IOCTL = _ior(0xB4, 0x01, GPIOCHIP_INFO.size)
GPIO_GET_LINEHANDLE_IOCTL = _iowr(0xB4, 0x03, GPIOHANDLE_REQUEST.size)
GPIOHANDLE_GET_LINE_VALUES_IOCTL = _iowr(0xB4, 0x08, GPIOHANDLE_DATA.size)
GPIOHANDLE_SET_LINE_VALUES_IOCTL = _iowr(0xB4, 0x09, GPIOHANDLE_DATA.size)
GPIOHANDLE_REQUEST_INPUT = 1 << 0
GPIOHANDLE_REQUEST_OUTPUT = 1 << 1


def chip_info(fd):
    name, label, lines = GPIOCHIP_INFO.unpack(fcntl.ioctl(fd, GPIO_GET_CHIPINFO_IOCTL, bytes(GPIOCHIP_INFO.size)))
    return name.rstrip(b"\0").decode(), label.rstrip(b"\0").decode(), lines


def request_line(chip_fd, offset, flags, default=0, consumer=b"lane-smoke"):
    """GPIO_GET_LINEHANDLE_IOCTL for one line; returns the line handle fd."""
    offsets = [offset] + [0] * (GPIOHANDLES_MAX - 1)
    defaults = [default] + [0] * (GPIOHANDLES_MAX - 1)
    req = bytearray(GPIOHANDLE_REQUEST.pack(*offsets, flags, *defaults, consumer, 1, -1))
    fcntl.ioctl(chip_fd, GPIO_GET_LINEHANDLE_IOCTL, req)
    return GPIOHANDLE_REQUEST.unpack(req)[-1]


def line_value(handle_fd):
    return GPIOHANDLE_DATA.unpack(fcntl.ioctl(handle_fd, GPIOHANDLE_GET_LINE_VALUES_IOCTL, bytes(GPIOHANDLE_DATA.size)))[0]


def set_line_value(handle_fd, value):
    fcntl.ioctl(handle_fd, GPIOHANDLE_SET_LINE_VALUES_IOCTL, bytes(GPIOHANDLE_DATA.pack(value, *[0] * 63)))


# --- termios2 (asm-generic/termbits.h as used on x86) ------------------------
NCCS2 = 19
TERMIOS2 = struct.Struct("=IIIIB19sII")  # iflag oflag cflag lflag line cc ispeed ospeed
TCGETS2 = _ior("T", 0x2A, TERMIOS2.size)
TCSETS2 = _iow("T", 0x2B, TERMIOS2.size)
CBAUD = 0o010017
BOTHER = 0o010000
CSIZE = 0o000060
CS5, CS6, CS7, CS8 = 0o000000, 0o000020, 0o000040, 0o000060
CSTOPB = 0o000100
CREAD = 0o000200
PARENB = 0o000400
PARODD = 0o001000
CLOCAL = 0o004000
CMSPAR = 0o10000000000
CIBAUD = 0o02003600000
VMIN, VTIME = 6, 5


def get_termios2(fd):
    return list(TERMIOS2.unpack(fcntl.ioctl(fd, TCGETS2, bytes(TERMIOS2.size))))


def set_termios2(fd, t):
    fcntl.ioctl(fd, TCSETS2, TERMIOS2.pack(*t))


def raw_termios2(cflag, speed):
    """A raw-mode termios2: no input/output processing, no echo, VMIN 1."""
    cc = bytearray(NCCS2)
    cc[VMIN] = 1
    return [0, 0, cflag, 0, 0, bytes(cc), speed, speed]
