"""A line request made at the descriptor limit fails as the kernel's does,
with EMFILE, and leaves nothing behind: no line held, no file in the
world's events folder; with one descriptor free, the same request is
granted. One child process, at a low limit of its own, tries each kind."""

import json
import os
import subprocess
import sys

import devsim

HERE = os.path.dirname(os.path.abspath(__file__))
CHIP = "/dev/gpiochip4"

PROGRAM = """if 1:
    import errno, fcntl, json, os, resource, sys
    sys.path.insert(0, %r)
    from test_gpio_v2 import make_request, info, V2_INPUT, V2_EDGE_RISING
    from testkit.uapi import *
    chip = os.open(%r, os.O_RDONLY)
    folder = os.environ["DEVSIM_WORLD"] + ".events"

    def entries():
        return sorted(os.listdir(folder)) if os.path.isdir(folder) else []

    def v2(edges):
        req = make_request([1], V2_INPUT | (V2_EDGE_RISING if edges else 0))
        fcntl.ioctl(chip, GPIO_V2_GET_LINE_IOCTL, req)
        return req.fd

    def v1_handle():
        req = GpiohandleRequest(lines=1, flags=REQ_INPUT)
        req.lineoffsets[0] = 1
        fcntl.ioctl(chip, GPIO_GET_LINEHANDLE_IOCTL, req)
        return req.fd

    def v1_events():
        req = GpioeventRequest(lineoffset=1, handleflags=REQ_INPUT, eventflags=EVENT_REQ_RISING)
        fcntl.ioctl(chip, GPIO_GET_LINEEVENT_IOCTL, req)
        return req.fd

    before = entries()
    resource.setrlimit(resource.RLIMIT_NOFILE, (64, resource.getrlimit(resource.RLIMIT_NOFILE)[1]))
    fillers = []
    while True:
        try:
            fillers.append(os.open("/dev/null", os.O_RDONLY))
        except OSError:
            break
    out = {}
    for name, make in [("v2", lambda: v2(False)), ("v2 edges", lambda: v2(True)),
                       ("v1 handle", v1_handle), ("v1 events", v1_events)]:
        try:
            make()
            refused = None
        except OSError as e:
            refused = errno.errorcode[e.errno]
        os.close(fillers.pop())  # (listing the folder takes one)
        left = [entries() == before, info(chip, 1).flags]
        fd = make()
        granted = info(chip, 1).flags
        os.close(fd)
        out[name] = [refused, left, granted, entries() == before]
        fillers.append(os.open("/dev/null", os.O_RDONLY))
    print(json.dumps(out))
""" % (HERE, CHIP)


def test_a_line_request_at_the_descriptor_limit_fails_and_leaves_nothing():
    from testkit.uapi import V2_INPUT, V2_USED

    devsim.gpio_chip(CHIP, 2)
    done = subprocess.run([sys.executable, "-c", PROGRAM], capture_output=True, text=True, timeout=120)
    assert done.returncode == 0, done.stderr
    for name, seen in json.loads(done.stdout).items():
        # Refused; nothing in the folder and the line free; granted; given back.
        assert seen == ["EMFILE", [True, V2_INPUT], seen[2], True], name
        assert seen[2] & V2_USED, name
