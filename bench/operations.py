"""The benchmarked operations and, for each, the contenders that do it.

Each contender does the operation the way its library's user would write it,
with its own descriptor of the same device, in a plain loop
(`for _ in repeat(None, n): ...`); the C floor does the same system calls in
a C loop of n. Every Python contender pays the same loop and call cost.
"""

import ctypes
from itertools import repeat

import lorv
import serial
import smbus2
from periphery import I2C, Serial
from periphery.gpio_cdev1 import Cdev1GPIO

from devices import BAUD, EEPROM, GPIO_CHIP, I2C_ADAPTER, LINES
from harness import Contender

LORV, PERIPHERY, PYSERIAL, SMBUS2, FLOOR = "lorv", "python-periphery", "pyserial", "smbus2", "C floor"

# What a target asks of an operation (see report.py).
FAST_PEERS = "fast"  # GPIO, I2C: at least 3x the calls per second of each peer
SERIAL = "serial"  # ahead of each peer, within 1.2x the time of the C floor
BULK = "bulk"  # as SERIAL; losing to pyserial is expected (one system call per byte)


class Operation:
    def __init__(self, key, title, target, contenders, more_rounds=1, same_calls=False):
        self.key = key
        self.title = title
        self.target = target
        self.contenders = contenders
        self.more_rounds = more_rounds  # times the run's rounds (a batch of one call is noisier)
        # Whether every peer makes the same system calls as lorv: then the
        # time above the C floor is each contender's own cost.
        self.same_calls = same_calls

    @property
    def peers(self):
        return [c.name for c in self.contenders if c.name not in (LORV, FLOOR)]


def gpio_operations(floor):
    chip = GPIO_CHIP
    bchip = chip.encode()
    ours_set = lorv.GPIO(chip, LINES["set", LORV], "out", "low")
    ours_get = lorv.GPIO(chip, LINES["get", LORV], "in", "low")
    # periphery.GPIO picks the uAPI v2 class on kernels from 5.10 on; lorv
    # speaks v1, so like is timed against like: the same release's v1 class.
    theirs_set = Cdev1GPIO(chip, LINES["set", PERIPHERY], "out")
    theirs_get = Cdev1GPIO(chip, LINES["get", PERIPHERY], "in")
    floor_set, _ = floor.gpio_request(chip, LINES["set", FLOOR])
    floor_get, _ = floor.gpio_request(chip, LINES["get", FLOOR])

    def lorv_set(n, f=ours_set.set_state):
        for _ in repeat(None, n):
            f("high")

    def periphery_set(n, f=theirs_set.write):
        for _ in repeat(None, n):
            f(True)

    def lorv_get(n, f=ours_get.get_state):
        for _ in repeat(None, n):
            f()

    def periphery_get(n, f=theirs_get.read):
        for _ in repeat(None, n):
            f()

    line = LINES["construct", None]

    def lorv_construct(n, make=lorv.GPIO):
        for _ in repeat(None, n):
            make(chip, line, "out", "low")  # freed at once: the deallocator releases the line

    def periphery_construct(n, make=Cdev1GPIO):
        for _ in repeat(None, n):
            make(chip, line, "out").close()

    return [
        Operation("gpio_set", 'GPIO.set_state("high")', FAST_PEERS, [
            Contender(LORV, lorv_set),
            Contender(PERIPHERY, periphery_set),
            Contender(FLOOR, lambda n: floor.check(floor.floor_gpio_set(floor_set, 1, n), "set")),
        ], same_calls=True),
        Operation("gpio_get", "GPIO.get_state()", FAST_PEERS, [
            Contender(LORV, lorv_get),
            Contender(PERIPHERY, periphery_get),
            Contender(FLOOR, lambda n: floor.check(floor.floor_gpio_get(floor_get, n), "get")),
        ], same_calls=True),
        Operation("gpio_new", "GPIO construct + free", FAST_PEERS, [
            Contender(LORV, lorv_construct),
            Contender(PERIPHERY, periphery_construct),
            Contender(FLOOR, lambda n: floor.check(floor.floor_gpio_construct(bchip, line, n), "construct")),
        ]),
    ]


def i2c_operations(floor):
    adapter = I2C_ADAPTER
    badapter = adapter.encode()
    ours = lorv.I2CBus(EEPROM, adapter)
    ours.write([0x10])  # the first transfer binds the descriptor to the address
    theirs = I2C(adapter)
    smbus = smbus2.SMBus(adapter)
    floor_fd = floor.check(floor.floor_i2c_open(badapter, EEPROM, 1), "open")
    floor_out = (ctypes.c_uint8 * 2)(0x10, 0xA5)
    floor_in = (ctypes.c_uint8 * 16)()
    two = [0x10, 0xA5]  # register pointer 0x10, then one data byte

    def lorv_write(n, f=ours.write, data=two):
        for _ in repeat(None, n):
            f(data)

    def periphery_write(n, f=theirs.transfer, message=I2C.Message, data=two):
        for _ in repeat(None, n):
            f(EEPROM, [message(data)])

    def smbus2_write(n, f=smbus.i2c_rdwr, message=smbus2.i2c_msg.write, data=two):
        for _ in repeat(None, n):
            f(message(EEPROM, data))

    def lorv_read(n, f=ours.read):
        for _ in repeat(None, n):
            f(16)

    def periphery_read(n, f=theirs.transfer, message=I2C.Message):
        for _ in repeat(None, n):
            messages = [message([0] * 16, read=True)]
            f(EEPROM, messages)
            messages[0].data

    def smbus2_read(n, f=smbus.i2c_rdwr, message=smbus2.i2c_msg.read):
        for _ in repeat(None, n):
            m = message(EEPROM, 16)
            f(m)
            list(m)

    def lorv_construct(n, make=lorv.I2CBus):
        for _ in repeat(None, n):
            make(EEPROM, adapter)

    def periphery_construct(n, make=I2C):
        for _ in repeat(None, n):
            make(adapter).close()

    def smbus2_construct(n, make=smbus2.SMBus):
        for _ in repeat(None, n):
            make(adapter).close()

    def floor_transfer(reading, buffer, length):
        return lambda n: floor.check(
            floor.floor_i2c_transfer(floor_fd, EEPROM, reading, buffer, length, n), "I2C_RDWR")

    return [
        Operation("i2c_write", "I2CBus.write(2 bytes)", FAST_PEERS, [
            Contender(LORV, lorv_write),
            Contender(PERIPHERY, periphery_write),
            Contender(SMBUS2, smbus2_write),
            Contender(FLOOR, floor_transfer(0, floor_out, 2)),
        ], same_calls=True),
        Operation("i2c_read", "I2CBus.read(16)", FAST_PEERS, [
            Contender(LORV, lorv_read),
            Contender(PERIPHERY, periphery_read),
            Contender(SMBUS2, smbus2_read),
            Contender(FLOOR, floor_transfer(1, floor_in, 16)),
        ], same_calls=True),
        Operation("i2c_new", "I2CBus construct + free", FAST_PEERS, [
            Contender(LORV, lorv_construct),
            Contender(PERIPHERY, periphery_construct),
            Contender(SMBUS2, smbus2_construct),
            Contender(FLOOR, lambda n: floor.check(floor.floor_i2c_construct(badapter, n), "construct")),
        ]),
    ]


def serial_operations(floor, pty):
    path = pty.path
    bpath = path.encode()
    ours = lorv.SerialBus(path, BAUD, 8, "None", 1)
    ours.open()
    theirs = Serial(path, BAUD)
    pys = serial.Serial(path, BAUD, timeout=1.0)
    floor_fd = floor.check(floor.floor_serial_open(bpath, BAUD), "open")
    one = b"\x55"
    block = bytes(range(256)) * 16  # 4 KiB
    floor_one = ctypes.create_string_buffer(one, 1)
    floor_block = ctypes.create_string_buffer(block, len(block))
    floor_in = ctypes.create_string_buffer(len(block))

    def lorv_waiting(n, f=ours.input_waiting):
        for _ in repeat(None, n):
            f()

    def periphery_waiting(n, f=theirs.input_waiting):
        for _ in repeat(None, n):
            f()

    def pyserial_waiting(n, port=pys):
        for _ in repeat(None, n):
            port.in_waiting

    def writes(f, data):
        def batch(n):
            for _ in repeat(None, n):
                f(data)
        return batch

    def floor_write(buffer, length):
        return lambda n: floor.check(floor.floor_serial_write(floor_fd, buffer, length, n), "write")

    def reads(name, read):
        def batch(n):
            for _ in repeat(None, n):
                got = read()
                if got != len(block):
                    raise RuntimeError("%s read %d of %d queued bytes" % (name, got, len(block)))
        return batch

    def lorv_open_close(n, make=lorv.SerialBus):
        for _ in repeat(None, n):
            port = make(path, BAUD, 8, "None", 1)
            port.open()
            port.close()

    def periphery_open_close(n, make=Serial):
        for _ in repeat(None, n):
            make(path, BAUD).close()

    def pyserial_open_close(n, make=serial.Serial):
        for _ in repeat(None, n):
            make(path, BAUD).close()

    # What one batch may send before the master side is drained. The slave's
    # writes wait in the pty's buffer (a few KiB, counted in whole chunks)
    # and in the master's line discipline (4095 bytes); past that a writer
    # waits for room that only the drain after the batch would make.
    write_budget = 4096

    def written(size):
        return lambda n: pty.drain(n * size)

    def queued(n):
        pty.flush_input()
        pty.queue(block)

    def write_contenders(data, buffer):
        size = len(data)
        limit = max(1, write_budget // size)
        return [
            Contender(LORV, writes(ours.write, data), limit, after=written(size)),
            Contender(PERIPHERY, writes(theirs.write, data), limit, after=written(size)),
            Contender(PYSERIAL, writes(pys.write, data), limit, after=written(size)),
            Contender(FLOOR, floor_write(buffer, size), limit, after=written(size)),
        ]

    return [
        Operation("serial_waiting", "SerialBus.input_waiting()", SERIAL, [
            Contender(LORV, lorv_waiting),
            Contender(PERIPHERY, periphery_waiting),
            Contender(PYSERIAL, pyserial_waiting),
            Contender(FLOOR, lambda n: floor.check(floor.floor_serial_input_waiting(floor_fd, n), "FIONREAD")),
        ], same_calls=True),
        Operation("serial_write1", "SerialBus.write(1 byte)", SERIAL, write_contenders(one, floor_one)),
        Operation("serial_write4k", "SerialBus.write(4 KiB)", BULK, write_contenders(block, floor_block)),
        Operation("serial_read4k", "SerialBus.read(4 KiB queued)", BULK, [
            Contender(LORV, reads(LORV, lambda: len(ours.read(len(block), 1.0))), 1, before=queued),
            Contender(PERIPHERY, reads(PERIPHERY, lambda: len(theirs.read(len(block), 1.0))), 1, before=queued),
            Contender(PYSERIAL, reads(PYSERIAL, lambda: len(pys.read(len(block)))), 1, before=queued),
            Contender(FLOOR, reads(FLOOR, lambda: floor.floor_serial_read(floor_fd, floor_in, len(block), 1.0)),
                      1, before=queued),
        ], more_rounds=2),
        Operation("serial_new", "SerialBus construct + open + close + free", SERIAL, [
            Contender(LORV, lorv_open_close),
            Contender(PERIPHERY, periphery_open_close),
            Contender(PYSERIAL, pyserial_open_close),
            Contender(FLOOR, lambda n: floor.check(floor.floor_serial_open_close(bpath, BAUD, n), "open")),
        ]),
    ]
