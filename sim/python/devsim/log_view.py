"""The request log as devsim.log() hands it out: the world's compact records,
copied out in one call, and decoded into dicts a batch at a time when they
are looked at. A million entries are copied in a few hundredths of a
second; making a million dicts takes seconds, and only a reader that walks
them all pays for it."""

import ctypes
import gc
import pickle
from collections.abc import Sequence

BATCH = 1024  # entries decoded together
KEPT = 64  # decoded batches kept; a walk through a long log does not hold it all


def snapshot(lib, path):
    """The log's records (all, or those of `path`, bytes) as one bytearray."""
    size = lib.devsim_log_snapshot(path, None, 0)
    while True:
        buf = bytearray(size)
        got = lib.devsim_log_snapshot(path, _address(buf), size)
        if got <= size:
            return buf
        size = got + got // 4  # it grew in between


def _address(buf):
    return ctypes.addressof((ctypes.c_char * len(buf)).from_buffer(buf)) if buf else None


class Log(Sequence):
    """A read-only list of log entries, oldest first: len, indexing (negative
    too), slices (lists), iteration, == with a list, repr as a list."""

    __slots__ = ("_lib", "_snapshot", "_where", "_count", "_batches")

    def __init__(self, lib, data):
        self._lib, self._snapshot = lib, data
        self._where = (ctypes.c_char * len(data)).from_buffer(data) if data else None
        self._count = int.from_bytes(data[4:8], "little") if data else 0
        self._batches = {}

    def __len__(self):
        return self._count

    def _batch(self, number):
        batch = self._batches.get(number)
        if batch is None:
            first = number * BATCH
            count = min(BATCH, self._count - first)
            batch = self._decode(first, count)
            if len(self._batches) >= KEPT:
                del self._batches[next(iter(self._batches))]  # the oldest decoded
            self._batches[number] = batch
        return batch

    def _decode(self, first, count):
        lib, snap = self._lib, self._snapshot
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
            return pickle.loads(memoryview(out)[:n])
        finally:
            if enabled:
                gc.enable()

    def __getitem__(self, index):
        if isinstance(index, slice):
            return [self[i] for i in range(*index.indices(self._count))]
        index = index.__index__()
        if index < 0:
            index += self._count
        if not 0 <= index < self._count:
            raise IndexError("log index out of range")
        return self._batch(index // BATCH)[index % BATCH]

    def __iter__(self):
        for number in range((self._count + BATCH - 1) // BATCH):
            yield from self._batch(number)

    def __eq__(self, other):
        if isinstance(other, (list, Log)):
            return len(self) == len(other) and all(a == b for a, b in zip(self, other))
        return NotImplemented

    __hash__ = None

    def __repr__(self):
        return repr(list(self))
