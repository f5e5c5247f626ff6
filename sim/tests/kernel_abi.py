"""The kernel's request numbers and structure layouts (x86-64), packed by hand
so that the tests reach the simulator exactly as a C program would."""

import ctypes

# linux/i2c-dev.h, linux/i2c.h
I2C_SLAVE, I2C_SLAVE_FORCE, I2C_TENBIT, I2C_FUNCS, I2C_RDWR, I2C_PEC = 0x0703, 0x0706, 0x0704, 0x0705, 0x0707, 0x0708
I2C_SMBUS = 0x0720
I2C_M_RD = 0x0001
I2C_FUNC_I2C = 0x00000001


class I2cMsg(ctypes.Structure):
    _fields_ = [("addr", ctypes.c_uint16), ("flags", ctypes.c_uint16), ("len", ctypes.c_uint16),
                ("buf", ctypes.POINTER(ctypes.c_uint8))]


class I2cRdwrData(ctypes.Structure):
    _fields_ = [("msgs", ctypes.POINTER(I2cMsg)), ("nmsgs", ctypes.c_uint32)]


class I2cSmbusData(ctypes.Structure):
    _fields_ = [("read_write", ctypes.c_uint8), ("command", ctypes.c_uint8), ("size", ctypes.c_uint32),
                ("data", ctypes.c_void_p)]


# linux/gpio.h
def _iowr(nr, size):
    return (3 << 30) | (size << 16) | (0xB4 << 8) | nr


def _ior(nr, size):
    return (2 << 30) | (size << 16) | (0xB4 << 8) | nr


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


GPIO_GET_CHIPINFO_IOCTL = _ior(0x01, ctypes.sizeof(GpiochipInfo))
GPIO_GET_LINEINFO_IOCTL = _iowr(0x02, ctypes.sizeof(GpiolineInfo))
GPIO_GET_LINEHANDLE_IOCTL = _iowr(0x03, ctypes.sizeof(GpiohandleRequest))
GPIOHANDLE_GET_LINE_VALUES_IOCTL = _iowr(0x08, ctypes.sizeof(GpiohandleData))
GPIOHANDLE_SET_LINE_VALUES_IOCTL = _iowr(0x09, ctypes.sizeof(GpiohandleData))

GPIOLINE_FLAG_KERNEL, GPIOLINE_FLAG_IS_OUT, GPIOLINE_FLAG_ACTIVE_LOW = 1, 2, 4
GPIOLINE_FLAG_OPEN_DRAIN = 8
REQ_INPUT, REQ_OUTPUT, REQ_ACTIVE_LOW, REQ_OPEN_DRAIN, REQ_OPEN_SOURCE = 1, 2, 4, 8, 16
REQ_PULL_UP, REQ_PULL_DOWN, REQ_BIAS_DISABLE = 32, 64, 128

# asm-generic/termbits.h: struct termios2 is 44 bytes
TCGETS2, TCSETS2 = 0x802C542A, 0x402C542B
TERMIOS2_FORMAT = "4I B 19s 2I"
BOTHER = 0o010000
CBAUD = 0o010017
