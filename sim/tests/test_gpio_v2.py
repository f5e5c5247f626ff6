"""GPIO chips through the character device, uAPI v2: line requests, their
configuration, values and edge events, and watches of line information."""

import ctypes
import errno
import fcntl
import os
import select
import subprocess
import sys
import threading
import time

import pytest

import devsim
from testkit.uapi import (
    ATTR_DEBOUNCE, ATTR_FLAGS, ATTR_OUTPUT_VALUES, CHANGED_CONFIG, CHANGED_RELEASED, CHANGED_REQUESTED,
    EVENT_FALLING, EVENT_RISING, GPIO_GET_LINEINFO_IOCTL, GPIO_GET_LINEINFO_UNWATCH_IOCTL, GPIO_V2_GET_LINE_IOCTL,
    GPIO_V2_GET_LINEINFO_IOCTL, GPIO_V2_GET_LINEINFO_WATCH_IOCTL, GPIO_V2_LINE_GET_VALUES_IOCTL,
    GPIO_V2_LINE_SET_CONFIG_IOCTL, GPIO_V2_LINE_SET_VALUES_IOCTL, GPIOLINE_FLAG_ACTIVE_LOW, GPIOLINE_FLAG_IS_OUT,
    GPIOLINE_FLAG_KERNEL, GPIOLINE_FLAG_OPEN_DRAIN, REQ_OUTPUT, V2_ACTIVE_LOW, V2_BIAS_DISABLED, V2_CLOCK_HTE,
    V2_CLOCK_REALTIME, V2_EDGE_FALLING, V2_EDGE_RISING, V2_INPUT, V2_OPEN_DRAIN, V2_OPEN_SOURCE, V2_OUTPUT,
    V2_PULL_DOWN, V2_PULL_UP, V2_USED, GpiolineInfo, GpioV2LineConfig, GpioV2LineEvent, GpioV2LineInfo,
    GpioV2LineInfoChanged, GpioV2LineRequest, GpioV2LineValues,
)
from test_gpio import request as request_v1
from thread_waits import sleeping

CHIP = "/dev/gpiochip0"
HELD = 6
EVENT_SIZE = ctypes.sizeof(GpioV2LineEvent)
BOTH = V2_EDGE_RISING | V2_EDGE_FALLING


@pytest.fixture
def chip():
    return devsim.gpio_chip(CHIP, 8, label="sim", used={HELD: "kernel"}, names=["LED"])


@pytest.fixture
def chip_fd(chip):
    fd = os.open(CHIP, os.O_RDONLY | os.O_CLOEXEC)
    yield fd
    os.close(fd)


def config(flags, attrs=()):
    """A line configuration; attrs are (id, value, mask)."""
    c = GpioV2LineConfig(flags=flags, num_attrs=len(attrs))
    for i, (kind, value, mask) in enumerate(attrs):
        c.attrs[i].attr.id = kind
        if kind == ATTR_DEBOUNCE:
            c.attrs[i].attr.debounce_period_us = value
        else:
            c.attrs[i].attr.flags = value  # flags and values share the union
        c.attrs[i].mask = mask
    return c


def make_request(offsets, flags, attrs=(), consumer=b"test", event_buffer_size=0):
    req = GpioV2LineRequest(consumer=consumer, num_lines=len(offsets), event_buffer_size=event_buffer_size)
    for i, off in enumerate(offsets):
        req.offsets[i] = off
    req.config = config(flags, attrs)
    return req


def request(fd, offsets, flags, attrs=(), **kwargs):
    req = make_request(offsets, flags, attrs, **kwargs)
    fcntl.ioctl(fd, GPIO_V2_GET_LINE_IOCTL, req)
    return req.fd


def info(fd, offset, watch=False):
    i = GpioV2LineInfo(offset=offset)
    fcntl.ioctl(fd, GPIO_V2_GET_LINEINFO_WATCH_IOCTL if watch else GPIO_V2_GET_LINEINFO_IOCTL, i)
    return i


def info_v1(fd, offset):
    i = GpiolineInfo(line_offset=offset)
    fcntl.ioctl(fd, GPIO_GET_LINEINFO_IOCTL, i)
    return i


def get_values(fd, mask):
    v = GpioV2LineValues(mask=mask)
    fcntl.ioctl(fd, GPIO_V2_LINE_GET_VALUES_IOCTL, v)
    return v.bits


def set_values(fd, bits, mask):
    fcntl.ioctl(fd, GPIO_V2_LINE_SET_VALUES_IOCTL, GpioV2LineValues(bits=bits, mask=mask))


def events(fd, count=16):
    data = os.read(fd, count * EVENT_SIZE)
    return [GpioV2LineEvent.from_buffer_copy(data, i) for i in range(0, len(data), EVENT_SIZE)]


def errno_of(call, *args, **kwargs):
    with pytest.raises(OSError) as e:
        call(*args, **kwargs)
    return e.value.errno


def in_another_process(code):
    """Runs Python code in a child process of this world (it has $DEVSIM_WORLD)."""
    done = subprocess.run([sys.executable, "-c", "import devsim\n" + code], capture_output=True, text=True,
                          timeout=60)
    assert done.returncode == 0, done.stderr
    return done.stdout


def padded(req):
    req.padding[2] = 1
    return req


def too_many_attributes(req):
    req.config.num_attrs = 11
    return req


def too_many_lines(req):
    req.num_lines = 65
    return req


@pytest.mark.parametrize("req, expected", [
    (make_request([0], V2_INPUT | V2_OUTPUT), errno.EINVAL),
    (make_request([0], V2_USED | V2_INPUT), errno.EINVAL),               # not a flag a request gives
    (make_request([0], 1 << 13 | V2_INPUT), errno.EINVAL),               # unknown bit
    (make_request([0], V2_EDGE_RISING), errno.EINVAL),                   # edges need an input
    (make_request([0], V2_OUTPUT | V2_EDGE_FALLING), errno.EINVAL),
    (make_request([0], V2_INPUT | V2_OPEN_DRAIN), errno.EINVAL),         # drive needs an output
    (make_request([0], V2_OUTPUT | V2_OPEN_DRAIN | V2_OPEN_SOURCE), errno.EINVAL),
    (make_request([0], V2_PULL_UP), errno.EINVAL),                       # bias needs a direction
    (make_request([0], V2_INPUT | V2_PULL_UP | V2_BIAS_DISABLED), errno.EINVAL),
    (make_request([0], V2_INPUT | V2_EDGE_RISING | V2_CLOCK_HTE), errno.EOPNOTSUPP),
    (make_request([0], V2_OUTPUT, [(ATTR_DEBOUNCE, 10, 1)]), errno.EINVAL),  # debounce needs an input
    # A flags attribute overrides the configuration's flags for the lines of its mask.
    (make_request([0, 1], V2_INPUT, [(ATTR_FLAGS, V2_INPUT | V2_OUTPUT, 0b10)]), errno.EINVAL),
    (too_many_attributes(make_request([0], V2_INPUT)), errno.EINVAL),
    (make_request([], V2_INPUT), errno.EINVAL),
    (too_many_lines(make_request(list(range(8)), V2_INPUT)), errno.EINVAL),
    (padded(make_request([0], V2_INPUT)), errno.EINVAL),
    (make_request([0, 8], V2_OUTPUT), errno.EINVAL),                     # offset beyond the chip
    (make_request([0, HELD], V2_OUTPUT), errno.EBUSY),                   # a kernel driver holds it
    (make_request([1, 1], V2_INPUT), errno.EBUSY),                       # the same line twice
    # The event buffer is rounded up to a power of two, at least two.
    (make_request([0], V2_INPUT | V2_EDGE_RISING, event_buffer_size=1), errno.EINVAL),
], ids=lambda v: "" if isinstance(v, GpioV2LineRequest) else errno.errorcode[v])
def test_refused_requests_hold_nothing(no_leak, chip_fd, req, expected):
    fifos = fifos_now()
    assert errno_of(fcntl.ioctl, chip_fd, GPIO_V2_GET_LINE_IOCTL, req) == expected
    assert all(info(chip_fd, off).flags & V2_USED == 0 for off in (0, 1))
    assert fifos_now() == fifos


def fifos_now():
    """The FIFOs that event descriptors of the world stand on (none before the
    world's first: their folder comes with it)."""
    folder = devsim.world_path() + ".events"
    return sorted(os.listdir(folder)) if os.path.isdir(folder) else []


def test_the_world_s_event_queues_run_out(no_leak, chip):
    chips = [os.open(CHIP, os.O_RDONLY) for _ in range(256)]
    try:
        for fd in chips[:255]:
            info(fd, 0, watch=True)
        # The last one is taken by a process that is killed holding it.
        child = subprocess.Popen([sys.executable, "-c", "import os, sys, time\nsys.path.insert(0, %r)\n"
                                  "from test_gpio_v2 import *\nfd = os.open(%r, os.O_RDONLY)\n"
                                  "info(fd, 0, watch=True)\nprint('held', flush=True)\ntime.sleep(60)\n"
                                  % (os.path.dirname(__file__), CHIP)], stdout=subprocess.PIPE, text=True)
        assert child.stdout.readline() == "held\n"
        assert errno_of(info, chips[255], 0, watch=True) == errno.ENOMEM
        assert errno_of(request, chips[255], [0], V2_INPUT | V2_EDGE_RISING) == errno.ENOMEM
        child.kill()
        child.wait()
        child.stdout.close()
        info(chips[255], 0, watch=True)  # the dead process's queue is free again
        os.close(chips.pop(0))
        os.close(request(chips[0], [0], V2_INPUT | V2_EDGE_RISING))  # and so is a closed one's
    finally:
        for fd in chips:
            os.close(fd)


def test_v1_handles_and_v2_requests_exclude_each_other(no_leak, chip_fd):
    handle = request_v1(chip_fd, [2], REQ_OUTPUT)
    assert errno_of(request, chip_fd, [3, 2], V2_INPUT) == errno.EBUSY
    os.close(handle)
    line = request(chip_fd, [2], V2_INPUT)
    assert errno_of(request_v1, chip_fd, [2], REQ_OUTPUT) == errno.EBUSY
    os.close(line)
    os.close(request_v1(chip_fd, [2], REQ_OUTPUT))


@pytest.mark.parametrize("flags, attrs, v2_flags, v1_flags, debounce", [
    (V2_OUTPUT | V2_OPEN_DRAIN | V2_PULL_UP | V2_ACTIVE_LOW, [],
     V2_USED | V2_OUTPUT | V2_OPEN_DRAIN | V2_PULL_UP | V2_ACTIVE_LOW,
     GPIOLINE_FLAG_KERNEL | GPIOLINE_FLAG_IS_OUT | GPIOLINE_FLAG_OPEN_DRAIN | GPIOLINE_FLAG_ACTIVE_LOW | 32, 0),
    (V2_INPUT | BOTH | V2_CLOCK_REALTIME | V2_PULL_DOWN, [(ATTR_DEBOUNCE, 5000, 1)],
     V2_USED | V2_INPUT | BOTH | V2_CLOCK_REALTIME | V2_PULL_DOWN, GPIOLINE_FLAG_KERNEL | 64, 5000),
    (V2_INPUT | V2_BIAS_DISABLED, [], V2_USED | V2_INPUT | V2_BIAS_DISABLED, GPIOLINE_FLAG_KERNEL | 128, 0),
])
def test_line_info_v1_and_v2_show_the_request(chip_fd, flags, attrs, v2_flags, v1_flags, debounce):
    line = request(chip_fd, [4], flags, attrs, consumer=b"relay")
    try:
        i = info(chip_fd, 4)
        assert (i.offset, i.flags, i.consumer) == (4, v2_flags, b"relay")
        assert (i.num_attrs, i.attrs[0].id, i.attrs[0].debounce_period_us) == (
            (1, ATTR_DEBOUNCE, debounce) if debounce else (0, 0, 0))
        assert (info_v1(chip_fd, 4).flags, info_v1(chip_fd, 4).consumer) == (v1_flags, b"relay")
    finally:
        os.close(line)
    i = info(chip_fd, 4)
    assert i.flags & (V2_USED | V2_OPEN_DRAIN | BOTH | V2_PULL_DOWN) == 0 and i.num_attrs == 0
    assert (info(chip_fd, 0).name, info(chip_fd, HELD).consumer, info(chip_fd, HELD).flags) == (
        b"LED", b"kernel", V2_USED | V2_INPUT)


def test_line_info_refusals(chip_fd):
    assert errno_of(info, chip_fd, 8) == errno.EINVAL
    bad = GpioV2LineInfo(offset=0)
    bad.padding[0] = 1
    assert errno_of(fcntl.ioctl, chip_fd, GPIO_V2_GET_LINEINFO_IOCTL, bad) == errno.EINVAL


def test_values_under_a_mask(no_leak, chip_fd, chip):
    # Lines 0 and 1 outputs (1 active low), 2 an input; output values per mask.
    line = request(chip_fd, [0, 1, 2], V2_OUTPUT,
                   [(ATTR_FLAGS, V2_OUTPUT | V2_ACTIVE_LOW, 0b010), (ATTR_FLAGS, V2_INPUT, 0b100),
                    (ATTR_OUTPUT_VALUES, 0b011, 0b011)])
    try:
        assert (chip.level(0), chip.level(1)) == (1, 0)  # both logical 1
        assert get_values(line, 0b111) == 0b011
        chip.drive_input(2, 1)
        assert get_values(line, 0b100) == 0b100
        set_values(line, 0b000, 0b010)  # only line 1 changes
        assert (chip.level(0), chip.level(1)) == (1, 1)
        assert errno_of(set_values, line, 0, 0b101) == errno.EPERM  # line 2 is an input: nothing is set
        assert chip.level(0) == 1
        assert errno_of(set_values, line, 0, 0) == errno.EINVAL
        assert errno_of(get_values, line, 1 << 3) == errno.EINVAL  # no line of the request in the mask
        assert errno_of(fcntl.ioctl, line, 0x5401, bytes(64)) == errno.EINVAL
    finally:
        os.close(line)


def test_reconfiguring_in_place(no_leak, chip_fd, chip):
    line = request(chip_fd, [5], V2_INPUT)
    try:
        fcntl.ioctl(line, GPIO_V2_LINE_SET_CONFIG_IOCTL, config(V2_OUTPUT | V2_ACTIVE_LOW, [(ATTR_OUTPUT_VALUES, 0, 1)]))
        assert chip.level(5) == 1 and info(chip_fd, 5).flags == V2_USED | V2_OUTPUT | V2_ACTIVE_LOW
        assert errno_of(fcntl.ioctl, line, GPIO_V2_LINE_SET_CONFIG_IOCTL, config(V2_OUTPUT | V2_EDGE_RISING)) == \
            errno.EINVAL
        fcntl.ioctl(line, GPIO_V2_LINE_SET_CONFIG_IOCTL, config(V2_INPUT | V2_EDGE_RISING))
        chip.drive_input(5, 1)
        assert [e.id for e in events(line)] == [EVENT_RISING]
    finally:
        os.close(line)


def test_edges_driven_by_another_process_reach_the_holder(no_leak, chip_fd):
    line = request(chip_fd, [1, 3], V2_INPUT | BOTH, [(ATTR_FLAGS, V2_INPUT | V2_EDGE_FALLING | V2_ACTIVE_LOW, 0b10)])
    try:
        before = time.monotonic_ns()
        in_another_process("c = devsim.GpioChip(%r)\nfor v in (1, 0, 1): c.drive_input(1, v)\n"
                           "for v in (1, 0): c.drive_input(3, v)\n" % CHIP)
        got = events(line)
        # Line 3 is active low: its physical rise is a logical fall, which it asked for.
        assert [(e.offset, e.id, e.seqno, e.line_seqno) for e in got] == [
            (1, EVENT_RISING, 1, 1), (1, EVENT_FALLING, 2, 2), (1, EVENT_RISING, 3, 3), (3, EVENT_FALLING, 4, 1)]
        assert before <= got[0].timestamp_ns <= got[-1].timestamp_ns <= time.monotonic_ns()
    finally:
        os.close(line)


def test_edge_timestamps_follow_the_event_clock(chip_fd, chip):
    line = request(chip_fd, [0], V2_INPUT | V2_EDGE_RISING | V2_CLOCK_REALTIME)
    try:
        chip.drive_input(0, 1)
        (e,) = events(line)
        assert abs(e.timestamp_ns - time.time_ns()) < 10 ** 9
    finally:
        os.close(line)


@pytest.mark.parametrize("asked, kept", [(2, 2), (3, 4), (0, 16)])
def test_a_full_event_buffer_keeps_the_newest(chip_fd, chip, asked, kept):
    line = request(chip_fd, [0], V2_INPUT | BOTH, event_buffer_size=asked)
    try:
        for i in range(20):
            chip.drive_input(0, (i + 1) % 2)
        got = events(line, 32)
        assert [e.seqno for e in got] == list(range(21 - kept, 21))
    finally:
        os.close(line)


def test_reads_of_a_request(no_leak, chip_fd, chip):
    line = request(chip_fd, [0], V2_INPUT | V2_EDGE_RISING)
    try:
        chip.drive_input(0, 1)
        assert errno_of(os.read, line, EVENT_SIZE - 1) == errno.EINVAL
        os.set_blocking(line, False)
        assert len(events(line)) == 1
        assert errno_of(os.read, line, EVENT_SIZE) == errno.EAGAIN
    finally:
        os.close(line)


def test_poll_and_epoll_readiness(no_leak, chip_fd, chip):
    line = request(chip_fd, [0], V2_INPUT | V2_EDGE_RISING)
    ep = select.epoll()
    try:
        ep.register(line, select.EPOLLIN | select.EPOLLOUT)
        p = select.poll()
        p.register(line, select.POLLIN | select.POLLOUT)
        assert (p.poll(0), ep.poll(0)) == ([], [])  # never writable, nothing queued
        chip.drive_input(0, 1)
        assert p.poll(0) == [(line, select.POLLIN)] and ep.poll(0) == [(line, select.EPOLLIN)]
        assert select.select([line], [line], [], 0)[:2] == ([line], [])
        events(line)
        assert (p.poll(0), ep.poll(0)) == ([], [])
    finally:
        ep.close()
        os.close(line)


def test_a_blocking_read_waits_for_an_edge_from_another_process(no_leak, chip_fd):
    line = request(chip_fd, [2], V2_INPUT | V2_EDGE_FALLING)
    started, got = threading.Event(), []

    def reader():
        started.set()
        try:
            got.extend(events(line))
        except OSError as e:
            got.append(e)

    thread = threading.Thread(target=reader)
    try:
        thread.start()
        # The read waits, no event queued: it has not returned once it sleeps.
        assert sleeping(thread, started) and not got, got
        driver = subprocess.run([sys.executable, "-c", "import devsim\nc = devsim.GpioChip(%r)\n"
                                 "c.drive_input(2, 1)\nc.drive_input(2, 0)\n" % CHIP], timeout=60)
        assert driver.returncode == 0
        thread.join(60)
        assert [(e.offset, e.id) for e in got] == [(2, EVENT_FALLING)], got
    finally:
        os.close(line)
        thread.join(60)


def test_the_holder_in_another_process_gets_the_edges_driven_here(chip):
    waiter = subprocess.Popen([sys.executable, "-c", """if 1:
        import os, select, sys
        sys.path.insert(0, %r)
        from test_gpio_v2 import request, events, V2_INPUT, V2_EDGE_RISING
        fd = os.open(%r, os.O_RDONLY)
        line = request(fd, [7], V2_INPUT | V2_EDGE_RISING)
        print("ready", flush=True)
        if select.select([line], [], [], 30)[0]:
            print(*[(e.offset, e.id) for e in events(line)], flush=True)
        """ % (os.path.dirname(__file__), CHIP)], stdout=subprocess.PIPE, text=True)
    assert waiter.stdout.readline() == "ready\n"
    assert chip.line(7)["requested"]
    chip.drive_input(7, 1)
    assert waiter.stdout.readline() == "(7, %d)\n" % EVENT_RISING
    assert waiter.wait(timeout=60) == 0
    waiter.stdout.close()
    assert not chip.line(7)["requested"]


def test_a_forked_child_closing_its_copy_leaves_the_request(no_leak, chip_fd, chip):
    line = request(chip_fd, [0], V2_INPUT | V2_EDGE_RISING)
    try:
        pid = os.fork()
        if pid == 0:
            os.close(line)
            os._exit(0)
        assert os.waitstatus_to_exitcode(os.waitpid(pid, 0)[1]) == 0
        assert chip.line(0)["requested"]
        chip.drive_input(0, 1)
        assert len(events(line)) == 1
    finally:
        os.close(line)
    assert not chip.line(0)["requested"]


def changes(fd):
    size = ctypes.sizeof(GpioV2LineInfoChanged)
    data = os.read(fd, 8 * size)
    return [GpioV2LineInfoChanged.from_buffer_copy(data, i) for i in range(0, len(data), size)]


def test_watching_line_info(no_leak, chip_fd):
    assert info(chip_fd, 3, watch=True).flags == V2_INPUT
    assert errno_of(info, chip_fd, 3, watch=True) == errno.EBUSY
    in_another_process("""if 1:
        import os, sys
        sys.path.insert(0, %r)
        from test_gpio_v2 import *
        fd = os.open(%r, os.O_RDONLY)
        line = request(fd, [3], V2_INPUT)
        fcntl.ioctl(line, GPIO_V2_LINE_SET_CONFIG_IOCTL, config(V2_OUTPUT))
        os.close(line)
        os.close(request(fd, [4], V2_INPUT))  # not watched
        os.close(request_v1(fd, [3], REQ_OUTPUT))
        """ % (os.path.dirname(__file__), CHIP))
    assert select.select([chip_fd], [], [], 0)[0] == [chip_fd]
    got = changes(chip_fd)
    assert [(c.event_type, c.info.offset, c.info.flags) for c in got] == [
        (CHANGED_REQUESTED, 3, V2_USED | V2_INPUT), (CHANGED_CONFIG, 3, V2_USED | V2_OUTPUT),
        (CHANGED_RELEASED, 3, V2_OUTPUT), (CHANGED_REQUESTED, 3, V2_USED | V2_OUTPUT),
        (CHANGED_RELEASED, 3, V2_OUTPUT)]
    assert got[0].info.consumer == b"test" and got[0].timestamp_ns <= time.monotonic_ns()
    offset = ctypes.c_uint32(3)
    fcntl.ioctl(chip_fd, GPIO_GET_LINEINFO_UNWATCH_IOCTL, offset)
    assert errno_of(fcntl.ioctl, chip_fd, GPIO_GET_LINEINFO_UNWATCH_IOCTL, offset) == errno.EBUSY
    assert errno_of(fcntl.ioctl, chip_fd, GPIO_GET_LINEINFO_UNWATCH_IOCTL, ctypes.c_uint32(8)) == errno.EINVAL
    os.close(request(chip_fd, [3], V2_INPUT))
    os.set_blocking(chip_fd, False)
    assert errno_of(os.read, chip_fd, 4096) == errno.EAGAIN


def test_log_of_a_v2_request(chip_fd, chip):
    line = request(chip_fd, [4, 5], V2_INPUT | V2_EDGE_RISING,
                   [(ATTR_FLAGS, V2_OUTPUT, 0b10), (ATTR_OUTPUT_VALUES, 0b10, 0b10), (ATTR_DEBOUNCE, 100, 0b01)],
                   consumer=b"logged", event_buffer_size=8)
    set_values(line, 0, 0b10)
    chip.drive_input(4, 1)
    events(line)
    os.close(line)
    entries = devsim.log(CHIP)
    req = next(e for e in entries if e["request"] == "GPIO_V2_GET_LINE_IOCTL")
    assert {k: req[k] for k in ("offsets", "consumer", "flags", "num_attrs", "num_lines", "event_buffer_size",
                                "fd", "result")} == {
        "offsets": [4, 5], "consumer": "logged", "flags": V2_INPUT | V2_EDGE_RISING, "num_attrs": 3,
        "num_lines": 2, "event_buffer_size": 8, "fd": line, "result": 0}
    assert req["attrs"] == [{"id": ATTR_FLAGS, "flags": V2_OUTPUT, "mask": 2},
                            {"id": ATTR_OUTPUT_VALUES, "values": 2, "mask": 2},
                            {"id": ATTR_DEBOUNCE, "debounce_period_us": 100, "mask": 1}]
    later = [e for e in entries if e.get("descriptor") == line]
    assert [e["request"] for e in later] == ["GPIO_V2_LINE_SET_VALUES_IOCTL", "read", "close"]
    assert (later[0]["bits"], later[0]["mask"], later[1]["result"]) == (0, 2, EVENT_SIZE)
    assert all(e["path"] == CHIP for e in later)


def test_a_request_closed_while_another_thread_waits_in_its_read_is_given_back(no_leak, chip_fd, chip):
    line = request(chip_fd, [3], V2_INPUT | V2_EDGE_RISING)
    started, done = threading.Event(), threading.Event()

    def reader():
        started.set()
        try:
            events(line)
        except OSError:
            pass
        done.set()

    thread = threading.Thread(target=reader)
    thread.start()
    assert sleeping(thread, started)  # in its read
    os.close(line)
    # Whatever the reader is told, its end is the request's last use.
    if not done.wait(2):
        chip.drive_input(3, 1)
    thread.join(5)
    assert done.is_set() and not chip.line(3)["requested"]
