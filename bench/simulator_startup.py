"""Start-up of a run: from the launcher's start to the program's first
request, for sim/run (its native launcher, with no configuration and with
one of an adapter and a chip), sim/run handing the run to the Python
launcher (DEVSIM_LAUNCHER=python, as a run with models or serial peers
does), devsim-run as the wheel installs it (the native launcher, from a venv
made for the run with the newest wheel in dist/ or --wheel), python -m
devsim, and umockdev-run, side by side. The program is date(1),
which prints the wall clock as it starts; the figure is that clock less
the one read just before the launcher was started. Runs of the launchers
alternate, every figure is the median over the rounds, and the ratios are
to umockdev-run in the same run.

    python3 bench/simulator_startup.py [--rounds N] [--serial] [--wheel WHEEL]

--serial gives the sim/run and devsim-run worlds a serial peer at
/dev/ttyUSB0 with a USB identity (which the Python launcher runs). Writes bench/results/simulator_startup.md
and prints the table.
"""

import argparse
import glob
import json
import os
import platform
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
RUN = os.path.join(ROOT, "sim", "run")
DEVICES = {"i2c": [{"path": "/dev/i2c-1", "devices": [{"address": 80, "memory": 256}]}],
           "gpio": [{"path": "/dev/gpiochip0", "lines": 32, "names": ["LED", "BUTTON"]}]}
PEER = {"serial": [{"name": "meter", "path": "/dev/ttyUSB0", "script": [{"expect": "a", "send": "b"}],
                    "usb": {"vendor": "0403", "product": "6001"}}]}


def first_request_ns(command, env):
    start = time.time_ns()
    out = subprocess.run(command + ["date", "+%s%N"], capture_output=True, text=True, env=env, check=True,
                         timeout=60).stdout
    return int(out.split()[-1]) - start


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--rounds", type=int, default=40)
    parser.add_argument("--serial", action="store_true")
    parser.add_argument("--wheel", help="the wheel to install devsim-run from (default: the newest in dist/)")
    args = parser.parse_args()
    if shutil.which("umockdev-run") is None:
        sys.exit("simulator_startup: umockdev-run is not installed (apt-get install umockdev)")
    wheels = glob.glob(os.path.join(ROOT, "dist", "lorv-*_%s.whl" % platform.machine()))
    wheel = args.wheel or (max(wheels, key=os.path.getmtime) if wheels else None)
    if not wheel:
        sys.exit("simulator_startup: no wheel in dist/ (python3 -m pip wheel --no-deps -w dist .)")
    folder = tempfile.mkdtemp(prefix="devsim-startup-")
    venv = os.path.join(folder, "venv")
    subprocess.run([sys.executable, "-m", "venv", venv], check=True)
    subprocess.run([os.path.join(venv, "bin", "python"), "-m", "pip", "install", "-q", "--disable-pip-version-check",
                    "--no-deps", wheel], check=True)
    path = os.path.join(folder, "devices.json")
    with open(path, "w") as f:
        json.dump(PEER if args.serial else DEVICES, f)
    devices = ["--config", path]
    config = devices if args.serial else []
    env = {k: v for k, v in os.environ.items() if k not in ("LD_PRELOAD", "DEVSIM_WORLD")}
    subprocess.run([RUN, "--", "true"], check=True, env=env)  # builds and compiles once
    # What the installed commands see: nothing of the checkout.
    installed = {k: v for k, v in env.items() if k not in ("DEVSIM_LIBRARY", "DEVSIM_PROG", "PYTHONPATH")}
    devsim_run = os.path.join(venv, "bin", "devsim-run")
    launchers = [
        ("umockdev-run", ["umockdev-run", "--"], env),
        ("sim/run", [RUN] + config + ["--"], env),
        ("sim/run --config (an adapter, a chip)", [RUN] + devices + ["--"], env),
        ("sim/run, Python launcher", [RUN] + config + ["--"], dict(env, DEVSIM_LAUNCHER="python")),
        ("devsim-run (installed)", [devsim_run] + config + ["--"], installed),
        ("devsim-run --config (an adapter, a chip)", [devsim_run] + devices + ["--"], installed),
        ("python -m devsim (installed)", [os.path.join(venv, "bin", "python"), "-m", "devsim"] + config + ["--"],
         installed),
    ]
    if args.serial:
        launchers = [launcher for launcher in launchers if "--config" not in launcher[0]]
    times = {name: [] for name, _, _ in launchers}
    for _ in range(args.rounds):
        for name, command, e in launchers:
            times[name].append(first_request_ns(command, e))
    shutil.rmtree(folder)
    base = statistics.median(times["umockdev-run"])
    rows = ["| launcher | to the first request (median) | / umockdev-run |", "|---|---|---|"]
    for name, _, _ in launchers:
        median = statistics.median(times[name])
        rows.append("| %s%s | %.1f ms | %.2f |" % (name, " (serial peer)" if args.serial and name != "umockdev-run"
                                                   else "", median / 1e6, median / base))
    table = "\n".join(rows)
    print(table)
    os.makedirs(os.path.join(ROOT, "bench", "results"), exist_ok=True)
    with open(os.path.join(ROOT, "bench", "results", "simulator_startup.md"), "w") as f:
        f.write("Start-up, %d rounds, one run (bench/simulator_startup.py, devsim-run from %s)\n\n%s\n" % (
            args.rounds, os.path.basename(wheel), table))


if __name__ == "__main__":
    main()
