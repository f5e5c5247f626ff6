"""The guest's side of the control line to the host (kernel-lane/lane/lanehost.py):
the USB adapter unplugged and plugged back through QEMU's monitor, and the
waits for the guest's kernel to see it go and come back."""

import os
import select
import termios
import time

from testkit.uapi import CLOCAL, CREAD, CS8, raw_termios2, set_termios2

B115200 = 0o010002

# Bounds for a wait on the host or the guest's kernel; the waits themselves
# end on the event. A lane that needs longer is broken.
HOST_ANSWER_LIMIT = 60.0
DEVICE_LIMIT = 60.0


def request(line, control):
    """Sends one request line and returns the host's one-line answer."""
    fd = os.open(control, os.O_RDWR | os.O_NOCTTY | os.O_NONBLOCK)
    try:
        set_termios2(fd, raw_termios2(B115200 | CS8 | CREAD | CLOCAL, 115200))
        termios.tcflush(fd, termios.TCIFLUSH)
        os.set_blocking(fd, True)
        os.write(fd, line.encode() + b"\n")
        answer = b""
        deadline = time.monotonic() + HOST_ANSWER_LIMIT
        while not answer.endswith(b"\n"):
            left = deadline - time.monotonic()
            ready, _, _ = select.select([fd], [], [], max(left, 0))
            if not ready:
                raise TimeoutError(f"the host did not answer {line!r} in {HOST_ANSWER_LIMIT} s (got {answer!r})")
            answer += os.read(fd, 256)
        return answer.decode().strip()
    finally:
        os.close(fd)


def usb_serial_ttys():
    """The ttys of the USB serial adapters the kernel has now."""
    try:
        return sorted(os.listdir("/sys/bus/usb-serial/devices"))
    except FileNotFoundError:
        return []


def wait_for(condition, what):
    """Waits until condition() gives a true value, which it returns."""
    deadline = time.monotonic() + DEVICE_LIMIT
    while True:
        value = condition()
        if value:
            return value
        if time.monotonic() > deadline:
            raise TimeoutError(f"{what}: not after {DEVICE_LIMIT} s")
        time.sleep(0.01)


def unplug(usb):
    """Takes the adapter away; returns once the host has QEMU's
    DEVICE_DELETED and the guest's kernel has no USB serial tty left."""
    answer = request(f"unplug {usb['qemu_id']}", usb["control"])
    assert answer == f"unplugged {usb['qemu_id']}", answer
    wait_for(lambda: not usb_serial_ttys(), "the adapter's tty still there after the unplug")


def plug(usb):
    """Adds the adapter back; returns the path of its tty once the node is
    there."""
    answer = request(f"plug {usb['qemu_id']}", usb["control"])
    assert answer == f"plugged {usb['qemu_id']}", answer

    def node():
        for name in usb_serial_ttys():
            path = f"/dev/{name}"
            if os.path.exists(path):
                return path
        return None

    path = wait_for(node, "no tty for the adapter after plugging it back")
    # devtmpfs makes the new node root's alone; open to everyone, as the
    # init left the first one (udev would give it to dialout).
    os.chmod(path, 0o666)
    return path
