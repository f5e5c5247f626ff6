"""The replay process: plays the device paths of a recording. The preloaded
library sends it every request on those paths (over a Unix socket, one
connection a request, like the model process); it matches each against the
next recorded request of the same path and answers with the recorded result
and the fields the device handed back (recording.outputs), or with EIO for a
request that is not the recorded one. The library writes those fields into
the program's memory; a field that does not fit there comes back as a
refusal, which fails the run as a mismatch does. It serves one request at a time, so the requests of all
processes of the run are matched in the order they arrive.

Matching: the request's name and its input fields must equal the recorded
ones (recording.inputs); the process and the descriptor number are not
compared, since they differ from run to run. An idle answer (recording.idle)
matches again as long as the same request repeats.
"""

import errno
import json
import os
import socket
import struct
import time
from typing import Any, Dict, List, Optional, Tuple

from . import model_host as _model_host
from . import recording as _recording

HEADER = struct.Struct("<IIII")  # request, unit (here the calling pid), path length, payload size
# A request: its name and input fields, a JSON object. The answer: the
# result (int32), the line of the entry that gave it (uint32, 0 for none) and
# the entry's output fields, a JSON object.
# A refusal: {"entry", "field", "why"} of a recorded field that the library
# could not write into the program's memory; the answer is a status.
REQUEST, SUMMARY, REFUSED = 1, 2, 3
ANSWER = struct.Struct("<iI")
# What Player.answer() gives: the result, the line of the entry and its output fields.
Answer = Tuple[int, int, Dict[str, Any]]


def _with_hex(obj: Dict[str, Any]) -> Any:
    if isinstance(obj, dict) and set(obj) == {"__bytes__"}:
        return obj["__bytes__"]
    return obj


def _show(view: Any) -> str:
    return json.dumps(view, separators=(", ", ": "))


class Player:
    def __init__(self, entries: List[_recording.Entry], source: str, timing: bool = False,
                 tolerated: Tuple[Tuple[str, str, Optional[Tuple[Any, ...]]], ...] = ()) -> None:
        self.source = source
        self.timing = timing
        self.last: Optional[Tuple[int, float]] = None  # (recorded time, when it was answered) of the last answer
        # request -> {its input field not compared: the values it may take instead (None: any)}
        self.tolerated: Dict[str, Dict[str, Optional[Tuple[Any, ...]]]] = {}
        for kind, field, values in tolerated:
            had = self.tolerated.setdefault(kind, {})
            if field not in had:
                had[field] = values
            elif had[field] is not None:
                had[field] = None if values is None else (had[field] or ()) + values
        self.differences: Dict[Tuple[str, str], int] = {}  # (request, field) -> differences let through
        self.paths: Dict[str, List[_recording.Entry]] = {}
        for entry in entries:
            played = self.paths.setdefault(entry["path"], [])
            if _recording.exchanged(entry):
                entry = dict(entry, _inputs=_recording.inputs(entry))
                played.append(entry)
        self.cursor = {path: 0 for path in self.paths}
        self.repeatable: Dict[str, Optional[_recording.Entry]] = {}  # path -> the idle entry that may come again
        self.broken: Dict[str, List[str]] = {}  # path -> the report of its first mismatch
        self.first: Optional[List[str]] = None
        self.failed = 0  # requests answered EIO

    def _fail(self, path: str, pid: int, expected: Optional[_recording.Entry],
              came: Dict[str, Any]) -> Answer:
        self.failed += 1
        if path in self.broken:
            return -errno.EIO, 0, {}
        where = ("entry %d of %s" % (expected["_line"], self.source)) if expected else \
            "the end of its %d recorded requests in %s" % (len(self.paths[path]), self.source)
        report = ["devsim: replay: %s: request %d differs from the recording (pid %d), at %s" % (
            path, self.cursor[path] + 1, pid, where),
            "  expected: %s" % (_show(expected["_inputs"]) if expected else "no more requests"),
            "  came:     %s" % _show(came)]
        self.broken[path] = report
        if self.first is None:
            self.first = report
            os.write(2, ("\n".join(report) + "\n").encode("utf-8", "replace"))
        return -errno.EIO, 0, {}

    def answer(self, path: str, pid: int, came: Dict[str, Any]) -> Answer:
        """The answer to one request: (result, the entry's line, its output fields)."""
        if path not in self.paths:
            return -errno.EIO, 0, {}
        if path in self.broken:
            # A close still closes the descriptor; everything else fails.
            return (0, 0, {}) if came.get("request") == "close" else self._fail(path, pid, None, came)
        entries, at = self.paths[path], self.cursor[path]
        entry: Optional[_recording.Entry]
        if at < len(entries) and self._same(entries[at]["_inputs"], came):
            entry = entries[at]
            self.cursor[path] = at + 1
            self.repeatable[path] = entry if _recording.idle(entry) else None
        else:
            entry = self.repeatable.get(path)
            if entry is None or not self._same(entry["_inputs"], came):
                return self._fail(path, pid, entries[at] if at < len(entries) else None, came)
        self._wait_out(entry)
        return entry["result"], entry["_line"], _recording.outputs(entry)

    def _same(self, recorded: Dict[str, Any], came: Dict[str, Any]) -> bool:
        """Whether a request is the recorded one, but for the tolerated
        fields of its kind (each difference let through is counted)."""
        if recorded == came:
            return True
        fields = self.tolerated.get(came.get("request", ""), {})
        if not fields or {k: v for k, v in recorded.items() if k not in fields} != \
                {k: v for k, v in came.items() if k not in fields}:
            return False
        differ = [field for field in fields if recorded.get(field) != came.get(field)]
        if any(fields[field] is not None and came.get(field) not in (fields[field] or ()) for field in differ):
            return False
        for field in differ:
            key = (came["request"], field)
            self.differences[key] = self.differences.get(key, 0) + 1
        return True

    def _wait_out(self, entry: _recording.Entry) -> None:
        """With --replay-timing: the answer comes no sooner after the last one
        than it came in the recording."""
        recorded = entry.get("time_ns")
        if not self.timing or not isinstance(recorded, int):
            return
        if self.last is not None and recorded > self.last[0]:
            until = self.last[1] + (recorded - self.last[0]) / 1e9
            while True:
                left = until - time.monotonic()
                if left <= 0:
                    break
                time.sleep(left)
        self.last = (recorded, time.monotonic())

    def refused(self, path: str, pid: int, refusal: Dict[str, Any]) -> None:
        """A recorded field that the program's memory could not take: the
        request failed with EIO, and the path plays no further."""
        self.failed += 1
        if path in self.broken:
            return
        if refusal.get("entry"):
            report = ["devsim: replay: %s: entry %s of %s cannot be played back (pid %d): its field %s %s" % (
                path, refusal.get("entry"), self.source, pid, refusal.get("field"), refusal.get("why"))]
        else:
            report = ["devsim: replay: %s: a request of pid %d failed with EIO: its answer %s" % (
                path, pid, refusal.get("why"))]
        self.broken[path] = report
        if self.first is None:
            self.first = report
            os.write(2, ("\n".join(report) + "\n").encode("utf-8", "replace"))

    def summary(self) -> Dict[str, Any]:
        """What the launcher reports when the command has ended."""
        unused = []
        for path, entries in self.paths.items():
            at = self.cursor[path]
            if path in self.broken or at >= len(entries):
                continue
            unused.append("devsim: replay: %s: %d recorded request(s) were not made, from entry %d of %s: %s" % (
                path, len(entries) - at, entries[at]["_line"], self.source, _show(entries[at]["_inputs"])))
        more = self.failed - (1 if self.first else 0)
        lines = list(unused)
        for (kind, field), n in sorted(self.differences.items()):
            lines.append("devsim: replay: tolerated %d difference(s) in %s.%s (--tolerate)" % (n, kind, field))
        if more > 0:
            lines.append("devsim: replay: %d more request(s) after the first mismatch failed with EIO" % more)
        return {"ok": self.first is None and not unused, "report": lines}

    def reply(self, packet: bytes) -> bytes:
        """The answer to one packet. Whatever goes wrong in making it fails
        that request and the run, with the reason on standard error: the
        process goes on answering, so that no later request is failed in
        its name."""
        try:
            return self._reply(packet)
        except Exception as e:  # noqa: BLE001 - reported, and the run fails
            self.failed += 1
            report = ["devsim: replay: a request could not be answered: %s: %s" % (type(e).__name__, e)]
            if self.first is None:
                self.first = report
                os.write(2, ("\n".join(report) + "\n").encode("utf-8", "replace"))
            return ANSWER.pack(-errno.EIO, 0)

    def _reply(self, packet: bytes) -> bytes:
        kind, pid, path_len, size = HEADER.unpack_from(packet)
        path = packet[HEADER.size:HEADER.size + path_len].decode("utf-8", "surrogateescape")
        payload = packet[HEADER.size + path_len:HEADER.size + path_len + size]
        if kind == SUMMARY:
            return struct.pack("<i", 0) + json.dumps(self.summary()).encode()
        try:
            came = json.loads(payload.decode("utf-8", "surrogateescape"), object_hook=_with_hex)
        except ValueError:
            return ANSWER.pack(-errno.EIO, 0)
        if kind == REFUSED and isinstance(came, dict):
            self.refused(path, pid, came)
            return struct.pack("<i", 0)
        if kind != REQUEST or not isinstance(came, dict):
            return ANSWER.pack(-errno.EIO, 0)
        result, line, fields = self.answer(path, pid, came)
        return ANSWER.pack(result, line) + json.dumps(fields).encode()

    def serve(self, listener: socket.socket) -> None:
        _model_host.answer_each(listener, self.reply)


def summary(socket_path: str) -> Dict[str, Any]:
    """Asks the replay process of the run for its summary."""
    with socket.socket(socket.AF_UNIX, socket.SOCK_SEQPACKET) as s:
        s.settimeout(10)
        s.connect(socket_path)
        s.send(HEADER.pack(SUMMARY, os.getpid(), 0, 0))
        parts = []
        while True:
            part = s.recv(_model_host.RECORD)
            parts.append(part)
            if len(part) < _model_host.RECORD:
                break
        reply = b"".join(parts)
    answer: Dict[str, Any] = json.loads(reply[4:])
    return answer
