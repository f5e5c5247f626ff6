# A program that uses every class and method of lorv as documented: mypy and
# pyright must accept it. Never run, only checked.
from __future__ import annotations

from typing import Literal

import lorv


def talk(port_name: str, parity: Literal["None", "Odd", "Even"] | None) -> list[int]:
    port = lorv.SerialBus(port_name, 115200, 8, parity, 1)
    _ = lorv.SerialBus(port_name, 9600, None, "Odd", None)
    _ = lorv.SerialBus(port_name=port_name, baud_rate=9600, byte_size=7, parity="Even", stop_bits=2)
    port.open()
    port.write(b"AT\r")
    port.write(bytearray(b"\x00"))
    port.write([0x55, 0xAA, True])
    port.write(range(3))
    port.flush()
    waiting: int = port.input_waiting()
    answer = port.read(16, 0.5) + port.read(waiting, 2)
    port.close()
    return answer


def eeprom() -> list[int]:
    bus = lorv.I2CBus(0x50, "/dev/i2c-1")
    bus.write([0x00, 0x10])
    return bus.read(4)


def blink() -> Literal["high", "low"]:
    line = lorv.GPIO("/dev/gpiochip0", 22, "out", "low")
    line.set_state("high")
    level = line.get_state()
    line.set_state(level)  # what get_state says is a state that set_state takes
    return level
