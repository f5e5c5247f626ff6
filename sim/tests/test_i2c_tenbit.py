"""I2C_TENBIT as i2c-dev takes it: turning ten-bit addressing off is always
taken, turning it on is taken by an adapter that reports
I2C_FUNC_10BIT_ADDR, and the setting decides which addresses I2C_SLAVE
takes."""

import errno
import fcntl
import os

import pytest

import devsim
from testkit.uapi import I2C_SLAVE, I2C_TENBIT

I2C_FUNC_I2C, I2C_FUNC_10BIT_ADDR = 0x1, 0x2


def answer(fd, request, value):
    try:
        fcntl.ioctl(fd, request, value)
        return 0
    except OSError as e:
        return errno.errorcode[e.errno]


# (the adapter's funcs, then each (request, value) and what it answers)
CASES = {
    "seven-bit adapter": (None, [(I2C_TENBIT, 0, 0), (I2C_SLAVE, 0x7F, 0), (I2C_SLAVE, 0x80, "EINVAL")]),
    "ten-bit adapter": (I2C_FUNC_I2C | I2C_FUNC_10BIT_ADDR,
                        [(I2C_SLAVE, 0x3FF, "EINVAL"), (I2C_TENBIT, 1, 0), (I2C_SLAVE, 0x3FF, 0),
                         (I2C_SLAVE, 0x400, "EINVAL"), (I2C_TENBIT, 0, 0), (I2C_SLAVE, 0x3FF, "EINVAL"),
                         (I2C_SLAVE, 0x50, 0)]),
}


@pytest.mark.parametrize("case", CASES)
def test_tenbit_is_taken_as_the_adapter_allows(no_leak, case):
    funcs, steps = CASES[case]
    devsim.i2c_adapter("/dev/i2c-6", funcs=funcs)
    fd = os.open("/dev/i2c-6", os.O_RDWR)
    try:
        assert [answer(fd, request, value) for request, value, _ in steps] == [want for _, _, want in steps]
    finally:
        os.close(fd)
