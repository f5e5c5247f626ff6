"""What a system call costs the memory touched after it, on this machine.

A C loop (floor_syscall_then_pages in bench/floor.c) makes FIONREAD on a
pipe and then reads one byte of each of K pages; beside it the same loop
without the system call, and the system call alone. On a board, or under
qemu-user (whose system calls are the host's), the first is the sum of the
other two. Under full-system emulation (the kernel lanes) it is more when
the emulated kernel's entry or exit makes the emulator forget its address
translations: every page touched after the call is looked up again. An
interpreter touches many pages per call, a C loop a few, and a call that
makes no system call none: that extra cost lands on lorv's path alone.

The second table is the same system call from the interpreter's own
fcntl.ioctl against the call floor (the C loop plus the do-nothing call of
bench/call_floor.c): code that is not lorv's, paying what lorv pays.

    python3 bench/kernel_lane_pages.py               (bench/.build's libfloor.so)
    bench/kernel-lanes --pages --arch arm64|armhf|amd64|all   (in the lanes)

$LORV_BENCH_BUILD names the folder of libfloor.so, as for
bench/kernel_lane_bench.py; $LORV_BENCH_ROUNDS the rounds (default 11).
"""

import array
import ctypes
import fcntl
import os
import platform
import subprocess
import sys
from itertools import repeat

HERE = os.path.dirname(os.path.abspath(__file__))
BUILD = os.environ.get("LORV_BENCH_BUILD") or os.path.join(HERE, ".build")
sys.path[:0] = [BUILD, HERE]

import harness  # noqa: E402
from harness import Contender, call_loop  # noqa: E402

PAGES = (8, 32, 128)


def kernel_isolation():
    """The kernel's own words on page-table isolation and domain switching, if it says any."""
    try:
        log = subprocess.run(["dmesg"], capture_output=True, text=True, timeout=30).stdout
    except (OSError, subprocess.SubprocessError):
        return "dmesg not readable"
    words = ("page table isolation", "kpti", "kaslr", "privileged access never")
    found = [line.split("] ", 1)[-1].strip() for line in log.splitlines()
             if any(w in line.lower() for w in words) and "command line" not in line.lower()]
    return "; ".join(found[:4]) or "nothing said"


def main():
    rounds = int(os.environ.get("LORV_BENCH_ROUNDS", "11"))
    lib = ctypes.CDLL(os.path.join(BUILD, "libfloor.so"))
    probe = lib.floor_syscall_then_pages
    probe.restype = ctypes.c_long
    probe.argtypes = [ctypes.c_int, ctypes.c_void_p, ctypes.c_long, ctypes.c_long]
    memory = ctypes.create_string_buffer(4096 * (max(PAGES) + 1))
    reader, writer = os.pipe()

    def loop(fd, pages):
        def batch(n):
            if probe(fd, memory, pages, n) < 0:
                raise OSError("FIONREAD failed")
        return batch

    lines = ["%s, kernel %s; the kernel: %s; %d rounds, batches of about 20 ms:" % (
                 platform.machine(), platform.release(), kernel_isolation(), rounds), "",
             "| pages read after the call | call alone (µs) | pages alone (µs) | call, then pages (µs) | "
             "beyond the two (µs) | per page (ns) |",
             "| ---: | ---: | ---: | ---: | ---: | ---: |"]
    # The first batches of a fresh guest run slow whatever they do: one
    # untimed pass of the first row before any row is kept.
    harness.measure([Contender("both", loop(reader, PAGES[0])), Contender("call", loop(reader, 0)),
                     Contender("pages", loop(-1, PAGES[0]))], 3, 20e6)
    for pages in PAGES:
        contenders = [Contender("both", loop(reader, pages)), Contender("call", loop(reader, 0)),
                      Contender("pages", loop(-1, pages))]
        samples = harness.measure(contenders, rounds, 20e6)
        t = samples.times
        beyond = sorted(b - c - p for b, c, p in zip(t["both"], t["call"], t["pages"]))
        extra = beyond[len(beyond) // 2]
        lines.append("| %d | %.2f | %.2f | %.2f | %.2f | %s |" % (
            pages, samples.median("call") / 1e3, samples.median("pages") / 1e3,
            samples.median("both") / 1e3, extra / 1e3, "%.0f" % (extra / pages)))
        print(lines[-1], flush=True)
    import call_floor
    import termios
    count = array.array("i", [0])

    def ioctl_loop(n, f=fcntl.ioctl, fd=reader, request=termios.FIONREAD, into=count):
        for _ in repeat(None, n):
            f(fd, request, into)

    contenders = [Contender("fcntl.ioctl", ioctl_loop),
                  Contender("C floor", loop(reader, 0)),
                  Contender("do-nothing call", call_loop(call_floor.Nothing().input_waiting))]
    samples = harness.measure(contenders, rounds, 20e6)
    t = samples.times
    ratio = sorted(a / (b + c) for a, b, c in zip(t["fcntl.ioctl"], t["C floor"], t["do-nothing call"]))
    above = sorted(a - b - c for a, b, c in zip(t["fcntl.ioctl"], t["C floor"], t["do-nothing call"]))
    lines += ["", "FIONREAD from the interpreter's own fcntl.ioctl(fd, FIONREAD, buffer) against the C loop and the do-nothing call:", "",
              "| fcntl.ioctl (µs) | C floor (µs) | do-nothing call (µs) | above the two (µs) | "
              "÷ (C floor + do-nothing) |", "| ---: | ---: | ---: | ---: | ---: |",
              "| %.2f | %.2f | %.2f | %.2f | %.2fx |" % (
                  samples.median("fcntl.ioctl") / 1e3, samples.median("C floor") / 1e3,
                  samples.median("do-nothing call") / 1e3, above[len(above) // 2] / 1e3,
                  ratio[len(ratio) // 2])]
    os.close(reader)
    os.close(writer)
    print("\n".join(lines))
    return 0


if __name__ == "__main__":
    sys.exit(main())
