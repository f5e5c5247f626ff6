# Each marked line holds one mistake a user could make in a model file or a
# harness, and its comment names what mypy and pyright report there; nothing
# else may be reported as an error. Never run, only checked.
from __future__ import annotations

import devsim
from devsim.models import I2cModel, RegisterMap


class Sensor:
    def write(self, data: bytes) -> None: ...

    def read(self, count: int) -> str:
        return ""


sensor: I2cModel = Sensor()  # mypy: assignment; pyright: reportAssignmentType
devsim.attach("/tmp/room.world", timeout="5")  # mypy: arg-type; pyright: reportArgumentType
devsim.GpioChip("/dev/gpiochip0").drive_input("27", 1)  # mypy: arg-type; pyright: reportArgumentType
level: str = devsim.GpioChip("/dev/gpiochip0").level(3)  # mypy: assignment; pyright: reportAssignmentType
RegisterMap({0: 1}, byteorder="middle")  # mypy: arg-type; pyright: reportArgumentType
devsim.i2c_adapter("/dev/i2c-1").device("0x50")  # mypy: arg-type; pyright: reportArgumentType
memory: str = devsim.I2cDevice("/dev/i2c-1", 0x50).memory  # mypy: assignment; pyright: reportAssignmentType
devsim.fail("/dev/i2c-1", "I2C_RDWR", errno="EIO")  # mypy: arg-type; pyright: reportArgumentType
devsim.advance()  # mypy: call-arg; pyright: reportCallIssue
devsim.gpio_chips("/dev/gpiochip0", 8)  # mypy: attr-defined; pyright: reportAttributeAccessIssue
made: str = devsim.model_from_recording("run.jsonl")  # mypy: assignment; pyright: reportAssignmentType
