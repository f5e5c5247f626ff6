"""A recording that ends up empty says so and what to do, instead of
leaving an empty file without a word."""

import glob
import json
import os
import subprocess
import sys

import pytest

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
RUN = os.path.join(ROOT, "sim", "run")
DEFAULTS = ("/dev/i2c-*", "/dev/gpiochip*", "/dev/ttyUSB*", "/dev/ttyACM*", "/dev/ttyAMA*")
EEPROM = {"i2c": [{"path": "/dev/i2c-3", "devices": [{"address": 0x50, "memory": 4}]}]}


def sim_run(tmp_path, *args, config=None):
    command = [RUN]
    if config is not None:
        (tmp_path / "devices.json").write_text(json.dumps(config))
        command += ["--config", str(tmp_path / "devices.json")]
    env = {k: v for k, v in os.environ.items() if k not in ("LD_PRELOAD", "DEVSIM_WORLD")}
    return subprocess.run(command + list(args), capture_output=True, text=True, env=env, timeout=120, cwd=tmp_path)


def test_a_recording_of_paths_never_used_warns_naming_them(tmp_path):
    done = sim_run(tmp_path, "--record", "r.jsonl", "--record-path", "/dev/ttyUSB9", "--", "true")
    assert done.returncode == 0, done.stderr
    assert done.stderr == ("sim/run: warning: the recording r.jsonl is empty: the command made no request "
                           "on /dev/ttyUSB9\n")
    assert (tmp_path / "r.jsonl").read_text() == ""


@pytest.mark.skipif(any(glob.glob(p) for p in DEFAULTS), reason="this machine has real devices to record")
def test_a_recording_on_a_machine_without_devices_says_how_to_name_them(tmp_path):
    done = sim_run(tmp_path, "--record", "r.jsonl", "--", "true")
    assert done.returncode == 0, done.stderr
    assert done.stderr.startswith("sim/run: warning: the recording r.jsonl is empty: none of /dev/i2c-*, ")
    assert done.stderr.rstrip().endswith("name the devices to record with --record-path PATH")


def test_a_recording_that_holds_requests_gives_no_warning(tmp_path):
    program = "import os; os.close(os.open('/dev/i2c-3', os.O_RDWR))"
    done = sim_run(tmp_path, "--record", "r.jsonl", "--", sys.executable, "-c", program, config=EEPROM)
    assert (done.returncode, done.stderr) == (0, "")
    assert [json.loads(line)["request"] for line in open(tmp_path / "r.jsonl")] == ["open", "close"]
