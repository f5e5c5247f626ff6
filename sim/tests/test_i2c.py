"""i2c-dev adapters as the kernel's dev-interface documents them."""

import ctypes
import errno
import fcntl
import os

import pytest

import devsim
from testkit.uapi import (I2C_FUNC_I2C, I2C_FUNCS, I2C_M_RD, I2C_PEC, I2C_RDWR, I2C_SLAVE, I2C_SLAVE_FORCE,
                        I2cMsg, I2cRdwrData)

BUS = "/dev/i2c-3"
EEPROM, SILENT, HELD, EMPTY = 0x50, 0x51, 0x52, 0x60


@pytest.fixture
def eeprom():
    adapter = devsim.i2c_adapter(BUS)
    device = adapter.device(EEPROM, memory=256)
    adapter.nack(SILENT)
    adapter.busy(HELD)
    return device


@pytest.fixture
def adapter_fd(eeprom):
    fd = os.open(BUS, os.O_RDWR | os.O_CLOEXEC)
    yield fd
    os.close(fd)


def rdwr(fd, *messages):
    """Issues I2C_RDWR with messages given as (addr, flags, bytes or read length)."""
    msgs = (I2cMsg * max(len(messages), 1))()
    buffers = []
    for i, (addr, flags, data) in enumerate(messages):
        buf = (ctypes.c_uint8 * max(data if isinstance(data, int) else len(data), 1))()
        if not isinstance(data, int):
            buf[:len(data)] = list(data)
        buffers.append(buf)
        msgs[i] = I2cMsg(addr, flags, data if isinstance(data, int) else len(data),
                         ctypes.cast(buf, ctypes.POINTER(ctypes.c_uint8)))
    arg = I2cRdwrData(msgs, len(messages))
    result = fcntl.ioctl(fd, I2C_RDWR, arg)
    return result, [bytes(b[:m[2] if isinstance(m[2], int) else len(m[2])]) for b, m in zip(buffers, messages)]


def errno_of(call, *args):
    with pytest.raises(OSError) as info:
        call(*args)
    return info.value.errno


@pytest.mark.parametrize("request_, address, expected", [
    (I2C_SLAVE, 0x00, None),
    (I2C_SLAVE, EEPROM, None),
    (I2C_SLAVE, 0x7F, None),
    (I2C_SLAVE, 0x80, errno.EINVAL),   # above seven bits without ten-bit mode
    (I2C_SLAVE, 0x3FF, errno.EINVAL),
    (I2C_SLAVE, HELD, errno.EBUSY),    # a kernel driver holds it
    (I2C_SLAVE_FORCE, HELD, None),     # ...which FORCE overrides
    (I2C_SLAVE_FORCE, 0x80, errno.EINVAL),
])
def test_slave_address_rules(adapter_fd, request_, address, expected):
    if expected is None:
        assert fcntl.ioctl(adapter_fd, request_, address) == 0
    else:
        assert errno_of(fcntl.ioctl, adapter_fd, request_, address) == expected


def test_funcs_and_pec(adapter_fd):
    funcs = ctypes.c_ulong(0)
    fcntl.ioctl(adapter_fd, I2C_FUNCS, funcs)
    assert funcs.value & I2C_FUNC_I2C
    assert fcntl.ioctl(adapter_fd, I2C_PEC, 0) == 0
    assert [e["arg"] for e in devsim.log(BUS) if e["request"] == "I2C_PEC"] == [0]


@pytest.mark.parametrize("count, length, expected", [
    (0, 0, errno.EINVAL),
    (1, 0, None),
    (42, 0, None),
    (43, 0, errno.EINVAL),
    (1, 8192, None),
    (1, 8193, errno.EINVAL),
])
def test_rdwr_limits(adapter_fd, count, length, expected):
    messages = [(EEPROM, I2C_M_RD, length)] * count
    if expected is None:
        assert rdwr(adapter_fd, *messages)[0] == count
    else:
        assert errno_of(rdwr, adapter_fd, *messages) == expected


def test_eeprom_write_sets_pointer_and_read_follows_it(adapter_fd, eeprom):
    rdwr(adapter_fd, (EEPROM, 0, [0x10, 0xDE, 0xAD, 0xBE]))
    assert eeprom.memory[0x10:0x13] == b"\xde\xad\xbe"
    # Register read: a write of the pointer, then a read after a repeated START.
    _, (_, data) = rdwr(adapter_fd, (EEPROM, 0, [0x11]), (EEPROM, I2C_M_RD, 3))
    assert data == b"\xad\xbe\x00"
    # Reads go on where the last one stopped.
    _, (data,) = rdwr(adapter_fd, (EEPROM, I2C_M_RD, 1))
    assert data == b"\x00" and eeprom.pointer == 0x15


def test_eeprom_pointer_wraps_at_the_end(adapter_fd, eeprom):
    rdwr(adapter_fd, (EEPROM, 0, [0xFF, 1, 2, 3]))
    memory = eeprom.memory
    assert (memory[0xFF], memory[0], memory[1]) == (1, 2, 3)
    _, (_, data) = rdwr(adapter_fd, (EEPROM, 0, [0xFE]), (EEPROM, I2C_M_RD, 4))
    assert data == b"\x00\x01\x02\x03"


def test_initial_memory_from_bytes(adapter_fd):
    devsim.i2c_adapter(BUS).device(0x57, memory=b"\x01\x02\x03\x04")
    _, (_, data) = rdwr(adapter_fd, (0x57, 0, [2]), (0x57, I2C_M_RD, 3))
    assert data == b"\x03\x04\x01"


def test_zero_length_write_is_an_acknowledged_probe(adapter_fd, eeprom):
    assert rdwr(adapter_fd, (EEPROM, 0, b""))[0] == 1
    assert eeprom.memory == bytes(256)


@pytest.mark.parametrize("address", [SILENT, EMPTY])
def test_address_without_acknowledge(adapter_fd, address):
    assert errno_of(rdwr, adapter_fd, (address, 0, [0])) == errno.ENXIO
    assert errno_of(rdwr, adapter_fd, (address, I2C_M_RD, 1)) == errno.ENXIO


def test_adapter_reports_its_own_nack_errno():
    devsim.i2c_adapter("/dev/i2c-9", nack_errno=errno.EREMOTEIO)
    fd = os.open("/dev/i2c-9", os.O_RDWR)
    try:
        assert errno_of(rdwr, fd, (0x20, 0, [0])) == errno.EREMOTEIO
    finally:
        os.close(fd)


def test_transfer_stops_at_the_first_unacknowledged_message(adapter_fd, eeprom):
    assert errno_of(rdwr, adapter_fd, (EEPROM, 0, [0, 7]), (SILENT, 0, [0]), (EEPROM, 0, [1, 9])) == errno.ENXIO
    assert eeprom.memory[:2] == b"\x07\x00"


def test_binding_belongs_to_the_descriptor(adapter_fd, eeprom):
    rdwr(adapter_fd, (EEPROM, 0, [0, 0x5A]))
    other = os.open(BUS, os.O_RDWR)
    try:
        fcntl.ioctl(adapter_fd, I2C_SLAVE, EEPROM)
        # `other` is still bound to address 0, where nothing answers.
        assert errno_of(os.read, other, 1) == errno.ENXIO
        assert os.write(adapter_fd, b"\x00") == 1  # plain write: sets the pointer
        assert os.read(adapter_fd, 1) == b"\x5a"
    finally:
        os.close(other)


def test_adapter_opened_read_only_still_transfers(eeprom):
    fd = os.open(BUS, os.O_RDONLY | os.O_CLOEXEC)
    try:
        assert fcntl.ioctl(fd, I2C_SLAVE, EEPROM) == 0
        assert rdwr(fd, (EEPROM, 0, [3, 4]))[0] == 1
        assert fcntl.fcntl(fd, fcntl.F_GETFD) & fcntl.FD_CLOEXEC
    finally:
        os.close(fd)
    assert eeprom.memory[3] == 4


def test_log_decodes_rdwr_messages(adapter_fd):
    devsim.clear_log()
    rdwr(adapter_fd, (EEPROM, 0, [0x00, 0x42]))
    rdwr(adapter_fd, (EEPROM, 0, [0x00]), (EEPROM, I2C_M_RD, 2))
    with pytest.raises(OSError):
        rdwr(adapter_fd, (SILENT, 0, [1]))
    first, second, third = [e for e in devsim.log(BUS) if e["request"] == "I2C_RDWR"]
    assert first["result"] == 1
    assert first["msgs"] == [{"addr": EEPROM, "flags": 0, "len": 2, "buf": b"\x00\x42"}]
    assert second["msgs"][1] == {"addr": EEPROM, "flags": I2C_M_RD, "len": 2, "buf": b"\x42\x00"}
    assert third["result"] == -errno.ENXIO


def test_injected_faults_hit_the_named_request_only(no_leak, adapter_fd):
    devsim.fail(BUS, "I2C_RDWR", errno.ETIMEDOUT, times=2)
    assert errno_of(rdwr, adapter_fd, (EEPROM, 0, [0])) == errno.ETIMEDOUT
    assert fcntl.ioctl(adapter_fd, I2C_SLAVE, EEPROM) == 0
    assert errno_of(rdwr, adapter_fd, (EEPROM, 0, [0])) == errno.ETIMEDOUT
    assert rdwr(adapter_fd, (EEPROM, 0, [0]))[0] == 1
    injected = [e for e in devsim.log(BUS) if e.get("injected")]
    assert [e["request"] for e in injected] == ["I2C_RDWR", "I2C_RDWR"]


def test_open_fault_opens_nothing(eeprom):
    before = len(os.listdir("/proc/self/fd"))
    devsim.fail(BUS, "open", errno.EACCES)
    with pytest.raises(PermissionError):
        os.open(BUS, os.O_RDWR)
    assert len(os.listdir("/proc/self/fd")) == before
    fd = os.open(BUS, os.O_RDWR)
    assert [d["kind"] for d in devsim.open_descriptors()] == ["i2c-adapter"]
    os.close(fd)
    assert devsim.open_descriptors() == []
    opens = [e for e in devsim.log(BUS) if e["request"] == "open"]
    assert [e["result"] for e in opens] == [-errno.EACCES, fd]


def test_unknown_request_is_enotty(adapter_fd):
    assert errno_of(fcntl.ioctl, adapter_fd, 0x5401, bytes(60)) == errno.ENOTTY  # TCGETS


def test_memory_and_pointer_can_be_changed_without_touching_each_other():
    device = devsim.i2c_adapter("/dev/i2c-3").device(0x50, memory=8)
    fd = os.open("/dev/i2c-3", os.O_RDWR)
    try:
        fcntl.ioctl(fd, 0x0703, 0x50)
        os.write(fd, b"\x02")  # the pointer to 2
        device.memory = b"abcdefgh"
        assert device.pointer == 2
        device.store(6, b"XY")
        assert os.read(fd, 3) == b"cde"
        device.pointer = 6
        assert os.read(fd, 2) == b"XY"
        with pytest.raises(ValueError):
            device.memory = b"short"
        with pytest.raises(ValueError):
            device.store(7, b"toolong")
        with pytest.raises(ValueError):
            device.pointer = 8
    finally:
        os.close(fd)
