"""A serial exchange of one byte each way (one byte written, one read back)
with the simulator's script peer and model peer, against a bare pty with a
Python echo peer in a process of its own and no simulator, and umockdev's
script replay of the same dialogue (when Debian's umockdev is installed), in
interleaved rounds, as ratios to the bare pty of the same round. The peers
and the loop are bench/simulator_figures.py's, with a dialogue of one byte.

    python3 bench/serial_exchange.py [--rounds N]

Writes bench/results/serial_exchange.md and prints it.
"""

import argparse
import sys
import tempfile

from simulator_figures import exchange_rows
from simulator_rounds import outside_env, write_result

EXCHANGES = 1000


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--rounds", type=int, default=11)
    args = parser.parse_args()
    lines = ["# A serial exchange of one byte each way", "",
             "Load average at the start: %s." % " ".join(open("/proc/loadavg").read().split()[:3]), "",
             "One byte written, one read back, %d times in a raw-mode loop (timed inside the program), "
             "median of %d interleaved rounds; the ratio is the median of each round's ratio to the "
             "bare pty of that round." % (EXCHANGES, args.rounds), "",
             "| peer | µs per exchange | ÷ bare pty |", "| --- | ---: | ---: |"]
    with tempfile.TemporaryDirectory(prefix="lorv-serial-exchange-") as tmp:
        lines += exchange_rows(args.rounds, outside_env(), tmp, request=b"?", answer=b"!",
                               exchanges=EXCHANGES, warm_up=50)
    print(write_result("serial_exchange.md", lines))
    return 0


if __name__ == "__main__":
    sys.exit(main())
