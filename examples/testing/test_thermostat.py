import errno

import devsim
import lorv
import pytest

import thermostat

# devsim's pytest plugin runs this module in a world made from devices.json.
pytestmark = pytest.mark.devsim(config="devices.json")


@pytest.fixture(autouse=True)
def fresh_world(devsim_world):
    pass  # devsim_world: back to devices.json, clock at 0, no faults, empty log


@pytest.fixture
def parts():
    modem = lorv.SerialBus(devsim.serial_path("modem"), 115200, 8, "None", 1)
    modem.open()
    yield lorv.I2CBus(0x48, "/dev/i2c-1"), lorv.GPIO("/dev/gpiochip0", 17, "in", "low"), modem
    modem.close()


def test_heats_until_the_set_point_and_reports_each_reading(parts):
    heater_sense = devsim.GpioChip("/dev/gpiochip0")  # line 27 is wired to the heater's line 17
    assert thermostat.step(*parts, set_point=20.0) == (18.0, True)
    assert heater_sense.level(27) == 1
    devsim.advance(4.5)  # 4.5 simulated seconds later: 20.25 C
    assert thermostat.step(*parts, set_point=20.0) == (20.25, True)
    assert heater_sense.level(27) == 0
    sent = b"".join(e["buf"] for e in devsim.log(devsim.serial_path("modem")) if e["request"] == "write")
    assert sent == b"AT+TEMP=18.00\rAT+TEMP=20.25\r"


def test_a_sensor_that_stops_answering_is_an_error(parts):
    devsim.fail("/dev/i2c-1", "I2C_RDWR", errno.EREMOTEIO)
    with pytest.raises(ValueError):
        thermostat.step(*parts, set_point=20.0)
