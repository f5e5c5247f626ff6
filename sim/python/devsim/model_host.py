"""The model process: plays the I2C devices and GPIO outputs that have a
Python model, answering the preloaded library over a Unix socket."""

import enum
import errno
import os
import socket
import struct
import sys
import signal
from typing import Any, Callable, Dict, NoReturn, Optional, Protocol, Tuple

HEADER = struct.Struct("<IIII")  # request, unit, path length, payload size
# How long a model may take to answer, unless $DEVSIM_MODEL_TIMEOUT says.
DEFAULT_TIMEOUT = 2.0


class ModelRequest(enum.IntEnum):
    """The kinds of request the library sends (the library's ModelRequest)."""
    I2C_WRITE = 1
    I2C_READ = 2
    GPIO_OUTPUT = 3
    SERIAL_LINES = 4
    SERIAL_SETTINGS = 5
    SERIAL_BREAK = 6


HOOKS = {ModelRequest.I2C_WRITE: "write", ModelRequest.I2C_READ: "read",
         ModelRequest.GPIO_OUTPUT: "output_changed"}


def seconds(text: str) -> Optional[float]:
    """A number of seconds above 0 given as text, or None."""
    try:
        value = float(text)
    except ValueError:
        return None
    return value if 0 < value < float("inf") else None


def model_timeout() -> float:
    """The seconds the library waits for a model ($DEVSIM_MODEL_TIMEOUT, checked by the launcher)."""
    return seconds(os.environ.get("DEVSIM_MODEL_TIMEOUT") or "") or DEFAULT_TIMEOUT


def say(message: str) -> None:
    os.write(2, ("devsim: %s\n" % message).encode("utf-8", "replace"))


class Watchdog:
    """Says on standard error when a model's hook has not returned within
    `timeout` seconds (the library gives up on it then). It is the process's
    real-time interval timer (SIGALRM), armed for each call and disarmed
    after it: two system calls a call, no thread to wake. The processes that
    call models (the model host, a serial peer) are single-threaded and call
    them from their main thread, where Python runs signal handlers."""

    def __init__(self, timeout: float) -> None:
        self.timeout = timeout
        self._what: Optional[str] = None
        self._args: Tuple[Any, ...] = ()
        self._installed = False

    def start(self, what: str, *args: Any) -> None:
        """A call begins; `what % args` names it in the message ("model X:
        read()"), made only when it is said."""
        self.watch(what, *args)
        signal.setitimer(signal.ITIMER_REAL, self.timeout)

    def watch(self, what: str, *args: Any) -> None:
        """Names the call that the caller times itself, arming the timer
        (setitimer(ITIMER_REAL, timeout)) right after and disarming it when
        the call returns: for a loop that calls a model at every turn."""
        if not self._installed:
            signal.signal(signal.SIGALRM, self._expired)
            self._installed = True
        self._what, self._args = what, args

    def stop(self) -> None:
        signal.setitimer(signal.ITIMER_REAL, 0)
        self._what = None

    def _expired(self, signum: int, frame: Any) -> None:
        # Runs between two bytecodes of the late hook (a sleep is resumed
        # after it); it says so once and lets the hook go on.
        if self._what is not None:
            say("%s has not returned after %g s (DEVSIM_MODEL_TIMEOUT)" % (self._what % self._args, self.timeout))


class Served(Protocol):
    def serve(self, listener: socket.socket) -> None: ...


class Host:
    def __init__(self, models: Dict[Tuple[str, int], Any]) -> None:
        # (path, unit) -> (model, description, errno for a failure, whether a GPIO line)
        self.models = models
        self.watchdog = Watchdog(model_timeout())

    def answer(self, packet: bytes) -> Tuple[int, bytes]:
        request, unit, path_len, size = HEADER.unpack_from(packet)
        path = packet[HEADER.size:HEADER.size + path_len].decode("utf-8", "surrogateescape")
        payload = packet[HEADER.size + path_len:HEADER.size + path_len + size]
        entry = self.models.get((path, unit))
        if entry is None:
            say("no model for %s:%#x" % (path, unit))
            return -errno.EIO, b""
        if request not in HOOKS:
            return -errno.EINVAL, b""
        model, describe, fail_errno = entry[:3]
        kind = ModelRequest(request)
        hook = HOOKS[kind]
        self.watchdog.start("model %s: %s()", describe, hook)
        try:
            if kind == ModelRequest.I2C_WRITE:
                model.write(bytes(payload))
                return 0, b""
            if kind == ModelRequest.I2C_READ:
                (count,) = struct.unpack("<I", payload)
                data = model.read(count)
                if not isinstance(data, (bytes, bytearray)) or len(data) != count:
                    say("model %s returned %s from read(%d), not %d bytes" % (
                        describe, _what(data), count, count))
                    return -fail_errno, b""
                return 0, bytes(data)
            model.output_changed(payload[0])
            return 0, b""
        except Exception as e:  # noqa: BLE001 - the user's model failed; say so, fail the request
            say("model %s failed in %s(): %s: %s" % (describe, hook, type(e).__name__, e))
            return -fail_errno, b""
        finally:
            self.watchdog.stop()

    def serve(self, listener: socket.socket) -> None:
        def reply(packet: bytes) -> bytes:
            status, data = self.answer(packet)
            return struct.pack("<i", status) + data
        answer_each(listener, reply)


def answer_each(listener: socket.socket, reply: Callable[[bytes], bytes]) -> None:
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


def _what(value: object) -> str:
    if isinstance(value, (bytes, bytearray)):
        return "%d bytes" % len(value)
    return type(value).__name__


def listen(path: str) -> socket.socket:
    listener = socket.socket(socket.AF_UNIX, socket.SOCK_SEQPACKET)
    try:
        listener.bind(path)
        listener.listen(64)
    except OSError:
        listener.close()
        raise
    return listener


def serve(server: Served, listener: socket.socket) -> NoReturn:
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
