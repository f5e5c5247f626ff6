"""A process that waits in the simulator lets the world go while it waits:
a reader blocked on a line request is woken by an edge that another process
drives, and that process gets the world while the reader sleeps. Every wait
here is for a state or an event, and each is bounded, so that a waiter
never woken, or one that keeps the world, fails this test by name instead
of holding up the suite."""

import json
import os
import subprocess
import sys

import devsim
from testkit.uapi import EVENT_RISING

HERE = os.path.dirname(os.path.abspath(__file__))
CHIP = "/dev/gpiochip3"

READER = """if 1:
    import os, sys
    sys.path.insert(0, %r)
    from test_gpio_v2 import request, events, V2_INPUT, V2_EDGE_RISING
    chip = os.open(%r, os.O_RDONLY)
    line = request(chip, [2], V2_INPUT | V2_EDGE_RISING)
    print("reading", flush=True)
    print(*[(e.offset, e.id) for e in events(line)], flush=True)
""" % (HERE, CHIP)

# Started before the reader sleeps and told when to drive: a fork in the
# world takes the world's lock, which a waiter that kept it would hold.
DRIVER = "import devsim, sys\nsys.stdin.readline()\ndevsim.GpioChip(%r).drive_input(2, 1)\n" % CHIP

# Runs outside the world (no preloaded library), so that nothing it does
# waits for the world's lock: it starts both in the world, waits until the
# reader sleeps in its read, lets the driver drive, and says what happened.
CONDUCTOR = """if 1:
    import json, subprocess, sys, time
    world = json.loads(sys.argv[1])
    def start(code, **kw):
        return subprocess.Popen([sys.executable, "-c", code], env=world, text=True, **kw)
    def state(pid):
        with open("/proc/%%d/stat" %% pid) as f:
            return f.read().rsplit(")", 1)[1].split()[0]
    driver = start(%r, stdin=subprocess.PIPE)
    reader = start(%r, stdout=subprocess.PIPE)
    try:
        assert reader.stdout.readline() == "reading\\n"
        while state(reader.pid) != "S":  # until it sleeps in its read
            time.sleep(0.005)
        driver.stdin.write("drive\\n")
        driver.stdin.close()
        try:
            driver.wait(timeout=60)
        except subprocess.TimeoutExpired:
            sys.exit("another process cannot drive the line while a reader waits: the waiter keeps the world")
        try:
            out = reader.communicate(timeout=60)[0]
        except subprocess.TimeoutExpired:
            sys.exit("the blocked reader was never woken by the edge")
        print(json.dumps([driver.returncode, reader.returncode, out]))
    finally:
        for child in (reader, driver):
            if child.poll() is None:
                child.kill()
                child.wait()
""" % (DRIVER, READER)


def test_a_blocked_reader_is_woken_by_an_edge_driven_after_it_slept():
    devsim.gpio_chip(CHIP, 4)
    outside = {k: v for k, v in os.environ.items() if k not in ("LD_PRELOAD", "DEVSIM_WORLD")}
    done = subprocess.run([sys.executable, "-c", CONDUCTOR, json.dumps(dict(os.environ))], capture_output=True,
                          text=True, env=outside, timeout=180)
    assert done.returncode == 0, done.stderr
    assert json.loads(done.stdout) == [0, 0, "(2, %d)\n" % EVENT_RISING]
