"""A serial peer's USB adapter as libudev finds it: pyudev and `udevadm info`
walk the simulated sysfs (by directory descriptors, one component at a
time) and read the udev database entry that udevd's rules would have
written for the port."""

import ctypes.util
import importlib.util
import json
import shutil
import subprocess
import sys
import textwrap

import pytest

from launch import RUN

FTDI = {"vendor": "0403", "product": "6001", "serial": "A1B2C3", "manufacturer": "FTDI",
        "product_name": "FT232R USB UART"}
CONFIG = {"serial": [
    {"name": "meter", "path": "/dev/ttyUSB0", "usb": FTDI, "loopback": True},
    # No texts but the serial number, which udev does not take (a comma).
    {"name": "board", "path": "/dev/ttyACM0", "loopback": True,
     "usb": {"vendor": "2341", "product": "0043", "serial": "85,7", "interface_number": 2}},
    # Texts udev rewrites: whitespace, a slash, a backslash, UTF-8, and a
    # name cut at 63 bytes within a character.
    {"name": "probe", "path": "/dev/ttyUSB1", "loopback": True,
     "usb": {"vendor": "10c4", "product": "ea60", "manufacturer": " Silicon  Labs " + "M" * 47 + "\u00e9",
             "product_name": "CP2102 / \u00dcn\u00ef \\ x", "serial": "0001"}},
]}

HAVE_PYUDEV = importlib.util.find_spec("pyudev") is not None and ctypes.util.find_library("udev") is not None
HAVE_UDEVADM = shutil.which("udevadm") is not None

# Runs in the world of CONFIG; prints one JSON object of what it found.
PROGRAM = textwrap.dedent("""
    import ctypes, errno, json, os, subprocess, sys
    import devsim
    out = {}
    def fds():
        return sorted(os.listdir("/proc/self/fd"))
    out["fds_before"] = fds()
    if sys.argv[1] == "1":
        out["udevadm"] = {n: subprocess.run(["udevadm", "info", "-q", "property", "-n", n],
                                            capture_output=True, text=True).stdout
                          for n in ("/dev/ttyUSB0", "/dev/ttyACM0", "/dev/ttyUSB1")}
        gone = subprocess.run(["udevadm", "info", "-q", "property", "-n", "/dev/ttyUSB7"],
                              capture_output=True, text=True)
        out["udevadm_gone"] = gone.returncode
    if sys.argv[2] == "1":
        import pyudev
        c = pyudev.Context()
        def nodes(**match):
            return sorted(d.device_node or d.sys_name for d in c.list_devices(**match))
        out["by_vendor"] = nodes(subsystem="tty", ID_VENDOR_ID="0403")
        out["by_model"] = nodes(subsystem="tty", ID_MODEL_ID="ea60")
        out["usb_ttys"] = nodes(subsystem="tty", ID_BUS="usb")
        out["usb_devices"] = nodes(subsystem="usb", DEVTYPE="usb_device")
        d = pyudev.Devices.from_device_file(c, "/dev/ttyUSB0")
        usb = d.find_parent("usb", "usb_device")
        out["tty"] = [d.sys_path, d.properties.get("ID_SERIAL_SHORT"), d.properties.get("ID_MODEL"),
                      d.is_initialized, "systemd" in d.tags]
        out["usb"] = [usb.sys_name, usb.driver] + [usb.attributes.asstring(a) for a in (
            "idVendor", "idProduct", "serial", "manufacturer", "product")]
        out["drivers"] = [p.driver for p in (d.find_parent("usb-serial"), d.find_parent("usb", "usb_interface"),
                          pyudev.Devices.from_device_file(c, "/dev/ttyACM0").find_parent("usb", "usb_interface"))]
        try:
            pyudev.Devices.from_device_file(c, "/dev/ttyUSB7")
        except (pyudev.DeviceNotFoundError, OSError) as e:
            out["missing"] = type(e).__name__
    # The machine's sysfs folders list the simulated entries, by path and by
    # descriptor, with their kinds.
    fd = os.open("/sys/class/tty", os.O_RDONLY | os.O_DIRECTORY)
    by_fd = {e.name: e.is_symlink() for e in os.scandir(fd)}
    os.close(fd)
    by_path = {e.name: e.is_symlink() for e in os.scandir("/sys/class/tty")}
    out["listed"] = [by_path.get("ttyUSB0"), by_fd.get("ttyUSB0"), by_fd.get("ttyACM0"),
                     {e.name: e.is_dir() for e in os.scandir("/sys/bus") if e.name.startswith("usb")}]
    # Only the simulated sysfs says it is sysfs, not the run's other files.
    libc = ctypes.CDLL(None, use_errno=True)
    def fs_type(path):
        fd = os.open(path, os.O_RDONLY | os.O_CLOEXEC)
        try:
            buf = ctypes.create_string_buffer(512)
            assert libc.fstatfs(fd, buf) == 0, ctypes.get_errno()
            return ctypes.c_long.from_buffer(buf).value & 0xFFFFFFFF
        finally:
            os.close(fd)
    rdev = os.stat("/dev/ttyUSB0").st_rdev
    db = "/run/udev/data/c%d:%d" % (os.major(rdev), os.minor(rdev))
    out["fs_types"] = [fs_type("/sys/class/tty/ttyUSB0/"), fs_type(db), fs_type(devsim.world_path())]
    # Pulled out, the adapter has gone from sysfs and its database entry too.
    held = os.open("/dev/ttyUSB0", os.O_RDWR | os.O_NOCTTY)  # kept open over the replug
    devsim.unplug("meter")
    out["unplugged"] = [os.path.exists("/sys/class/tty/ttyUSB0"), os.path.exists(db),
                        "ttyUSB0" in os.listdir("/sys/class/tty/")]
    devsim.plug("meter")
    # Plugged back while the old tty is still open: a new device number,
    # and sysfs, the database and stat agree on it.
    new = os.stat("/dev/ttyUSB0").st_rdev
    def numbers(r):
        return "%d:%d" % (os.major(r), os.minor(r))
    with open("/sys/class/tty/ttyUSB0/dev") as f:
        dev = f.read().strip()
    with open("/sys/class/tty/ttyUSB0/uevent") as f:
        uevent = f.read().split()
    out["replugged"] = [new != rdev, dev == numbers(new),
                        "MINOR=%d" % os.minor(new) in uevent,
                        os.path.realpath("/sys/dev/char/" + numbers(new)) == os.path.realpath("/sys/class/tty/ttyUSB0"),
                        os.path.exists("/sys/dev/char/" + numbers(rdev)), os.path.exists(db),
                        os.path.exists("/run/udev/data/c" + numbers(new))]
    if sys.argv[1] == "1":
        out["replugged_udevadm"] = subprocess.run(["udevadm", "info", "-q", "property", "-n", "/dev/ttyUSB0"],
                                                  capture_output=True, text=True).stdout
        out["replugged_minor"] = os.minor(new)
    if sys.argv[2] == "1":
        d = pyudev.Devices.from_device_file(c, "/dev/ttyUSB0")
        out["replugged_pyudev"] = [d.device_number == new, d.properties.get("ID_SERIAL_SHORT"), d.device_node]
    os.close(held)
    out["fds"] = fds()
    print(json.dumps(out))
""")

SYSFS_MAGIC = 0x62656572


def ftdi_properties(minor, usec):
    """What udev gives a real FTDI FT232R on the simulated port."""
    return textwrap.dedent("""\
        DEVPATH=/devices/platform/dummy_hcd.0/usb1/1-1/1-1:1.0/ttyUSB0/tty/ttyUSB0
        DEVNAME=/dev/ttyUSB0
        MAJOR=136
        MINOR=%s
        SUBSYSTEM=tty
        USEC_INITIALIZED=%s
        ID_BUS=usb
        ID_VENDOR_ID=0403
        ID_MODEL_ID=6001
        ID_VENDOR=FTDI
        ID_VENDOR_ENC=FTDI
        ID_MODEL=FT232R_USB_UART
        ID_MODEL_ENC=FT232R\\x20USB\\x20UART
        ID_SERIAL=FTDI_FT232R_USB_UART_A1B2C3
        ID_SERIAL_SHORT=A1B2C3
        ID_TYPE=generic
        ID_USB_INTERFACES=:ffffff:
        ID_USB_INTERFACE_NUM=00
        ID_USB_DRIVER=ftdi_sio
        ID_PATH=platform-dummy_hcd.0-usb-0:1:1.0
        ID_PATH_TAG=platform-dummy_hcd_0-usb-0_1_1_0
        TAGS=:systemd:
        CURRENT_TAGS=:systemd:
        """) % (minor, usec)


@pytest.fixture(scope="module")
def found(tmp_path_factory):
    tmp = tmp_path_factory.mktemp("udev")
    (tmp / "devices.json").write_text(json.dumps(CONFIG))
    done = subprocess.run([RUN, "--config", str(tmp / "devices.json"), "--", sys.executable, "-c", PROGRAM,
                           str(int(HAVE_UDEVADM)), str(int(HAVE_PYUDEV))],
                          capture_output=True, text=True, timeout=100)
    assert done.returncode == 0, done.stderr
    return json.loads(done.stdout)


needs_udevadm = pytest.mark.skipif(not HAVE_UDEVADM, reason="udevadm is not installed (Debian's udev)")
needs_pyudev = pytest.mark.skipif(not HAVE_PYUDEV, reason="pyudev or libudev is not installed")


def props(text):
    return dict(line.split("=", 1) for line in text.splitlines())


@needs_udevadm
def test_udevadm_info_gives_what_udev_gives_a_real_adapter(found):
    got = found["udevadm"]
    usb0 = props(got["/dev/ttyUSB0"])
    assert usb0["USEC_INITIALIZED"].isdigit() and usb0["MINOR"].isdigit()
    assert got["/dev/ttyUSB0"] == ftdi_properties(usb0["MINOR"], usb0["USEC_INITIALIZED"])
    # No manufacturer or product: the ids stand for them; a serial number
    # with a comma is not taken. A cdc-acm tty hangs off its interface.
    acm = props(got["/dev/ttyACM0"])
    assert acm["DEVPATH"] == "/devices/platform/dummy_hcd.0/usb1/1-2/1-2:1.2/tty/ttyACM0"
    assert {k: acm.get(k) for k in ("ID_VENDOR", "ID_VENDOR_ENC", "ID_MODEL", "ID_SERIAL", "ID_SERIAL_SHORT",
                                    "ID_USB_INTERFACES", "ID_USB_INTERFACE_NUM", "ID_USB_DRIVER",
                                    "ID_PATH")} == {
        "ID_VENDOR": "2341", "ID_VENDOR_ENC": "2341", "ID_MODEL": "0043", "ID_SERIAL": "2341_0043",
        "ID_SERIAL_SHORT": None, "ID_USB_INTERFACES": ":020201:", "ID_USB_INTERFACE_NUM": "02",
        "ID_USB_DRIVER": "cdc_acm", "ID_PATH": "platform-dummy_hcd.0-usb-0:2:1.2"}
    probe = props(got["/dev/ttyUSB1"])
    assert {k: probe[k] for k in ("ID_VENDOR", "ID_VENDOR_ENC", "ID_MODEL", "ID_MODEL_ENC", "ID_SERIAL")} == {
        "ID_VENDOR": "Silicon_Labs_" + "M" * 47 + "_",
        "ID_VENDOR_ENC": "\\x20Silicon\\x20\\x20Labs\\x20" + "M" * 47 + "\u00e9",
        "ID_MODEL": "CP2102___\u00dcn\u00ef___x",
        "ID_MODEL_ENC": "CP2102\\x20\\x2f\\x20\u00dcn\u00ef\\x20\\x5c\\x20x",
        "ID_SERIAL": "Silicon_Labs_" + "M" * 47 + "__CP2102___\u00dcn\u00ef___x_0001"}
    assert found["udevadm_gone"] != 0
    # Plugged back, the port is found by its device file under its new number.
    again = props(found["replugged_udevadm"])
    assert (again["MINOR"], again["ID_SERIAL_SHORT"]) == (str(found["replugged_minor"]), "A1B2C3")


@needs_pyudev
def test_pyudev_finds_the_port_by_its_udev_properties_and_its_usb_parent(found):
    assert found["by_vendor"] == ["/dev/ttyUSB0"]
    assert found["by_model"] == ["/dev/ttyUSB1"]
    assert found["usb_ttys"] == ["/dev/ttyACM0", "/dev/ttyUSB0", "/dev/ttyUSB1"]
    assert found["usb_devices"] == ["/dev/bus/usb/001/001", "/dev/bus/usb/001/002", "/dev/bus/usb/001/003",
                                    "/dev/bus/usb/001/004"]
    assert found["tty"] == ["/sys/devices/platform/dummy_hcd.0/usb1/1-1/1-1:1.0/ttyUSB0/tty/ttyUSB0",
                            "A1B2C3", "FT232R_USB_UART", True, True]
    assert found["usb"] == ["1-1", "usb", "0403", "6001", "A1B2C3", "FTDI", "FT232R USB UART"]
    assert found["drivers"] == ["ftdi_sio", "ftdi_sio", "cdc_acm"]
    assert found["missing"] == "DeviceNotFoundByFileError"
    assert found["replugged_pyudev"] == [True, "A1B2C3", "/dev/ttyUSB0"]


def test_the_machines_sysfs_folders_list_the_simulated_entries(found):
    assert found["listed"] == [True, True, True, {"usb": True, "usb-serial": True}]


def test_only_the_simulated_sysfs_is_sysfs_and_an_unplugged_adapter_leaves_it(found):
    tree, db, world = found["fs_types"]
    assert tree == SYSFS_MAGIC
    assert db != SYSFS_MAGIC and world != SYSFS_MAGIC
    assert found["unplugged"] == [False, False, False]
    # Back in: the new tty's number everywhere, the old one's nowhere.
    assert found["replugged"] == [True, True, True, True, False, False, True]
    # The lookups, the failed ones too, left no descriptor behind.
    assert found["fds"] == found["fds_before"]
