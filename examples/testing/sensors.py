import devsim
from devsim.models import RegisterMap


class TMP102(RegisterMap):
    """A TMP102 temperature sensor as its datasheet has it: 16-bit registers,
    most significant byte first; register 0 the temperature (read-only, in
    bits 15..4 at 1/16 degree C), register 1 the configuration (reset 0x60A0)."""

    def __init__(self):
        super().__init__({0: {"value": 0, "access": "ro"}, 1: 0x60A0}, width=16)

    def value(self, register):
        if register == 0:
            # 18 degrees C, warming by half a degree each simulated second.
            celsius = 18 + 0.5 * devsim.clock()
            return (int(celsius * 16) & 0xFFF) << 4
        return super().value(register)
