"""Checks of a GPIO chip through libgpiod 2's Python bindings (uAPI v2),
made of the simulator (test_gpio_clients.py) and, in the kernel lane, of
gpio-sim (kernel-lane/tests/test_lane_gpio_v2.py) alike, so that the
simulator's answers are held to a real kernel's. A rig has the chip's
`path` and `label`, `drive(*steps)` to put (offset, level) on inputs from
outside, one after the other, `drive_edges(*steps)`, the same for steps that
are each an edge a request of the line sees, returning once each has reached
it, `wait_armed(offset)`, which returns once another process's request has
armed the line's edge detection, `level(offset)`, what an output drives,
and `pull(offset, pull)`, which sets a line's pull ("pull-up", "pull-down")
as gpio-sim's pull attribute does.
Line 4 of the 8-line chip is held by the kernel as an output driven high (a
hog); the others are free and low at the start.

On gpio-sim an edge reaches a request through an interrupt that is handled
later: an edge driven before the one before it was handled folds into it.
So no check drives an edge until the previous one has been seen, by the
request itself (edges()), by gpiomon's output, or by the rig's drive_edges."""

import datetime
import errno
import os
import select
import shutil
import subprocess
import time

import gpiod
from gpiod.edge_event import EdgeEvent
from gpiod.line import Bias, Clock, Direction, Edge, Value
import pytest


def errno_of(call, *args, **kwargs):
    """The errno a call of gpiod fails with (it raises OSError, ValueError for
    EINVAL or NotImplementedError for EOPNOTSUPP, each with the errno first)."""
    with pytest.raises((OSError, ValueError, NotImplementedError)) as e:
        call(*args, **kwargs)
    return e.value.args[0]


def all_events(req):
    """Every queued edge event (gpiod reads at most its buffer's size at once)."""
    got = []
    while req.wait_edge_events(0):
        got += req.read_edge_events()
    return got


def edges(rig, req, *steps):
    """Drives each (offset, level, seen) step; after a step that makes an edge
    the request sees (seen), waits for that edge before the next. Returns the
    edges read, and any that came after the last step."""
    got = []
    for offset, level, seen in steps:
        rig.drive((offset, level))
        if seen:
            assert req.wait_edge_events(EDGE_WAIT), "no edge after line %d went to %d" % (offset, level)
            got += req.read_edge_events()
    return got + all_events(req)


# Seconds to wait for an edge that must come: long, for an emulated machine
# that is busy; a check that passes never waits that long.
EDGE_WAIT = 60


def check_requests_sets_reconfigures_and_reads_edges(rig):
    assert gpiod.is_gpiochip_device(rig.path) and not gpiod.is_gpiochip_device("/dev/null")
    with gpiod.Chip(rig.path) as c:
        assert (c.get_info().label, c.get_info().num_lines) == (rig.label, 8)
        out = gpiod.LineSettings(direction=Direction.OUTPUT, output_value=Value.ACTIVE, active_low=True)
        with c.request_lines(consumer="rig", config={(0, 2): out, 1: gpiod.LineSettings(
                direction=Direction.INPUT, edge_detection=Edge.BOTH)}) as req:
            assert (rig.level(0), rig.level(2)) == (0, 0)  # active low, driven active
            req.set_values({0: Value.INACTIVE})
            assert rig.level(0) == 1 and req.get_values([0, 2]) == [Value.INACTIVE, Value.ACTIVE]
            info = c.get_line_info(2)
            assert (info.used, info.consumer, info.direction, info.active_low) == (
                True, "rig", Direction.OUTPUT, True)
            assert errno_of(c.request_lines, config={2: None}) == errno.EBUSY

            assert not req.wait_edge_events(datetime.timedelta(0))
            before = time.monotonic_ns()
            got = edges(rig, req, (1, 1, True), (1, 0, True))
            assert [(e.line_offset, e.event_type, e.global_seqno, e.line_seqno) for e in got] == [
                (1, EdgeEvent.Type.RISING_EDGE, 1, 1), (1, EdgeEvent.Type.FALLING_EDGE, 2, 2)]
            assert before <= got[0].timestamp_ns <= got[1].timestamp_ns <= time.monotonic_ns()

            # Line 1 becomes an output, line 2 an input that sees only falls.
            req.reconfigure_lines({1: gpiod.LineSettings(direction=Direction.OUTPUT, output_value=Value.ACTIVE),
                                   2: gpiod.LineSettings(direction=Direction.INPUT, edge_detection=Edge.FALLING),
                                   0: out})
            assert rig.level(1) == 1 and c.get_line_info(2).edge_detection == Edge.FALLING
            # Of low, high, low only the fall is an edge to a request for falls.
            got = edges(rig, req, (2, 0, False), (2, 1, False), (2, 0, True))
            assert [(e.line_offset, e.event_type) for e in got] == [(2, EdgeEvent.Type.FALLING_EDGE)]
        assert not c.get_line_info(2).used


def check_watches_line_info_changes_made_by_another_process(rig):
    if shutil.which("gpioset") is None:
        pytest.skip("gpiod (libgpiod 1.6's tools) is not installed")
    with gpiod.Chip(rig.path) as c:
        assert not c.watch_line_info(6).used
        # libgpiod 1.6's gpioset requests the line through uAPI v1.
        done = subprocess.run(["gpioset", rig.path, "6=1"], capture_output=True, text=True, timeout=60)
        assert done.returncode == 0, done.stderr
        assert c.wait_info_event(EDGE_WAIT)
        first, second = c.read_info_event(), c.read_info_event()
        assert (first.event_type, first.line_info.used, first.line_info.consumer) == (
            first.Type.LINE_REQUESTED, True, "gpioset")
        assert (second.event_type, second.line_info.used) == (second.Type.LINE_RELEASED, False)
        assert second.line_info.direction == Direction.OUTPUT  # a line keeps its direction
        assert not c.wait_info_event(0)
        c.unwatch_line_info(6)


def check_a_full_event_buffer_keeps_the_newest(rig, asked, kept):
    settings = gpiod.LineSettings(direction=Direction.INPUT, edge_detection=Edge.BOTH)
    with gpiod.request_lines(rig.path, config={5: settings}, event_buffer_size=asked) as req:
        rig.drive_edges(*[(5, (i + 1) % 2) for i in range(8)])
        assert req.wait_edge_events(EDGE_WAIT)
        assert [e.global_seqno for e in all_events(req)] == list(range(9 - kept, 9))


def check_an_event_buffer_of_one_cannot_hold_edges(rig):
    settings = gpiod.LineSettings(direction=Direction.INPUT, edge_detection=Edge.RISING)
    assert errno_of(gpiod.request_lines, rig.path, config={5: settings}, event_buffer_size=1) == errno.EINVAL
    # Without edges the size does not matter.
    gpiod.request_lines(rig.path, config={5: None}, event_buffer_size=1).release()


def check_event_clocks(rig):
    hte = gpiod.LineSettings(direction=Direction.INPUT, edge_detection=Edge.RISING, event_clock=Clock.HTE)
    # No hardware timestamp engine.
    assert errno_of(gpiod.request_lines, rig.path, config={3: hte}) == errno.EOPNOTSUPP
    realtime = gpiod.LineSettings(direction=Direction.INPUT, edge_detection=Edge.RISING, event_clock=Clock.REALTIME)
    with gpiod.request_lines(rig.path, config={3: realtime}) as req:
        before = time.time_ns()
        (event,) = edges(rig, req, (3, 1, True))
        assert before <= event.timestamp_ns <= time.time_ns()


def check_debounce_is_shown_and_needs_an_input(rig):
    period = datetime.timedelta(microseconds=5000)
    with gpiod.Chip(rig.path) as c:
        with c.request_lines(config={0: gpiod.LineSettings(direction=Direction.INPUT, debounce_period=period)}):
            info = c.get_line_info(0)
            assert info.debounced and info.debounce_period == period
        assert not c.get_line_info(0).debounced
        output = gpiod.LineSettings(direction=Direction.OUTPUT, debounce_period=period)
        assert errno_of(c.request_lines, config={0: output}) == errno.EINVAL


def check_numbers_and_edges_of_a_request_of_several_lines(rig):
    both = gpiod.LineSettings(direction=Direction.INPUT, edge_detection=Edge.BOTH)
    # An active-low line rises as its level falls.
    rising = gpiod.LineSettings(direction=Direction.INPUT, edge_detection=Edge.RISING, active_low=True)
    with gpiod.request_lines(rig.path, consumer="pair", config={3: both, 6: rising}) as req:
        got = edges(rig, req, (3, 1, True), (6, 1, False), (6, 0, True), (3, 0, True))
        assert [(e.line_offset, e.event_type, e.global_seqno, e.line_seqno) for e in got] == [
            (3, EdgeEvent.Type.RISING_EDGE, 1, 1), (6, EdgeEvent.Type.RISING_EDGE, 2, 1),
            (3, EdgeEvent.Type.FALLING_EDGE, 3, 2)]


def check_a_request_without_a_consumer_shows_a_question_mark(rig):
    with gpiod.Chip(rig.path) as c, c.request_lines(config={7: None}):
        assert c.get_line_info(7).consumer == "?"


def check_line_info_changes_of_a_reconfigured_line(rig):
    with gpiod.Chip(rig.path) as c:
        c.watch_line_info(5)
        with c.request_lines(consumer="cfg", config={5: None}) as req:
            req.reconfigure_lines({5: gpiod.LineSettings(direction=Direction.OUTPUT)})
        assert c.wait_info_event(EDGE_WAIT)
        events = [c.read_info_event() for _ in range(3)]
        assert [(e.event_type, e.line_info.direction, e.line_info.used) for e in events] == [
            (events[0].Type.LINE_REQUESTED, Direction.INPUT, True),
            (events[0].Type.LINE_CONFIG_CHANGED, Direction.OUTPUT, True),
            (events[0].Type.LINE_RELEASED, Direction.OUTPUT, False)]
        assert events[0].timestamp_ns <= events[1].timestamp_ns <= events[2].timestamp_ns
        assert not c.wait_info_event(0)


def check_a_line_nothing_drives_reads_its_bias(rig):
    def pulled(bias):
        return gpiod.LineSettings(direction=Direction.INPUT, bias=bias, edge_detection=Edge.BOTH)

    with gpiod.request_lines(rig.path, config={7: pulled(Bias.PULL_UP)}) as req:
        assert req.get_value(7) == Value.ACTIVE
        # The pull is set before the edges are armed: the request sees no edge.
        assert not req.wait_edge_events(0.2)
        # Armed through a reconfiguration with the same edges, the pull's move is one.
        req.reconfigure_lines({7: pulled(Bias.PULL_DOWN)})
        assert req.wait_edge_events(EDGE_WAIT)
        assert [(e.line_offset, e.event_type) for e in all_events(req)] == [(7, EdgeEvent.Type.FALLING_EDGE)]
        assert req.get_value(7) == Value.INACTIVE
        req.reconfigure_lines({7: pulled(Bias.PULL_UP)})
        assert req.wait_edge_events(EDGE_WAIT)
        assert [(e.line_offset, e.event_type) for e in all_events(req)] == [(7, EdgeEvent.Type.RISING_EDGE)]
    # Released, the line stays where the last pull left it.
    with gpiod.request_lines(rig.path, config={7: gpiod.LineSettings(direction=Direction.INPUT)}) as req:
        assert req.get_value(7) == Value.ACTIVE


def check_a_reconfiguration_leaves_lines_without_a_direction_alone(rig):
    """Lines not explicitly reconfigured as input or output are left
    unchanged, and their watchers hear nothing of them (gpiod sends its
    defaults, no direction, for a line given None)."""
    from gpiod.line import Drive
    with gpiod.Chip(rig.path) as c:
        c.watch_line_info(2)
        settings = {2: gpiod.LineSettings(direction=Direction.OUTPUT, active_low=True, drive=Drive.OPEN_DRAIN,
                                          output_value=Value.ACTIVE),
                    3: gpiod.LineSettings(direction=Direction.INPUT)}
        with c.request_lines(consumer="keep", config=settings) as req:
            req.reconfigure_lines({2: None, 3: gpiod.LineSettings(direction=Direction.OUTPUT)})
            info = c.get_line_info(2)
            assert (info.direction, info.active_low, info.drive) == (Direction.OUTPUT, True, Drive.OPEN_DRAIN)
            assert rig.level(2) == 0 and req.get_value(2) == Value.ACTIVE
            assert c.get_line_info(3).direction == Direction.OUTPUT
        kinds = []
        while not kinds or kinds[-1] != gpiod.InfoEvent.Type.LINE_RELEASED:
            assert c.wait_info_event(EDGE_WAIT), "no release of line 2 after %s" % kinds
            kinds.append(c.read_info_event().event_type)
        assert kinds == [gpiod.InfoEvent.Type.LINE_REQUESTED, gpiod.InfoEvent.Type.LINE_RELEASED]


def check_a_released_output_returns_to_its_pull(rig):
    """A released line drives nothing: it reads its pull (the rig's lines are
    pulled down), and it keeps its direction, as gpiolib keeps it."""
    with gpiod.request_lines(rig.path, config={2: gpiod.LineSettings(direction=Direction.OUTPUT,
                                                                      output_value=Value.ACTIVE)}):
        assert rig.level(2) == 1
    assert rig.level(2) == 0
    with gpiod.Chip(rig.path) as c:
        assert c.get_line_info(2).direction == Direction.OUTPUT
    with gpiod.request_lines(rig.path, config={2: None}) as req:
        assert req.get_value(2) == Value.INACTIVE


def check_a_release_clears_what_the_request_set(rig):
    """Released, a line shows none of the flags its request set: active-low,
    drive, bias, edges, the event clock and the debounce period go, as the
    kernel clears them when it frees the line. The direction stays."""
    from gpiod.line import Drive
    period = datetime.timedelta(microseconds=2000)
    output = gpiod.LineSettings(direction=Direction.OUTPUT, active_low=True, drive=Drive.OPEN_DRAIN,
                                bias=Bias.PULL_DOWN, output_value=Value.ACTIVE)
    watched = gpiod.LineSettings(direction=Direction.INPUT, active_low=True, edge_detection=Edge.BOTH,
                                 bias=Bias.PULL_DOWN, event_clock=Clock.REALTIME, debounce_period=period)

    def shown(c):
        return [(i.used, i.direction, i.active_low, i.drive, i.bias, i.edge_detection, i.event_clock,
                 i.debounce_period) for i in (c.get_line_info(2), c.get_line_info(5))]

    none = datetime.timedelta(0)
    with gpiod.Chip(rig.path) as c:
        with c.request_lines(consumer="flags", config={2: output, 5: watched}):
            held = shown(c)
            assert held == [
                (True, Direction.OUTPUT, True, Drive.OPEN_DRAIN, Bias.PULL_DOWN, Edge.NONE, Clock.MONOTONIC, none),
                (True, Direction.INPUT, True, Drive.PUSH_PULL, Bias.PULL_DOWN, Edge.BOTH, Clock.REALTIME, period),
            ], held
        freed = shown(c)
        assert freed == [
            (False, Direction.OUTPUT, False, Drive.PUSH_PULL, Bias.UNKNOWN, Edge.NONE, Clock.MONOTONIC, none),
            (False, Direction.INPUT, False, Drive.PUSH_PULL, Bias.UNKNOWN, Edge.NONE, Clock.MONOTONIC, none),
        ], freed


def check_the_last_pull_set_wins(rig):
    """A line's pull and a request's bias are one setting: the last one set
    wins, and a released line returns to it."""
    rig.pull(3, "pull-up")
    down = gpiod.LineSettings(direction=Direction.INPUT, bias=Bias.PULL_DOWN)
    with gpiod.request_lines(rig.path, config={3: down}) as req:
        assert req.get_value(3) == Value.INACTIVE
        rig.pull(3, "pull-up")
        assert req.get_value(3) == Value.ACTIVE
    with gpiod.request_lines(rig.path, config={3: gpiod.LineSettings(direction=Direction.INPUT)}) as req:
        assert req.get_value(3) == Value.ACTIVE
    rig.pull(3, "pull-down")
    assert rig.level(3) == 0


def check_a_kernel_hog_holds_its_line_as_an_output(rig):
    """Line 4 is held by the kernel (a hog) as an output driven high: used,
    not to be requested, and its level is not moved by a pull."""
    with gpiod.Chip(rig.path) as c:
        info = c.get_line_info(4)
        assert (info.used, info.consumer, info.direction) == (True, "lane-hog", Direction.OUTPUT)
    assert errno_of(gpiod.request_lines, rig.path, config={4: None}) == errno.EBUSY
    assert rig.level(4) == 1


def check_libgpiod_1_6_gpiomon_reads_the_edges(rig):
    """gpiomon asks for uAPI v1 line events."""
    if shutil.which("gpiomon") is None:
        pytest.skip("gpiod (libgpiod 1.6's tools) is not installed")
    # Its output goes to a terminal, as to a person's, so that each event's
    # line comes when the event does (to a pipe, stdio would keep it).
    terminal, far = os.openpty()
    try:
        monitor = subprocess.Popen(["gpiomon", "--num-events=2", "--rising-edge", rig.path, "3"],
                                   stdout=far, stderr=subprocess.PIPE)
    finally:
        os.close(far)
    try:
        with gpiod.Chip(rig.path) as c:
            # gpiomon holds the line once it has asked for its events: its
            # request shows in the line's info, which is watched for it.
            if not c.watch_line_info(3).used:
                assert c.wait_info_event(EDGE_WAIT), "gpiomon did not request line 3"
            info = c.get_line_info(3)
            # A v1 event handle's edges are not among the line's flags.
            assert (info.consumer, info.direction, info.edge_detection) == ("gpiomon", Direction.INPUT, Edge.NONE)
        # The kernel arms the line's interrupt after it shows the line as used.
        rig.wait_armed(3)
        # The second rise only once gpiomon has printed the first; the fall
        # between them is no edge to gpiomon's request.
        rig.drive((3, 1))
        out = lines_of(terminal, b"", 1)
        rig.drive((3, 0), (3, 1))
        out = lines_of(terminal, out, 2)
        err = monitor.communicate(timeout=EDGE_WAIT)[1].decode()
    finally:
        os.close(terminal)
        if monitor.poll() is None:
            monitor.kill()
        monitor.communicate()
    assert monitor.returncode == 0, err
    assert [line.split()[:5] for line in out.decode().splitlines()] == [["event:", "RISING", "EDGE", "offset:", "3"]] * 2


def lines_of(terminal, data, count):
    """What a program has printed to its terminal, read as it comes until
    there are count lines."""
    while data.count(b"\n") < count:
        ready, _, _ = select.select([terminal], [], [], EDGE_WAIT)
        assert ready, "no more lines after %r" % data
        try:
            chunk = os.read(terminal, 4096)
        except OSError:  # EIO: the program has closed its terminal
            chunk = b""
        assert chunk, "the program ended after %r" % data
        data += chunk
    return data


CHECKS = [
    (check_requests_sets_reconfigures_and_reads_edges, ()),
    (check_watches_line_info_changes_made_by_another_process, ()),
    (check_a_full_event_buffer_keeps_the_newest, (2, 2)),
    (check_a_full_event_buffer_keeps_the_newest, (3, 4)),  # a kfifo rounds up to a power of two
    (check_an_event_buffer_of_one_cannot_hold_edges, ()),
    (check_event_clocks, ()),
    (check_debounce_is_shown_and_needs_an_input, ()),
    (check_numbers_and_edges_of_a_request_of_several_lines, ()),
    (check_line_info_changes_of_a_reconfigured_line, ()),
    (check_a_request_without_a_consumer_shows_a_question_mark, ()),
    (check_libgpiod_1_6_gpiomon_reads_the_edges, ()),
    (check_a_line_nothing_drives_reads_its_bias, ()),
    (check_a_reconfiguration_leaves_lines_without_a_direction_alone, ()),
    (check_a_released_output_returns_to_its_pull, ()),
    (check_a_release_clears_what_the_request_set, ()),
    (check_a_kernel_hog_holds_its_line_as_an_output, ()),
    (check_the_last_pull_set_wins, ()),
]
