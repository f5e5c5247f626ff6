"""i2c-dev on the lane's two adapters: the plain-I2C EEPROM adapter for
combined transfers, i2c-stub for the SMBus-only refusals."""

import errno
import fcntl
import os

import pytest

from testkit.fault_table import FAULTS, outcome
from testkit.uapi import (
    I2C_FUNC_I2C, I2C_FUNCS, I2C_MSG_MAX_LEN, I2C_PEC, I2C_RDWR_IOCTL_MAX_MSGS, I2C_SLAVE,
    I2C_SMBUS_READ, I2C_SMBUS_WRITE, Message, rdwr, smbus_byte_data,
)

pytestmark = pytest.mark.kernel_lane

EEPROM = 0x50


@pytest.fixture
def eeprom(devices, open_fd):
    return open_fd(devices["i2c"]["eeprom"]["path"])


@pytest.fixture
def stub(devices, open_fd):
    return open_fd(devices["i2c"]["stub"]["path"])


def funcs(fd):
    return int.from_bytes(fcntl.ioctl(fd, I2C_FUNCS, bytes(8)), "little")


def test_eeprom_adapter_is_plain_i2c_only(eeprom):
    assert funcs(eeprom) == I2C_FUNC_I2C


def test_combined_write_then_read_back(eeprom):
    fcntl.ioctl(eeprom, I2C_SLAVE, EEPROM)
    rdwr(eeprom, [Message(EEPROM, b"\x10\xde\xad\xbe\xef")])
    got = rdwr(eeprom, [Message(EEPROM, b"\x10"), Message(EEPROM, read=4)])[1].data
    assert got == b"\xde\xad\xbe\xef"


def test_register_pointer_wraps_at_256(eeprom):
    rdwr(eeprom, [Message(EEPROM, b"\xfe\x01\x02\x03\x04")])
    assert rdwr(eeprom, [Message(EEPROM, b"\xfe"), Message(EEPROM, read=4)])[1].data == b"\x01\x02\x03\x04"
    assert rdwr(eeprom, [Message(EEPROM, b"\x00"), Message(EEPROM, read=2)])[1].data == b"\x03\x04"


def test_plain_read_write_follow_the_pointer(eeprom):
    fcntl.ioctl(eeprom, I2C_SLAVE, EEPROM)
    assert os.write(eeprom, b"\x40\x11\x22") == 3
    assert os.write(eeprom, b"\x40") == 1
    assert os.read(eeprom, 2) == b"\x11\x22"


def test_smbus_calls_are_emulated_over_plain_i2c(eeprom):
    # No smbus_xfer on the adapter: the i2c core turns the SMBus call into
    # a write-then-read transfer of its own.
    fcntl.ioctl(eeprom, I2C_SLAVE, EEPROM)
    smbus_byte_data(eeprom, I2C_SMBUS_WRITE, 0x80, 0x5A)
    assert smbus_byte_data(eeprom, I2C_SMBUS_READ, 0x80) == 0x5A


@pytest.mark.parametrize("how", ["rdwr", "read", "write"])
def test_absent_address_is_not_acknowledged(eeprom, how):
    with pytest.raises(OSError) as e:
        if how == "rdwr":
            rdwr(eeprom, [Message(EEPROM + 1, b"\x00"), Message(EEPROM + 1, read=1)])
        else:
            fcntl.ioctl(eeprom, I2C_SLAVE, EEPROM + 1)
            os.read(eeprom, 1) if how == "read" else os.write(eeprom, b"\x00")
    assert e.value.errno == errno.ENXIO


def test_nak_anywhere_aborts_the_whole_transfer(eeprom):
    rdwr(eeprom, [Message(EEPROM, b"\x20\x00")])
    with pytest.raises(OSError) as e:
        rdwr(eeprom, [Message(EEPROM, b"\x20\x77"), Message(EEPROM + 1, read=1)])
    assert e.value.errno == errno.ENXIO
    assert rdwr(eeprom, [Message(EEPROM, b"\x20"), Message(EEPROM, read=1)])[1].data == b"\x00"


@pytest.mark.parametrize("count, ok", [(I2C_RDWR_IOCTL_MAX_MSGS, True), (I2C_RDWR_IOCTL_MAX_MSGS + 1, False)])
def test_i2c_dev_message_count_limit(eeprom, count, ok):
    messages = [Message(EEPROM, b"\x00")] + [Message(EEPROM, read=1) for _ in range(count - 1)]
    if ok:
        rdwr(eeprom, messages)
    else:
        with pytest.raises(OSError) as e:
            rdwr(eeprom, messages)
        assert e.value.errno == errno.EINVAL


@pytest.mark.parametrize("length, ok", [(I2C_MSG_MAX_LEN, True), (I2C_MSG_MAX_LEN + 1, False)])
def test_i2c_dev_message_length_limit(eeprom, length, ok):
    messages = [Message(EEPROM, b"\x00"), Message(EEPROM, read=length)]
    if ok:
        data = rdwr(eeprom, messages)[1].data
        assert data == data[:256] * (length // 256)  # 256-byte memory repeating
    else:
        with pytest.raises(OSError) as e:
            rdwr(eeprom, messages)
        assert e.value.errno == errno.EINVAL


def test_zero_messages_are_refused(eeprom):
    # i2c-dev rejects an empty transfer before it reaches the adapter.
    with pytest.raises(OSError) as e:
        rdwr(eeprom, [])
    assert e.value.errno == errno.EINVAL


def test_stub_binds_and_takes_pec_off(stub):
    fcntl.ioctl(stub, I2C_SLAVE, EEPROM)
    fcntl.ioctl(stub, I2C_PEC, 0)
    smbus_byte_data(stub, I2C_SMBUS_WRITE, 0x05, 0xA7)
    assert smbus_byte_data(stub, I2C_SMBUS_READ, 0x05) == 0xA7


def test_stub_refuses_combined_transfers(stub):
    fcntl.ioctl(stub, I2C_SLAVE, EEPROM)
    with pytest.raises(OSError) as e:
        rdwr(stub, [Message(EEPROM, b"\x00"), Message(EEPROM, read=1)])
    assert e.value.errno == errno.EOPNOTSUPP


@pytest.mark.parametrize("adapter", ["eeprom", "stub"])
def test_address_beyond_seven_bits_is_invalid(request, adapter):
    fd = request.getfixturevalue(adapter)
    with pytest.raises(OSError) as e:
        fcntl.ioctl(fd, I2C_SLAVE, 0x80)
    assert e.value.errno == errno.EINVAL


# The kernel's errno under each I2C row of the fault table, on the same
# messages lorv's call sends (one message per call).
REFUSING = 0x52
FAULT_MESSAGES = {
    "i2c-absent-read": Message(EEPROM + 1, read=1),
    "i2c-absent-write": Message(EEPROM + 1, b"\x00"),
    "i2c-refused-byte": Message(REFUSING, b"\x10\x42"),
}


@pytest.mark.parametrize("row", sorted(FAULT_MESSAGES))
def test_fault_table_errno_underneath(devices, eeprom, row):
    assert devices["i2c"]["eeprom"]["refusing_address"] == REFUSING
    with pytest.raises(OSError) as e:
        rdwr(eeprom, [FAULT_MESSAGES[row]])
    assert errno.errorcode[e.value.errno] == FAULTS[row].errno


def test_refused_data_byte_after_an_applied_message(eeprom):
    # The NAK comes on the second message's data: the first has happened.
    rdwr(eeprom, [Message(EEPROM, b"\x30\x00")])
    with pytest.raises(OSError) as e:
        rdwr(eeprom, [Message(EEPROM, b"\x30\x5a"), Message(REFUSING, b"\x00\x01")])
    assert e.value.errno == errno.EIO
    assert rdwr(eeprom, [Message(EEPROM, b"\x30"), Message(EEPROM, read=1)])[1].data == b"\x5a"
    # Its word address alone and its reads are acknowledged.
    rdwr(eeprom, [Message(REFUSING, b"\x00")])
    assert rdwr(eeprom, [Message(REFUSING, read=2)])[0].data == b"\xff\xff"


def test_stub_absent_address(devices, stub):
    # i2c-stub answers SMBus for its chip_addr only; any other address is
    # ENODEV from its smbus_xfer (where a bus driver would give ENXIO).
    fcntl.ioctl(stub, I2C_SLAVE, EEPROM + 1)
    with pytest.raises(OSError) as e:
        smbus_byte_data(stub, I2C_SMBUS_READ, 0x00)
    assert e.value.errno == errno.ENODEV
    # lorv's one-message transfers never reach the address there: I2C_RDWR
    # is EOPNOTSUPP on an SMBus-only adapter, with the same fixed messages.
    import lorv

    bus = lorv.I2CBus(EEPROM + 1, devices["i2c"]["stub"]["path"])
    assert outcome(lambda: bus.read(1)) == FAULTS["i2c-absent-read"].answer
    assert outcome(lambda: bus.write([0x00])) == FAULTS["i2c-absent-write"].answer
