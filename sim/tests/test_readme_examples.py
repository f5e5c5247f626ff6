"""The README's section on testing without hardware: its files are the ones
in examples/testing, and each of them runs as the section says."""

import os
import re
import subprocess
import sys
import time

import pytest

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
RUN = os.path.join(ROOT, "sim", "run")
HERE = os.path.join(ROOT, "examples", "testing")


def outside_env():
    env = {k: v for k, v in os.environ.items() if k not in ("LD_PRELOAD", "DEVSIM_WORLD")}
    env["PYTHONPATH"] = os.path.join(ROOT, "sim", "python") + os.pathsep + env.get("PYTHONPATH", "")
    return env


def test_the_readme_shows_the_files_as_they_are():
    with open(os.path.join(ROOT, "README.md")) as f:
        readme = f.read()
    blocks = re.findall(r"<!-- file: (\S+) -->\n```\w+\n(.*?)\n```", readme, re.S)
    assert {path for path, _ in blocks} == {"examples/testing/" + name for name in
                                            ("sensors.py", "devices.json", "test_thermostat.py", "harness.py",
                                             "meter.py", "meter.json")}
    for path, text in blocks:
        with open(os.path.join(ROOT, path)) as f:
            assert f.read().rstrip("\n") == text, path


@pytest.mark.kernel_tty
def test_the_pytest_example_passes():
    done = subprocess.run([RUN, "--config", "devices.json", "--", sys.executable, "-m", "pytest", "-q",
                           "-p", "no:cacheprovider", "test_thermostat.py"], cwd=HERE, capture_output=True,
                          text=True, env=outside_env(), timeout=300)
    assert done.returncode == 0, done.stdout + done.stderr


@pytest.mark.kernel_tty
def test_the_meter_finds_its_adapter_by_usb_id_at_dev_ttyusb0():
    pytest.importorskip("serial", reason="pyserial is not installed (scripts/requirements.txt)")
    done = subprocess.run([RUN, "--config", "meter.json", "--", sys.executable, "meter.py"], cwd=HERE,
                          capture_output=True, text=True, env=outside_env(), timeout=120)
    assert done.returncode == 0, done.stderr
    assert done.stdout == "/dev/ttyUSB0: 21.5 V\n"


@pytest.mark.kernel_tty
def test_the_harness_warms_the_room_while_the_thermostat_runs(tmp_path):
    world = str(tmp_path / "room.world")
    program = subprocess.Popen(
        [RUN, "--config", "devices.json", "--world", world, "--", "sh", "-c",
         'exec "$0" thermostat.py --modem "$DEVSIM_SERIAL_MODEM" --steps 60 --period 0.05', sys.executable],
        cwd=HERE, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, env=outside_env())
    try:
        deadline = time.monotonic() + 60
        while not os.path.exists(world) and time.monotonic() < deadline:
            time.sleep(0.01)
        subprocess.run([sys.executable, "harness.py", world], cwd=HERE, env=outside_env(), check=True, timeout=60)
        out, err = program.communicate(timeout=120)
    finally:
        program.kill()
        program.wait()
    assert program.returncode == 0, err
    lines = out.splitlines()
    assert lines[0] == "18.00 C, heater on, modem OK"
    assert lines[-1] == "22.00 C, heater off, modem OK"
