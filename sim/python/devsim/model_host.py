"""The model process: plays the I2C devices and GPIO outputs that have a
Python model, answering the preloaded library over a Unix socket."""

import ctypes
import enum
import errno
import os
import re
import select
import signal
import socket
import struct
import sys
import time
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
    SERIAL_UNPLUG = 7
    SERIAL_PLUG = 8
    GPIO_RELEASED = 9


HOOKS = {ModelRequest.I2C_WRITE: "write", ModelRequest.I2C_READ: "read",
         ModelRequest.GPIO_OUTPUT: "output_changed", ModelRequest.GPIO_RELEASED: "output_released"}


# Seconds as the library reads them (model_link.cpp): ASCII decimal digits
# with a point and an exponent, no sign, no space, no "_", hex or "inf".
SECONDS = re.compile(r"(?:[0-9]+\.?[0-9]*|\.[0-9]+)(?:[eE][+-]?[0-9]+)?")
# Beyond a year is a year: no wait of the kernel's overflows then.
LONGEST_TIMEOUT = 31536000.0


def seconds(text: str) -> Optional[float]:
    """A number of seconds above 0 given as text, or None."""
    if not SECONDS.fullmatch(text):
        return None
    value = float(text)
    return min(value, LONGEST_TIMEOUT) if 0 < value < float("inf") else None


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


# How long a model that ignores SIGTERM is given before SIGKILL.
GRACE = 1.0


def _text_of(e: BaseException) -> str:
    """An exception as text, even when its own __str__ fails."""
    try:
        return "%s: %s" % (type(e).__name__, e)
    except BaseException:  # noqa: BLE001 - the user's exception cannot say what it is
        return type(e).__name__


class _ModelsGone(Exception):
    """In the keeper: the model process has ended."""


class Host:
    """Plays the models, one request at a time. The model process leads a
    process group and forks a keeper into it, which ignores SIGTERM and
    hears of each call of a model's hook: a call that has not returned
    within the timeout (the library has given up on it) has the keeper end
    the whole group, SIGTERM and then SIGKILL (itself with it), so that
    every later request fails at once. When the model process ends,
    however, the keeper kills what is left of the group: what a model
    forked, and itself."""

    def __init__(self, models: Dict[Tuple[str, int], Any]) -> None:
        # (path, unit) -> (model, description, errno for a failure, whether a GPIO line)
        self.models = models
        self.timeout = model_timeout()
        self._calls = -1  # the pipe on which the keeper hears of each call

    def _call(self, what: bytes) -> None:
        if self._calls >= 0:
            try:
                os.write(self._calls, what + b"\n")
            except OSError:
                pass  # no keeper: the call goes unwatched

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
        if kind == ModelRequest.GPIO_RELEASED and not callable(getattr(model, hook, None)):
            return 0, b""  # an optional hook
        self._call(("model %s: %s()" % (describe, hook)).replace("\n", " ").encode("utf-8", "replace"))
        try:
            if kind == ModelRequest.I2C_WRITE:
                model.write(bytes(payload))
                return 0, b""
            if kind == ModelRequest.I2C_READ:
                (count,) = struct.unpack("<I", payload)
                data = model.read(count)
                if isinstance(data, (bytes, bytearray)):
                    data = bytes(data)
                if not isinstance(data, bytes) or len(data) != count:
                    say("model %s returned %s from read(%d), not %d bytes" % (
                        describe, _what(data), count, count))
                    return -fail_errno, b""
                return 0, data
            if kind == ModelRequest.GPIO_RELEASED:
                model.output_released()
            else:
                model.output_changed(payload[0])
            return 0, b""
        except BaseException as e:  # noqa: BLE001 - SystemExit too: the model failed, not the process
            say("model %s failed in %s(): %s" % (describe, hook, _text_of(e)))
            return -fail_errno, b""
        finally:
            self._call(b"")

    def serve(self, listener: socket.socket) -> None:
        def reply(packet: bytes) -> bytes:
            status, data = self.answer(packet)
            return struct.pack("<i", status) + data

        if os.getpgrp() != os.getpid():
            os.setpgid(0, 0)  # a group of its own, which can be ended whole
        calls, told = os.pipe()
        with_models = signal_at_parent_end(signal.SIGUSR1, _models_gone)
        sys.stdout.flush()
        sys.stderr.flush()
        keeper = os.fork()
        if keeper == 0:
            status = 0
            try:
                listener.close()
                os.close(told)
                self._keep(os.getppid(), calls, with_models)
            except BaseException:  # noqa: BLE001 - the keeper ends with the model process
                status = 1
            finally:
                os._exit(status)
        os.close(calls)
        self._calls = told
        answer_each(listener, reply)

    def _keep(self, models: int, calls: int, with_models: Callable[[], None]) -> None:
        """The keeper: follows the calls of the model process `models` (the
        leader of its group) until it ends, and ends it when a call is late;
        the group's SIGKILL at the end is the keeper's own end too."""
        wake, woken = os.pipe()
        os.set_blocking(woken, False)
        signal.set_wakeup_fd(woken)

        def gone(_signum: int, _frame: Any) -> None:
            raise _ModelsGone()

        for s in (signal.SIGTERM, signal.SIGINT, signal.SIGHUP, signal.SIGQUIT):
            signal.signal(s, signal.SIG_IGN)
        try:
            signal.signal(signal.SIGUSR1, gone)
            with_models()  # SIGUSR1 when the model process ends
            busy: Optional[str] = None
            deadline = 0.0
            pending = b""
            while True:
                left = None if busy is None else max(0.0, deadline - time.monotonic())
                if not select.select([calls], [], [], left)[0]:
                    break  # late
                chunk = os.read(calls, 4096)
                if not chunk:  # the model process and all it forked have closed it
                    raise _ModelsGone()
                *lines, pending = (pending + chunk).split(b"\n")
                for line in lines:
                    busy = line.decode("utf-8", "replace") or None
                    deadline = time.monotonic() + self.timeout
            say("%s has not returned after %g s (DEVSIM_MODEL_TIMEOUT): the model process is ended, "
                "and every later model request fails" % (busy, self.timeout))
            _kill_group(models, signal.SIGTERM)
            until = time.monotonic() + GRACE
            while time.monotonic() < until:
                select.select([wake], [], [], until - time.monotonic())
        except _ModelsGone:
            pass
        _kill_group(models, signal.SIGKILL)


PR_SET_PDEATHSIG = 1  # <linux/prctl.h>


def signal_at_parent_end(signum: int, parent_gone: Callable[[], None]) -> Callable[[], None]:
    """What a child runs right after the fork (a preexec_fn) for the kernel
    to send it `signum` when the process that forked it ends; when that
    process has ended already, the child calls `parent_gone` instead. Made
    in the parent: the child calls no more than prctl(2).

    prctl through ctypes: one call of the C library, not worth a compiled
    dependency (python-prctl) in every wheel."""
    prctl = ctypes.CDLL(None, use_errno=True).prctl
    prctl.argtypes = [ctypes.c_int, ctypes.c_ulong]
    prctl.restype = ctypes.c_int
    parent = os.getpid()

    def in_child() -> None:
        if prctl(PR_SET_PDEATHSIG, signum) != 0 or os.getppid() != parent:
            parent_gone()

    return in_child


def _models_gone() -> NoReturn:
    raise _ModelsGone()


def _kill_group(pgid: int, signum: int) -> None:
    try:
        os.killpg(pgid, signum)
    except OSError:
        pass  # nothing of it is left


def answer_each(listener: socket.socket, reply: Callable[[bytes], bytes]) -> None:
    """Takes one request at a time (one connection each) and sends back what
    reply(packet) makes of it."""
    while True:
        conn, _ = listener.accept()
        with conn:
            try:
                packet = receive(conn)
                if packet is None:
                    continue
                send_all(conn, reply(packet))
            except OSError:
                pass  # the program gave up waiting (a helper that was too slow)


# Either side sends a message in records of at most RECORD bytes (the kernel
# refuses a datagram larger than the socket's send buffer): a request is as
# long as its header says; an answer ends with a record shorter than RECORD
# bytes (an empty one when the answer fills its last record).
RECORD = 65536
LONGEST = 16 << 20


def receive(conn: socket.socket) -> Optional[bytes]:
    """A whole request, or None for one that is cut short or too long."""
    packet = conn.recv(RECORD)
    if len(packet) < HEADER.size:
        return None
    _, _, path_len, size = HEADER.unpack_from(packet)
    whole = HEADER.size + path_len + size
    if whole > LONGEST:
        return None
    parts = [packet]
    have = len(packet)
    while have < whole:
        more = conn.recv(RECORD)
        if not more:
            return None
        parts.append(more)
        have += len(more)
    return b"".join(parts)


def send_all(conn: socket.socket, answer: bytes) -> None:
    """An answer, in records, and its end."""
    if len(answer) < RECORD:
        conn.send(answer)
        return
    view = memoryview(answer)
    for at in range(0, len(answer), RECORD):
        conn.send(view[at:at + RECORD])
    if len(answer) % RECORD == 0:
        conn.send(b"")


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
