"""The results as tables (printed, and written as Markdown) and a bar chart of the ratios."""

import os

from operations import BULK, FAST_PEERS, FLOOR, LORV, PERIPHERY, PYSERIAL, SMBUS2

PEERS = [PERIPHERY, PYSERIAL, SMBUS2]
FAST_FACTOR = 3.0  # GPIO and I2C: calls per second over each peer
FLOOR_FACTOR = 1.2  # serial: time over the C floor's
SHORT = {LORV: "lorv", PERIPHERY: "periphery", PYSERIAL: "pyserial", SMBUS2: "smbus2"}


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
        self.above = {n: samples.above(n, FLOOR) for n in names if n != FLOOR}  # ns over the floor

    def overhead_ratio(self, peer):
        """What peer adds to the system calls, over what lorv adds."""
        ours = self.above[LORV]
        return self.above[peer] / ours if ours > 0 else float("inf")

    def verdicts(self):
        """[(target text, met?, detail)]"""
        out = []
        if self.op.target == FAST_PEERS:
            for p, x in self.speedup.items():
                out.append(("%s >= %gx calls/s" % (p, FAST_FACTOR), x >= FAST_FACTOR, times(x)))
        else:
            for p, x in self.speedup.items():
                note = " (by design)" if self.op.target == BULK and x < 1 else ""
                out.append(("ahead of %s" % p, x > 1.0, times(x) + note))
            out.append(("<= %gx C floor" % FLOOR_FACTOR, self.over_floor <= FLOOR_FACTOR, times(self.over_floor)))
        return out


def time_table(rows):
    head = ["operation", "lorv", PERIPHERY, PYSERIAL, SMBUS2, FLOOR]
    lines = [head, ["---"] + ["---:"] * (len(head) - 1)]
    for r in rows:
        lines.append([r.op.title] + [us(r.median[n]) if n in r.median else "—" for n in head[1:]])
    return lines


def ratio_table(rows):
    head = ["operation", "%s ÷ lorv" % PERIPHERY, "%s ÷ lorv" % PYSERIAL, "%s ÷ lorv" % SMBUS2,
            "lorv ÷ C floor", "above the C floor (µs)", "peer's own cost ÷ lorv's", "targets"]
    lines = [head, ["---"] + ["---:"] * 6 + ["---"]]
    for r in rows:
        cells = [r.op.title]
        cells += [times(r.speedup[p]) if p in r.speedup else "—" for p in PEERS]
        cells.append(times(r.over_floor))
        if r.op.same_calls:
            # Every contender makes the same system calls: what each adds to
            # the floor is its own cost.
            cells.append(", ".join("%s %s" % (SHORT[n], us(r.above[n])) for n in [LORV] + PEERS if n in r.above))
            cells.append(", ".join("%s %s" % (SHORT[p], times(r.overhead_ratio(p))) for p in r.speedup))
        else:
            cells.append("lorv %s" % us(r.above[LORV]))
            cells.append("— (the peers make other system calls)")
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


def document(rows, footprints, context):
    parts = ["# lorv benchmark results\n", context, "\n## Time per operation (µs, median over the rounds)\n\n",
             markdown(time_table(rows)),
             "\n## Ratios\n\nEach ratio is the median over the rounds of the ratio of two batches of the same "
             "round. A peer ÷ lorv above 1: lorv makes that many times the peer's calls per second. "
             "\"Above the C floor\": the time a contender adds to the floor, the system calls themselves "
             "(shown for the peers only where they make the same calls as lorv).\n\n",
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
    return "".join(parts)


def chart(rows, path):
    import matplotlib

    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    titles = [r.op.title for r in rows][::-1]
    ordered = rows[::-1]
    fig, (left, right) = plt.subplots(1, 2, figsize=(15, 0.55 * len(rows) + 2.2), sharey=True,
                                      gridspec_kw={"width_ratios": [3, 2]})
    colours = {PERIPHERY: "#4c72b0", PYSERIAL: "#dd8452", SMBUS2: "#55a868"}
    height = 0.26
    for k, peer in enumerate(PEERS):
        ys, xs = [], []
        for i, r in enumerate(ordered):
            if peer in r.speedup:
                ys.append(i + (k - 1) * height)
                xs.append(r.speedup[peer])
        left.barh(ys, xs, height=height, color=colours[peer], label="%s time ÷ lorv time" % peer)
        for y, x in zip(ys, xs):
            left.text(x, y, " " + times(x), va="center", fontsize=7)
    for i, r in enumerate(ordered):
        goal = FAST_FACTOR if r.op.target == FAST_PEERS else 1.0
        left.plot([goal, goal], [i - 0.45, i + 0.45], color="black", linewidth=1.5)
    left.set_xscale("log")
    left.axvline(1.0, color="grey", linewidth=0.8, linestyle=":")
    left.set_yticks(range(len(titles)))
    left.set_yticklabels(titles)
    left.set_xlabel("lorv's speed over the peer (log scale); black tick: target")
    left.legend(loc="lower center", bbox_to_anchor=(0.5, 1.0), ncol=3, fontsize=8, frameon=False)

    values = [r.over_floor for r in ordered]
    bar_colours = ["#c44e52" if r.op.target != FAST_PEERS and v > FLOOR_FACTOR else "#8172b3"
                   for r, v in zip(ordered, values)]
    right.barh(range(len(values)), values, color=bar_colours, height=0.5)
    right.axvline(FLOOR_FACTOR, color="black", linewidth=1.2, linestyle="--", label="1.2x (serial target)")
    right.axvline(1.0, color="grey", linewidth=0.8, linestyle=":")
    right.set_xlabel("lorv time ÷ C floor time (same system calls from C)")
    right.legend(loc="lower center", bbox_to_anchor=(0.5, 1.0), fontsize=8, frameon=False)
    for i, v in enumerate(values):
        right.text(v, i, " %.2f" % v, va="center", fontsize=8)
    fig.suptitle("lorv against its peers (left) and against the floor of its own system calls (right)")
    fig.tight_layout()
    os.makedirs(os.path.dirname(path), exist_ok=True)
    fig.savefig(path, dpi=90)
    plt.close(fig)
