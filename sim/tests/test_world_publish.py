"""The world file of a run appears only once the world is whole, and a
harness that attaches to it waits for it: harnesses started together with
their runs, for real, race the launchers that build the worlds."""

import json
import os
import subprocess
import sys
import textwrap

import pytest

HERE = os.path.dirname(os.path.abspath(__file__))
RUN = os.path.join(os.path.dirname(HERE), "run")
RUNS = 4  # launchers raced at once, each by its own harness

CONFIG = {"i2c": [{"path": "/dev/i2c-3", "devices": [{"address": 0x50, "memory": "00112233"}]}],
          "gpio": [{"path": "/dev/gpiochip0", "lines": 8, "names": {"5": "led"}, "inputs": {"3": 1}}]}

# Joins the run's world as soon as it may, then puts it back to the
# configuration (which only a whole world holds) and reads it.
HARNESS = textwrap.dedent("""
    import sys, devsim
    devsim.attach(sys.argv[1], timeout=120)
    devsim.reset()
    chip = devsim.GpioChip("/dev/gpiochip0")
    print(devsim.I2cDevice("/dev/i2c-3", 0x50).memory.hex(), chip.line(5)["name"], chip.level(3))
""")


def outside():
    """The environment of a process outside every run."""
    return {k: v for k, v in os.environ.items() if k not in ("LD_PRELOAD", "DEVSIM_WORLD")}


def test_harnesses_started_with_their_runs_find_the_worlds_whole(tmp_path):
    config = tmp_path / "devices.json"
    config.write_text(json.dumps(CONFIG))
    worlds = tmp_path / "worlds"
    worlds.mkdir()
    programs, harnesses = [], []
    try:
        for i in range(RUNS):
            world = str(worlds / ("room%d.world" % i))
            # The program waits for its standard input to close.
            programs.append(subprocess.Popen(
                [RUN, "--config", str(config), "--world", world, "--", sys.executable, "-c",
                 "import sys; sys.stdin.read()"], stdin=subprocess.PIPE, env=outside()))
            harnesses.append(subprocess.Popen([sys.executable, "-c", HARNESS, world], stdout=subprocess.PIPE,
                                              stderr=subprocess.PIPE, text=True, env=outside()))
        for harness in harnesses:
            out, err = harness.communicate(timeout=120)
            assert (harness.returncode, out.split()) == (0, ["00112233", "led", "1"]), err
    finally:
        for program in programs:
            program.stdin.close()
        statuses = [program.wait(timeout=120) for program in programs]
        for harness in harnesses:
            if harness.poll() is None:
                harness.kill()
                harness.wait(timeout=60)
    assert statuses == [0] * RUNS
    # No world, building name or socket outlives its run.
    assert os.listdir(worlds) == []


def test_attach_waits_for_the_world_no_longer_than_it_is_told(tmp_path):
    missing = str(tmp_path / "never.world")
    code = textwrap.dedent("""
        import os, sys, devsim
        before = sorted(os.listdir('/proc/self/fd'))
        for timeout in (0.05, -1):
            try:
                devsim.attach(sys.argv[1], timeout=timeout)
            except (OSError, ValueError) as e:
                print(e)
        print(sorted(os.listdir('/proc/self/fd')) == before)
    """)
    done = subprocess.run([sys.executable, "-c", code, missing], capture_output=True, text=True, env=outside(),
                          timeout=60)
    assert done.stdout.splitlines() == [
        "devsim: cannot open the world file %s: it did not appear in 0.05 s: is a run started with --world %s? "
        "(attach(path, timeout=SECONDS) waits longer)" % (missing, missing),
        "devsim: timeout: must be 0 or more seconds",
        "True"], done.stderr


@pytest.mark.parametrize("kind", ["file", "symlink"])
def test_a_world_path_that_is_taken_is_refused_and_left_as_it_was(tmp_path, kind):
    world = tmp_path / "taken.world"
    other = tmp_path / "someone-elses"
    other.write_text("mine")
    if kind == "file":
        world.write_text("mine")
    else:
        world.symlink_to(other)
    done = subprocess.run([RUN, "--world", str(world), "--", "true"], capture_output=True, text=True,
                          env=outside(), timeout=120)
    assert done.returncode == 2
    assert "the world file %s exists already" % world in done.stderr
    assert world.read_text() == other.read_text() == "mine"
    assert sorted(os.listdir(tmp_path)) == ["someone-elses", "taken.world"]


def test_a_launch_refused_while_the_world_is_built_leaves_nothing_behind(tmp_path):
    # The log's request name is checked against the library once the world is there.
    world = tmp_path / "room.world"
    done = subprocess.run([RUN, "--world", str(world), "--log", "request=NO_SUCH_REQUEST", "--", "true"],
                          capture_output=True, text=True, env=outside(), timeout=120)
    assert done.returncode == 2
    assert "request=NO_SUCH_REQUEST: not a request name the simulator knows" in done.stderr
    assert os.listdir(tmp_path) == []
