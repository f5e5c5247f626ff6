"""A tour of lorv: the module, a serial link over a pty pair, an EEPROM on
a (simulated) I2C adapter and a (simulated) GPIO line.

Run it with `scripts/demo`, which builds and installs lorv and starts this
under the device simulator with demo-devices.json.
"""

import inspect
import os
import time

import lorv


def show_module():
    print(f"lorv: {lorv.__doc__}")
    for name in lorv.__all__:
        cls = getattr(lorv, name)
        print(f"\nclass {name}{cls.__text_signature__ or ''}")
        print("    " + cls.__doc__.replace("\n", "\n    "))
        for method, function in vars(cls).items():
            if not method.startswith("_"):
                print(f"    .{method}{function.__text_signature__.replace('$self, ', '').replace('$self', '')}"
                      f"  {function.__doc__}")


def show_serial():
    print("\n--- SerialBus on a pseudo-terminal")
    master, slave = os.openpty()
    path = os.ttyname(slave)
    bus = lorv.SerialBus(path, 115200, 8, "None", 1)
    bus.open()
    print(f"opened {path} at 115200 8N1 (exclusive, raw)")
    bus.write(b"AT\r")
    bus.flush()
    print(f"peer received {os.read(master, 16)!r}")
    os.write(master, b"OK\r\n")
    time.sleep(0.05)
    print(f"input_waiting() -> {bus.input_waiting()}")
    start = time.monotonic()
    reply = bus.read(16, 0.25)
    print(f"read(16, 0.25) -> {bytes(reply)!r} after {time.monotonic() - start:.2f} s (deadline reached)")
    bus.close()
    os.close(master)
    os.close(slave)


def show_i2c():
    print("\n--- I2CBus on /dev/i2c-1 (24C02-style EEPROM at 0x50)")
    eeprom = lorv.I2CBus(0x50, "/dev/i2c-1")
    eeprom.write([0x10, 0xDE, 0xAD, 0xBE, 0xEF])  # register pointer 0x10, then data
    eeprom.write([0x10])                          # point back at 0x10
    print(f"read(4) at 0x10 -> {[hex(b) for b in eeprom.read(4)]}")
    silent = lorv.I2CBus(0x51, "/dev/i2c-1")
    try:
        silent.read(1)
    except ValueError as e:
        print(f"address 0x51 does not acknowledge: ValueError({e!r})")


def show_gpio():
    print("\n--- GPIO on /dev/gpiochip0")
    led = lorv.GPIO("/dev/gpiochip0", 2, "in", "low")
    for state in ("high", "low", "high"):
        led.set_state(state)
        print(f"set_state({state!r}) -> get_state() = {led.get_state()!r}")
    try:
        lorv.GPIO("/dev/gpiochip0", 6, "in", "low")
    except ValueError as e:
        print(f"line 6 is held by another consumer: ValueError({e!r})")


if __name__ == "__main__":
    show_module()
    show_serial()
    show_i2c()
    show_gpio()
