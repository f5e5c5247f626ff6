"""Interleaved timing of contenders that do the same operation.

Every contender runs one batch per round, and the order rotates from round to
round (A B C, B C A, C A B, ...), so a slow spell of a busy machine falls on
all of them alike. A contender's figure is the median of its per-operation
times over the rounds; a ratio between two contenders is the median of the
ratios of their batches in the same round, which cancels what a round shares.
"""

import gc
import statistics
import time
from itertools import repeat


class Contender:
    """One way of doing an operation.

    batch(n) does the operation n times. before(n) and after(n), when given,
    run untimed around each batch (to queue the data a read takes, or to
    drain what a write sent). limit caps how many operations one batch may
    hold (a pty takes only so many bytes before the writer would block).
    """

    def __init__(self, name, batch, limit=None, before=None, after=None):
        self.name = name
        self.batch = batch
        self.limit = limit
        self.before = before
        self.after = after


def call_loop(method, *args):
    """A batch of n calls of method with args (none or one), in the plain loop
    every Python contender uses."""
    if args:
        (arg,) = args

        def batch(n, f=method, a=arg):
            for _ in repeat(None, n):
                f(a)
    else:
        def batch(n, f=method):
            for _ in repeat(None, n):
                f()
    return batch


def time_batch(contender, n):
    """Nanoseconds per operation of one batch of n."""
    if contender.before:
        contender.before(n)
    gc.disable()
    start = time.perf_counter_ns()
    contender.batch(n)
    elapsed = time.perf_counter_ns() - start
    gc.enable()
    if contender.after:
        contender.after(n)
    return elapsed / n


def batch_size(contender, target_ns):
    """The number of operations that fills about target_ns."""
    limit = contender.limit or 1 << 30
    n = 1
    while True:
        per_op = time_batch(contender, n)
        if per_op * n >= target_ns / 8 or n >= limit:
            break
        n = min(n * 8, limit)
    per_op = min(per_op, time_batch(contender, n))
    return max(1, min(limit, int(target_ns / max(per_op, 1.0))))


class Samples:
    """Per-operation times (ns) of each contender, one per round, in round order."""

    def __init__(self, names, sizes):
        self.names = list(names)
        self.sizes = dict(sizes)
        self.times = {name: [] for name in self.names}

    def median(self, name):
        return statistics.median(self.times[name])

    def ratio(self, slower, faster):
        """Median over rounds of time(slower) / time(faster)."""
        pairs = zip(self.times[slower], self.times[faster])
        return statistics.median(a / b for a, b in pairs)

    def above(self, name, floor):
        """Median over rounds of time(name) - time(floor): what name adds to the system calls."""
        pairs = zip(self.times[name], self.times[floor])
        return statistics.median(a - b for a, b in pairs)


def measure(contenders, rounds, target_ns, between=None):
    """Times every contender in `rounds` interleaved rounds of batches of
    about target_ns; between(), when given, runs untimed after each round."""
    sizes = {c.name: batch_size(c, target_ns) for c in contenders}
    samples = Samples((c.name for c in contenders), sizes)
    for c in contenders:  # one untimed round: caches, branch predictors, first-call paths
        time_batch(c, sizes[c.name])
    count = len(contenders)
    for r in range(rounds):
        start = r % count
        for c in contenders[start:] + contenders[:start]:
            samples.times[c.name].append(time_batch(c, sizes[c.name]))
        if between:
            between()
    return samples
