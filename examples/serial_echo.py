#!/usr/bin/env python3
"""Serial echo: send a line, read back what the far end returns, compare.

    python3 examples/serial_echo.py                  # a pty pair, an echoing peer on the far end
    python3 examples/serial_echo.py /dev/ttyUSB0     # a real port: wire TX to RX, or attach a device that echoes

Without a port it makes a pseudo-terminal pair: lorv opens the slave end,
which is a real tty, and a child process on the master end sends every byte
back. With a port it talks to that port exactly the same way.

Exit status 0 when the echo matched, 1 when it did not, 2 for a port that
could not be opened.
"""

import argparse
import os
import sys

import lorv


def echo_peer(master, slave):
    """Forks a process that writes back everything the master end receives.

    It ends when the last slave descriptor is closed: reading the master of
    a pty whose slave is gone fails with EIO. So the child must not keep a
    copy of the slave descriptor itself.
    """
    pid = os.fork()
    if pid == 0:
        os.close(slave)
        try:
            while True:
                data = os.read(master, 256)
                if not data:
                    break
                os.write(master, data)
        except OSError:
            pass
        os._exit(0)
    return pid


def echo(port, message, timeout):
    """Writes `message` and returns what came back within `timeout` seconds."""
    port.write(message)
    port.flush()  # returns once the bytes have left the output queue
    # read() returns as soon as it has len(message) bytes, or at the deadline
    # with what it has: a short result means the far end did not answer in time.
    return bytes(port.read(len(message), timeout))


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("port", nargs="?", help="tty device, e.g. /dev/ttyUSB0 (default: a new pty pair)")
    parser.add_argument("--baud", type=int, default=115200, help="line speed in bit/s (default 115200)")
    parser.add_argument("--message", default="hello from lorv\r\n", help="text to send")
    parser.add_argument("--timeout", type=float, default=1.0, help="seconds to wait for the echo (default 1)")
    args = parser.parse_args(argv)

    master = slave = peer = None
    path = args.port
    if path is None:
        master, slave = os.openpty()
        path = os.ttyname(slave)
        peer = echo_peer(master, slave)
        os.close(master)  # the peer holds it now

    port = lorv.SerialBus(path, args.baud, 8, "None", 1)  # 8 data bits, no parity, 1 stop bit
    try:
        try:
            port.open()  # exclusive use, raw mode, then the speed and framing
        except ValueError as error:
            print(f"{path}: {error}", file=sys.stderr)
            return 2
        message = args.message.encode()
        print(f"{path} at {args.baud} 8N1: sent {message!r}")
        answer = echo(port, message, args.timeout)
        print(f"{path}: received {answer!r}, {port.input_waiting()} more byte(s) waiting")
        port.close()
        return 0 if answer == message else 1
    finally:
        port.close()  # closing twice is harmless
        if slave is not None:
            os.close(slave)  # last slave descriptor: the peer's read fails and it ends
            os.waitpid(peer, 0)


if __name__ == "__main__":
    sys.exit(main())
