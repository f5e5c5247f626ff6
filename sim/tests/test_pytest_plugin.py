"""The devsim pytest plugin, as a user's project meets it: small projects in
a temporary folder, each run by a real pytest process started outside the
simulated world this suite runs in."""

import importlib.metadata
import json
import os
import signal
import subprocess
import sys
import textwrap
import time

import pytest

# The plugin and the launcher it starts are Python, and each session's own
# requests are the module's and the simulator's that the other files hold on
# every architecture: the emulated stages leave these sessions out.
pytestmark = pytest.mark.arch_independent

DEVICES = {"i2c": [{"path": "/dev/i2c-1", "devices": [{"address": 0x50, "memory": 16}]}],
           "models": [{"at": "/dev/i2c-1:0x48", "class": "sensors.py:Broken"}]}

SENSORS = '''
class Broken:
    def write(self, data):
        raise RuntimeError("the sensor model broke on %r" % bytes(data))

    def read(self, count):
        return bytes(count)
'''

# Two tests that need the world of DEVICES, and that each test starts from it.
WORLD_TESTS = '''
import lorv


def test_stores_a_byte(devsim_world, devsim_device, devsim_log):
    assert devsim_log() == []
    lorv.I2CBus(0x50, "/dev/i2c-1").write([0, 7])
    assert devsim_device("/dev/i2c-1:0x50").memory[0] == 7
    assert "I2C_RDWR" in [e["request"] for e in devsim_log("/dev/i2c-1")]


def test_starts_from_the_configuration(devsim_device, devsim_log):
    assert devsim_log() == []
    assert devsim_device("/dev/i2c-1:0x50").memory == bytes(16)
    lorv.I2CBus(0x50, "/dev/i2c-1").write([0, 9])
'''


def outside_env(tmp):
    env = {k: v for k, v in os.environ.items()
           if k not in ("LD_PRELOAD", "DEVSIM_WORLD") and not k.startswith("DEVSIM_PYTEST")}
    env["TMPDIR"] = str(tmp)  # where a run's private folder would be left behind
    return env


def project(tmp_path, files):
    root = tmp_path / "project"
    root.mkdir()
    (tmp_path / "tmp").mkdir()
    for name, text in files.items():
        (root / name).write_text(text if isinstance(text, str) else json.dumps(text))
    return root


def pytest_run(root, *args, **popen):
    """Runs pytest in `root`; returns the finished process, its pid and what it printed."""
    child = subprocess.Popen([sys.executable, "-m", "pytest", "-q", "-p", "no:cacheprovider", *args],
                             cwd=root, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                             env=outside_env(root.parent / "tmp"), **popen)
    try:
        out, err = child.communicate(timeout=120)
    finally:
        child.kill()
        child.wait()
    assert not os.listdir(root.parent / "tmp"), "the run left files behind"
    return child, out, err


def test_the_plugin_is_registered_for_pytest():
    names = {(e.name, e.value) for e in importlib.metadata.entry_points().select(group="pytest11")} \
        if hasattr(importlib.metadata.entry_points(), "select") else \
        {(e.name, e.value) for e in importlib.metadata.entry_points().get("pytest11", [])}
    assert ("devsim", "devsim.pytest_plugin") in names


@pytest.mark.parametrize("how", ["option", "ini", "marker"])
def test_the_session_runs_in_the_configured_world(tmp_path, how):
    files = {"devices.json": DEVICES, "sensors.py": SENSORS, "test_world.py": WORLD_TESTS}
    args = []
    if how == "option":
        args = ["--devsim-config", "devices.json"]
    elif how == "ini":
        files["tox.ini"] = "[pytest]\ndevsim_config = devices.json\n"
    else:
        files["test_world.py"] = "import pytest\npytestmark = pytest.mark.devsim(config='devices.json')\n" + \
            WORLD_TESTS
    root = project(tmp_path, files)
    if how == "ini":  # the ini's folder, not the current one, is where the file is found
        (root / "sub").mkdir()
        (root / "test_world.py").rename(root / "sub" / "test_world.py")
        root_args = ["sub"]
    else:
        root_args = []
    done, out, err = pytest_run(root, *args, *root_args)
    assert done.returncode == 0, out + err
    assert "2 passed" in out


def test_a_models_failure_is_in_the_failing_tests_report(tmp_path):
    root = project(tmp_path, {"devices.json": DEVICES, "sensors.py": SENSORS, "test_sensor.py": textwrap.dedent('''
        import lorv

        def test_reads_the_sensor(devsim_world):
            lorv.I2CBus(0x48, "/dev/i2c-1").write([1])

        def test_something_else(devsim_world):
            pass
        ''')})
    done, out, err = pytest_run(root, "--devsim-config", "devices.json")
    assert done.returncode == 1, out + err
    report = out[out.index("_ test_reads_the_sensor _"):out.index("short test summary")]
    assert "ValueError: Failed to write to I2C bus" in report
    assert "devsim: model Broken at /dev/i2c-1:0x48 failed in write(): RuntimeError: the sensor model " \
           "broke on b'\\x01'" in report
    # Once, in the report: neither between the progress dots nor on standard error.
    assert out.count("the sensor model broke") == 1 and "the sensor model broke" not in err


@pytest.mark.parametrize("args, files, status, message", [
    (["--devsim-config", "missing.json"], {}, 4, "the configuration file %(root)s/missing.json does not exist "
     "(from --devsim-config)"),
    ([], {"tox.ini": "[pytest]\ndevsim_config = missing.json\n"}, 4,
     "the configuration file %(root)s/missing.json does not exist (from devsim_config in %(root)s/tox.ini)"),
    (["--devsim-config", "bad.json"], {"bad.json": '{"i2c": [{"path": 3}]}'}, 2, "bad.json: i2c[0].path"),
    ([], {"test_two.py": "import pytest\n@pytest.mark.devsim(config='a.json')\ndef test_a(): pass\n"
          "@pytest.mark.devsim(config='b.json')\ndef test_b(): pass\n"}, 4,
     "the marked tests name 2 configuration files"),
])
def test_a_session_that_cannot_have_its_world_is_refused(tmp_path, args, files, status, message):
    root = project(tmp_path, dict(files, **{"test_nothing.py": "def test_nothing(): pass\n"}))
    done, out, err = pytest_run(root, *args)
    assert done.returncode == status, out + err
    assert (message % {"root": root}) in out + err
    assert "passed" not in out


def test_a_test_that_needs_the_world_fails_in_a_session_without_one(tmp_path):
    root = project(tmp_path, {"test_world.py": "def test_world(devsim_world): pass\n"})
    done, out, err = pytest_run(root)
    assert done.returncode == 1, out + err
    assert "session is not in one: run pytest with --devsim-config FILE" in out
    assert "skipped" not in out


def test_a_session_that_asks_for_nothing_is_left_alone(tmp_path):
    # No second pytest, no world, the simulator library not even loaded.
    root = project(tmp_path, {"test_plain.py": textwrap.dedent('''
        import os

        def test_plain(request):
            assert request.config.pluginmanager.hasplugin("devsim")
            assert "DEVSIM_WORLD" not in os.environ
            with open("/proc/self/maps") as f:
                assert "libdevsim" not in f.read()
            with open("pid", "w") as f:
                f.write(str(os.getpid()))
        ''')})
    done, out, err = pytest_run(root)
    assert done.returncode == 0, out + err
    assert (root / "pid").read_text() == str(done.pid)


def test_marker_devices_are_added_for_each_test_on_a_reset_world(tmp_path):
    root = project(tmp_path, {"test_marked.py": textwrap.dedent('''
        import lorv
        import pytest

        pytestmark = pytest.mark.devsim(config={"i2c": [{"path": "/dev/i2c-7", "devices": [
            {"address": 0x50, "memory": 4}]}]})

        @pytest.mark.parametrize("value", [1, 2])
        def test_each_starts_empty(devsim_device, value):
            chip = devsim_device("/dev/i2c-7:0x50")
            assert chip.memory == bytes(4)
            lorv.I2CBus(0x50, "/dev/i2c-7").write([0, value])
            assert chip.memory == bytes([value, 0, 0, 0])
        ''')})
    done, out, err = pytest_run(root)
    assert done.returncode == 0, out + err
    assert "2 passed" in out


def test_the_status_of_a_killed_run_is_passed_on(tmp_path):
    root = project(tmp_path, {"test_killed.py": "import os, signal\n"
                              "def test_dies(devsim_world): os.kill(os.getpid(), signal.SIGKILL)\n"})
    done, out, err = pytest_run(root, "--devsim")
    assert done.returncode == 128 + 9, out + err


@pytest.mark.parametrize("plugin, status, says", [
    # The suite's serial example opens a lorv port on a pty (termios2).
    pytest.param([], 0, "7 passed", marks=pytest.mark.kernel_tty),
    # Without the plugin the suite must fail, not pass having run nothing.
    (["-p", "no:devsim"], 1, "fixture 'devsim_world' not found"),
])
def test_the_examples_suite_runs_without_the_launcher_or_fails(tmp_path, plugin, status, says):
    examples = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "examples")
    (tmp_path / "tmp").mkdir()
    done = subprocess.run([sys.executable, "-m", "pytest", "-q", "-p", "no:cacheprovider", *plugin,
                           "test_examples.py"], cwd=examples, capture_output=True, text=True,
                          env=outside_env(tmp_path / "tmp"), timeout=120)
    assert done.returncode == status, done.stdout + done.stderr
    assert says in done.stdout
    assert "skipped" not in done.stdout


def test_a_ctrl_c_ends_the_run_and_leaves_nothing_behind(tmp_path):
    root = project(tmp_path, {"test_waits.py": textwrap.dedent('''
        import time

        def test_waits(devsim_world):
            open("started", "w").close()
            while True:
                time.sleep(0.05)
        ''')})
    child = subprocess.Popen([sys.executable, "-m", "pytest", "-q", "-p", "no:cacheprovider", "--devsim"],
                             cwd=root, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                             env=outside_env(root.parent / "tmp"), start_new_session=True)
    try:
        give_up = time.monotonic() + 120  # a bound for a hang, not a wait
        while not (root / "started").exists():  # the test of the re-run is running
            assert child.poll() is None, child.communicate()
            assert time.monotonic() < give_up, "the re-run's test never started"
            time.sleep(0.02)
        os.killpg(child.pid, signal.SIGINT)  # what a terminal's ^C does
        out, err = child.communicate(timeout=120)
    finally:
        if child.poll() is None:
            os.killpg(child.pid, signal.SIGKILL)
        child.wait()
    assert child.returncode == 2, out + err
    assert "KeyboardInterrupt" in out
    assert not os.listdir(root.parent / "tmp"), "the run left files behind"


# In the re-run: records the processes of the run (this one, the launcher
# and the launcher's helpers) and the world file, then waits for ever on a fifo.
RECORDS_ITS_RUN = '''
import json
import os


def stat(pid):
    with open("/proc/%d/stat" % pid) as f:
        return f.read().rpartition(")")[2].split()


def test_waits(devsim_world):
    launcher = os.getppid()
    helpers = []
    for name in os.listdir("/proc"):
        try:
            if name.isdigit() and int(name) != os.getpid() and int(stat(int(name))[1]) == launcher:
                helpers.append(int(name))
        except OSError:
            pass
    run = [os.getpid(), launcher] + helpers
    with open("run.tmp", "w") as f:
        json.dump({"world": os.environ["DEVSIM_WORLD"], "pids": [[pid, stat(pid)[19]] for pid in run]}, f)
    os.rename("run.tmp", "run")
    with open("fifo") as f:  # no writer ever comes
        f.read()
'''


def proc_stat(pid):
    try:
        with open("/proc/%d/stat" % pid) as f:
            return f.read().rpartition(")")[2].split()
    except OSError:
        return None


def running(pid, started):
    """Whether the process of that pid and start time is still there (a zombie has ended)."""
    fields = proc_stat(pid)
    return fields is not None and fields[19] == started and fields[0] not in ("Z", "X")


@pytest.mark.parametrize("killed", ["the first pytest", "the launcher"])
def test_a_killed_session_leaves_no_process_of_its_run(tmp_path, killed):
    # A model process and a serial peer: the launcher has helpers as well as the re-run.
    devices = dict(DEVICES, serial=[{"name": "echo", "script": [{"expect": "ping", "send": "ping"}]}])
    root = project(tmp_path, {"devices.json": devices, "sensors.py": SENSORS, "test_waits.py": RECORDS_ITS_RUN})
    os.mkfifo(root / "fifo")
    with open(tmp_path / "output", "w+") as output:
        child = subprocess.Popen([sys.executable, "-m", "pytest", "-q", "-p", "no:cacheprovider", "--devsim-config",
                                  "devices.json"], cwd=root, stdout=output, stderr=subprocess.STDOUT,
                                 env=outside_env(root.parent / "tmp"), start_new_session=True)
        run = {"pids": []}
        try:
            give_up = time.monotonic() + 120  # a bound for a hang, not a wait
            while not (root / "run").exists():  # the re-run's test is running
                assert child.poll() is None, (tmp_path / "output").read_text()
                assert time.monotonic() < give_up, "the re-run's test never started"
                time.sleep(0.02)
            run = json.loads((root / "run").read_text())
            launcher = run["pids"][1][0]
            assert int(proc_stat(launcher)[1]) == child.pid and len(run["pids"]) >= 4, run
            os.kill(child.pid if killed == "the first pytest" else launcher, signal.SIGKILL)
            while [pid for pid, started in run["pids"] if running(pid, started)]:
                assert time.monotonic() < give_up, "still running after %s was killed: %s" % (
                    killed, [pid for pid, started in run["pids"] if running(pid, started)])
                time.sleep(0.02)
            child.wait(timeout=120)
        finally:
            for pid, started in run["pids"]:
                if running(pid, started):
                    os.kill(pid, signal.SIGKILL)
            if child.poll() is None:
                os.killpg(child.pid, signal.SIGKILL)
            child.wait()
    if killed == "the first pytest":
        # The launcher had a SIGTERM, not a SIGKILL: it removed the world it made.
        assert not os.path.exists(run["world"])
    else:
        assert child.returncode == 128 + signal.SIGKILL, (tmp_path / "output").read_text()


def test_a_marker_naming_another_world_than_the_sessions_fails_its_test(tmp_path):
    root = project(tmp_path, {"a.json": {"i2c": [{"path": "/dev/i2c-1"}]}, "b.json": {"i2c": [{"path": "/dev/i2c-2"}]},
                              "test_b.py": "import pytest\n@pytest.mark.devsim(config='b.json')\n"
                                           "def test_b(devsim_world): pass\n"})
    done, out, err = pytest_run(root, "--devsim-config", "a.json")
    assert done.returncode == 1, out + err
    assert "the devsim marker of test_b.py::test_b names %s/b.json, but the session's world is made from " \
           "%s/a.json" % (root, root) in out
