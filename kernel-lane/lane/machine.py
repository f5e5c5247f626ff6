"""A lane's QEMU machine: its command line, and what the guest's init is
told of it (/etc/lane.conf, read by initramfs/init).

Every lane has the same devices, wired to the board's own:
- the console on stdout: the PC's ttyS0, or on the virt board a PCI 16550,
  first on the bus so that it is ttyS0;
- the test UART (the board's own: COM2 on the 8250 driver, or the virt
  board's one non-secure PL011) wired to a PCI 16550, its far end, that the
  init finds by its PCI ids; a test in the guest holds both ends of a real
  line;
- the control line to the host's helper (lanehost.py), a PCI 16550, and
  QEMU's monitor for the helper;
- where the kernel ships its drivers, QEMU's FTDI adapter on an xHCI
  controller, its line wired to one more PCI 16550.

The test UART's line: on x86 a unix socket that QEMU both listens on and
connects to. On ARM a pair of FIFOs: QEMU's PL011 hands each byte to its
backend with a blocking write from the vCPU, holding the global lock the far
end's receiver needs; a unix socket counts every 1-byte write at its full
buffer overhead and is full after a few hundred bytes, and the machine
deadlocks; a pipe packs the bytes and holds 64 KiB. (QEMU's 16550 writes
without blocking, so the far end's direction never waits.) The FTDI
adapter hands each bulk packet to its backend with a blocking write under
the global lock too, so its line is a pair of FIFOs on every board.
"""

import os
import shlex

# The PCI slots of the 16550s the init tells apart.
CONTROL_SLOT = 0x11
USB_FAR_SLOT = 0x12
CONSOLE_SLOT = 0x2
FAR_SLOT = 0x3

# QEMU's FTDI adapter, as the monitor adds it again after an unplug: these
# properties go on the command line and to the helper (lane.json).
USB_SERIAL_ID = "ftdi"
USB_SERIAL = {"driver": "usb-serial", "bus": "xhci.0", "chardev": "ftdiline", "always-plugged": True}


def device_properties(device_id, properties):
    """-device's argument: driver first, then id, then the rest."""
    rest = {k: v for k, v in properties.items() if k != "driver"}
    words = [properties["driver"], f"id={device_id}"]
    for key, value in rest.items():
        if isinstance(value, bool):
            value = "on" if value else "off"
        words.append(f"{key}={value}")
    return ",".join(words)


def helper_devices(usb_serial):
    """The devices the host's helper may plug in and out (lane.json)."""
    return {"devices": {USB_SERIAL_ID: dict(USB_SERIAL)} if usb_serial else {}}


def lane_config(arch, usb_serial):
    """/etc/lane.conf: shell assignments the init sources."""
    board = arch.board
    values = [
        ("ROOT_OVERLAY", int(board.root_overlay)),
        ("UART", board.uart),
        ("UART_DRIVER", board.uart_driver),
        ("UART_BAUD_BASE", "" if board.uart_baud_base is None else board.uart_baud_base),
        ("EXIT", board.exit),
        ("CONTROL_SLOT", f"{CONTROL_SLOT:x}"),
        ("USB_FAR_SLOT", f"{USB_FAR_SLOT:x}"),
        ("USB_SERIAL", int(usb_serial)),
    ]
    if usb_serial:
        values.append(("USB_SERIAL_ID", USB_SERIAL_ID))
    return "".join(f"{name}={shlex.quote(str(value))}\n" for name, value in values)


def fifo_pair(folder, name, far):
    """The FIFOs of a line between QEMU's chardev NAME and FAR: each end's
    .in is the other's .out. Returns the two chardev paths."""
    os.mkfifo(os.path.join(folder, f"{name}.in"))
    os.mkfifo(os.path.join(folder, f"{name}.out"))
    os.symlink(f"{name}.out", os.path.join(folder, f"{far}.in"))
    os.symlink(f"{name}.in", os.path.join(folder, f"{far}.out"))
    return os.path.join(folder, name), os.path.join(folder, far)


def qemu_command(arch, *, kernel, initrd, guest_root, out, workdir, line, host, usb_serial):
    """The QEMU command line. LINE is the test UART's socket path (x86) or
    a fresh folder for its FIFOs; HOST the helper's folder (its sockets,
    and the USB adapter's FIFOs)."""
    board = arch.board
    command = [board.qemu, "-nodefaults", "-no-user-config", "-display", "none", "-no-reboot",
               "-smp", "2", "-m", "1024", "-kernel", kernel, "-initrd", initrd,
               "-append", "console=ttyS0 loglevel=4 panic=-1 8250.nr_uarts=8",
               "-machine", board.machine, "-accel", "tcg,thread=multi", "-cpu", board.cpu,
               "-chardev", "stdio,id=console,signal=off"]
    if board.console == "isa":
        command += ["-serial", "chardev:console"]
    else:
        command += ["-device", f"pci-serial,chardev=console,addr=0x{CONSOLE_SLOT:x}"]
    if board.uart_line == "socket":
        # ttyS1 is COM2 (0x2f8, IRQ 3) on the 8250 driver.
        command += ["-chardev", f"socket,id=uart1,path={line},server=on,wait=off", "-serial", "chardev:uart1",
                    "-chardev", f"socket,id=uart1far,path={line}", "-device", "pci-serial,chardev=uart1far"]
    else:
        os.mkdir(line)
        uart, far = fifo_pair(line, "uart", "far")
        command += ["-chardev", f"pipe,id=uart1,path={uart}", "-serial", "chardev:uart1",
                    "-chardev", f"pipe,id=uart1far,path={far}",
                    "-device", f"pci-serial,chardev=uart1far,addr=0x{FAR_SLOT:x}"]
    for tag, path, extra in (("hostroot", guest_root, ",readonly=on,multidevs=remap"), ("laneout", out, ""),
                             ("workdir", workdir, ",readonly=on,multidevs=remap")):
        command += ["-virtfs", f"local,path={path},mount_tag={tag},security_model=none{extra}"]
    if board.exit == "debug-exit":
        # The status leaves through isa-debug-exit: QEMU ends with (status << 1) | 1.
        command += ["-device", "isa-debug-exit,iobase=0xf4,iosize=0x04"]
    command += ["-chardev", f"socket,id=lanectl,path={os.path.join(host, 'ctl.sock')}",
                "-device", f"pci-serial,chardev=lanectl,addr=0x{CONTROL_SLOT:x}",
                "-chardev", f"socket,id=qmp,path={os.path.join(host, 'qmp.sock')}", "-mon", "chardev=qmp,mode=control"]
    if usb_serial:
        line_end, far_end = fifo_pair(host, "usb", "far")
        command += ["-device", "qemu-xhci,id=xhci",
                    "-chardev", f"pipe,id={USB_SERIAL['chardev']},path={line_end}",
                    "-device", device_properties(USB_SERIAL_ID, USB_SERIAL),
                    "-chardev", f"pipe,id=ftdifar,path={far_end}",
                    "-device", f"pci-serial,chardev=ftdifar,addr=0x{USB_FAR_SLOT:x}"]
    return command


def guest_status(arch, qemu_status, rc_text, timed_out):
    """The lane's exit status from QEMU's and the one the guest wrote into
    the result share (None: it wrote none), with a note for the caller
    (None when there is nothing to say). 125: the lane itself failed."""
    if timed_out:
        return 125, "error: guest timed out"
    rc = None
    if rc_text is not None and rc_text.strip().isdigit():
        rc = int(rc_text.strip())
    if arch.board.exit == "poweroff":
        if qemu_status == 0 and rc is not None:
            return rc, None
    elif rc is not None and qemu_status > 0 and qemu_status & 1:
        status = (qemu_status - 1) >> 1
        # 127 is what the init's own exit gives when it cannot write the code.
        if rc != status and status != 127:
            return status, f"warning: debug-exit said {status}, the guest wrote {rc}"
        return status, None
    return 125, f"error: the guest ended without reporting a status (QEMU status {qemu_status})"
