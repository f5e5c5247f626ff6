"""Recording the examples on the lane's real devices (the EEPROM adapter,
i2c-stub, gpio-sim) and playing the recordings back under the simulator:
what a board's kernel answered is what the replay answers."""

import importlib.util
import json
import os
import subprocess
import sys

import pytest

pytestmark = pytest.mark.kernel_lane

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
    spec = importlib.util.find_spec("devsim")
    if spec and spec.origin and os.path.exists(os.path.join(os.path.dirname(spec.origin), "libdevsim.so")):
        return [sys.executable, "-m", "devsim"]
    return [os.path.join(ROOT, "sim", "run")]


def sim_run(*args):
    env = {k: v for k, v in os.environ.items() if k not in ("LD_PRELOAD", "DEVSIM_WORLD")}
    return subprocess.run(launcher() + list(args), capture_output=True, text=True, env=env, timeout=50)


def command_for(kind, devices, value="0x5a"):
    if kind == "eeprom":
        path = devices["i2c"]["eeprom"]["path"]
        text = "lane" if value == "0x5a" else "else"
        return path, [sys.executable, os.path.join(EXAMPLES, "eeprom.py"), "--bus", path, "--register", "0x60", text]
    if kind == "gpio-sim":
        path = devices["gpio"]["sim"]["path"]
        count = "2" if value == "0x5a" else "3"
        return path, [sys.executable, os.path.join(EXAMPLES, "gpio_blink.py"), "--chip", path, "--line", "4",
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
                          text=True, timeout=50, env=dict(os.environ, PYTHONPATH=os.pathsep.join(
                              [os.path.join(ROOT, "sim", "python"), os.environ.get("PYTHONPATH", "")])))
    assert made.returncode == 0, made.stderr
    config.write_text(made.stdout)
    read = ("import sys, smbus2\nwith smbus2.SMBus(sys.argv[1]) as bus:\n"
            "    print(bus.read_byte_data(0x50, 0x21), bus.read_word_data(0x50, 0x30))")
    again = sim_run("--config", str(config), "--", sys.executable, "-c", read, path)
    assert again.returncode == 0, again.stderr
    assert again.stdout.split() == ["90", str(0xbeef)]
