"""Recording the examples on the lane's real devices (the EEPROM adapter,
i2c-stub, gpio-sim) and playing the recordings back under the simulator:
what a board's kernel answered is what the replay answers."""

import json
import os
import subprocess
import sys

import pytest

# Each launcher start with its Python takes tens of seconds under emulation.
pytestmark = [pytest.mark.kernel_lane, pytest.mark.timeout(900)]

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
EXAMPLES = os.path.join(ROOT, "examples")

SMBUS = """
import sys, smbus2
with smbus2.SMBus(sys.argv[1]) as bus:
    bus.write_byte_data(0x50, 0x21, int(sys.argv[2], 0))
    bus.write_word_data(0x50, 0x30, 0xbeef)
    print(bus.read_byte_data(0x50, 0x21), bus.read_word_data(0x50, 0x30))
"""


def launcher():
    """The installed simulator (as on a board: devsim-run), else the checkout's sim/run."""
    # The first devsim package on the path is the one `python3 -m devsim` runs.
    for entry in sys.path:
        package = os.path.join(entry or os.curdir, "devsim")
        if os.path.isdir(package):
            if os.path.exists(os.path.join(package, "libdevsim.so")):
                return [sys.executable, "-m", "devsim"]
            break
    return [os.path.join(ROOT, "sim", "run")]


def sim_run(*args):
    # A guard against a hang, not a measure: under emulation on a loaded
    # machine one launcher start with its Python takes tens of seconds.
    env = {k: v for k, v in os.environ.items() if k not in ("LD_PRELOAD", "DEVSIM_WORLD")}
    return subprocess.run(launcher() + list(args), capture_output=True, text=True, env=env, timeout=300)


def command_for(kind, devices, value="0x5a"):
    if kind == "eeprom":
        path = devices["i2c"]["eeprom"]["path"]
        text = "lane" if value == "0x5a" else "else"
        return path, [sys.executable, os.path.join(EXAMPLES, "eeprom.py"), "--bus", path, "--register", "0x60", text]
    if kind == "gpio-sim":
        path = devices["gpio"]["sim"]["path"]
        count = "2" if value == "0x5a" else "3"  # (line 4 is held by the lane's hog)
        return path, [sys.executable, os.path.join(EXAMPLES, "gpio_blink.py"), "--chip", path, "--line", "5",
                      "--count", count, "--period", "0"]
    path = devices["i2c"]["stub"]["path"]
    return path, [sys.executable, "-c", SMBUS, path, value]


@pytest.mark.parametrize("kind", ["eeprom", "gpio-sim", "i2c-stub"])
def test_a_run_recorded_on_the_kernel_replays_under_the_simulator(devices, tmp_path, kind):
    path, command = command_for(kind, devices)
    rec = str(tmp_path / "rec.jsonl")
    recorded = sim_run("--record", rec, "--record-path", path, "--", *command)
    assert recorded.returncode == 0, recorded.stderr
    entries = [json.loads(line) for line in open(rec)]
    assert {e["path"] for e in entries} == {path}
    if kind == "gpio-sim":
        # The line handle that the real chip handed out was recorded under the chip's path.
        assert any(e["request"] == "GPIOHANDLE_SET_LINE_VALUES_IOCTL" for e in entries)
    replayed = sim_run("--replay", rec, "--", *command)
    assert replayed.returncode == 0, replayed.stderr
    assert replayed.stdout == recorded.stdout
    if kind == "eeprom":
        # Other text to store: the write fails (EIO) and the example reports it with its own status.
        _, changed = command_for(kind, devices, value="0x5b")
        different = sim_run("--replay", rec, "--", *changed)
        assert different.returncode == 2, different.stderr
        assert "/dev/i2c-" in different.stderr and "differs from the recording" in different.stderr


def test_a_dump_of_the_stub_becomes_a_simulated_device(devices, tmp_path):
    path, command = command_for("i2c-stub", devices)
    rec = str(tmp_path / "rec.jsonl")
    assert sim_run("--record", rec, "--record-path", path, "--", *command).returncode == 0
    config = tmp_path / "devices.json"
    made = subprocess.run([sys.executable, "-m", "devsim", "model-from-recording", rec], capture_output=True,
                          text=True, timeout=300, env=dict(os.environ, PYTHONPATH=os.pathsep.join(
                              [os.path.join(ROOT, "sim", "python"), os.environ.get("PYTHONPATH", "")])))
    assert made.returncode == 0, made.stderr
    config.write_text(made.stdout)
    read = ("import sys, smbus2\nwith smbus2.SMBus(sys.argv[1]) as bus:\n"
            "    print(bus.read_byte_data(0x50, 0x21), bus.read_word_data(0x50, 0x30))")
    again = sim_run("--config", str(config), "--", sys.executable, "-c", read, path)
    assert again.returncode == 0, again.stderr
    assert again.stdout.split() == ["90", str(0xbeef)]


# libgpiod 2's Python bindings on gpio-sim (uAPI v2): chip and line info, a
# request with an output and an edge-detecting input, values, the edges
# that pulls made through sysfs (only while recording: `drive`), a
# reconfiguration.
# Each pull waits for its edge outside the recorded calls (gpio_sim_edges
# reads /proc and /sys): the replay, which pulls nothing, makes the same calls.
GPIOD = """
import sys, gpiod
from gpiod.line import Bias, Direction, Edge, Value
sys.path.insert(0, %r)
import gpio_sim_edges
chip_path, drive, first = sys.argv[1], sys.argv[2], Value(int(sys.argv[3]))
def pull(level):
    gpio_sim_edges.drive_edge(drive, 1, level)
with gpiod.Chip(chip_path) as c:
    info = c.get_info()
    print(info.label, info.num_lines, c.get_line_info(1).used)
    with c.request_lines(consumer="rec", config={
            0: gpiod.LineSettings(direction=Direction.OUTPUT, output_value=Value.ACTIVE),
            1: gpiod.LineSettings(direction=Direction.INPUT, edge_detection=Edge.BOTH)}) as req:
        print(req.get_values([0, 1]))
        req.set_values({0: first})
        if drive:
            pull(1)
            pull(0)
        print(req.wait_edge_events(5))
        got = []
        while req.wait_edge_events(0):
            got += req.read_edge_events()
        print([(e.line_offset, e.event_type.name, e.line_seqno) for e in got])
        req.reconfigure_lines({0: gpiod.LineSettings(direction=Direction.INPUT, bias=Bias.PULL_UP),
                               1: gpiod.LineSettings(direction=Direction.INPUT)})
        print(c.get_line_info(0).bias.name, c.get_line_info(1).consumer)
""" % os.path.dirname(os.path.abspath(__file__))


def test_a_gpio_v2_run_on_gpio_sim_replays_under_the_simulator(devices, tmp_path):
    pytest.importorskip("gpiod")
    sim = devices["gpio"]["sim"]
    path = sim["path"]
    with open(sim["drive"].format(line=1), "w") as f:
        f.write("pull-down")
    rec = str(tmp_path / "rec.jsonl")
    recorded = sim_run("--record", rec, "--record-path", path, "--",
                       sys.executable, "-c", GPIOD, path, sim["drive"], "0")
    assert recorded.returncode == 0, recorded.stderr
    assert recorded.stdout.splitlines()[2:4] == ["True", "[(1, 'RISING_EDGE', 1), (1, 'FALLING_EDGE', 2)]"]
    entries = [json.loads(line) for line in open(rec)]
    assert {"GPIO_V2_GET_LINE_IOCTL", "GPIO_V2_LINE_SET_VALUES_IOCTL", "GPIO_V2_LINE_SET_CONFIG_IOCTL"} <= {
        e["request"] for e in entries}
    # The real chip's device numbers came with the recording.
    assert [(e["major"], e["minor"]) for e in entries if e["request"] == "open"][0] == (
        os.major(os.stat(path).st_rdev), os.minor(os.stat(path).st_rdev))
    replayed = sim_run("--replay", rec, "--", sys.executable, "-c", GPIOD, path, "", "0")
    assert replayed.returncode == 0, replayed.stderr
    assert replayed.stdout == recorded.stdout
    changed = sim_run("--replay", rec, "--", sys.executable, "-c", GPIOD, path, "", "1")
    assert changed.returncode != 0
    assert '  came:     {"request": "GPIO_V2_LINE_SET_VALUES_IOCTL", "bits": 1, "mask": 1}' in changed.stderr
