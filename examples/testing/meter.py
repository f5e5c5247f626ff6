"""Reads a meter on the USB serial adapter that has the meter's vendor and
product id, wherever the kernel put it (/dev/ttyUSB0, /dev/ttyUSB1, ...)."""

import lorv
from serial.tools import list_ports

METER = (0x0403, 0x6001)  # an FTDI FT232R


def meter_port():
    for port in list_ports.comports():
        if (port.vid, port.pid) == METER:
            return port.device
    raise SystemExit("no meter plugged in")


def main():
    path = meter_port()
    meter = lorv.SerialBus(path, 9600, 8, "None", 1)
    meter.open()
    meter.write(b"READ?\r")
    print("%s: %s" % (path, bytes(meter.read(8, 2.0)).decode().strip()), flush=True)
    meter.close()


if __name__ == "__main__":
    main()
