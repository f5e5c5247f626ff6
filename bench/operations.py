"""The benchmarked operations and, for each, the contenders that do it.

Each contender does the operation the way its library's user would write it,
with its own descriptor of the same device, in a plain loop
(`for _ in repeat(None, n): ...`); the C floor does the same system calls in
a C loop of n. Every Python contender pays the same loop and call cost.
"""

import ctypes
import os
from itertools import repeat

import call_floor
import gpiod
import lorv
import periphery
import serial
import smbus2
from gpiod.line import Direction, Value
from periphery import I2C, Serial
from periphery.gpio_cdev1 import Cdev1GPIO

from devices import BAUD, EEPROM, GPIO_CHIP, I2C_ADAPTER, LINES
import harness
from harness import Contender, call_loop as nothing_loop

LORV, PERIPHERY, PYSERIAL, SMBUS2, FLOOR = "lorv", "python-periphery", "pyserial", "smbus2", "C floor"
PERIPHERY_V1 = "python-periphery v1"  # its uAPI v1 class, the one lorv's calls match
GPIOD = "gpiod"  # libgpiod 2's own bindings (uAPI v2)
SMBUS2_PREPARED = "smbus2 prepared"  # one i2c_msg made once and sent again and again
# The do-nothing call (bench/call_floor.c): the same arguments taken the same
# way, no system call. With the C floor it is the floor of a Python call.
NOTHING = "do-nothing call"
# The same system calls made from a do-nothing method (call_floor.c's
# writing_on_fd): the floor of a Python method that makes them.
METHOD = "the same calls from a do-nothing method"

# What a target asks of an operation (see report.py).
CALL_FLOOR = "call floor"  # within 1.05x the C floor plus the do-nothing call
SERIAL = "serial"  # no do-nothing call to add: within 1.2x the time of the C floor
BULK = "bulk"  # as SERIAL; losing to pyserial is expected (one system call per byte)


class Operation:
    def __init__(self, key, title, target, contenders, more_rounds=1, same_calls=()):
        self.key = key
        self.title = title
        self.target = target
        self.contenders = contenders
        self.more_rounds = more_rounds  # times the run's rounds (a batch of one call is noisier)
        # The peers that make the same system calls as lorv: the time they
        # take above the C floor is their own cost.
        self.same_calls = tuple(same_calls)

    @property
    def peers(self):
        return [c.name for c in self.contenders if c.name not in (LORV, FLOOR, NOTHING)]


def gpio_operations(floor):
    chip = GPIO_CHIP
    bchip = chip.encode()
    nothing = call_floor.Nothing()
    ours_set = lorv.GPIO(chip, LINES["set", LORV], "out", "low")
    ours_get = lorv.GPIO(chip, LINES["get", LORV], "in", "low")
    # periphery.GPIO, as its users call it, picks its uAPI v2 class on this
    # chip; its v1 class makes the same requests as lorv.
    v1_set = Cdev1GPIO(chip, LINES["set", PERIPHERY_V1], "out")
    v1_get = Cdev1GPIO(chip, LINES["get", PERIPHERY_V1], "in")
    v2_set = periphery.GPIO(chip, LINES["set", PERIPHERY], "out")
    v2_get = periphery.GPIO(chip, LINES["get", PERIPHERY], "in")

    def gpiod_request(line, direction):
        return gpiod.request_lines(chip, consumer="bench",
                                   config={line: gpiod.LineSettings(direction=direction)})

    gpiod_set = gpiod_request(LINES["set", GPIOD], Direction.OUTPUT)
    gpiod_get = gpiod_request(LINES["get", GPIOD], Direction.INPUT)
    floor_set, _ = floor.gpio_request(chip, LINES["set", FLOOR])
    floor_get, _ = floor.gpio_request(chip, LINES["get", FLOOR])

    def lorv_set(n, f=ours_set.set_state):
        for _ in repeat(None, n):
            f("high")

    def periphery_set(gpio):
        def batch(n, f=gpio.write):
            for _ in repeat(None, n):
                f(True)
        return batch

    def gpiod_set_batch(n, f=gpiod_set.set_value, line=LINES["set", GPIOD], value=Value.ACTIVE):
        for _ in repeat(None, n):
            f(line, value)

    def lorv_get(n, f=ours_get.get_state):
        for _ in repeat(None, n):
            f()

    def periphery_get(gpio):
        def batch(n, f=gpio.read):
            for _ in repeat(None, n):
                f()
        return batch

    def gpiod_get_batch(n, f=gpiod_get.get_value, line=LINES["get", GPIOD]):
        for _ in repeat(None, n):
            f(line)

    line = LINES["construct", None]

    def lorv_construct(n, make=lorv.GPIO):
        for _ in repeat(None, n):
            make(chip, line, "out", "low")  # freed at once: the deallocator releases the line

    def periphery_construct(make):
        def batch(n):
            for _ in repeat(None, n):
                make(chip, line, "out").close()
        return batch

    def gpiod_construct(n, request=gpiod.request_lines, settings=gpiod.LineSettings):
        for _ in repeat(None, n):
            request(chip, consumer="bench", config={line: settings(direction=Direction.OUTPUT)}).release()

    return [
        Operation("gpio_set", 'GPIO.set_state("high")', CALL_FLOOR, [
            Contender(LORV, lorv_set),
            Contender(PERIPHERY, periphery_set(v2_set)),
            Contender(PERIPHERY_V1, periphery_set(v1_set)),
            Contender(GPIOD, gpiod_set_batch),
            Contender(FLOOR, lambda n: floor.check(floor.floor_gpio_set(floor_set, 1, n), "set")),
            Contender(NOTHING, nothing_loop(nothing.set_state, "high")),
        ], same_calls=[PERIPHERY_V1]),
        Operation("gpio_get", "GPIO.get_state()", CALL_FLOOR, [
            Contender(LORV, lorv_get),
            Contender(PERIPHERY, periphery_get(v2_get)),
            Contender(PERIPHERY_V1, periphery_get(v1_get)),
            Contender(GPIOD, gpiod_get_batch),
            Contender(FLOOR, lambda n: floor.check(floor.floor_gpio_get(floor_get, n), "get")),
            Contender(NOTHING, nothing_loop(nothing.get_state)),
        ], same_calls=[PERIPHERY_V1]),
        Operation("gpio_new", "GPIO construct + free", SERIAL, [
            Contender(LORV, lorv_construct),
            Contender(PERIPHERY, periphery_construct(periphery.GPIO)),
            Contender(PERIPHERY_V1, periphery_construct(Cdev1GPIO)),
            Contender(GPIOD, gpiod_construct),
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
    nothing = call_floor.Nothing()
    prepared_write = smbus2.i2c_msg.write(EEPROM, two)
    prepared_read = smbus2.i2c_msg.read(EEPROM, 16)

    def lorv_write(n, f=ours.write, data=two):
        for _ in repeat(None, n):
            f(data)

    def periphery_write(n, f=theirs.transfer, message=I2C.Message, data=two):
        for _ in repeat(None, n):
            f(EEPROM, [message(data)])

    def smbus2_write(n, f=smbus.i2c_rdwr, message=smbus2.i2c_msg.write, data=two):
        for _ in repeat(None, n):
            f(message(EEPROM, data))

    def smbus2_prepared_write(n, f=smbus.i2c_rdwr, message=prepared_write):
        for _ in repeat(None, n):
            f(message)

    def smbus2_prepared_read(n, f=smbus.i2c_rdwr, message=prepared_read):
        for _ in repeat(None, n):
            f(message)
            list(message)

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
        Operation("i2c_write", "I2CBus.write(2 bytes)", CALL_FLOOR, [
            Contender(LORV, lorv_write),
            Contender(PERIPHERY, periphery_write),
            Contender(SMBUS2, smbus2_write),
            Contender(SMBUS2_PREPARED, smbus2_prepared_write),
            Contender(FLOOR, floor_transfer(0, floor_out, 2)),
            Contender(NOTHING, nothing_loop(nothing.write, two)),
        ], same_calls=[PERIPHERY, SMBUS2, SMBUS2_PREPARED]),
        Operation("i2c_read", "I2CBus.read(16)", CALL_FLOOR, [
            Contender(LORV, lorv_read),
            Contender(PERIPHERY, periphery_read),
            Contender(SMBUS2, smbus2_read),
            Contender(SMBUS2_PREPARED, smbus2_prepared_read),
            Contender(FLOOR, floor_transfer(1, floor_in, 16)),
            Contender(NOTHING, nothing_loop(nothing.read, 16)),
        ], same_calls=[PERIPHERY, SMBUS2, SMBUS2_PREPARED]),
        Operation("i2c_new", "I2CBus construct + free", SERIAL, [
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
    nothing = call_floor.Nothing()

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
        ] + ([Contender(NOTHING, nothing_loop(nothing.write, data))] if size == 1 else [])

    return [
        Operation("serial_waiting", "SerialBus.input_waiting()", CALL_FLOOR, [
            Contender(LORV, lorv_waiting),
            Contender(PERIPHERY, periphery_waiting),
            Contender(PYSERIAL, pyserial_waiting),
            Contender(FLOOR, lambda n: floor.check(floor.floor_serial_input_waiting(floor_fd, n), "FIONREAD")),
            Contender(NOTHING, nothing_loop(nothing.input_waiting)),
        ], same_calls=[PERIPHERY, PYSERIAL]),
        Operation("serial_write1", "SerialBus.write(1 byte)", CALL_FLOOR, write_contenders(one, floor_one)),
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


def serial_write_from_a_method(floor, pty, rounds, batch_ns, between=None):
    """SerialBus.write(1 byte) against its ppoll and write(2) made from a
    do-nothing method (bench/call_floor.c's writing_on_fd): one line of text."""
    ours = lorv.SerialBus(pty.path, BAUD, 8, "None", 1)
    ours.open()
    method = call_floor.Nothing()
    fd = floor.check(floor.floor_serial_open(pty.path.encode(), BAUD), "open")
    method.use_fd(fd)
    one = b"\x55"
    samples = harness.measure([
        Contender(LORV, nothing_loop(ours.write, one), 4096, after=pty.drain),
        Contender(METHOD, nothing_loop(method.writing_on_fd, one), 4096, after=pty.drain),
    ], rounds, batch_ns, between=between)
    ours.close()
    os.close(fd)
    return ("SerialBus.write(1 byte) against its ppoll and write(2) made from a do-nothing method "
            "(bench/call_floor.c's writing_on_fd), the floor of any Python method making them: "
            "%.2f µs against %.2f µs, %.2fx." % (samples.median(LORV) / 1e3, samples.median(METHOD) / 1e3,
                                                  samples.ratio(LORV, METHOD)))
