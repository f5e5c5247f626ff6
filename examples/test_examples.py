"""Tests of the three examples, written the way you would test your own
program without the hardware on the desk:

    python3 -m pytest -q examples/test_examples.py

The devsim marker below asks devsim's pytest plugin (installed with lorv)
for a simulated world made from eeprom.json: run without the simulator,
pytest runs again under it (as `devsim-run --config examples/eeprom.json --
python3 -m pytest ...` would), so the suite never passes without having
run. The simulator plays the EEPROM from the configuration file; the GPIO
chip is added by the test itself; the serial example needs nothing
simulated, since it runs over a real pty. Faults the hardware would have
are injected with devsim.fail.
"""

import errno

import pytest

import devsim
import eeprom
import gpio_blink
import serial_echo
import lorv

pytestmark = pytest.mark.devsim(config="eeprom.json")

BUS = "/dev/i2c-1"
CHIP = "/dev/gpiochip0"


@pytest.fixture(autouse=True)
def fresh_devices(devsim_world):
    pass  # devsim_world: back to the configuration file's devices, no faults, empty log


def test_store_then_fetch_round_trips_through_the_chip():
    chip = lorv.I2CBus(0x50, BUS)
    eeprom.store(chip, 0x20, b"\x01\x02\x03")
    assert eeprom.fetch(chip, 0x20, 3) == b"\x01\x02\x03"
    configured = devsim.I2cDevice(BUS, 0x50)  # the chip of the configuration file
    assert configured.memory == bytes(0x20) + b"\x01\x02\x03" + bytes(256 - 0x23)


def test_store_sends_pointer_and_data_in_one_message():
    chip = lorv.I2CBus(0x50, BUS)
    devsim.clear_log()
    eeprom.store(chip, 0x10, b"ab")
    (transfer,) = [e for e in devsim.log(BUS) if e["request"] == "I2C_RDWR"]
    assert [bytes(m["buf"]) for m in transfer["msgs"]] == [b"\x10ab"]


def test_acknowledge_polling_waits_out_the_write_cycle():
    chip = lorv.I2CBus(0x50, BUS)
    chip.read(0)  # binds the address, so only transfers follow
    devsim.clear_log()
    # A real chip does not acknowledge while it stores: three refused attempts.
    devsim.fail(BUS, "I2C_RDWR", errno.EREMOTEIO, times=3)
    eeprom.wait_until_stored(chip, 0x10)
    attempts = [e for e in devsim.log(BUS) if e["request"] == "I2C_RDWR"]
    assert [e["result"] for e in attempts] == [-errno.EREMOTEIO] * 3 + [1]


def test_a_chip_that_never_answers_is_reported():
    assert eeprom.main(["--address", "0x51"]) == 2  # nobody at 0x51


def test_blink_drives_the_line_and_reads_each_level_back():
    chip = devsim.gpio_chip(CHIP, 32)
    line = lorv.GPIO(CHIP, 17, "in", "low")
    assert chip.level(17) == 0  # driven low from the moment it was made
    assert gpio_blink.blink(line, 2, 0) == [("high", "high"), ("low", "low")] * 2
    written = [e["values"][0] for e in devsim.log(CHIP) if e["request"] == "GPIOHANDLE_SET_LINE_VALUES_IOCTL"]
    assert written == [1, 0, 1, 0]


def test_blink_reports_a_line_held_by_a_driver():
    devsim.gpio_chip(CHIP, 32, used={17: "spi0 CS0"})
    assert gpio_blink.main(["--line", "17", "--count", "1", "--period", "0"]) == 2


def test_serial_echo_over_a_pty():
    assert serial_echo.main(["--message", "ping"]) == 0
