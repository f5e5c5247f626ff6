"""Device behaviour that must be the same on the simulator and on a real
kernel. On the host every test runs against the device simulator and a pty;
inside the kernel lane's guest (LORV_KERNEL_LANE names its device table) the
same test bodies run against i2c-dev with a real adapter driver, gpio-mockup
and gpio-sim, and a 16550 UART on the 8250 driver."""

import errno
import gc
import json
import os
import time

import pytest

import lorv
from conftest import open_fds, simulator
from ttyutil import (BOTHER, CAP_SYS_ADMIN, CBAUD, CS5, CS6, CS7, CS8, CSIZE, CSTOPB, PARENB, PARODD, PtyPair,
                     queued, termios2, without_capabilities)

pytestmark = pytest.mark.kernel_lane

LANE = os.environ.get("LORV_KERNEL_LANE")


def lane_table():
    with open(LANE) as f:
        return json.load(f)


def kernel_lane():
    if not LANE:
        pytest.skip("runs inside the kernel lane's guest only")
    return lane_table()


# --- backends -------------------------------------------------------------------

class Eeprom:
    def __init__(self, path, address, absent):
        self.path, self.address, self.absent = path, address, absent


@pytest.fixture(params=["simulator", "kernel"])
def eeprom(request, no_fd_leak):
    if request.param == "simulator":
        sim = simulator()
        sim.i2c_adapter("/dev/i2c-4").device(0x50, memory=256)
        yield Eeprom("/dev/i2c-4", 0x50, 0x51)
    else:
        table = kernel_lane()["i2c"]["eeprom"]
        yield Eeprom(table["path"], table["address"], table["absent_address"])
    gc.collect()


class Chip:
    def __init__(self, path, lines):
        self.path, self.lines = path, lines


@pytest.fixture(params=["simulator", "kernel-mockup", "kernel-sim"])
def chip(request, no_fd_leak):
    if request.param == "simulator":
        simulator().gpio_chip("/dev/gpiochip4", 8)
        yield Chip("/dev/gpiochip4", 8)
    else:
        table = kernel_lane()["gpio"][request.param.split("-")[1]]
        yield Chip(table["path"], table["lines"])
    gc.collect()


class UartLink:
    """A real UART and the port wired to it, both held raw by the test."""

    def __init__(self, path, far):
        self.path = path
        self.slave = os.open(path, os.O_RDWR | os.O_NOCTTY | os.O_NONBLOCK)
        self.master = os.open(far, os.O_RDWR | os.O_NOCTTY | os.O_NONBLOCK)
        import termios
        for fd in (self.slave, self.master):
            attrs = termios.tcgetattr(fd)
            attrs[0] = attrs[1] = attrs[3] = 0
            attrs[2] = termios.CS8 | termios.CREAD | termios.CLOCAL
            attrs[4] = attrs[5] = termios.B115200
            termios.tcsetattr(fd, termios.TCSANOW, attrs)
            termios.tcflush(fd, termios.TCIOFLUSH)
        self.real_uart = True

    send = PtyPair.send
    wait_queued = PtyPair.wait_queued
    receive = PtyPair.receive

    def close(self):
        os.close(self.master)
        os.close(self.slave)


@pytest.fixture(params=["pty", "kernel-uart"])
def link(request):
    if request.param == "pty":
        pair = PtyPair()
        pair.real_uart = False
    else:
        table = kernel_lane()["serial"]["uart"]
        pair = UartLink(table["path"], table["far"])
    yield pair
    pair.close()


# --- I2C ----------------------------------------------------------------------

def test_eeprom_write_then_read_back(eeprom):
    bus = lorv.I2CBus(eeprom.address, eeprom.path)
    bus.write([0x40, 0xCA, 0xFE, 0x00, 0x42])
    bus.write([0x40])
    assert bus.read(4) == [0xCA, 0xFE, 0x00, 0x42]
    bus.write(bytes([0x41]))
    assert bus.read(length=2) == [0xFE, 0x00]
    bus.write([])  # an address-only message is acknowledged


def test_absent_peripheral_gives_the_fixed_messages(eeprom):
    bus = lorv.I2CBus(eeprom.absent, eeprom.path)
    for _ in range(2):
        with pytest.raises(ValueError, match="^Failed to read from I2C bus$"):
            bus.read(1)
        with pytest.raises(ValueError, match="^Failed to write to I2C bus$"):
            bus.write([0])


@pytest.mark.parametrize("address", [0x80, 0xFF])
def test_address_beyond_seven_bits_is_refused_at_each_call(eeprom, address):
    bus = lorv.I2CBus(address, eeprom.path)
    before = open_fds()
    for _ in range(3):
        with pytest.raises(ValueError, match="^Failed to read from I2C bus$"):
            bus.read(1)
    assert open_fds() == before


def test_write_longer_than_a_message_is_refused(eeprom):
    bus = lorv.I2CBus(eeprom.address, eeprom.path)
    with pytest.raises(ValueError, match="^Failed to write to I2C bus$"):
        bus.write(bytes(65536))


def test_instances_do_not_accumulate_descriptors(eeprom):
    before = open_fds()
    for _ in range(50):
        bus = lorv.I2CBus(eeprom.address, eeprom.path)
        bus.read(1)
        del bus
    assert open_fds() == before


def test_i2c_constructor_refuses_what_is_not_an_adapter(eeprom, tmp_path):
    for path in ("/dev/null", str(tmp_path / "missing")):
        with pytest.raises(ValueError) as info:
            lorv.I2CBus(0x50, path)
        assert info.value.args == ("Failed to open I2C bus at " + path,)


def test_smbus_only_adapter_binds_but_refuses_the_transfer(no_fd_leak):
    stub = kernel_lane()["i2c"]["stub"]
    bus = lorv.I2CBus(stub["address"], stub["path"])
    with pytest.raises(ValueError, match="^Failed to read from I2C bus$"):
        bus.read(1)
    del bus
    gc.collect()


# --- GPIO ---------------------------------------------------------------------

def test_lines_are_driven_and_read_back(chip):
    for offset in (0, chip.lines - 1):
        gpio = lorv.GPIO(chip.path, offset, "in", "high")
        assert gpio.get_state() == "low"  # requested as an output at 0
        for state in ("high", "low", "high"):
            gpio.set_state(state)
            assert gpio.get_state() == state
        del gpio


def test_a_held_line_is_busy_until_its_instance_goes(chip):
    first = lorv.GPIO(chip.path, 1, "out", "low")
    before = open_fds()
    with pytest.raises(ValueError) as info:
        lorv.GPIO(chip.path, 1, "in", "low")
    assert info.value.args == ("Ioctl to get line handle failed: EBUSY: Device or resource busy",)
    assert open_fds() == before
    del first
    gc.collect()
    lorv.GPIO(chip.path, 1, "in", "low")


def test_offset_past_the_last_line(chip):
    with pytest.raises(ValueError) as info:
        lorv.GPIO(chip.path, chip.lines, "in", "low")
    assert info.value.args == (f"Offset {chip.lines} is out of range",)


def test_output_direction_cannot_be_read_but_can_be_driven(chip):
    gpio = lorv.GPIO(chip.path, 2, "out", "low")
    with pytest.raises(ValueError):
        gpio.get_state()
    gpio.set_state("high")


# --- serial -------------------------------------------------------------------

@pytest.mark.parametrize("byte_size,csize", [(5, CS5), (6, CS6), (7, CS7), (8, CS8)])
@pytest.mark.parametrize("parity,bits", [("None", 0), ("Odd", PARENB | PARODD), ("Even", PARENB)])
def test_framing_and_rate(link, byte_size, csize, parity, bits):
    bus = lorv.SerialBus(link.path, 250000, byte_size, parity, 2)
    bus.open()
    t = termios2(link.slave)
    assert t["cflag"] & CBAUD == BOTHER and (t["ispeed"], t["ospeed"]) == (250000, 250000)
    assert t["cflag"] & CSTOPB
    if link.real_uart:  # a pty forces CS8 and no parity whatever it is given
        assert t["cflag"] & CSIZE == csize
        assert t["cflag"] & (PARENB | PARODD) == bits
    bus.close()


def test_data_crosses_both_ways(link):
    bus = lorv.SerialBus(link.path, 115200, 8, "None", 1)
    bus.open()
    bus.write(bytes(range(64)))
    bus.flush()
    assert link.receive(64) == bytes(range(64))
    link.send(b"\x00\xffhello")
    assert bus.input_waiting() == 7
    assert bus.read(3, 1) == [0, 255, ord("h")]
    assert bus.read(10, 0.3) == list(b"ello")
    bus.close()


def test_read_deadline_on_a_silent_line(link):
    bus = lorv.SerialBus(link.path, 115200, None, None, None)
    bus.open()
    start = time.monotonic()
    assert bus.read(4, 0.4) == []
    assert 0.4 <= time.monotonic() - start < 5
    bus.close()


def test_exclusive_use(link):
    first = lorv.SerialBus(link.path, 115200, None, None, None)
    first.open()
    second = lorv.SerialBus(link.path, 115200, None, None, None)
    with without_capabilities(CAP_SYS_ADMIN):
        with pytest.raises(ValueError) as info:
            second.open()
        assert info.value.args == ('Failed to open serial port: Error { kind: Unknown, description: "Device or resource busy" }',)
        first.close()
        second.open()
        second.close()
