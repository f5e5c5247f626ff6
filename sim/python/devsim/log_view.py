"""The request log as devsim.log() hands it out: the world's compact records,
copied out in one call, and decoded into dicts a batch at a time when they
are looked at. A million entries are copied in a few hundredths of a
second; making a million dicts takes seconds, and only a reader that walks
them all pays for it."""

import ctypes
import gc
import pickle
from typing import Any, Dict, Iterator, List, Optional, Sequence, Union, overload

BATCH = 1024  # entries decoded together
KEPT = 64  # decoded batches kept; a walk through a long log does not hold it all


def snapshot(lib: Any, path: Optional[bytes]) -> bytearray:
    """The log's records (all, or those of `path`, bytes) as one bytearray."""
    size = lib.devsim_log_snapshot(path, None, 0)
    while True:
        buf = bytearray(size)
        got = lib.devsim_log_snapshot(path, _address(buf), size)
        if got <= size:
            return buf
        size = got + got // 4  # it grew in between


def _address(buf: bytearray) -> Optional[int]:
    return ctypes.addressof((ctypes.c_char * len(buf)).from_buffer(buf)) if buf else None


class Log(Sequence[Dict[str, Any]]):
    """A read-only list of log entries, oldest first: len, indexing (negative
    too), slices (lists), iteration, == with a list, repr as a list."""

    __slots__ = ("_lib", "_snapshot", "_where", "_count", "_batches")

    def __init__(self, lib: Any, data: bytearray) -> None:
        self._lib, self._snapshot = lib, data
        self._where = (ctypes.c_char * len(data)).from_buffer(data) if data else None
        self._count = int.from_bytes(data[4:8], "little") if data else 0
        self._batches: Dict[int, List[Dict[str, Any]]] = {}

    def __len__(self) -> int:
        return self._count

    def _batch(self, number: int) -> List[Dict[str, Any]]:
        batch = self._batches.get(number)
        if batch is None:
            first = number * BATCH
            count = min(BATCH, self._count - first)
            batch = self._decode(first, count)
            if len(self._batches) >= KEPT:
                del self._batches[next(iter(self._batches))]  # the oldest decoded
            self._batches[number] = batch
        return batch

    def _decode(self, first: int, count: int) -> List[Dict[str, Any]]:
        lib, snap = self._lib, self._snapshot
        assert self._where is not None  # a batch is decoded only of a log that has entries
        where = ctypes.addressof(self._where)
        cap = 256 * count + 4096
        while True:
            out = bytearray(cap)
            n = lib.devsim_log_decode(where, len(snap), first, count, _address(out), cap)
            if n == 0:
                raise ValueError("devsim: the log's records do not decode")
            if n <= cap:
                break
            cap = n
        # A batch is some thousand new containers at once: the collector
        # would walk them again and again while they are made.
        enabled = gc.isenabled()
        gc.disable()
        try:
            batch: List[Dict[str, Any]] = pickle.loads(memoryview(out)[:n])
            return batch
        finally:
            if enabled:
                gc.enable()

    @overload
    def __getitem__(self, index: int) -> Dict[str, Any]: ...

    @overload
    def __getitem__(self, index: slice) -> List[Dict[str, Any]]: ...

    def __getitem__(self, index: Union[int, slice]) -> Union[Dict[str, Any], List[Dict[str, Any]]]:
        if isinstance(index, slice):
            return [self[i] for i in range(*index.indices(self._count))]
        index = index.__index__()
        if index < 0:
            index += self._count
        if not 0 <= index < self._count:
            raise IndexError("log index out of range")
        return self._batch(index // BATCH)[index % BATCH]

    def __iter__(self) -> Iterator[Dict[str, Any]]:
        for number in range((self._count + BATCH - 1) // BATCH):
            yield from self._batch(number)

    def __eq__(self, other: object) -> bool:
        if isinstance(other, (list, Log)):
            return len(self) == len(other) and all(a == b for a, b in zip(self, other))
        return NotImplemented

    __hash__ = None  # type: ignore[assignment]  # pyright: ignore[reportAssignmentType]

    def __repr__(self) -> str:
        return repr(list(self))
