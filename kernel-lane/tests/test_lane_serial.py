"""The lane's test UART (a 16550 on the 8250 driver on x86-64, the virt
board's PL011 on amba-pl011 on ARM), wired to a 16550 (the device table's
"far" tty) that the tests hold raw, as a pty master would be.

QEMU's UART models move bytes as fast as their backend takes them: framing
and rate are accepted and read back exactly as the driver applies them, but
the line is not paced at the configured rate."""

import errno
import fcntl
import os
import select
import termios

import pytest

from testkit.uapi import (
    BOTHER, CBAUD, CLOCAL, CMSPAR, CREAD, CS5, CS6, CS7, CS8, CSIZE, CSTOPB, PARENB, PARODD,
    get_termios2, raw_termios2, set_termios2,
)

pytestmark = pytest.mark.kernel_lane

CFLAG, ISPEED, OSPEED = 2, 6, 7
B9600 = 0o000015
B115200 = 0o010002
FRAME_BITS = CSIZE | CSTOPB | PARENB | PARODD | CMSPAR


@pytest.fixture
def uart(devices, open_fd):
    fd = open_fd(devices["serial"]["uart"]["path"], os.O_RDWR | os.O_NOCTTY | os.O_NONBLOCK)
    set_termios2(fd, raw_termios2(B115200 | CS8 | CREAD | CLOCAL, 115200))
    os.set_blocking(fd, True)
    termios.tcflush(fd, termios.TCIOFLUSH)
    return fd


@pytest.fixture
def far(devices, open_fd, uart):
    fd = open_fd(devices["serial"]["uart"]["far"], os.O_RDWR | os.O_NOCTTY | os.O_NONBLOCK)
    set_termios2(fd, raw_termios2(B115200 | CS8 | CREAD | CLOCAL, 115200))
    termios.tcflush(fd, termios.TCIOFLUSH)
    return fd


def read_exactly(fd, n, timeout=60.0):  # silence allowed between pieces; a busy emulated machine is slow
    data = b""
    while len(data) < n:
        ready, _, _ = select.select([fd], [], [], timeout)
        assert ready, f"only {len(data)} of {n} bytes arrived"
        try:
            data += os.read(fd, n - len(data))
        except BlockingIOError:
            pass
    return data


# How a driver reports a standard rate that was asked for as BOTHER. The tty
# core keeps the caller's encoding; a driver may re-encode the rate it set
# with tty_termios_encode_baud_rate(), which picks the Bnnn code when the
# rate is one. The 8250 driver always does; amba-pl011 only when it had to
# change the rate, so an exact 115200 stays BOTHER there. Either way the
# speed fields read back exact.
STANDARD_RATE_AS_BOTHER = {"8250": B115200, "amba-pl011": BOTHER}


def uart_driver(devices):
    return devices["serial"]["uart"]["driver"].split()[0]


@pytest.mark.parametrize("speed", [250000, 115200])
def test_bother_rate_reads_back_with_7e2_framing(devices, uart, speed):
    set_termios2(uart, raw_termios2(BOTHER | CS7 | PARENB | CSTOPB | CREAD | CLOCAL, speed))
    t = get_termios2(uart)
    if speed == 250000:  # not a Bnnn rate: BOTHER with the exact speed on every driver
        assert t[CFLAG] & CBAUD == BOTHER
    else:
        assert t[CFLAG] & CBAUD == STANDARD_RATE_AS_BOTHER[uart_driver(devices)]
    assert (t[ISPEED], t[OSPEED]) == (speed, speed)
    assert t[CFLAG] & FRAME_BITS == CS7 | PARENB | CSTOPB


def test_rate_above_the_uart_clock_keeps_the_previous_rate(devices, uart):
    too_fast = devices["serial"]["uart"]["baud_base"] * 2
    set_termios2(uart, raw_termios2(B9600 | CS8 | CREAD | CLOCAL, 9600))
    set_termios2(uart, raw_termios2(BOTHER | CS8 | CREAD | CLOCAL, too_fast))
    t = get_termios2(uart)
    assert t[CFLAG] & CBAUD == B9600
    assert (t[ISPEED], t[OSPEED]) == (9600, 9600)


@pytest.mark.parametrize("size", [CS5, CS6, CS7, CS8], ids=["CS5", "CS6", "CS7", "CS8"])
@pytest.mark.parametrize("framing", [
    0, CSTOPB, PARENB, PARENB | PARODD, PARENB | CMSPAR, PARENB | PARODD | CMSPAR | CSTOPB,
], ids=["N1", "N2", "E1", "O1", "S1", "M2"])
def test_character_framing_reads_back_as_set(uart, size, framing):
    set_termios2(uart, raw_termios2(B115200 | size | framing | CREAD | CLOCAL, 115200))
    assert get_termios2(uart)[CFLAG] & FRAME_BITS == size | framing


def test_bytes_cross_in_both_directions(uart, far):
    out = bytes(range(256)) * 16
    assert os.write(uart, out) == len(out)
    termios.tcdrain(uart)
    assert read_exactly(far, len(out)) == out

    back = b"from the far end\n" * 64
    os.write(far, back)
    assert read_exactly(uart, len(back)) == back


def test_bytes_cross_at_a_bother_rate(uart, far):
    set_termios2(uart, raw_termios2(BOTHER | CS7 | PARENB | CSTOPB | CREAD | CLOCAL, 250000))
    os.write(uart, b"DMX-ish 7E2\n")
    termios.tcdrain(uart)
    assert read_exactly(far, 12) == b"DMX-ish 7E2\n"


def test_exclusive_mode_refuses_a_second_open_without_privilege(devices, uart):
    # As root, CAP_SYS_ADMIN overrides TIOCEXCL, so the second open runs in a
    # child that has dropped to an unprivileged user.
    fcntl.ioctl(uart, termios.TIOCEXCL)
    pid = os.fork()
    if pid == 0:
        code = 1
        try:
            os.setgid(65534)
            os.setuid(65534)
            os.open(devices["serial"]["uart"]["path"], os.O_RDWR | os.O_NOCTTY | os.O_NONBLOCK)
            code = 2
        except OSError as e:
            code = 0 if e.errno == errno.EBUSY else 3
        finally:
            os._exit(code)
    _, status = os.waitpid(pid, 0)
    fcntl.ioctl(uart, termios.TIOCNXCL)
    assert os.waitstatus_to_exitcode(status) == 0
