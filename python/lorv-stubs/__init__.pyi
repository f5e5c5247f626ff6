"""An I/O device communication module written in C++."""

# The types of the extension module lorv, as a stub-only package (PEP 561):
# a single-module distribution has no package folder for a py.typed marker,
# and lorv-stubs is where mypy and pyright look for such a module's types.

from typing import List, Literal, Optional, Sequence, SupportsFloat, SupportsIndex, Union, final

__all__ = ["SerialBus", "I2CBus", "GPIO"]

# The setting words, exact and case-sensitive: any other text is a
# ValueError at run time.
_Parity = Literal["None", "Odd", "Even"]
_Direction = Literal["in", "out"]
_State = Literal["high", "low"]
# What PyFloat_AsDouble takes: a float, an int, or anything with __float__
# or __index__.
_Real = Union[SupportsFloat, SupportsIndex]

# None of the classes can be subclassed.
@final
class SerialBus:
    """SerialBus(port_name="/dev/ttyUSB0", baud_rate=9600, byte_size=8, parity="None", stop_bits=1)

    Serial bus definition."""

    def __new__(
        cls,
        port_name: str,
        baud_rate: SupportsIndex,
        byte_size: Optional[SupportsIndex],
        parity: Optional[_Parity],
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

@final
class I2CBus:
    """I2CBus(address=0x01, path="/dev/i2c-1")

    I2C bus definition."""

    def __new__(cls, address: SupportsIndex, path: str) -> "I2CBus": ...
    def read(self, length: SupportsIndex) -> List[int]:
        """Reads data from the I2C bus."""
    def write(self, data: Sequence[SupportsIndex]) -> None:
        """Writes data to the I2C bus."""

@final
class GPIO:
    """GPIO(path="/dev/gpiochip0", pin=22, direction="in", state="low")

    GPIO definition."""

    def __new__(cls, path: str, pin: SupportsIndex, direction: _Direction, state: _State) -> "GPIO": ...
    def set_state(self, state: _State) -> None:
        """Sets the GPIO state."""
    def get_state(self) -> _State:
        """Gets the GPIO state."""
