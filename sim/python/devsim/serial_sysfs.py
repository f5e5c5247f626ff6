"""What sysfs shows of a serial peer with a USB identity: the folders and
links that the kernel's usb-serial drivers (ttyUSB) and cdc-acm (ttyACM)
make for an adapter, so that pyserial's serial.tools.list_ports and
udev-style lookups find the port by its vendor and product id.

Each adapter sits on a port of its own of a dummy host controller
(/sys/devices/platform/dummy_hcd.0/usb1/1-N), as the kernel's dummy_hcd
gives one to a gadget. The entries are handed to the simulator as records
(world_layout.hpp, SerialPathRecord) and the library makes them in its sysfs
tree; the tty's device number is the pty's, as stat(2) of the port gives it.
"""

import os
from typing import Any, Dict, List, Tuple

ROOT = "/devices/platform/dummy_hcd.0/usb1"
CAPACITY = 6144  # kSerialSysfsBytes
USB_MAJOR = 189  # usb_device, Documentation/admin-guide/devices.txt
# The usb-serial driver that serves a vendor's adapters (uevent's DRIVER).
DRIVERS = {"0403": "ftdi_sio", "10c4": "cp210x", "1a86": "ch341", "067b": "pl2303"}


def _link(link: str, target: str) -> Tuple[str, str, bool]:
    """A relative link, as sysfs has them: below /sys on both sides."""
    return link, os.path.relpath("/sys" + target, "/sys" + os.path.dirname(link)), True


def entries(name: str, usb: Dict[str, Any], port: int, rdev: Tuple[int, int]) -> List[Tuple[str, str, bool]]:
    """The files (path, text, False) and links (path, target, True) below
    /sys of tty `name` on USB port `port` (1, 2, ...)."""
    vendor, product, number = usb["vendor"], usb["product"], usb["interface_number"]
    acm = name.startswith("ttyACM")
    driver = "cdc_acm" if acm else DRIVERS.get(vendor, "usbserial_generic")
    device = "%s/1-%d" % (ROOT, port)
    interface = "%s/1-%d:1.%d" % (device, port, number)
    tty_parent = interface if acm else interface + "/" + name
    tty = tty_parent + "/tty/" + name
    ids = "%x/%x/0" % (int(vendor, 16), int(product, 16))
    klass = "2/2/1" if acm else "255/255/255"
    out: List[Tuple[str, str, bool]] = []

    def put(path: str, text: str) -> None:
        out.append((path, text + "\n", False))

    put(device + "/idVendor", vendor)
    put(device + "/idProduct", product)
    put(device + "/bNumInterfaces", "%2d" % (number + 1))
    put(device + "/busnum", "1")
    put(device + "/devnum", str(port + 1))
    put(device + "/dev", "%d:%d" % (USB_MAJOR, port))
    for key, attr in (("serial", "serial"), ("manufacturer", "manufacturer"), ("product_name", "product")):
        if key in usb:
            put(device + "/" + attr, usb[key])
    put(device + "/uevent", "MAJOR=%d\nMINOR=%d\nDEVNAME=bus/usb/001/%03d\nDEVTYPE=usb_device\n"
        "DRIVER=usb\nPRODUCT=%s\nTYPE=0/0/0\nBUSNUM=001\nDEVNUM=%03d" % (
            USB_MAJOR, port, port + 1, ids, port + 1))
    out.append(_link(device + "/subsystem", "/bus/usb"))
    put(interface + "/bInterfaceNumber", "%02x" % number)
    if "interface" in usb:
        put(interface + "/interface", usb["interface"])
    put(interface + "/uevent", "DEVTYPE=usb_interface\nDRIVER=%s\nPRODUCT=%s\nTYPE=0/0/0\nINTERFACE=%s" % (
        driver, ids, klass))
    out.append(_link(interface + "/subsystem", "/bus/usb"))
    if not acm:
        put(tty_parent + "/uevent", "DRIVER=%s" % driver)
        put(tty_parent + "/port_number", "0")
        out.append(_link(tty_parent + "/subsystem", "/bus/usb-serial"))
        out.append(_link("/bus/usb-serial/devices/" + name, tty_parent))
    put(tty + "/dev", "%d:%d" % rdev)
    put(tty + "/uevent", "MAJOR=%d\nMINOR=%d\nDEVNAME=%s" % (rdev[0], rdev[1], name))
    out.append(_link(tty + "/device", tty_parent))
    out.append(_link(tty + "/subsystem", "/class/tty"))
    out.append(_link("/class/tty/" + name, tty))
    out.append(_link("/dev/char/%d:%d" % rdev, tty))
    out.append(_link("/bus/usb/devices/1-%d" % port, device))
    out.append(_link("/bus/usb/devices/1-%d:1.%d" % (port, number), interface))
    return out


def encode(records: List[Tuple[str, str, bool]]) -> bytes:
    """The records as the library reads them: kind, path, zero, text, zero."""
    return b"".join(b"%s%s\0%s\0" % (b"L" if link else b"F", path.encode(), text.encode())
                    for path, text, link in records)
