"""The shell blocks of README.md and sim/README.md, pasted in order into a
fresh shell as a reader would.

Each block carries a mark, the line before it, saying what it needs:
  <!-- sh: run -->           this test runs it
  <!-- sh: root -->          changes the machine as root (apt, groups, udev)
  <!-- sh: board -->         needs the board's devices
  <!-- sh: test-command -->  the test command runs these same commands itself
  <!-- sh: long -->          builds and runs for minutes (scripts/demo, bench/run)
The blocks that are not run here are checked by bash for their syntax.

README.md's run blocks go into one shell with a home folder of its own,
starting where a checkout's examples/ is; "your board's wheel" is the wheel
under test, which scripts/test names in $LORV_WHEEL."""

import os
import re
import shutil
import subprocess
import textwrap

import pytest

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
READMES = ("README.md", os.path.join("sim", "README.md"))
KINDS = {"run", "root", "board", "test-command", "long"}
BOARD_WHEEL = "lorv-0.1.0-cp38-abi3-manylinux2014_aarch64.manylinux_2_17_aarch64.whl"
BLOCK = re.compile(r"^( *)```sh\n(.*?)^ *```$", re.S | re.M)


def blocks(readme):
    """(kind, text, line) of each shell block; kind None when it has no mark."""
    with open(os.path.join(ROOT, readme)) as f:
        text = f.read()
    found = []
    for match in BLOCK.finditer(text):
        before = text[:match.start()].rstrip("\n").rsplit("\n", 1)[-1].strip()
        mark = re.fullmatch(r"<!-- sh: ([\w-]+) -->", before)
        line = text.count("\n", 0, match.start()) + 1
        found.append((mark.group(1) if mark else None, textwrap.dedent(match.group(2)), line))
    return found


def fresh_shell_env(home):
    """A reader's shell: no simulated world, no activated venv, a home of its own."""
    env = {k: v for k, v in os.environ.items()
           if k not in ("LD_PRELOAD", "VIRTUAL_ENV", "PYTHONPATH") and not k.startswith("DEVSIM_")}
    venv_bin = os.path.join(ROOT, ".venv", "bin")
    env["PATH"] = os.pathsep.join(p for p in env["PATH"].split(os.pathsep) if p != venv_bin)
    # pip's downloads are kept where they were, not fetched again for each run
    env.setdefault("PIP_CACHE_DIR", os.path.join(os.path.expanduser("~"), ".cache", "pip"))
    env["HOME"] = str(home)
    return env


@pytest.mark.parametrize("readme", READMES)
def test_every_shell_block_is_marked_and_parses(readme):
    found = blocks(readme)
    assert found
    for kind, text, line in found:
        assert kind in KINDS, "%s:%d: a shell block without <!-- sh: KIND --> (%s)" % (readme, line, sorted(KINDS))
        done = subprocess.run(["bash", "-n"], input=text, capture_output=True, text=True, timeout=60)
        assert done.returncode == 0, "%s:%d: %s" % (readme, line, done.stderr)


def run_blocks(readme, cwd, env, replace=()):
    script = "set -e\n" + "\n".join(text for kind, text, _ in blocks(readme) if kind == "run")
    for old, new in replace:
        assert old in script
        script = script.replace(old, new)
    return subprocess.run(["bash", "-c", script], cwd=cwd, env=env, capture_output=True, text=True, timeout=600)


def test_the_readme_blocks_run_in_order(tmp_path):
    wheel = os.environ.get("LORV_WHEEL")
    if not wheel or not os.path.isfile(wheel):
        pytest.skip("no wheel under test: scripts/test names it in $LORV_WHEEL")
    if shutil.which("python3") is None:
        pytest.skip("no python3 on PATH")
    checkout = tmp_path / "checkout"
    shutil.copytree(os.path.join(ROOT, "examples"), str(checkout / "examples"),
                    ignore=shutil.ignore_patterns("__pycache__"))
    home = tmp_path / "home"
    home.mkdir()
    done = run_blocks("README.md", checkout, fresh_shell_env(home),
                      [(BOARD_WHEEL, os.path.abspath(wheel))])
    assert done.returncode == 0, done.stdout + done.stderr
    assert "lorv is installed" in done.stdout
    # The thermostat's reports: the one-step run, then the harness's run, which
    # the harness lets warm only after its first report.
    assert done.stdout.count("18.00 C, heater on, modem OK") == 2, done.stdout
    assert "2 passed" in done.stdout


def test_the_simulator_readme_blocks_run(tmp_path):
    if shutil.which("i2ctransfer") is None:
        pytest.skip("i2c-tools is not installed (scripts/prepare installs it)")
    done = run_blocks(os.path.join("sim", "README.md"), ROOT, fresh_shell_env(tmp_path))
    assert done.returncode == 0, done.stdout + done.stderr
    i2c, paced, loopback, unplugged = done.stdout.splitlines()
    assert i2c == "0x42"
    assert loopback == "loopback: ping 7 bits no CTS DSR"
    assert unplugged == "unplugged: read b'', write EIO, path gone True; plugged back"
    # The paced peer's answer: part of it by the deadline, then all of it.
    assert re.fullmatch(r"paced: \d+ bytes by 0.1 s, 38 in all", paced), paced


def test_prepare_says_when_the_package_index_cannot_be_reached(tmp_path):
    # scripts/prepare in a copy of its own (a venv of the copy's), with pip
    # pointed at a port where nothing listens and no other index or wheel folder.
    if not os.environ.get("LORV_WHEEL"):
        pytest.skip("runs once, in the test command's stage that names the wheel ($LORV_WHEEL)")
    scripts = tmp_path / "checkout" / "scripts"
    scripts.mkdir(parents=True)
    for name in ("prepare", "requirements.txt"):
        shutil.copy2(os.path.join(ROOT, "scripts", name), str(scripts / name))
    env = fresh_shell_env(tmp_path)
    env.update(PIP_CONFIG_FILE=os.devnull, PIP_INDEX_URL="http://127.0.0.1:9/simple", PIP_RETRIES="0",
               PIP_TIMEOUT="5", PIP_NO_CACHE_DIR="1", PIP_FIND_LINKS="", PIP_EXTRA_INDEX_URL="")
    done = subprocess.run([str(scripts / "prepare")], cwd=str(tmp_path), env=env, capture_output=True,
                          text=True, timeout=300)
    assert done.returncode == 1, done.stdout + done.stderr
    assert "prepare: cannot reach the package index" in done.stderr
    assert "has no CMake or Ninja wheel" not in done.stdout + done.stderr
