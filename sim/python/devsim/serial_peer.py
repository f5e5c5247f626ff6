"""The far end of a simulated serial line: a model on the master side of a
pty pair, in a process of its own beside the program under test."""

import os
import select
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
        self.watchdog.start("serial model %s (%s): %s()" % (self.name, self.describe, what))
        try:
            result = getattr(self.model, what)(*args)
        except Exception as e:  # noqa: BLE001 - the user's model failed; say so and go on
            say("serial model %s (%s) failed in %s(): %s: %s" % (
                self.name, self.describe, what, type(e).__name__, e))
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
        now = time.monotonic()
        for delay, data in answers:
            self.pending.append((now + max(0.0, delay), data))
        self.pending.sort(key=lambda p: p[0])

    def run(self) -> None:
        if hasattr(self.model, "started"):
            self.queue(self.call("started"))
        while True:
            now = time.monotonic()
            while self.pending and self.pending[0][0] <= now:
                _, data = self.pending.pop(0)
                self.write(data)
            timeout = max(0.0, self.pending[0][0] - now) if self.pending else None
            ready, _, _ = select.select([self.master], [], [], timeout)
            if not ready:
                continue
            try:
                data = os.read(self.master, 4096)
            except OSError:
                return  # the launcher closed the line
            if not data:
                return
            self.queue(self.call("received", data))

    def write(self, data: bytes) -> None:
        while data:
            data = data[os.write(self.master, data):]


def serve(name: str, describe: str, model: Any, master: int) -> NoReturn:
    """Runs in the forked peer process; never returns."""
    status = 0
    try:
        Peer(name, describe, model, master).run()
    except BaseException:  # noqa: BLE001 - the peer ends with the run
        status = 1
    finally:
        sys.stderr.flush()
        os._exit(status)
