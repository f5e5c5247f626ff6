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
import time
from typing import Any, Dict, List, NamedTuple, Tuple

ROOT = "/devices/platform/dummy_hcd.0/usb1"
CAPACITY = 8192  # kSerialSysfsBytes
USB_MAJOR = 189  # usb_device, Documentation/admin-guide/devices.txt
# The usb-serial driver that serves a vendor's adapters (uevent's DRIVER).
DRIVERS = {"0403": "ftdi_sio", "10c4": "cp210x", "1a86": "ch341", "067b": "pl2303"}


def _link(link: str, target: str) -> Tuple[str, str, bool]:
    """A relative link, as sysfs has them: below /sys on both sides."""
    return link, os.path.relpath("/sys" + target, "/sys" + os.path.dirname(link)), True


# Where the library keeps the udev database entry of a port in its tree:
# /run/udev/data/NAME is UDEV_DATA/NAME there (no sysfs path leads to it).
UDEV_DATA = "/.udev/data"
# The characters udev keeps as they are in a name (allow_listed_char_for_devnode).
_PLAIN = set(b"0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz#+-.:=@_")


def _utf8_length(text: bytes, i: int) -> int:
    """The length of the valid UTF-8 character of more than one byte at
    `i`, or 1."""
    lead = text[i]
    n = 2 if 0xC0 <= lead < 0xE0 else 3 if 0xE0 <= lead < 0xF0 else 4 if 0xF0 <= lead < 0xF8 else 1
    try:
        text[i:i + n].decode()
    except UnicodeDecodeError:
        return 1
    return n


def _whitespace_as_underscores(text: bytes, size: int) -> bytes:
    """udev's whitespace rule: leading and trailing whitespace goes, each
    run within is one underscore; at most `size` bytes of the text are read
    and kept."""
    i = len(text) - len(text.lstrip(b" \t\n\r"))
    out = bytearray()
    space = False
    while len(out) < size and i < size and i < len(text):
        c = text[i]
        i += 1
        if c in b" \t\n\v\f\r":
            space = True
            continue
        if space:
            if len(out) + 1 >= size:
                break
            out += b"_"
            space = False
        out.append(c)
    return bytes(out)


def _plain_chars(text: bytes) -> bytes:
    """udev's character rule: plain characters, \\x escapes and UTF-8 stay,
    every other byte is an underscore."""
    out = bytearray()
    i = 0
    while i < len(text):
        if text[i] in _PLAIN:
            n = 1
        elif text[i:i + 2] == b"\\x":
            n = 2
        else:
            n = _utf8_length(text, i)
            if n == 1:
                out += b"_"
                i += 1
                continue
        out += text[i:i + n]
        i += n
    return bytes(out)


def _encoded(text: bytes) -> bytes:
    """A text as udev's _ENC properties give it: other characters than the
    plain ones and UTF-8 as \\xNN."""
    out = bytearray()
    i = 0
    while i < len(text):
        n = _utf8_length(text, i)
        if n == 1 and (text[i] == 0x5C or text[i] not in _PLAIN):
            out += b"\\x%02x" % text[i]
        else:
            out += text[i:i + n]
        i += n
    return bytes(out)


def _name(text: str, size: int) -> str:
    """A text as udev's ID_VENDOR, ID_MODEL and ID_SERIAL_SHORT give it (a
    cut UTF-8 character is underscores, so the result is UTF-8)."""
    return _plain_chars(_whitespace_as_underscores(text.encode(), size)).decode()


def udev_properties(usb: Dict[str, Any], port: int, driver: str, klass: str) -> List[Tuple[str, str]]:
    """The properties that udev's rules (60-serial.rules: the usb_id and
    path_id builtins) give the tty of a USB serial adapter, in their order."""
    vendor_id, product_id, number = usb["vendor"], usb["product"], usb["interface_number"]
    vendor_text = usb.get("manufacturer", vendor_id)
    model_text = usb.get("product_name", product_id)
    vendor, model = _name(vendor_text, 63), _name(model_text, 63)
    serial_text = usb.get("serial")
    # A serial number with other than printable ASCII, or a comma, is not taken.
    if serial_text is not None and any(c < 0x20 or c > 0x7F or c == 0x2C for c in serial_text.encode()):
        serial_text = None
    short = _name(serial_text, 511) if serial_text is not None else ""
    props = [("ID_BUS", "usb"), ("ID_VENDOR_ID", vendor_id), ("ID_MODEL_ID", product_id),
             ("ID_VENDOR", vendor), ("ID_VENDOR_ENC", _encoded(vendor_text.encode()).decode()),
             ("ID_MODEL", model), ("ID_MODEL_ENC", _encoded(model_text.encode()).decode()),
             ("ID_SERIAL", "_".join([vendor, model] + ([short] if short else [])))]
    if short:
        props.append(("ID_SERIAL_SHORT", short))
    path = "platform-dummy_hcd.0-usb-0:%d:1.%d" % (port, number)
    tag = "".join(c if c.isascii() and (c.isalnum() or c == "-") else "_" for c in path)
    while "__" in tag:
        tag = tag.replace("__", "_")
    props += [("ID_TYPE", "generic"), ("ID_USB_INTERFACES", ":%02x%02x%02x:" % tuple(
        int(part) for part in klass.split("/"))), ("ID_USB_INTERFACE_NUM", "%02x" % number),
        ("ID_USB_DRIVER", driver), ("ID_PATH", path), ("ID_PATH_TAG", tag.strip("_"))]
    return props


def udev_entry(usb: Dict[str, Any], port: int, driver: str, klass: str) -> str:
    """The port's udev database entry, as udevd writes it once the rules
    ran: initialized now, its properties, the systemd tag (99-systemd.rules
    tags ttys). No S: lines: the simulator makes no /dev/serial links."""
    lines = ["I:%d" % (time.monotonic_ns() // 1000)]
    lines += ["E:%s=%s" % kv for kv in udev_properties(usb, port, driver, klass)]
    lines += ["G:systemd", "Q:systemd", "V:1"]
    return "\n".join(lines)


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

    # The host controller and its root hub, which every port shares.
    put(ROOT.rsplit("/", 1)[0] + "/uevent", "DRIVER=dummy_hcd\nMODALIAS=platform:dummy_hcd")
    out.append(_link(ROOT.rsplit("/", 1)[0] + "/subsystem", "/bus/platform"))
    out.append(_link(ROOT.rsplit("/", 1)[0] + "/driver", "/bus/platform/drivers/dummy_hcd"))
    put(ROOT + "/idVendor", "1d6b")
    put(ROOT + "/idProduct", "0002")
    put(ROOT + "/product", "Dummy host controller")
    put(ROOT + "/busnum", "1")
    put(ROOT + "/devnum", "1")
    put(ROOT + "/dev", "%d:0" % USB_MAJOR)
    put(ROOT + "/uevent", "MAJOR=%d\nMINOR=0\nDEVNAME=bus/usb/001/001\nDEVTYPE=usb_device\n"
        "DRIVER=usb\nPRODUCT=1d6b/2/0\nTYPE=9/0/0\nBUSNUM=001\nDEVNUM=001" % USB_MAJOR)
    out.append(_link(ROOT + "/subsystem", "/bus/usb"))
    out.append(_link(ROOT + "/driver", "/bus/usb/drivers/usb"))
    out.append(_link("/bus/usb/devices/usb1", ROOT))
    out.append(_link("/dev/char/%d:0" % USB_MAJOR, ROOT))
    # The drivers' folders, which the devices' driver links name.
    for folder in ["platform/drivers/dummy_hcd", "usb/drivers/usb", "usb/drivers/" + driver] + ([] if acm else ["usb-serial/drivers/" + driver]):
        put("/bus/%s/uevent" % folder, "")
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
    out.append(_link(device + "/driver", "/bus/usb/drivers/usb"))
    put(interface + "/bInterfaceNumber", "%02x" % number)
    for attr, value in zip(("bInterfaceClass", "bInterfaceSubClass", "bInterfaceProtocol"), klass.split("/")):
        put(interface + "/" + attr, "%02x" % int(value))
    if "interface" in usb:
        put(interface + "/interface", usb["interface"])
    put(interface + "/uevent", "DEVTYPE=usb_interface\nDRIVER=%s\nPRODUCT=%s\nTYPE=0/0/0\nINTERFACE=%s" % (
        driver, ids, klass))
    out.append(_link(interface + "/subsystem", "/bus/usb"))
    out.append(_link(interface + "/driver", "/bus/usb/drivers/" + driver))
    if not acm:
        put(tty_parent + "/uevent", "DRIVER=%s" % driver)
        put(tty_parent + "/port_number", "0")
        out.append(_link(tty_parent + "/subsystem", "/bus/usb-serial"))
        out.append(_link(tty_parent + "/driver", "/bus/usb-serial/drivers/" + driver))
        out.append(_link("/bus/usb-serial/devices/" + name, tty_parent))
    put(tty + "/dev", "%d:%d" % rdev)
    put(tty + "/uevent", "MAJOR=%d\nMINOR=%d\nDEVNAME=%s" % (rdev[0], rdev[1], name))
    out.append(_link(tty + "/device", tty_parent))
    out.append(_link(tty + "/subsystem", "/class/tty"))
    out.append(_link("/class/tty/" + name, tty))
    out.append(_link("/dev/char/%d:%d" % rdev, tty))
    out.append(_link("/bus/usb/devices/1-%d" % port, device))
    out.append(_link("/bus/usb/devices/1-%d:1.%d" % (port, number), interface))
    out.append(_link("/dev/char/%d:%d" % (USB_MAJOR, port), device))
    out.append((UDEV_DATA + "/c%d:%d" % rdev, udev_entry(usb, port, driver, klass) + "\n", False))
    return out


class Port(NamedTuple):
    """A peer's adapter: tty `name` on USB port `port` with identity `usb`."""
    name: str
    usb: Dict[str, Any]
    port: int

    def records(self, pty: str) -> bytes:
        """What sysfs shows of it while its tty is the pty at `pty`: the
        tty's device number is the pty's, so a replugged adapter shows the
        number of its new pty, as a real one shows the minor it got then."""
        rdev = os.stat(pty).st_rdev
        return encode(entries(self.name, self.usb, self.port, (os.major(rdev), os.minor(rdev))))


def encode(records: List[Tuple[str, str, bool]]) -> bytes:
    """The records as the library reads them: kind, path, zero, text, zero."""
    return b"".join(b"%s%s\0%s\0" % (b"L" if link else b"F", path.encode(), text.encode())
                    for path, text, link in records)
