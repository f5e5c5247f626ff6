"""An I/O device communication module written in C++."""

from typing import List, Optional, Sequence, SupportsIndex, Union

__all__ = ["SerialBus", "I2CBus", "GPIO"]

_Real = Union[float, int, SupportsIndex]

class SerialBus:
    """SerialBus(port_name="/dev/ttyUSB0", baud_rate=9600, byte_size=8, parity="None", stop_bits=1)

    Serial bus definition."""

    def __new__(
        cls,
        port_name: str,
        baud_rate: SupportsIndex,
        byte_size: Optional[SupportsIndex],
        parity: Optional[str],
        stop_bits: Optional[SupportsIndex],
    ) -> "SerialBus": ...
    def open(self) -> None:
        """Opens the serial bus."""
    def close(self) -> None:
        """Closes the serial bus."""
    def read(self, length: SupportsIndex, timeout: _Real) -> List[int]:
        """Reads data from the serial bus."""
    def write(self, data: Sequence[SupportsIndex]) -> None:
        """Writes data to the serial bus."""
    def flush(self) -> None:
        """Flushes the serial bus."""
    def input_waiting(self) -> int:
        """Returns the number of bytes waiting in the input buffer."""

class I2CBus:
    """I2CBus(address=0x01, path="/dev/i2c-1")

    I2C bus definition."""

    def __new__(cls, address: SupportsIndex, path: str) -> "I2CBus": ...
    def read(self, length: SupportsIndex) -> List[int]:
        """Reads data from the I2C bus."""
    def write(self, data: Sequence[SupportsIndex]) -> None:
        """Writes data to the I2C bus."""

class GPIO:
    """GPIO(path="/dev/gpiochip0", pin=22, direction="in", state="low")

    GPIO definition."""

    def __new__(cls, path: str, pin: SupportsIndex, direction: str, state: str) -> "GPIO": ...
    def set_state(self, state: str) -> None:
        """Sets the GPIO state."""
    def get_state(self) -> str:
        """Gets the GPIO state."""
