"""The results as tables (printed, and written as Markdown) and a bar chart of the ratios."""

import os

from operations import (BULK, CALL_FLOOR, FLOOR, GPIOD, LORV, NOTHING, PERIPHERY, PERIPHERY_V1, PYSERIAL,
                        SMBUS2, SMBUS2_PREPARED)

PEERS = [PERIPHERY, PERIPHERY_V1, GPIOD, PYSERIAL, SMBUS2, SMBUS2_PREPARED]
CALL_FLOOR_FACTOR = 1.05  # time over the C floor plus the do-nothing call
FLOOR_FACTOR = 1.2  # operations without a do-nothing call: time over the C floor's
SHORT = {LORV: "lorv", PERIPHERY: "periphery", PERIPHERY_V1: "periphery v1", GPIOD: "gpiod",
         PYSERIAL: "pyserial", SMBUS2: "smbus2", SMBUS2_PREPARED: "smbus2 prepared"}
CALL_FLOOR_NAME = "C floor + do-nothing"


def us(ns):
    return "%.2f" % (ns / 1000.0) if ns < 100_000 else "%.0f" % (ns / 1000.0)


def times(x):
    if 0 < x < 0.1:
        return "1/%.0f" % (1 / x)  # a bulk transfer, one system call per byte against one per call
    return "%.2fx" % x


class Row:
    """One operation's figures."""

    def __init__(self, operation, samples):
        self.op = operation
        self.samples = samples
        names = samples.names
        self.median = {n: samples.median(n) for n in names}
        self.speedup = {p: samples.ratio(p, LORV) for p in PEERS if p in names}  # peer time / lorv time
        self.over_floor = samples.ratio(LORV, FLOOR)  # lorv time / floor time
        self.above = {n: samples.above(n, FLOOR) for n in names if n not in (FLOOR, NOTHING)}  # ns over the floor
        self.call_floor = None  # (median of C floor + do-nothing, lorv ÷ that, lorv's own ns)
        if NOTHING in names:
            floors = [a + b for a, b in zip(samples.times[FLOOR], samples.times[NOTHING])]
            ratios = sorted(t / f for t, f in zip(samples.times[LORV], floors))
            owns = sorted(t - f for t, f in zip(samples.times[LORV], floors))
            self.call_floor = (sorted(floors)[len(floors) // 2], ratios[len(ratios) // 2], owns[len(owns) // 2])

    def overhead_ratio(self, peer):
        """What peer adds to the system calls, over what lorv adds."""
        ours = self.above[LORV]
        return self.above[peer] / ours if ours > 0 else float("inf")

    def verdicts(self):
        """[(target text, met?, detail)]"""
        if self.op.target == CALL_FLOOR and self.call_floor:
            x = self.call_floor[1]
            return [("<= %gx (C floor + do-nothing call)" % CALL_FLOOR_FACTOR, x <= CALL_FLOOR_FACTOR, times(x))]
        x = self.over_floor
        note = " (one system call per byte, by design)" if self.op.target == BULK else ""
        return [("<= %gx C floor" % FLOOR_FACTOR, x <= FLOOR_FACTOR, times(x) + note)]


def contender_names(rows):
    names = [LORV] + [p for p in PEERS if any(p in r.median for r in rows)]
    return names + [FLOOR, NOTHING]


def time_table(rows):
    head = contender_names(rows) + [CALL_FLOOR_NAME]
    lines = [["operation"] + head, ["---"] + ["---:"] * len(head)]
    for r in rows:
        cells = [us(r.median[n]) if n in r.median else "—" for n in head[:-1]]
        cells.append(us(r.call_floor[0]) if r.call_floor else "—")
        lines.append([r.op.title] + cells)
    return lines


def ratio_table(rows):
    peers = [p for p in PEERS if any(p in r.speedup for r in rows)]
    head = ["operation"] + ["%s ÷ lorv" % SHORT[p] for p in peers] + [
        "lorv ÷ C floor", "lorv ÷ (C floor + do-nothing)", "lorv's own (µs)",
        "above the C floor (µs)", "peer's own cost ÷ lorv's", "target"]
    lines = [head, ["---"] + ["---:"] * (len(head) - 2) + ["---"]]
    for r in rows:
        cells = [r.op.title]
        cells += [times(r.speedup[p]) if p in r.speedup else "—" for p in peers]
        cells.append(times(r.over_floor))
        cells.append(times(r.call_floor[1]) if r.call_floor else "—")
        cells.append(us(r.call_floor[2]) if r.call_floor else "—")
        # What each contender adds to the floor is its own cost where it
        # makes the same system calls as lorv.
        same = [n for n in [LORV] + list(r.op.same_calls) if n in r.above]
        cells.append(", ".join("%s %s" % (SHORT[n], us(r.above[n])) for n in same))
        cells.append(", ".join("%s %s" % (SHORT[p], times(r.overhead_ratio(p))) for p in r.op.same_calls
                               if p in r.above) or "— (the peers make other system calls)")
        cells.append("; ".join("%s: %s %s" % (t, "met" if ok else "MISSED", d) for t, ok, d in r.verdicts()))
        lines.append(cells)
    return lines


def memory_table(footprints):
    head = ["class", "contender", "state", "live instances measured", "RSS growth / instance",
            "simulator's share (same requests from C)", "own / instance", "own, 10,000 instances",
            "÷ lorv"]
    lines = [head, ["---", "---", "---"] + ["---:"] * (len(head) - 3)]
    ours = {}
    for f in footprints:
        if f.name == LORV:
            ours.setdefault(f.cls, f)  # the first lorv row of a class is the one compared
    for f in footprints:
        base = ours.get(f.cls)
        ratio = times(f.own / base.own) if base and base.own > 0 and f is not base else "—"
        lines.append([f.cls, f.name, f.note or "—", "{:,}".format(f.count), "%.0f B" % f.growth,
                      "%.0f B" % f.floor if f.floor else "—", "%.0f B" % f.own,
                      "%.2f MiB" % f.for_wanted_mib, ratio])
    return lines


def markdown(lines):
    return "\n".join("| " + " | ".join(cells) + " |" for cells in lines) + "\n"


def summary(rows):
    met, missed = [], []
    for r in rows:
        for target, ok, detail in r.verdicts():
            (met if ok else missed).append("%s — %s: %s" % (r.op.title, target, detail))
    return met, missed


def document(rows, footprints, context, notes=()):
    parts = ["# lorv benchmark results\n", context, "\n## Time per operation (µs, median over the rounds)\n\n",
             markdown(time_table(rows)),
             "\n## Ratios\n\nEach ratio is the median over the rounds of the ratio of two batches of the same "
             "round. A peer ÷ lorv above 1: lorv makes that many times the peer's calls per second. "
             "\"C floor + do-nothing\": the floor of a Python call, the same system calls from a C loop plus "
             "the interpreter's call of a do-nothing method taking the same arguments the same way "
             "(bench/call_floor.c); lorv's own is its time above that. \"Above the C floor\": the time a "
             "contender adds to the system calls themselves (shown for the peers only where they make the "
             "same calls as lorv).\n\n",
             markdown(ratio_table(rows)),
             "\n## Peak memory of live instances\n\n"
             "Resident-set growth from before the first instance to all of them alive, each "
             "measured in a fresh process under the same simulator (median of 3). The simulator's "
             "share is what the same requests made from C, keeping the same descriptors, grow it by "
             "(its descriptor table and request log); \"own\" is the rest. A class whose instances "
             "keep several descriptors is measured at the count this machine's descriptor limit "
             "allows and scaled to 10,000.\n\n",
             markdown(memory_table(footprints))]
    met, missed = summary(rows)
    parts.append("\n## Targets\n\n%d met, %d missed.\n\n" % (len(met), len(missed)))
    parts += ["- MISSED: %s\n" % m for m in missed]
    parts += ["- met: %s\n" % m for m in met]
    if notes:
        parts.append("\nThe same system calls made from a Python method, in the same run:\n\n")
        parts += ["- %s\n" % n for n in notes]
    parts.append(WHERE_THE_TIME_GOES)
    counted = os.path.join(os.path.dirname(os.path.abspath(__file__)), "results", "instructions.md")
    if os.path.exists(counted):  # bench/instructions.py, run by bench/run before this
        with open(counted) as f:
            parts.append("\n## Instructions per call\n\n" + f.read().split("\n", 2)[2])
    return "".join(parts)


WHERE_THE_TIME_GOES = """
## Where lorv's own time goes

The instruction counts below (bench/instructions.py) are the figure that the machine's load cannot
move: repeated runs agree to a few instructions per call (the GPIO rows to about 20: the
simulator's own path varies with the runs that share its world), where the times above move by
tens of percent on a shared machine. What lorv spends above the floor of a stable-ABI call, by
what asks for it:

- The rules, counted in the code of a call that succeeds (SerialBus.input_waiting(), whose whole
  method is one system call): 17 instructions per call. The instance's type checked against the
  class (4), the check that the constructor made the state (2), the borrow flag tested, set and set
  back (4), the reference on the instance for the length of the call (3), and the count of calls
  under way that lets a thread ended by the interpreter unwind safely, reset and restored around
  the call (4). A keyword argument is held by a reference of the call's own (a keyword dict may be
  emptied by a conversion); a positional one is not: its tuple is the caller's and cannot change.
  The fixed error texts cost nothing on the way of a call that succeeds: they are made only when
  one fails, out of the line of the call.
- input_waiting()'s floor is 404 instructions, so 1.05x would leave 20 for the whole method: the
  rules above take 17 of them, and the method's own work (the port's presence, the FIONREAD
  request, the int made, the frame of a function that calls two others) about 22. It stays at
  about 1.10x. Tried and dropped: the method's error texts made by functions of their own, out of
  its line (the same 6 registers are still saved and restored, and the count did not move).
- I2CBus.write reads a list or tuple of up to 64 plain ints straight into its buffer inline in the
  entry (`detail::read_small_ints`): each item read by index and checked to be an int from 0 to
  255, about 20 instructions an item of its own beside the interpreter's PyList_GetItem and
  PyLong_AsLongLongAndOverflow; any other item sends it back to the general path
  (`bytes_of_list_or_tuple`), which looks at the length again after any item whose `__index__`
  could have changed the list, as the list's own iterator would.
- The rest is the entry itself (`Method::call`, 60 to 160 instructions per call with the binding,
  the borrow, the conversion and the result), the kernel's request structure filled on every call
  (the C loop fills it the same way), and for I2CBus.read the list of ints made byte by byte
  (`to_python`, about 13 instructions per byte beside the interpreter's PyLong_FromLong and
  PyList_SetItem, which the do-nothing call makes too).
- SerialBus.write(1 byte) makes the C loop's system calls in its order (strace of both: one ppoll
  with a zero timeout and one write(2) a byte, nothing else). Its own 0.27 µs of the run before was
  lorv's, not the kernel's: the monotonic clock read twice a byte for the stall limit (through the
  vDSO, which strace does not show), the byte copied out of its bytes object, and the loop a call
  of its own. A byte the tty takes at once now reads no clock (the stall is timed from the first
  attempt it refuses), an exact bytes is borrowed where it lies (I2CBus.write's too), and the loop
  is inline: 1,083 instructions a call before, 857 after; lorv's own 263 before, 37 after (1.05x).
  Its time moves more from run to run than its count (1.09x and 1.02x in two runs of this tree):
  a system call made from inside a Python call costs more than from the C loop, and the same ppoll
  and write(2) made from a do-nothing method (bench/call_floor.c's writing_on_fd, the line under
  the targets) show that floor beside lorv in the same run.
- Taken out in this turn (before and after in the table below): those three on SerialBus.write.
  In the turns before: the stub of the procedure linkage table on every call into the interpreter
  or the C library (`-fno-plt`), the general list path's call, result and bookkeeping for a short
  list or tuple of plain ints.
- On the ARM kernel lanes (bench/results/kernel_lanes.md) every operation carries 5 to 13 µs
  above the two floors that the x86-64 lane and the instruction counts do not show. It is the
  emulator's: both ARM kernels make QEMU drop its software TLB on every system call (arm64 with
  the kernel unmapped at EL0, armhf with domain-switched user access), so every page touched after
  the call is translated again, about 120 to 250 ns a page there and 1 ns on the x86-64 lane or
  under qemu-user (bench/kernel_lane_pages.py). A Python call touches tens of pages between its
  system calls, the C loop a few, and the do-nothing call makes none; the interpreter's own
  fcntl.ioctl pays the same 13 to 19 µs. lorv makes one system call per operation there as here
  (qemu-user's -strace: one FIONREAD per input_waiting() on arm64 and armhf), and against the same
  FIONREAD made from a do-nothing method, a floor that pays the emulator's cost too,
  input_waiting() is at 1.00 to 1.10x on every lane. A board's TLB keeps its entries across a
  system call: the x86-64 lane's ratios are the ones that carry over.
"""


def chart(rows, path):
    """Every contender's time and the two floors, as multiples of the C floor, side by side."""
    import matplotlib

    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    series = contender_names(rows)
    series = [n for n in series if n not in (FLOOR, NOTHING)] + [CALL_FLOOR_NAME, FLOOR]
    colours = {LORV: "#c44e52", PERIPHERY: "#4c72b0", PERIPHERY_V1: "#64b5cd", GPIOD: "#8172b3",
               PYSERIAL: "#dd8452", SMBUS2: "#55a868", SMBUS2_PREPARED: "#8c8c3c",
               CALL_FLOOR_NAME: "#444444", FLOOR: "#bbbbbb"}
    ordered = rows[::-1]
    height = 0.8 / len(series)
    fig, ax = plt.subplots(figsize=(13, 0.32 * len(rows) * len(series) + 2.0))
    for k, name in enumerate(series):
        ys, xs = [], []
        for i, r in enumerate(ordered):
            floor = r.median[FLOOR]
            value = r.call_floor[0] if name == CALL_FLOOR_NAME and r.call_floor else r.median.get(name)
            if value is None or floor <= 0:
                continue
            ys.append(i + 0.4 - (k + 0.5) * height)
            xs.append(value / floor)
        ax.barh(ys, xs, height=height, color=colours[name], label=name)
        for y, x in zip(ys, xs):
            ax.text(x, y, " %.2f" % x, va="center", fontsize=6)
    ax.set_xscale("log")
    ax.axvline(1.0, color="grey", linewidth=0.8, linestyle=":")
    ax.set_yticks(range(len(ordered)))
    ax.set_yticklabels([r.op.title for r in ordered])
    ax.set_xlabel("time per operation ÷ the C floor's (log scale; the C floor is 1)")
    ax.legend(loc="lower center", bbox_to_anchor=(0.5, 1.0), ncol=5, fontsize=8, frameon=False)
    fig.suptitle("lorv, its peers and the two floors: the same system calls from C, and those plus a do-nothing call")
    fig.tight_layout()
    os.makedirs(os.path.dirname(path), exist_ok=True)
    fig.savefig(path, dpi=90)
    plt.close(fig)
