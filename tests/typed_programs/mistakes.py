# Each marked line holds one mistake a user could make, and its comment names
# what mypy and pyright report there; nothing else may be reported as an
# error. Never run, only checked.
from __future__ import annotations

import lorv

port = lorv.SerialBus("/dev/ttyUSB0", 9600, 8, "none", 1)  # mypy: arg-type; pyright: reportArgumentType
lorv.SerialBus("/dev/ttyUSB0", "9600", None, None, None)  # mypy: arg-type; pyright: reportArgumentType
lorv.SerialBus("/dev/ttyUSB0", 9600)  # mypy: call-arg; pyright: reportCallIssue
port.write("AT")  # mypy: arg-type; pyright: reportArgumentType
port.read(16)  # mypy: call-arg; pyright: reportCallIssue
waiting: str = port.input_waiting()  # mypy: assignment; pyright: reportAssignmentType
lorv.I2CBus("/dev/i2c-1", 0x50)  # mypy: arg-type arg-type; pyright: reportArgumentType reportArgumentType
line = lorv.GPIO("/dev/gpiochip0", 22, "input", "low")  # mypy: arg-type; pyright: reportArgumentType
line.set_state("HIGH")  # mypy: arg-type; pyright: reportArgumentType
words: list[str] = ["high"]
line.set_state(words[0])  # mypy: arg-type; pyright: reportArgumentType
class Port(lorv.SerialBus): ...  # mypy: misc; pyright: reportGeneralTypeIssues
lorv.Serial("/dev/ttyUSB0")  # mypy: attr-defined; pyright: reportAttributeAccessIssue
