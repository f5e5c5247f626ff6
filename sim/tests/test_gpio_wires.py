"""Wires, pulls and hogs of GPIO lines, as on a board and as gpio-sim has
them: a wire drives its inputs only while its source is a held output; a
line that nothing drives sits at its pull, which a request's pull-up or
pull-down sets (the last one winning) and a released line returns to; a
drive from outside is stronger than both; the kernel may hold a line as an
output at a level."""

import fcntl
import json
import os
import signal
import subprocess
import sys
import textwrap

import pytest

import devsim
import test_gpio
import test_gpio_v2
from launch import run_program, write_model
from test_gpio_v2 import config, events, get_values, info, set_values
from testkit.uapi import (
    EVENT_FALLING, EVENT_RISING, GPIO_V2_LINE_SET_CONFIG_IOCTL, GPIOHANDLE_SET_CONFIG_IOCTL, REQ_INPUT,
    REQ_OUTPUT, V2_EDGE_FALLING, V2_EDGE_RISING, V2_INPUT, V2_OUTPUT, V2_PULL_DOWN, V2_PULL_UP, V2_USED,
    ATTR_OUTPUT_VALUES, GpiohandleConfig,
)

HERE = os.path.dirname(os.path.abspath(__file__))
# What a child process needs to import: these tests' helpers and testkit.
IMPORTS = [HERE, os.path.dirname(os.path.dirname(HERE))]
CHIP = "/dev/gpiochip0"
OUT, IN = 27, 17  # a loopback wire, as libraries' own tests have it
FLOAT = {"pull-up": 1, "pull-down": 0}


@pytest.fixture(params=["pull-up", "pull-down"])
def wired(request):
    """Line 27 wired to line 17, whose pull is the parameter; (chip, level it floats to)."""
    chip = devsim.gpio_chip(CHIP, 32, label="sim", pulls={IN: request.param})
    chip.wire(OUT, "%s:%d" % (CHIP, IN))
    fd = os.open(CHIP, os.O_RDONLY | os.O_CLOEXEC)
    yield chip, fd, FLOAT[request.param]
    os.close(fd)


def v2_set_config(line, flags, value=0):
    attrs = [(ATTR_OUTPUT_VALUES, value, 1)] if flags & V2_OUTPUT else []
    fcntl.ioctl(line, GPIO_V2_LINE_SET_CONFIG_IOCTL, config(flags, attrs))


def v1_set_config(handle, flags, value=0):
    c = GpiohandleConfig(flags=flags)
    c.default_values[0] = value
    fcntl.ioctl(handle, GPIOHANDLE_SET_CONFIG_IOCTL, c)


def test_a_wire_drives_only_while_its_source_is_a_held_output_v2(no_leak, wired):
    chip, fd, pull = wired
    drive = 1 - pull  # the level that differs from the float
    assert chip.level(IN) == pull
    reader = test_gpio_v2.request(fd, [IN], V2_INPUT | V2_EDGE_RISING | V2_EDGE_FALLING)
    try:
        out = test_gpio_v2.request(fd, [OUT], V2_OUTPUT, [(ATTR_OUTPUT_VALUES, drive, 1)])
        try:
            steps = [("requested", drive)]
            set_values(out, pull, 1)
            steps.append(("set", chip.level(IN)))
            set_values(out, drive, 1)
            steps.append(("set back", chip.level(IN)))
            v2_set_config(out, V2_INPUT)
            steps.append(("an input", chip.level(IN)))
            v2_set_config(out, V2_OUTPUT, drive)
            steps.append(("an output again", chip.level(IN)))
            # A drive from outside is stronger than the wire, until taken away.
            chip.drive_input(IN, pull)
            steps.append(("outside", chip.level(IN)))
            chip.drive_input(IN, None)
            steps.append(("outside gone", chip.level(IN)))
        finally:
            os.close(out)
        steps.append(("released", chip.level(IN)))
        assert steps == [("requested", drive), ("set", pull), ("set back", drive), ("an input", pull),
                         ("an output again", drive), ("outside", pull), ("outside gone", drive),
                         ("released", pull)]
        assert get_values(reader, 1) == pull
        # Every move of the input was an edge for the request that detects them.
        up, down = (EVENT_RISING, EVENT_FALLING) if drive else (EVENT_FALLING, EVENT_RISING)
        assert [e.id for e in events(reader)] == [up, down, up, down, up, down, up, down]
    finally:
        os.close(reader)


def test_a_wire_drives_only_while_its_source_is_a_held_output_v1(no_leak, wired):
    chip, fd, pull = wired
    drive = 1 - pull
    handle = test_gpio.request(fd, [OUT], REQ_OUTPUT, defaults=[drive])
    try:
        steps = [chip.level(IN)]
        v1_set_config(handle, REQ_INPUT)
        steps.append(chip.level(IN))
        v1_set_config(handle, REQ_OUTPUT, drive)
        steps.append(chip.level(IN))
    finally:
        os.close(handle)
    steps.append(chip.level(IN))
    assert steps == [drive, pull, drive, pull]


def test_a_wire_lets_go_when_the_holder_of_its_source_is_killed(no_leak, wired):
    chip, fd, pull = wired
    drive = 1 - pull
    holder = subprocess.Popen([sys.executable, "-c", (
        "import fcntl, os, sys\n"
        "sys.path[:0] = %r\n"
        "import test_gpio\n"
        "fd = os.open(%r, os.O_RDONLY)\n"
        "h = test_gpio.request(fd, [%d], %d, defaults=[%d])\n"
        "print('held', flush=True)\n"
        "sys.stdin.read()\n") % (IMPORTS, CHIP, OUT, REQ_OUTPUT, drive)],
        stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    try:
        assert holder.stdout.readline() == "held\n"
        assert chip.level(IN) == drive
    finally:
        holder.send_signal(signal.SIGKILL)
        holder.wait(timeout=60)
        holder.stdin.close()
        holder.stdout.close()
    # The dead holder's line is found free when it is looked at, and its wire with it.
    assert not info(fd, OUT).flags & V2_USED
    assert chip.level(IN) == pull


def test_periphery_s_loopback_test_passes(no_leak):
    """python-periphery's own loopback test on a wire from 27 to 17, ending
    with 27 back to an input: 17 then floats to its bias."""
    periphery = pytest.importorskip("periphery")
    chip = devsim.gpio_chip(CHIP, 32, label="sim")
    chip.wire(OUT, "%s:%d" % (CHIP, IN))
    gpio_in = periphery.GPIO(CHIP, IN, "in", bias="pull_down")
    gpio_out = periphery.GPIO(CHIP, OUT, "out")
    try:
        gpio_out.write(False)
        assert gpio_in.read() is False
        gpio_out.write(True)
        assert gpio_in.read() is True
        gpio_in.edge = "falling"
        gpio_out.write(False)
        assert gpio_in.poll(60)
        assert gpio_in.read_event().edge == "falling"
        gpio_in.edge = "rising"
        gpio_out.write(True)
        assert gpio_in.poll(60)
        assert gpio_in.read_event().edge == "rising"
        gpio_in.edge = "none"
        # Back to an input, 27 drives nothing: 17 is pulled down, then up.
        gpio_out.direction = "in"
        assert gpio_in.read() is False
        gpio_in.bias = "pull_up"
        assert gpio_in.read() is True
    finally:
        gpio_in.close()
        gpio_out.close()


# (requests one after the other: flags, or None for a configured pull; what the line then reads)
@pytest.mark.parametrize("steps", [
    [("pull-up", 1), (V2_INPUT, 1)],                       # the configured pull
    [("pull-up", 1), (V2_INPUT | V2_PULL_DOWN, 0), (V2_INPUT, 0)],  # a request's bias wins, and stays
    [(V2_INPUT | V2_PULL_DOWN, 0), ("pull-up", 1), (V2_INPUT, 1)],  # then the configured pull again
    [(V2_OUTPUT | 1, 1), (V2_INPUT, 0)],                   # a released output returns to its pull
    [(V2_INPUT | V2_PULL_UP, 1), (V2_OUTPUT, 0), (V2_INPUT, 1)],
])
def test_the_last_pull_set_wins_and_a_released_line_returns_to_it(no_leak, steps):
    chip = devsim.gpio_chip(CHIP, 8, label="sim")
    fd = os.open(CHIP, os.O_RDONLY | os.O_CLOEXEC)
    try:
        got = []
        for flags, _ in steps:
            if isinstance(flags, str):
                chip.set_pull(3, flags)
            else:
                value = flags & 1
                flags &= ~1
                line = test_gpio_v2.request(fd, [3], flags, [(ATTR_OUTPUT_VALUES, value, 1)] if value else [])
                got.append(chip.level(3))
                os.close(line)
                continue
            got.append(chip.level(3))
        assert got == [level for _, level in steps]
    finally:
        os.close(fd)


def test_the_kernel_holds_lines_as_outputs_at_a_level(no_leak, tmp_path):
    """Hogs from a configuration file, as gpio-sim's: an output high, an
    output low and an input; none can be requested; a wire from an output
    hog drives its input."""
    cfg = tmp_path / "devices.json"
    cfg.write_text(json.dumps({
        "gpio": [{"path": CHIP, "lines": 8, "hogs": {
            "1": {"name": "reset", "direction": "output-high"},
            "2": {"name": "enable", "direction": "output-low"},
            "3": {"name": "irq", "direction": "input"}}, "pulls": {"3": "pull-up", "5": "pull-up"}}],
        "models": [{"at": CHIP + ":1", "wire": [CHIP + ":6"]}]}))
    program = (
        "import errno, fcntl, json, os, sys\n"
        "sys.path[:0] = %r\n"
        "import devsim, test_gpio_v2\n"
        "from testkit.uapi import V2_INPUT, V2_OUTPUT, V2_USED\n"
        "c = devsim.GpioChip(%r)\n"
        "fd = os.open(%r, os.O_RDONLY)\n"
        "out = []\n"
        "for n in (1, 2, 3):\n"
        "    i = test_gpio_v2.info(fd, n)\n"
        "    try:\n"
        "        test_gpio_v2.request(fd, [n], V2_INPUT)\n"
        "        busy = None\n"
        "    except OSError as e:\n"
        "        busy = errno.errorcode[e.errno]\n"
        "    out.append([i.consumer.decode(), bool(i.flags & V2_USED), bool(i.flags & V2_OUTPUT), c.level(n), busy])\n"
        "out.append([c.level(5), c.level(6)])\n"
        "print(json.dumps(out))\n") % (IMPORTS, CHIP, CHIP)
    done = subprocess.run([os.path.join(os.path.dirname(HERE), "run"),
                           "--config", str(cfg), "--", sys.executable, "-c", program],
                          capture_output=True, text=True, timeout=120)
    assert done.returncode == 0, done.stderr
    assert json.loads(done.stdout) == [
        ["reset", True, True, 1, "EBUSY"], ["enable", True, True, 0, "EBUSY"], ["irq", True, False, 1, "EBUSY"],
        [1, 1]]


@pytest.mark.parametrize("entry, where, message", [
    ({"pulls": {"2": "up"}}, "gpio[0].pulls.2", '"pull-up" or "pull-down"'),
    ({"pulls": {"9": "pull-up"}}, "gpio[0].pulls", '"9" is not a line offset'),
    ({"hogs": {"2": {"name": "x", "direction": "output"}}}, "gpio[0].hogs.2.direction", '"input", "output-high"'),
    ({"hogs": {"2": {"name": "", "direction": "input"}}}, "gpio[0].hogs.2.name", "must not be empty"),
    ({"hogs": {"2": {"direction": "input", "level": 1}}}, "gpio[0].hogs.2", 'unknown key "level"'),
    ({"hogs": {"2": {"name": "x", "direction": "input"}}, "used": {"2": "y"}}, "gpio[0].hogs.2", "in used already"),
])
def test_bad_pulls_and_hogs_are_refused_naming_the_place(entry, where, message):
    with pytest.raises(ValueError) as e:
        devsim.configure({"gpio": [dict({"path": CHIP, "lines": 8}, **entry)]})
    assert where in str(e.value) and message in str(e.value)


def test_a_second_wire_to_one_input_is_refused():
    chip = devsim.gpio_chip(CHIP, 8, label="sim")
    chip.wire(1, CHIP + ":4")
    chip.wire(1, CHIP + ":4")  # the same wire again is the one wire
    with pytest.raises(ValueError, match="joined to another output"):
        chip.wire(2, CHIP + ":4")
    with pytest.raises(LookupError):
        chip.wire(1, CHIP + ":8")


# A user's model built on devsim.models.Wire, played by the model process:
# an inverting wire from output line 1 to line 4 (pulled down), which lets
# line 4 go (Wire's output_released) once the output is given back, made an
# input, or found given back by a holder that was killed, when the line is
# next requested as an input. Each case starts with line 1 driven low (line
# 4 high) and gives the levels of line 4 after each of its steps.
USER_WIRE = """
    from devsim.models import Wire

    class Inverter(Wire):
        def __init__(self):
            super().__init__("/dev/gpiochip0:4")

        def output_changed(self, level):
            super().output_changed(1 - level)
"""

LET_GO = textwrap.dedent("""
    import json, os, signal, sys
    sys.path[:0] = json.loads(sys.argv[1])
    import devsim, test_gpio, test_gpio_v2
    from testkit.uapi import ATTR_OUTPUT_VALUES, REQ_INPUT, REQ_OUTPUT, V2_INPUT, V2_OUTPUT
    from test_gpio_wires import v1_set_config, v2_set_config

    chip = devsim.GpioChip("/dev/gpiochip0")
    fd = os.open("/dev/gpiochip0", os.O_RDONLY | os.O_CLOEXEC)

    def v2_output():
        return test_gpio_v2.request(fd, [1], V2_OUTPUT, [(ATTR_OUTPUT_VALUES, 0, 1)])

    def v1_output():
        return test_gpio.request(fd, [1], REQ_OUTPUT, defaults=[0])

    def killed_holder():
        # A process that holds line 1 as an output, killed: its close is
        # the kernel's, unseen.
        ready, go = os.pipe()
        pid = os.fork()
        if pid == 0:
            v2_output()
            os.write(go, b"h")
            signal.pause()
            os._exit(0)
        os.read(ready, 1)
        os.kill(pid, signal.SIGKILL)
        os.waitpid(pid, 0)
        os.close(ready)
        os.close(go)

    def case(start, *steps):
        held = [start()]
        levels = [chip.level(4)]
        for step in steps:
            got = step(held)
            if isinstance(got, int):
                held.append(got)
            levels.append(chip.level(4))
        for h in held:
            if h is not None:
                os.close(h)
        return levels

    out = {
        "v2 closed": case(v2_output, lambda h: os.close(h.pop())),
        "v1 closed": case(v1_output, lambda h: os.close(h.pop())),
        "v2 made an input, an output again": case(
            v2_output, lambda h: v2_set_config(h[0], V2_INPUT), lambda h: v2_set_config(h[0], V2_OUTPUT, 0)),
        "v1 made an input, an output again": case(
            v1_output, lambda h: v1_set_config(h[0], REQ_INPUT), lambda h: v1_set_config(h[0], REQ_OUTPUT, 0)),
        "holder killed, requested as a v2 input": case(
            killed_holder, lambda h: test_gpio_v2.request(fd, [1], V2_INPUT)),
        "holder killed, requested as a v1 input": case(
            killed_holder, lambda h: test_gpio.request(fd, [1], REQ_INPUT)),
        "holder killed, requested for v1 events": case(
            killed_holder, lambda h: test_gpio.request_events(fd, 1)),
        # Given back, line 1 keeps driving its pull (low) as it is; requested
        # as an output at that very level, the model hears of it again.
        "given back, an output again at its kept level": case(
            v2_output, lambda h: os.close(h.pop()), lambda h: v2_output()),
    }
    os.close(fd)
    print(json.dumps(out))
""")


def test_a_user_wire_model_lets_its_inputs_go_with_the_output(tmp_path):
    model = write_model(tmp_path, "inverter.py", USER_WIRE)
    done = run_program(tmp_path, LET_GO, [json.dumps(IMPORTS)],
                       config={"gpio": [{"path": CHIP, "lines": 8, "pulls": {"4": "pull-down"}}]},
                       models=[model + ":Inverter@/dev/gpiochip0:1"])
    assert done.returncode == 0, done.stderr
    assert json.loads(done.stdout) == {
        "v2 closed": [1, 0],
        "v1 closed": [1, 0],
        "v2 made an input, an output again": [1, 0, 1],
        "v1 made an input, an output again": [1, 0, 1],
        # The killed holder's drive stays until the line is looked at again.
        "holder killed, requested as a v2 input": [1, 0],
        "holder killed, requested as a v1 input": [1, 0],
        "holder killed, requested for v1 events": [1, 0],
        "given back, an output again at its kept level": [1, 0, 1]}
