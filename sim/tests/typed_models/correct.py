# A user's model file and harness, written as the simulator's README shows
# them; a type checker must accept every line. Never run, only checked.
from __future__ import annotations

from typing import List, Tuple

import devsim
from devsim.models import ExpectRespond, GpioModel, I2cModel, RegisterMap, SerialModel, Wire


class TMP102(RegisterMap):
    def __init__(self) -> None:
        super().__init__({0: {"value": 0x1900, "access": "ro"}, 1: 0x60A0}, width=16)

    def value(self, register: int) -> int:
        if register == 0:
            return 0x1900 + (int(devsim.clock() * 16) << 4)
        return super().value(register)


class Heater:
    def output_changed(self, level: int) -> None:
        devsim.GpioChip("/dev/gpiochip0").drive_input(27, level)


class Modem:
    def started(self) -> bytes:
        return b"READY\r\n"

    def received(self, data: bytes) -> List[Tuple[float, bytes]]:
        return [(0.01, data.upper())]


sensor: I2cModel = TMP102()
heater: GpioModel = Heater()
modem: SerialModel = Modem()
stock: SerialModel = ExpectRespond([{"expect": "AT\r", "send": "OK\r\n", "delay": 0.01}])
wire: GpioModel = Wire(["/dev/gpiochip0:27"])


def harness(world: str) -> None:
    devsim.attach(world, timeout=5)
    chip: devsim.GpioChip = devsim.gpio_chip("/dev/gpiochip1", 8, names=["LED"], inputs={3: 1})
    level: int = chip.level(0)
    chip.drive_input(1, None)
    chip.drive_input(2, level)
    consumer = chip.line(0)["consumer"]
    print(consumer)
    device: devsim.I2cDevice = devsim.i2c_adapter("/dev/i2c-3").device(0x50, memory=b"\x00" * 16)
    memory: bytes = device.memory
    device.memory = memory
    device.store(0, b"\x01")
    device.pointer = device.pointer + 1
    now: float = devsim.advance(0.5) + devsim.clock()
    print(now)
    devsim.fail("/dev/i2c-3", "I2C_RDWR", 5, times=2)
    entries = devsim.log("/dev/i2c-3")
    if len(entries):
        print(entries[0]["request"], entries[-1:])
    for entry in entries:
        print(entry["path"])
    devsim.log_options(keep=100, request="I2C_RDWR")
    port: str = devsim.serial_path("modem")
    print(port, devsim.world_path(), devsim.loaded(), devsim.open_descriptors())
    devsim.reset()
    devsim.configure(devsim.model_from_recording("run.jsonl"))
