"""Programs that reach GPIO chips through uAPI v2, unchanged: libgpiod 2's
Python bindings (gpiod) and python-periphery's GPIO class. The edges they
wait for are driven by another process of the world, as a test rig would."""

import subprocess
import sys

import pytest

import devsim

CHIP = "/dev/gpiochip0"


@pytest.fixture
def chip():
    # The kernel lane's gpio-sim chip, whose line 4 a hog holds as an output, as a driver would.
    yield devsim.gpio_chip(CHIP, 8, name="gpiochip0", label="sim", names=["LED", "BUTTON"],
                           hogs={4: ("lane-hog", "output-high")})
    assert devsim.open_descriptors() == []


def _checks():
    """The shared checks as test parameters; one that skips without gpiod
    (its bindings need Python 3.10)."""
    try:
        from testkit import gpiod_checks
    except ImportError:
        return [pytest.param(None, (), id="gpiod-missing",
                             marks=pytest.mark.skip(reason="gpiod is not installed"))]
    return [pytest.param(check, args, id=check.__name__[len("check_"):] + "".join("-%s" % a for a in args))
            for check, args in gpiod_checks.CHECKS]


def drive_elsewhere(*steps):
    """Puts (offset, level) on the chip's inputs from another process."""
    code = "import devsim\nc = devsim.GpioChip(%r)\n" % CHIP + "".join(
        "c.drive_input(%d, %d)\n" % step for step in steps)
    done = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=60)
    assert done.returncode == 0, done.stderr


class SimRig:
    """The simulated chip, its inputs driven by another process of the world."""

    path, label = CHIP, "sim"

    def __init__(self, chip):
        self.chip = chip

    def drive(self, *steps):
        drive_elsewhere(*steps)

    # The simulator queues an edge on the request before drive_input returns.
    drive_edges = drive

    def pull(self, offset, pull):
        self.chip.set_pull(offset, pull)

    def wait_armed(self, offset):
        pass  # a simulated request's edges are armed with the request

    def level(self, offset):
        return self.chip.level(offset)


@pytest.mark.parametrize("check, args", _checks())
def test_gpiod(chip, check, args):
    check(SimRig(chip), *args)


def test_gpiod_finds_lines_by_name_and_sees_a_kernel_driver(chip):
    gpiod = pytest.importorskip("gpiod")
    with gpiod.Chip(CHIP) as c:
        assert c.line_offset_from_id("BUTTON") == 1
        assert c.get_line_info(4).used and c.get_line_info(4).consumer == "lane-hog"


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
        # Pulled up, and nothing drives it yet: it reads high, with no edge.
        assert button.read() is True and button.poll(0) is False
        drive_elsewhere((1, 0))
        assert button.poll(5) is True
        event = button.read_event()
        assert event.edge == "falling" and button.read() is False
        button.edge = "rising"  # periphery closes and requests the line again
        drive_elsewhere((1, 1))
        assert button.poll(5) and button.read_event().edge == "rising"
    finally:
        button.close()
        led.close()
    assert not chip.line(1)["requested"]
