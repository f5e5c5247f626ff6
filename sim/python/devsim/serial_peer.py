"""The far end of a simulated serial line: a model on the master side of a
pty pair, in a process of its own beside the program under test."""

import gc
import os
import select
import signal
import sys
import time
from typing import Any, List, NoReturn, Tuple

from .model_host import Watchdog, model_timeout, say

Answers = List[Tuple[float, bytes]]


class Peer:
    def __init__(self, name: str, describe: str, model: Any, master: int) -> None:
        self.name, self.describe, self.model, self.master = name, describe, model, master
        self.pending: Answers = []  # (due, bytes), in order of due time
        # A model that takes longer than this to answer is reported (the run goes on).
        self.watchdog = Watchdog(model_timeout())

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
        while True:
            if pending:
                # Something is due later: wait for it or for the program, whichever is first.
                now = time.monotonic()
                while pending and pending[0][0] <= now:
                    self.write(pending.pop(0)[1])
                if pending:
                    ready, _, _ = select.select([master], [], [], pending[0][0] - now)
                    if not ready:
                        continue
            try:
                data = os.read(master, 4096)
            except OSError:
                return  # the launcher closed the line
            if not data:
                return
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

    def failed(self, what: str, e: Exception) -> None:
        say("serial model %s (%s) failed in %s(): %s: %s" % (
            self.name, self.describe, what, type(e).__name__, e))

    def write(self, data: bytes) -> None:
        while data:
            data = data[os.write(self.master, data):]


def serve(name: str, describe: str, model: Any, master: int) -> NoReturn:
    """Runs in the forked peer process; never returns."""
    status = 0
    # What the launcher made before the fork lives as long as the peer: out
    # of the collector's sight, so that the collections an exchange's few
    # objects bring about stay small.
    gc.freeze()
    try:
        Peer(name, describe, model, master).run()
    except BaseException:  # noqa: BLE001 - the peer ends with the run
        status = 1
    finally:
        sys.stderr.flush()
        os._exit(status)
