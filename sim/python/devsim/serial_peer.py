"""The far end of a simulated serial line: a model on the master side of a
pty pair, in a process of its own beside the program under test."""

import errno
import fcntl
import gc
import json
import os
import re
import select
import signal
import struct
import sys
import termios
import threading
import time
import tty
from typing import Any, List, NoReturn, Optional, Tuple

from . import _native
from .model_host import HEADER, ModelRequest, Watchdog, model_timeout, say

Answers = List[Tuple[float, bytes]]

# The hooks a model may have for what the program does to the line, and
# the bit of each that the library is told of (kSerialHook*).
LINE_HOOKS = {"lines_changed": 1, "settings_changed": 2, "break_sent": 4}
HEARD = {ModelRequest.SERIAL_LINES: "lines_changed", ModelRequest.SERIAL_SETTINGS: "settings_changed",
         ModelRequest.SERIAL_BREAK: "break_sent"}
SETTINGS = ("speed", "data_bits", "parity", "stop_bits", "rtscts")


def hooks_of(model: Any) -> int:
    """The kSerialHook* bits of the hooks `model` has."""
    return sum(bit for name, bit in LINE_HOOKS.items() if callable(getattr(model, name, None)))


# struct termios2 of the kernel (x86, ARM and most others): four flag words,
# the line discipline, NCCS2 control characters, then the speeds in baud.
TERMIOS2 = struct.Struct("=IIIIB19sII")
TCGETS2 = 0x802C542A  # _IOR('T', 0x2A, struct termios2)
BOTHER = 0o010000
CBAUD = 0o010017
# The rate of each Bxxx speed code that the termios module knows.
SPEEDS = {getattr(termios, n): int(n[1:]) for n in dir(termios) if re.fullmatch(r"B[0-9]+", n)}
DATA_BITS = {termios.CS5: 5, termios.CS6: 6, termios.CS7: 7, termios.CS8: 8}


def byte_time(tty: int, framing: Optional[int] = None) -> float:
    """Seconds one byte takes on the line at the program's settings of the
    tty `tty` (start bit, data bits, parity bit, stop bits); 0 at speed 0
    (the line hung up) or when the settings cannot be read. `framing`: the
    program's own c_cflag where the world keeps it (a pty forces 8 data
    bits and no parity), for the data and parity bits."""
    try:
        iflag, oflag, cflag, lflag, line, cc, ispeed, ospeed = TERMIOS2.unpack(
            fcntl.ioctl(tty, TCGETS2, bytes(TERMIOS2.size)))
        rate = ospeed if cflag & CBAUD == BOTHER else SPEEDS.get(cflag & CBAUD, 0)
    except OSError:
        # No termios2 (an emulator that lacks it): the speed codes only.
        try:
            attributes = termios.tcgetattr(tty)
        except termios.error:
            return 0.0
        cflag, rate = attributes[2], SPEEDS.get(attributes[5], 0)
    if rate <= 0:
        return 0.0
    if framing is not None:
        cflag = (cflag & ~(termios.CSIZE | termios.PARENB)) | (framing & (termios.CSIZE | termios.PARENB))
    bits = 1 + DATA_BITS.get(cflag & termios.CSIZE, 8) + (1 if cflag & termios.PARENB else 0)
    return (bits + (2 if cflag & termios.CSTOPB else 1)) / rate


UNPLUG, PLUG = ModelRequest.SERIAL_UNPLUG, ModelRequest.SERIAL_PLUG


def packet_mode(master: int) -> None:
    """Reads of the master give a status packet (a leading byte other than
    TIOCPKT_DATA) when the line is flushed: how the peer's loop, waiting in
    its read, is woken to pull the adapter out."""
    fcntl.ioctl(master, termios.TIOCPKT, struct.pack("i", 1))


class Peer:
    def __init__(self, name: str, describe: str, model: Any, master: int, paced_by: int = -1,
                 listener: Any = None, slave: int = -1, plugs: Any = None, usb: Any = None) -> None:
        self.name, self.describe, self.model, self.master = name, describe, model, master
        # Where the library tells the model's line hooks what the program did.
        self.listener = listener
        # The program's end, kept open (a program's last close does not hang
        # the line up), and the pty the line began with, by which the world
        # knows it whatever pty it is at now.
        self.slave = slave
        self.first_path = os.fsencode(os.ttyname(slave)) if slave >= 0 else b""
        self.paced = paced_by >= 0
        # Unplug and plug: asked at `plugs` (a socket a thread of its own
        # serves), done by the loop, woken by a flush of the line.
        self.plugs = plugs
        # The adapter's port in sysfs (serial_sysfs.Port), shown again with
        # the new tty's device number when it is plugged back.
        self.usb = usb
        self.plug_lock = threading.Condition()
        self.knock = 0  # UNPLUG or PLUG asked, for the loop to do
        self.knock_result: Optional[int] = None
        self.pending: Answers = []  # (due, bytes), in order of due time
        # A paced line: the program's end (`paced_by`), whose settings give
        # the pace, and the bytes on their way (`wire`), the first of which
        # started at `free_at` (the line is free from then on when empty).
        self.paced_by = paced_by
        self.path = os.ttyname(slave) if slave >= 0 else os.ttyname(paced_by) if paced_by >= 0 else ""
        self.wire = bytearray()
        self.free_at = 0.0
        # A model that takes longer than this to answer is reported (the run goes on).
        self.watchdog = Watchdog(model_timeout())
        if master >= 0:
            packet_mode(master)

    def unplug_now(self) -> int:
        """The adapter pulled out: the world first (the program's files are
        hung up from now on, its path opens no more), then the pty's master
        closed, which hangs up every open file of the program's end at once
        (a read waiting in the kernel is woken). What was on its way goes."""
        if self.master < 0:
            return -errno.EALREADY
        _native.world().devsim_serial_plug(self.first_path, None, None, 0)
        for fd in (self.master, self.slave):
            if fd >= 0:
                os.close(fd)
        self.master = self.slave = self.paced_by = -1
        self.pending.clear()
        del self.wire[:]
        if hasattr(self.model, "unplugged"):
            self.call("unplugged")  # what it answers has no line to go to
        return 0

    def plug_now(self) -> int:
        """Plugged back: a new pty, a fresh line, at the same device path."""
        if self.master >= 0:
            return -errno.EALREADY
        try:
            master, slave = os.openpty()
        except OSError as e:
            return -(e.errno or errno.EIO)
        tty.setraw(slave)
        packet_mode(master)
        self.path = os.ttyname(slave)
        sysfs = self.usb.records(self.path) if self.usb is not None else b""
        done = int(_native.world().devsim_serial_plug(self.first_path, os.fsencode(self.path), sysfs, len(sysfs)))
        if done < 0:
            os.close(master)
            os.close(slave)
            return done
        self.master, self.slave = master, slave
        if self.paced:
            self.paced_by = slave
        if hasattr(self.model, "plugged"):
            self.queue(self.call("plugged"))  # a device's greeting, say
        return done

    def serve_plugs(self) -> None:
        """The thread that takes the word to unplug or plug back: the loop
        does it, woken by a flush of the line (unplug) or by the condition
        (plug, when it has no line to wait on); the answer is its result."""
        while True:
            try:
                conn, _ = self.plugs.accept()
            except OSError:
                return
            with conn:
                try:
                    packet = conn.recv(HEADER.size + 4096)
                except OSError:
                    continue
                kind = HEADER.unpack_from(packet)[0] if len(packet) >= HEADER.size else 0
                with self.plug_lock:
                    if kind not in (UNPLUG, PLUG):
                        result = -errno.EINVAL
                    elif (kind == UNPLUG) == (self.master < 0):
                        result = -errno.EALREADY
                    else:
                        self.knock, self.knock_result = kind, None
                        if kind == UNPLUG:
                            try:
                                termios.tcflush(self.slave, termios.TCIOFLUSH)
                            except termios.error:
                                pass
                        self.plug_lock.notify_all()
                        self.plug_lock.wait_for(lambda: self.knock_result is not None)
                        result = self.knock_result if self.knock_result is not None else -errno.EIO
                try:
                    conn.send(struct.pack("<i", result))
                except OSError:
                    pass  # the asker gave up waiting

    def answer_knock(self) -> None:
        with self.plug_lock:
            kind, self.knock = self.knock, 0
            if kind == UNPLUG:
                self.knock_result = self.unplug_now()
            elif kind == PLUG:
                self.knock_result = self.plug_now()
            self.plug_lock.notify_all()

    def wait_plugged(self) -> None:
        """Unplugged: nothing to do until the word to plug back comes (or a
        thread of the model plugs it back)."""
        with self.plug_lock:
            self.plug_lock.wait_for(lambda: self.knock != 0 or self.master >= 0)
            if self.knock:
                self.answer_knock()

    def plug_here(self, kind: int) -> int:
        """devsim.unplug() or plug() of the peer's own line, called by its model."""
        with self.plug_lock:
            result = self.unplug_now() if kind == UNPLUG else self.plug_now()
            self.plug_lock.notify_all()
            return result

    def call(self, what: str, *args: Any) -> Answers:
        """Calls a hook of the model; a fault of the model is reported and sends nothing."""
        self.watchdog.start("serial model %s (%s): %s()", self.name, self.describe, what)
        try:
            result = getattr(self.model, what)(*args)
        except Exception as e:  # noqa: BLE001 - the user's model failed; say so and go on
            self.failed(what, e)
            return []
        finally:
            self.watchdog.stop()
        return self.answers(what, result)

    def answers(self, what: str, result: Any) -> Answers:
        if result is None:
            return []
        if isinstance(result, (bytes, bytearray)):
            return [(0.0, bytes(result))]
        try:
            out = [(float(delay), bytes(data)) for delay, data in result]
        except (TypeError, ValueError):
            out = None
        if out is None or any(not isinstance(d, (bytes, bytearray)) for _, d in result):
            say("serial model %s (%s): %s() returned %s, not bytes or (delay, bytes) pairs" % (
                self.name, self.describe, what, type(result).__name__))
            return []
        return out

    def queue(self, answers: Answers) -> None:
        """Sends at once what is due now with nothing before it; keeps the rest
        in order of due time."""
        if not self.pending and all(delay <= 0 for delay, _ in answers):
            for _, data in answers:
                self.write(data)
            return
        now = time.monotonic()
        for delay, data in answers:
            self.pending.append((now + max(0.0, delay), data))
        self.pending.sort(key=lambda p: p[0])

    def run(self) -> None:
        _native.own_peer = self
        if self.plugs is not None:
            threading.Thread(target=self.serve_plugs, daemon=True).start()
        if hasattr(self.model, "started"):
            self.queue(self.call("started"))
        # The loop of every exchange: each step here costs the program time
        # on the line, and right after a wake-up Python runs several times
        # slower than in a warm loop, so the common case (bytes to send now,
        # nothing waiting) goes straight to the line.
        master, pending, received = self.master, self.pending, self.model.received
        arm, alarm = signal.setitimer, signal.ITIMER_REAL
        watchdog = self.watchdog
        limit = watchdog.timeout
        wire, listener = self.wire, self.listener
        watched = [master] if listener is None else [master, listener]
        while True:
            if master != self.master:
                # Unplugged (by the word, or by the model itself), or plugged back.
                while self.master < 0:
                    self.wait_plugged()
                master = self.master
                watched = [master] if listener is None else [master, listener]
            if pending or wire or listener is not None:
                # Something is due later: wait for it or for the program, whichever is first.
                now = time.monotonic()
                while pending and pending[0][0] <= now:
                    self.write(pending.pop(0)[1])
                due = [pending[0][0]] if pending else []
                if wire:
                    due.append(self.send_due(now))
                if due or listener is not None:
                    ready, _, _ = select.select(watched, [], [], max(0.0, min(due) - now) if due else None)
                    if listener is not None and listener in ready:
                        self.hear(listener)
                    if master not in ready:
                        continue
            try:
                data = os.read(master, 4096)
            except OSError:
                return  # the launcher closed the line
            if not data:
                return
            if data[0]:
                # A status packet: the line flushed, by the program or by
                # the word to pull the adapter out.
                if self.knock:
                    self.answer_knock()
                continue
            data = data[1:]
            watchdog.watch("serial model %s (%s): %s()", self.name, self.describe, "received")
            arm(alarm, limit)
            try:
                result = received(data)
            except Exception as e:  # noqa: BLE001 - the user's model failed; say so and go on
                arm(alarm, 0)
                self.failed("received", e)
                continue
            arm(alarm, 0)
            if result.__class__ is bytes and not pending:
                self.write(result)
            else:
                self.queue(self.answers("received", result))

    def hear(self, listener: Any) -> None:
        """Answers the library's word of what the program did to the line (a
        change of DTR or RTS, of the settings, a break) with the model's
        hook; the program's request returns once it has run."""
        conn, _ = listener.accept()
        with conn:
            packet = conn.recv(HEADER.size + 4096 + 64)
            if len(packet) >= HEADER.size:
                request, _, path_len, size = HEADER.unpack_from(packet)
                payload = packet[HEADER.size + path_len:HEADER.size + path_len + size]
                hook = HEARD.get(request)
                if hook == "lines_changed" and len(payload) == 4:
                    (bits,) = struct.unpack("<I", payload)
                    self.queue(self.call(hook, bool(bits & termios.TIOCM_DTR), bool(bits & termios.TIOCM_RTS)))
                elif hook == "settings_changed":
                    line = self.line_state()
                    self.queue(self.call(hook, {k: line.get(k) for k in SETTINGS}))
                elif hook == "break_sent":
                    self.queue(self.call(hook))
            try:
                conn.send(struct.pack("<i", 0))
            except OSError:
                pass  # the program gave up waiting

    def line_state(self) -> Any:
        from . import serial_line
        try:
            return serial_line(self.name)
        except LookupError:
            return {}

    def failed(self, what: str, e: Exception) -> None:
        say("serial model %s (%s) failed in %s(): %s: %s" % (
            self.name, self.describe, what, type(e).__name__, e))

    def send_due(self, now: float) -> float:
        """Writes the bytes on the wire whose stop bit has passed; returns when
        the next one is due. The pace is read each time: the program may
        change its settings while bytes are on their way."""
        each = byte_time(self.paced_by, self.framing())
        count = len(self.wire) if each <= 0 else min(len(self.wire), int((now - self.free_at) / each))
        if count:
            self.put(bytes(self.wire[:count]))
            del self.wire[:count]
            self.free_at = now if each <= 0 else self.free_at + count * each
        return self.free_at + each

    def framing(self) -> Optional[int]:
        """The program's c_cflag as the world keeps it, or None."""
        try:
            line = _native.text_call(_native.world().devsim_serial_line, self.first_path or os.fsencode(self.path))
        except Exception:  # noqa: BLE001 - no world to ask (the peer without the library)
            return None
        state = json.loads(line) if line else {}
        return state["cflag"] if state.get("settings_kept") else None

    def write(self, data: bytes) -> None:
        if self.paced_by < 0:
            self.put(data)
            return
        if not self.wire:
            # An idle line starts the first byte now, not in the past.
            self.free_at = max(self.free_at, time.monotonic())
        self.wire += data

    def put(self, data: bytes) -> None:
        while data and self.master >= 0:  # unplugged: the bytes go nowhere
            data = data[os.write(self.master, data):]


def serve(name: str, describe: str, model: Any, master: int, paced_by: int = -1,
          listener: Any = None, slave: int = -1, plugs: Any = None, usb: Any = None) -> NoReturn:
    """Runs in the forked peer process; never returns. `paced_by`: the
    program's end of a paced line (-1: not paced)."""
    status = 0
    # What the launcher made before the fork lives as long as the peer: out
    # of the collector's sight, so that the collections an exchange's few
    # objects bring about stay small.
    gc.freeze()
    try:
        Peer(name, describe, model, master, paced_by, listener, slave, plugs, usb).run()
    except BaseException:  # noqa: BLE001 - the peer ends with the run
        status = 1
    finally:
        sys.stderr.flush()
        os._exit(status)
