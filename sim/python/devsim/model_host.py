"""The model process: plays the I2C devices and GPIO outputs that have a
Python model, answering the preloaded library over a Unix socket."""

import errno
import os
import socket
import struct
import sys

HEADER = struct.Struct("<IIII")  # request, unit, path length, payload size
I2C_WRITE, I2C_READ, GPIO_OUTPUT = 1, 2, 3


def _say(message):
    os.write(2, ("devsim: %s\n" % message).encode("utf-8", "replace"))


class Host:
    def __init__(self, models):
        # (path, unit) -> (model, description, errno for a failure, whether a GPIO line)
        self.models = models

    def answer(self, packet):
        request, unit, path_len, size = HEADER.unpack_from(packet)
        path = packet[HEADER.size:HEADER.size + path_len].decode("utf-8", "surrogateescape")
        payload = packet[HEADER.size + path_len:HEADER.size + path_len + size]
        entry = self.models.get((path, unit))
        if entry is None:
            _say("no model for %s:%#x" % (path, unit))
            return -errno.EIO, b""
        model, describe, fail_errno = entry[:3]
        try:
            if request == I2C_WRITE:
                model.write(bytes(payload))
                return 0, b""
            if request == I2C_READ:
                (count,) = struct.unpack("<I", payload)
                data = model.read(count)
                if not isinstance(data, (bytes, bytearray)) or len(data) != count:
                    _say("model %s returned %s from read(%d), not %d bytes" % (
                        describe, _what(data), count, count))
                    return -fail_errno, b""
                return 0, bytes(data)
            if request == GPIO_OUTPUT:
                model.output_changed(payload[0])
                return 0, b""
        except Exception as e:  # noqa: BLE001 - the user's model failed; say so, fail the request
            hook = {I2C_WRITE: "write", I2C_READ: "read", GPIO_OUTPUT: "output_changed"}.get(request, "?")
            _say("model %s failed in %s(): %s: %s" % (describe, hook, type(e).__name__, e))
            return -fail_errno, b""
        return -errno.EINVAL, b""

    def serve(self, listener):
        def reply(packet):
            status, data = self.answer(packet)
            return struct.pack("<i", status) + data
        answer_each(listener, reply)


def answer_each(listener, reply):
    """Takes one request at a time (one connection each) and sends back what
    reply(packet) makes of it."""
    while True:
        conn, _ = listener.accept()
        with conn:
            packet = conn.recv(HEADER.size + 4096 + 65536)
            if len(packet) < HEADER.size:
                continue
            answer = reply(packet)
            try:
                conn.send(answer)
            except OSError:
                pass  # the program gave up waiting (a helper that was too slow)


def _what(value):
    if isinstance(value, (bytes, bytearray)):
        return "%d bytes" % len(value)
    return type(value).__name__


def listen(path):
    listener = socket.socket(socket.AF_UNIX, socket.SOCK_SEQPACKET)
    listener.bind(path)
    listener.listen(64)
    return listener


def serve(server, listener):
    """Runs in a forked helper process (a Host, a replay Player) until the
    run ends; never returns."""
    status = 0
    try:
        server.serve(listener)
    except BaseException:  # noqa: BLE001 - the process ends with the run
        status = 1
    finally:
        sys.stderr.flush()
        os._exit(status)
