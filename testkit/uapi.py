"""The kernel's uAPI as the tests reach a device with it, packed by hand
exactly as a C program would: the i2c-dev, GPIO (v1 and v2) and termios2
request numbers and structures, and a few calls made of them. The tests of
the simulator and of the kernel lanes use it alike.

The lanes run on x86-64, arm64 and 32-bit armhf: the ioctl encoding, the
termios2 and GPIO layouts and their numbers are the same on all three; the
i2c-dev structures hold a user-space pointer, and ctypes lays every
structure out as the machine's C compiler does (a pointer of 8 bytes on
64-bit, 4 on armhf, each field at its C alignment)."""

import ctypes
import fcntl
import struct


def _ioc(direction, kind, nr, size):
    return (direction << 30) | (size << 16) | (kind << 8) | nr


# linux/i2c-dev.h, linux/i2c.h
I2C_SLAVE, I2C_SLAVE_FORCE, I2C_TENBIT, I2C_FUNCS, I2C_RDWR, I2C_PEC = 0x0703, 0x0706, 0x0704, 0x0705, 0x0707, 0x0708
I2C_SMBUS = 0x0720
I2C_M_RD = 0x0001
I2C_FUNC_I2C = 0x00000001
I2C_RDWR_IOCTL_MAX_MSGS = 42
I2C_MSG_MAX_LEN = 8192  # i2c-dev refuses longer messages
I2C_SMBUS_READ, I2C_SMBUS_WRITE = 1, 0
I2C_SMBUS_BYTE_DATA = 2


class I2cMsg(ctypes.Structure):
    _fields_ = [("addr", ctypes.c_uint16), ("flags", ctypes.c_uint16), ("len", ctypes.c_uint16),
                ("buf", ctypes.POINTER(ctypes.c_uint8))]


class I2cRdwrData(ctypes.Structure):
    _fields_ = [("msgs", ctypes.POINTER(I2cMsg)), ("nmsgs", ctypes.c_uint32)]


class I2cSmbusData(ctypes.Structure):
    _fields_ = [("read_write", ctypes.c_uint8), ("command", ctypes.c_uint8), ("size", ctypes.c_uint32),
                ("data", ctypes.c_void_p)]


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
        return I2cMsg(self.addr, self.flags, len(self.buf), ctypes.cast(self.buf, ctypes.POINTER(ctypes.c_uint8)))

    @property
    def data(self):
        return self.buf.raw


def rdwr(fd, messages, *, nmsgs=None):
    """I2C_RDWR with the given messages; returns the messages for reading."""
    table = (I2cMsg * max(len(messages), 1))(*[m.packed() for m in messages])
    fcntl.ioctl(fd, I2C_RDWR, I2cRdwrData(table, len(messages) if nmsgs is None else nmsgs))
    return messages


def smbus_byte_data(fd, read_write, command, value=0):
    """I2C_SMBUS for one byte of data to or from register `command`; the byte."""
    data = ctypes.create_string_buffer(bytes([value]) + b"\0" * 33, 34)
    fcntl.ioctl(fd, I2C_SMBUS, I2cSmbusData(read_write, command, I2C_SMBUS_BYTE_DATA, ctypes.addressof(data)))
    return data.raw[0]


# linux/gpio.h
def _iowr(nr, size):
    return _ioc(3, 0xB4, nr, size)


def _ior(nr, size):
    return _ioc(2, 0xB4, nr, size)


class GpiochipInfo(ctypes.Structure):
    _fields_ = [("name", ctypes.c_char * 32), ("label", ctypes.c_char * 32), ("lines", ctypes.c_uint32)]


class GpiolineInfo(ctypes.Structure):
    _fields_ = [("line_offset", ctypes.c_uint32), ("flags", ctypes.c_uint32),
                ("name", ctypes.c_char * 32), ("consumer", ctypes.c_char * 32)]


class GpiohandleRequest(ctypes.Structure):
    _fields_ = [("lineoffsets", ctypes.c_uint32 * 64), ("flags", ctypes.c_uint32),
                ("default_values", ctypes.c_uint8 * 64), ("consumer_label", ctypes.c_char * 32),
                ("lines", ctypes.c_uint32), ("fd", ctypes.c_int)]


class GpiohandleData(ctypes.Structure):
    _fields_ = [("values", ctypes.c_uint8 * 64)]


class GpioeventRequest(ctypes.Structure):
    _fields_ = [("lineoffset", ctypes.c_uint32), ("handleflags", ctypes.c_uint32), ("eventflags", ctypes.c_uint32),
                ("consumer_label", ctypes.c_char * 32), ("fd", ctypes.c_int)]


class GpioeventData(ctypes.Structure):
    _fields_ = [("timestamp", ctypes.c_uint64), ("id", ctypes.c_uint32)]


class GpiohandleConfig(ctypes.Structure):
    _fields_ = [("flags", ctypes.c_uint32), ("default_values", ctypes.c_uint8 * 64), ("padding", ctypes.c_uint32 * 4)]


class GpiolineInfoChanged(ctypes.Structure):
    _fields_ = [("info", GpiolineInfo), ("timestamp", ctypes.c_uint64), ("event_type", ctypes.c_uint32),
                ("padding", ctypes.c_uint32 * 5)]


GPIO_GET_CHIPINFO_IOCTL = _ior(0x01, ctypes.sizeof(GpiochipInfo))
GPIO_GET_LINEEVENT_IOCTL = _iowr(0x04, ctypes.sizeof(GpioeventRequest))
GPIO_GET_LINEINFO_IOCTL = _iowr(0x02, ctypes.sizeof(GpiolineInfo))
GPIO_GET_LINEHANDLE_IOCTL = _iowr(0x03, ctypes.sizeof(GpiohandleRequest))
GPIOHANDLE_GET_LINE_VALUES_IOCTL = _iowr(0x08, ctypes.sizeof(GpiohandleData))
GPIOHANDLE_SET_LINE_VALUES_IOCTL = _iowr(0x09, ctypes.sizeof(GpiohandleData))
GPIOHANDLE_SET_CONFIG_IOCTL = _iowr(0x0A, ctypes.sizeof(GpiohandleConfig))
GPIO_GET_LINEINFO_WATCH_IOCTL = _iowr(0x0B, ctypes.sizeof(GpiolineInfo))

GPIOLINE_FLAG_KERNEL, GPIOLINE_FLAG_IS_OUT, GPIOLINE_FLAG_ACTIVE_LOW = 1, 2, 4
GPIOLINE_FLAG_OPEN_DRAIN = 8
GPIOLINE_FLAG_BIAS_PULL_UP, GPIOLINE_FLAG_BIAS_PULL_DOWN, GPIOLINE_FLAG_BIAS_DISABLE = 32, 64, 128
REQ_INPUT, REQ_OUTPUT, REQ_ACTIVE_LOW, REQ_OPEN_DRAIN, REQ_OPEN_SOURCE = 1, 2, 4, 8, 16
REQ_PULL_UP, REQ_PULL_DOWN, REQ_BIAS_DISABLE = 32, 64, 128
EVENT_REQ_RISING, EVENT_REQ_FALLING = 1, 2



def chip_info(fd):
    """GPIO_GET_CHIPINFO_IOCTL: (name, label, lines)."""
    info = GpiochipInfo()
    fcntl.ioctl(fd, GPIO_GET_CHIPINFO_IOCTL, info)
    return info.name.decode(), info.label.decode(), info.lines


def request_line(chip_fd, offset, flags, default=0, consumer=b"lane-smoke"):
    """GPIO_GET_LINEHANDLE_IOCTL for one line; returns the line handle fd."""
    req = GpiohandleRequest(lines=1, flags=flags, consumer_label=consumer)
    req.lineoffsets[0], req.default_values[0] = offset, default
    fcntl.ioctl(chip_fd, GPIO_GET_LINEHANDLE_IOCTL, req)
    return req.fd


def line_value(handle_fd):
    data = GpiohandleData()
    fcntl.ioctl(handle_fd, GPIOHANDLE_GET_LINE_VALUES_IOCTL, data)
    return data.values[0]


def set_line_value(handle_fd, value):
    data = GpiohandleData()
    data.values[0] = value
    fcntl.ioctl(handle_fd, GPIOHANDLE_SET_LINE_VALUES_IOCTL, data)


# asm-generic/termbits.h (as used on x86 and ARM): struct termios2 is 44 bytes
NCCS2 = 19
TERMIOS2 = struct.Struct("=IIIIB19sII")  # iflag oflag cflag lflag line cc ispeed ospeed
TERMIOS2_FORMAT = TERMIOS2.format
TCGETS2 = _ioc(2, ord("T"), 0x2A, TERMIOS2.size)
TCSETS2 = _ioc(1, ord("T"), 0x2B, TERMIOS2.size)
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

# linux/gpio.h, uAPI v2
GPIO_V2_LINES_MAX, GPIO_V2_LINE_NUM_ATTRS_MAX = 64, 10
V2_USED, V2_ACTIVE_LOW, V2_INPUT, V2_OUTPUT = 1 << 0, 1 << 1, 1 << 2, 1 << 3
V2_EDGE_RISING, V2_EDGE_FALLING, V2_OPEN_DRAIN, V2_OPEN_SOURCE = 1 << 4, 1 << 5, 1 << 6, 1 << 7
V2_PULL_UP, V2_PULL_DOWN, V2_BIAS_DISABLED = 1 << 8, 1 << 9, 1 << 10
V2_CLOCK_REALTIME, V2_CLOCK_HTE = 1 << 11, 1 << 12
ATTR_FLAGS, ATTR_OUTPUT_VALUES, ATTR_DEBOUNCE = 1, 2, 3
EVENT_RISING, EVENT_FALLING = 1, 2
CHANGED_REQUESTED, CHANGED_RELEASED, CHANGED_CONFIG = 1, 2, 3


class _AttrValue(ctypes.Union):
    _fields_ = [("flags", ctypes.c_uint64), ("values", ctypes.c_uint64), ("debounce_period_us", ctypes.c_uint32)]


class GpioV2LineAttribute(ctypes.Structure):
    _anonymous_ = ("u",)
    _fields_ = [("id", ctypes.c_uint32), ("padding", ctypes.c_uint32), ("u", _AttrValue)]


class GpioV2LineConfigAttribute(ctypes.Structure):
    _fields_ = [("attr", GpioV2LineAttribute), ("mask", ctypes.c_uint64)]


class GpioV2LineConfig(ctypes.Structure):
    _fields_ = [("flags", ctypes.c_uint64), ("num_attrs", ctypes.c_uint32), ("padding", ctypes.c_uint32 * 5),
                ("attrs", GpioV2LineConfigAttribute * GPIO_V2_LINE_NUM_ATTRS_MAX)]


class GpioV2LineRequest(ctypes.Structure):
    _fields_ = [("offsets", ctypes.c_uint32 * GPIO_V2_LINES_MAX), ("consumer", ctypes.c_char * 32),
                ("config", GpioV2LineConfig), ("num_lines", ctypes.c_uint32),
                ("event_buffer_size", ctypes.c_uint32), ("padding", ctypes.c_uint32 * 5), ("fd", ctypes.c_int32)]


class GpioV2LineValues(ctypes.Structure):
    _fields_ = [("bits", ctypes.c_uint64), ("mask", ctypes.c_uint64)]


class GpioV2LineInfo(ctypes.Structure):
    _fields_ = [("name", ctypes.c_char * 32), ("consumer", ctypes.c_char * 32), ("offset", ctypes.c_uint32),
                ("num_attrs", ctypes.c_uint32), ("flags", ctypes.c_uint64),
                ("attrs", GpioV2LineAttribute * GPIO_V2_LINE_NUM_ATTRS_MAX), ("padding", ctypes.c_uint32 * 4)]


class GpioV2LineInfoChanged(ctypes.Structure):
    _fields_ = [("info", GpioV2LineInfo), ("timestamp_ns", ctypes.c_uint64), ("event_type", ctypes.c_uint32),
                ("padding", ctypes.c_uint32 * 5)]


class GpioV2LineEvent(ctypes.Structure):
    _fields_ = [("timestamp_ns", ctypes.c_uint64), ("id", ctypes.c_uint32), ("offset", ctypes.c_uint32),
                ("seqno", ctypes.c_uint32), ("line_seqno", ctypes.c_uint32), ("padding", ctypes.c_uint32 * 6)]


GPIO_V2_GET_LINEINFO_IOCTL = _iowr(0x05, ctypes.sizeof(GpioV2LineInfo))
GPIO_V2_GET_LINEINFO_WATCH_IOCTL = _iowr(0x06, ctypes.sizeof(GpioV2LineInfo))
GPIO_V2_GET_LINE_IOCTL = _iowr(0x07, ctypes.sizeof(GpioV2LineRequest))
GPIO_GET_LINEINFO_UNWATCH_IOCTL = _iowr(0x0C, 4)
GPIO_V2_LINE_SET_CONFIG_IOCTL = _iowr(0x0D, ctypes.sizeof(GpioV2LineConfig))
GPIO_V2_LINE_GET_VALUES_IOCTL = _iowr(0x0E, ctypes.sizeof(GpioV2LineValues))
GPIO_V2_LINE_SET_VALUES_IOCTL = _iowr(0x0F, ctypes.sizeof(GpioV2LineValues))
