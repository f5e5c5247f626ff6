"""The guest's initramfs: static busybox, the init, the uartclk helper, the
modules in load order with their parameters (/etc/lane-modules) and the
machine's description (/etc/lane.conf), packed as a gzip'd newc cpio
archive. The archive is written here rather than by cpio(1), so that its
entries (the console's device node among them) need not exist on disk and
every file is root's whatever the host's owner.
"""

import gzip
import io
import os
import stat

from . import kernel

# Modules for every guest, in load order.
GUEST_MODULES = ("virtio_pci", "9pnet_virtio", "9p", "configfs", "i2c-dev", "i2c-stub",
                 "irq_sim", "gpio-mockup", "gpio-sim", "lorv_i2c_eeprom")
# The ARM guests keep their root read-only on the host and writable in the
# guest through overlayfs.
OVERLAY_MODULES = ("overlay",)
# QEMU's FTDI adapter on the xHCI controller.
USB_SERIAL_MODULES = ("xhci-pci", "ftdi_sio")
USB_SERIAL_NEEDS = ("ftdi_sio", "usbserial", "xhci-pci")

MODULE_PARAMETERS = {
    "i2c-stub": "chip_addr=0x50",
    "gpio-mockup": "gpio_mockup_ranges=-1,8",
}


def guest_modules(arch, usb_serial):
    names = list(GUEST_MODULES)
    if arch.board.root_overlay:
        names += OVERLAY_MODULES
    if usb_serial:
        names += USB_SERIAL_MODULES
    return names


def module_lines(paths):
    """/etc/lane-modules: each module's file name and its parameters."""
    lines = []
    for path in paths:
        name = os.path.basename(path)
        stem = name.split(".ko", 1)[0]
        lines.append(f"{name} {MODULE_PARAMETERS.get(stem, '')}\n")
    return "".join(lines)


class Archive:
    """A newc cpio archive (the kernel's initramfs format), every entry
    owned by root."""

    def __init__(self):
        self.buffer = io.BytesIO()
        self.inode = 0

    def _entry(self, name, mode, data=b"", rdev=(0, 0)):
        self.inode += 1
        encoded = name.encode() + b"\0"
        fields = (self.inode, mode, 0, 0, 1, 0, len(data), 0, 0, rdev[0], rdev[1], len(encoded), 0)
        self.buffer.write(b"070701" + b"".join(b"%08X" % f for f in fields))
        self.buffer.write(encoded)
        self.buffer.write(b"\0" * (-(110 + len(encoded)) % 4))
        self.buffer.write(data)
        self.buffer.write(b"\0" * (-len(data) % 4))

    def directory(self, name):
        self._entry(name, stat.S_IFDIR | 0o755)

    def file(self, name, data, mode=0o644):
        self._entry(name, stat.S_IFREG | mode, data)

    def char_device(self, name, major, minor, mode=0o600):
        self._entry(name, stat.S_IFCHR | mode, rdev=(major, minor))

    def packed(self):
        self._entry("TRAILER!!!", 0)
        return gzip.compress(self.buffer.getvalue(), compresslevel=1)


def build(path, *, busybox, init, uartclk, modules, config):
    """Writes the initramfs to PATH (atomically). MODULES: the .ko paths
    in load order; CONFIG: /etc/lane.conf's text."""
    archive = Archive()
    for folder in ("bin", "dev", "etc", "proc", "sys", "newroot", "lib", "lib/modules"):
        archive.directory(folder)
    archive.char_device("dev/console", 5, 1)
    for name, source in (("bin/busybox", busybox), ("init", init), ("bin/uartclk", uartclk)):
        with open(source, "rb") as f:
            archive.file(name, f.read(), 0o755)
    archive.file("etc/lane.conf", config.encode())
    archive.file("etc/lane-modules", module_lines(modules).encode())
    for module in modules:
        with open(module, "rb") as f:
            archive.file(f"lib/modules/{os.path.basename(module)}", f.read())
    tmp = path + ".tmp"
    with open(tmp, "wb") as f:
        f.write(archive.packed())
    os.replace(tmp, path)


def order(arch, usb_serial, trees):
    return kernel.module_order(trees, guest_modules(arch, usb_serial))
