"""Programs that reach GPIO chips through uAPI v2, unchanged: libgpiod 2's
Python bindings (gpiod) and python-periphery's GPIO class. The edges they
wait for are driven by another process of the world, as a test rig would."""

import datetime
import shutil
import subprocess
import sys

import pytest

import devsim

CHIP = "/dev/gpiochip0"


@pytest.fixture
def chip():
    yield devsim.gpio_chip(CHIP, 8, name="gpiochip0", label="sim", names=["LED", "BUTTON"], used={6: "kernel"})
    assert devsim.open_descriptors() == []


def drive_elsewhere(*steps):
    """Puts (offset, level) on the chip's inputs from another process."""
    code = "import devsim\nc = devsim.GpioChip(%r)\n" % CHIP + "".join(
        "c.drive_input(%d, %d)\n" % step for step in steps)
    done = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=60)
    assert done.returncode == 0, done.stderr


def test_gpiod_requests_sets_reconfigures_and_reads_edges(chip):
    gpiod = pytest.importorskip("gpiod")
    from gpiod.edge_event import EdgeEvent
    from gpiod.line import Direction, Edge, Value
    assert gpiod.is_gpiochip_device(CHIP) and not gpiod.is_gpiochip_device("/dev/null")
    with gpiod.Chip(CHIP) as c:
        assert (c.get_info().name, c.get_info().label, c.get_info().num_lines) == ("gpiochip0", "sim", 8)
        assert c.line_offset_from_id("BUTTON") == 1
        assert c.get_line_info(6).used and c.get_line_info(6).consumer == "kernel"
        out = gpiod.LineSettings(direction=Direction.OUTPUT, output_value=Value.ACTIVE, active_low=True)
        with c.request_lines(consumer="rig", config={(0, 2): out, 1: gpiod.LineSettings(
                direction=Direction.INPUT, edge_detection=Edge.BOTH)}) as req:
            assert (chip.level(0), chip.level(2)) == (0, 0)  # active low, driven active
            req.set_values({0: Value.INACTIVE})
            assert chip.level(0) == 1 and req.get_values([0, 2]) == [Value.INACTIVE, Value.ACTIVE]
            info = c.get_line_info(2)
            assert (info.used, info.consumer, info.direction, info.active_low) == (
                True, "rig", Direction.OUTPUT, True)
            with pytest.raises(OSError):
                c.request_lines(config={2: None})  # busy

            assert not req.wait_edge_events(datetime.timedelta(0))
            drive_elsewhere((1, 1), (1, 0))
            assert req.wait_edge_events(5)
            got = req.read_edge_events()
            assert [(e.line_offset, e.event_type, e.global_seqno, e.line_seqno) for e in got] == [
                (1, EdgeEvent.Type.RISING_EDGE, 1, 1), (1, EdgeEvent.Type.FALLING_EDGE, 2, 2)]
            assert got[0].timestamp_ns <= got[1].timestamp_ns

            # Line 1 becomes an output, line 2 an input that sees only falls.
            req.reconfigure_lines({1: gpiod.LineSettings(direction=Direction.OUTPUT, output_value=Value.ACTIVE),
                                   2: gpiod.LineSettings(direction=Direction.INPUT, edge_detection=Edge.FALLING),
                                   0: out})
            assert chip.level(1) == 1 and c.get_line_info(2).edge_detection == Edge.FALLING
            drive_elsewhere((2, 0), (2, 1), (2, 0))  # active low: logical 1, 0, 1
            got = req.read_edge_events()
            assert [(e.line_offset, e.event_type) for e in got] == [(2, EdgeEvent.Type.FALLING_EDGE)]
        assert not c.get_line_info(2).used


@pytest.mark.skipif(shutil.which("gpioset") is None, reason="gpiod (libgpiod 1.6 tools) not installed")
def test_gpiod_watches_line_info_changes_made_by_another_process(chip):
    gpiod = pytest.importorskip("gpiod")
    with gpiod.Chip(CHIP) as c:
        assert not c.watch_line_info(4).used
        # libgpiod 1.6's gpioset requests the line through uAPI v1.
        done = subprocess.run(["gpioset", "gpiochip0", "4=1"], capture_output=True, text=True, timeout=60)
        assert done.returncode == 0, done.stderr
        assert c.wait_info_event(5)
        first, second = c.read_info_event(), c.read_info_event()
        assert (first.event_type, first.line_info.used, first.line_info.consumer) == (
            first.Type.LINE_REQUESTED, True, "gpioset")
        assert (second.event_type, second.line_info.used) == (second.Type.LINE_RELEASED, False)
        assert not c.wait_info_event(0)
        c.unwatch_line_info(4)


def test_periphery_gpio_uses_uapi_v2_and_sees_edges(chip):
    periphery = pytest.importorskip("periphery")
    button = periphery.GPIO(CHIP, 1, "in", edge="both", bias="pull_up")
    led = periphery.GPIO(CHIP, 0, "high")
    try:
        assert type(button).__name__ == "Cdev2GPIO"  # the kernel here is newer than 5.10
        assert chip.level(0) == 1 and led.read() is True
        led.write(False)
        assert chip.level(0) == 0
        assert (button.name, button.chip_label, button.bias) == ("BUTTON", "sim", "pull_up")
        assert button.poll(0) is False
        drive_elsewhere((1, 1))
        assert button.poll(5) is True
        event = button.read_event()
        assert event.edge == "rising" and button.read() is True
        button.edge = "falling"  # periphery closes and requests the line again
        drive_elsewhere((1, 0))
        assert button.poll(5) and button.read_event().edge == "falling"
    finally:
        button.close()
        led.close()
    assert not chip.line(1)["requested"]
