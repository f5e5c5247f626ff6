"""The errno texts inside GPIO messages, checked value by value against the
names and descriptions of the Linux uAPI errno headers on this machine."""

import errno
import gc
import re

import pytest

import lorv

devsim = pytest.importorskip("devsim", reason="needs the device simulator (run under sim/run)")
if not devsim.loaded():  # installed with lorv, but this process is in no simulated world
    pytest.skip("needs the device simulator (run under sim/run)", allow_module_level=True)

CHIP = "/dev/gpiochip3"
HEADERS = ["/usr/include/asm-generic/errno-base.h", "/usr/include/asm-generic/errno.h"]
# Two deliberate differences from the header comments.
OVERRIDES = {38: "Function not implemented", 125: "Operation canceled"}
DEFINE = re.compile(r"#define\s+(E[A-Z0-9]+)\s+(\d+)\s*/\*\s*(.*?)\s*\*/")


def linux_errno_table():
    table = {}
    for header in HEADERS:
        with open(header) as f:
            for name, value, description in DEFINE.findall(f.read()):
                table.setdefault(int(value), (name, description))
    return table


TABLE = linux_errno_table()


@pytest.fixture(scope="module")
def gpio():
    devsim.reset()
    devsim.gpio_chip(CHIP, 1)
    line = lorv.GPIO(CHIP, 0, "in", "low")
    yield line
    del line
    gc.collect()


def message_for(gpio, value):
    devsim.fail(CHIP, "GPIOHANDLE_SET_LINE_VALUES_IOCTL", value)
    with pytest.raises(ValueError) as info:
        gpio.set_state("high")
    prefix = "Ioctl to set line value failed: "
    assert str(info.value).startswith(prefix)
    return str(info.value)[len(prefix):]


def test_header_table_is_complete():
    assert sorted(TABLE) == [v for v in range(1, 134) if v not in (41, 58)]
    assert errno.errorcode[2] == "ENOENT" and TABLE[2][0] == "ENOENT"


@pytest.mark.parametrize("value", sorted(TABLE))
def test_errno_text_matches_linux(gpio, value):
    name, description = TABLE[value]
    assert message_for(gpio, value) == f"{name}: {OVERRIDES.get(value, description)}"


@pytest.mark.parametrize("value", [41, 58, 134, 200, 4095])
def test_values_without_an_entry_show_no_number(gpio, value):
    assert message_for(gpio, value) == "UnknownErrno: Unknown errno"


def test_telling_rows(gpio):
    for value, text in [(9, "EBADF: Bad file number"), (11, "EAGAIN: Try again"),
                        (33, "EDOM: Math argument out of domain of func"), (121, "EREMOTEIO: Remote I/O error"),
                        (128, "EKEYREVOKED: Key has been revoked"),
                        (133, "EHWPOISON: Memory page has hardware error")]:
        assert message_for(gpio, value) == text
