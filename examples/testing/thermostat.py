"""A thermostat: reads a TMP102 at 0x48 on /dev/i2c-1, switches the heater on
line 17 of /dev/gpiochip0 below the set point, and reports each reading to a
modem on a serial line."""

import argparse
import time

import lorv


def temperature(sensor):
    sensor.write([0x00])  # the pointer: the temperature register
    high, low = sensor.read(2)
    return ((high << 8 | low) >> 4) / 16.0


def report(modem, celsius):
    modem.write(b"AT+TEMP=%.2f\r" % celsius)
    return bytes(modem.read(4, 1.0)) == b"OK\r\n"


def step(sensor, heater, modem, set_point):
    celsius = temperature(sensor)
    heater.set_state("high" if celsius < set_point else "low")
    return celsius, report(modem, celsius)


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--modem", default="/dev/ttyUSB0")
    parser.add_argument("--set-point", type=float, default=20.0)
    parser.add_argument("--steps", type=int, default=1)
    parser.add_argument("--period", type=float, default=0.0)
    args = parser.parse_args(argv)
    sensor = lorv.I2CBus(0x48, "/dev/i2c-1")
    heater = lorv.GPIO("/dev/gpiochip0", 17, "in", "low")  # the heater's line, driven by lorv
    modem = lorv.SerialBus(args.modem, 115200, 8, "None", 1)
    modem.open()
    for _ in range(args.steps):
        celsius, acknowledged = step(sensor, heater, modem, args.set_point)
        print("%.2f C, heater %s, modem %s" % (celsius, "on" if celsius < args.set_point else "off",
                                                "OK" if acknowledged else "silent"), flush=True)
        time.sleep(args.period)
    modem.close()


if __name__ == "__main__":
    main()
