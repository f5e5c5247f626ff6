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
