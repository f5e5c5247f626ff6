"""Running a small program under sim/run from a test, with a configuration
and models given as the launcher's own options."""

import json
import os
import subprocess
import sys
import textwrap

SIM = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
RUN = os.path.join(SIM, "run")


def run_program(tmp_path, program, args, config=None, models=(), env=None):
    """Runs `python -c program *args` in a world of its own; the finished process."""
    command = [RUN]
    if config is not None:
        path = tmp_path / "devices.json"
        path.write_text(json.dumps(config))
        command += ["--config", str(path)]
    for model in models:
        command += ["--model", model]
    return subprocess.run(command + ["--", sys.executable, "-c", program, *args], capture_output=True,
                          text=True, env=dict(os.environ, **(env or {})), timeout=120)


def write_model(tmp_path, name, source):
    """Writes a model file; its path, for FILE.py:CLASS@TARGET."""
    path = tmp_path / name
    path.write_text(textwrap.dedent(source))
    return str(path)


def outside_env():
    """The environment of a launcher started from a test: none of the test's own world."""
    env = {key: v for key, v in os.environ.items() if key not in ("LD_PRELOAD", "DEVSIM_WORLD")}
    env["PYTHONPATH"] = os.pathsep.join((os.path.join(SIM, "python"), os.path.dirname(SIM),
                                         env.get("PYTHONPATH", "")))
    return env


def sim_run(*args, **settings):
    """sim/run with `args`, outside the test's world (and with `settings` in
    its environment); the finished process."""
    return subprocess.run([RUN, *args], capture_output=True, text=True, env=dict(outside_env(), **settings),
                          timeout=120)


def recorded_open_flags(directory):
    """The flags of a Python program's os.open(path, os.O_RDWR) as the log
    records them on this machine (the C library may add its own)."""
    rec = os.path.join(str(directory), "open.jsonl")
    done = subprocess.run([RUN, "--config", os.path.join(os.path.dirname(SIM), "examples", "eeprom.json"),
                           "--record", rec, "--", sys.executable, "-c",
                           "import os; os.close(os.open('/dev/i2c-1', os.O_RDWR))"],
                          capture_output=True, text=True, env=outside_env(), timeout=120)
    assert done.returncode == 0, done.stderr
    with open(rec) as f:
        (flags,) = [e["flags"] for e in map(json.loads, f) if e["request"] == "open"]
    return flags
