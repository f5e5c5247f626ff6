"""Hostile input to a run: configurations, environment settings and models
that misbehave. A bad input is refused naming where it is, before the
command runs; a bad model fails its own requests, never the run."""

import errno
import inspect
import json
import os
import subprocess
import sys
import textwrap

import pytest

import devsim
from devsim import config as _config
from devsim import model_host as _model_host
from devsim import plans as _plans
from devsim.command_line import Refused

from launch import RUN, run_program, write_model
from model_timeouts import TIMEOUTS

SIM = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))

LONG = "x" * 32  # one byte more than a GPIO name holds with its zero

# (document, the place named, what is said)
BAD_CONFIGS = [
    # Paths the program would open as they are: what is not absolute and
    # normalised would never be reached, and the real device would be.
    ({"i2c": [{"path": "/dev//i2c-9"}]}, "i2c[0].path", "must be a normalised path of a file: give '/dev/i2c-9'"),
    ({"i2c": [{"path": "//dev/i2c-9"}]}, "i2c[0].path", "give '/dev/i2c-9'"),
    ({"i2c": [{"path": "/dev/./i2c-9"}]}, "i2c[0].path", "give '/dev/i2c-9'"),
    ({"gpio": [{"path": "/dev/gpiochip0/", "lines": 1}]}, "gpio[0].path", "give '/dev/gpiochip0'"),
    ({"i2c": [{"path": "i2c-9"}]}, "i2c[0].path", "'i2c-9': must be an absolute path"),
    ({"i2c": [{"path": ""}]}, "i2c[0].path", "must be an absolute path"),
    ({"i2c": [{"path": "/"}]}, "i2c[0].path", "must be a normalised path of a file"),
    ({"trace": ["../tty0"]}, "trace[0]", "must be an absolute path"),
    ({"fail": [{"path": "/dev/../dev/i2c-1", "request": "I2C_RDWR", "errno": "EIO"}]}, "fail[0].path",
     "give '/dev/i2c-1'"),
    ({"i2c": [{"path": "/dev/\ud800"}]}, "i2c[0].path", "a lone surrogate"),
    ({"i2c": [{"path": "/dev/i2c-1\0"}]}, "i2c[0].path", "holds a zero byte"),
    # One path, one device.
    ({"i2c": [{"path": "/dev/i2c-1"}], "gpio": [{"path": "/dev/i2c-1", "lines": 2}]}, "gpio[0].path",
     "/dev/i2c-1 is given already, at i2c[0].path"),
    ({"i2c": [{"path": "/dev/i2c-1"}, {"path": "/dev/i2c-1"}]}, "i2c[1].path", "given already, at i2c[0].path"),
    ({"gpio": [{"path": "/dev/gpiochip0", "lines": 1}, {"path": "/dev/gpiochip0", "lines": 2}]},
     "gpio[1].path", "given already, at gpio[0].path"),
    ({"trace": ["/dev/ttyS0", "/dev/ttyS0"]}, "trace[1]", "given already, at trace[0]"),
    ({"i2c": [{"path": "/dev/i2c-1", "devices": [{"address": 80, "memory": 1}, {"address": 80, "memory": 2}]}]},
     "i2c[0].devices[1].address", "0x50 is given already, at i2c[0].devices[0]"),
    # Texts the world holds whole, or not at all (they were cut short).
    ({"gpio": [{"path": "/dev/gpiochip0", "lines": 1, "label": LONG}]}, "gpio[0].label", "longer than 31 bytes"),
    ({"gpio": [{"path": "/dev/gpiochip0", "lines": 1, "name": LONG}]}, "gpio[0].name", "longer than 31 bytes"),
    ({"gpio": [{"path": "/dev/gpiochip0", "lines": 1, "names": [LONG]}]}, "gpio[0].names[0]",
     "longer than 31 bytes"),
    ({"gpio": [{"path": "/dev/gpiochip0", "lines": 1, "used": {"0": "\ud800"}}]}, "gpio[0].used.0",
     "a lone surrogate"),
    ({"gpio": [{"path": "/dev/gpiochip0", "lines": 1, "label": "a\0b"}]}, "gpio[0].label", "zero byte"),
    ({"i2c": [{"path": "/dev/i2c-1", "name": "\udc80"}]}, "i2c[0].name", "a lone surrogate"),
]


@pytest.mark.arch_independent
@pytest.mark.parametrize("doc, where, message", BAD_CONFIGS)
def test_a_bad_configuration_is_refused_naming_its_entry_and_field(doc, where, message):
    with pytest.raises(_config.ConfigError) as refused:
        _config.check(doc)
    assert str(refused.value).startswith(where + ": ") and message in str(refused.value)


@pytest.mark.arch_independent
def test_what_the_path_rules_accept():
    plan = _config.check({"i2c": [{"path": "/dev/i2c-1"}], "gpio": [{"path": "/dev/gpiochip0", "lines": 1,
                                                                       "name": "x" * 31}],
                          "trace": ["/dev/pts/3"]})
    assert [a["path"] for a in plan["i2c"]] == ["/dev/i2c-1"] and plan["gpio"][0]["name"] == "x" * 31


NESTED = b"[" * 100000 + b"]" * 100000


@pytest.mark.arch_independent
@pytest.mark.parametrize("text, message", [
    (NESTED, "line 1: nests lists and objects more than 32 deep"),
    (b'{"i2c": []\n,"gpio":\n' + b"[" * 40 + b"]" * 40 + b"}", "line 3: nests lists and objects more than 32 deep"),
    (b'{"i2c": [], "i2c": [{"path": "/dev/i2c-1"}]}', 'the key "i2c" is given twice in one object'),
    (b'{"trace": ["/dev/\xff"]}', "byte 17: not UTF-8 text"),
    (b'{"trace": [', "Expecting value"),
])
def test_json_that_is_no_configuration_is_refused_without_recursion(text, message):
    with pytest.raises(ValueError, match=message):
        _config.parse_json(text)


@pytest.mark.arch_independent
def test_brackets_in_strings_do_not_count_as_nesting():
    doc = {"i2c": [{"path": "/dev/i2c-1", "name": "[{" * 20 + '\\"'}]}
    assert _config.parse_json(json.dumps(doc).encode()) == doc


@pytest.mark.arch_independent
@pytest.mark.parametrize("config, message", [
    # Refused before the command runs, the file, entry and field named.
    ({"i2c": [{"path": "/dev//i2c-9"}]},
     "i2c[0].path: '/dev//i2c-9': must be a normalised path of a file: give '/dev/i2c-9'"),
    ({"gpio": [{"path": "/dev/x", "lines": 1}], "i2c": [{"path": "/dev/i2c-1"}],
      "models": [{"at": "/dev/i2c1:0x48", "register_map": {"registers": {}}}]},
     "models[0]: /dev/i2c1 is neither a configured adapter nor an adapter's path /dev/i2c-N: correct the "
     "path, or add the adapter to the i2c list (configured: /dev/i2c-1, /dev/x)"),
    ({"i2c": [{"path": "/dev/i2c-1", "devices": [{"address": 0x48, "memory": 2}]}],
      "models": [{"at": "/dev/i2c-1:0x48", "register_map": {"registers": {}}}]},
     "models[0]: /dev/i2c-1:0x48 is a memory device of the i2c list already: give it a model or a "
     "memory, not both"),
    (None, "line 1: nests lists and objects more than 32 deep"),
])
def test_the_launcher_refuses_a_bad_configuration_before_the_command(tmp_path, config, message):
    path = tmp_path / "devices.json"
    if config is None:
        path.write_bytes(NESTED)
    else:
        path.write_text(json.dumps(config))
    marker = tmp_path / "ran"
    done = subprocess.run([RUN, "--config", str(path), "--", "touch", str(marker)], capture_output=True,
                          text=True, timeout=60)
    assert done.returncode == 2 and done.stderr == "devsim: %s: %s\n" % (path, message), done.stderr
    assert not marker.exists()


def test_configure_keeps_one_path_for_one_device_in_the_world():
    devsim.configure({"i2c": [{"path": "/dev/i2c-7"}]})
    with pytest.raises(ValueError, match="the chip /dev/i2c-7: its path is another kind of device"):
        devsim.configure({"gpio": [{"path": "/dev/i2c-7", "lines": 1}]})
    devsim.configure({"gpio": [{"path": "/dev/gpiochip7", "lines": 1}]})
    with pytest.raises(ValueError, match="the adapter /dev/gpiochip7: its path is another kind of device"):
        devsim.configure({"i2c": [{"path": "/dev/gpiochip7"}]})
    with pytest.raises(ValueError, match="i2c\\[0\\].path: 'i2c-8': must be an absolute path"):
        devsim.configure({"i2c": [{"path": "i2c-8"}]})
    assert devsim.GpioChip("/dev/gpiochip7").level(0) == 0
    with pytest.raises(LookupError, match="no line 0 on /dev/i2c-7"):  # no chip was made there
        devsim.GpioChip("/dev/i2c-7").level(0)


@pytest.mark.arch_independent
@pytest.mark.parametrize("value, taken", TIMEOUTS)
def test_the_launcher_takes_only_a_number_of_seconds_above_zero(value, taken):
    # The library reads it in the run alike (test_models.py).
    if taken:
        _plans.model_timeout({"DEVSIM_MODEL_TIMEOUT": value}, "devsim-run")
    else:
        with pytest.raises(Refused, match="DEVSIM_MODEL_TIMEOUT=.*: give the seconds a model may take"):
            _plans.model_timeout({"DEVSIM_MODEL_TIMEOUT": value}, "devsim-run")
    if value:  # the model process's own reading
        assert (_model_host.seconds(value) is not None) == taken


@pytest.mark.arch_independent
@pytest.mark.parametrize("setting, value, message", [
    ("DEVSIM_MODEL_TIMEOUT", "1_0", "devsim-run: DEVSIM_MODEL_TIMEOUT=1_0: give the seconds a model may take"),
    ("DEVSIM_LIBRARY", "{tmp}", "devsim: cannot load the simulator library {tmp}: "),
    # The launcher's own library attaches to a world it is given.
    ("DEVSIM_WORLD", "{tmp}/none", "devsim: cannot open the world file {tmp}/none"),
    ("DEVSIM_WORLD", "{tmp}/ran", "devsim: refusing the world file {tmp}/ran: it holds"),
])
def test_a_bad_setting_ends_the_launch_before_the_command_naming_it(tmp_path, setting, value, message):
    # The launcher as installed (python3 -m devsim), which takes
    # $DEVSIM_LIBRARY as it is.
    marker = tmp_path / "ran"
    marker.write_text("not a world\n")
    env = dict(os.environ, PYTHONPATH=os.path.join(SIM, "python"),
               DEVSIM_LIBRARY=os.path.join(SIM, "build", "libdevsim.so"), DEVSIM_PROG="devsim-run")
    for unset in ("DEVSIM_WORLD", "LD_PRELOAD", "DEVSIM_MODEL_TIMEOUT"):
        env.pop(unset, None)
    env[setting] = value.format(tmp=tmp_path)
    done = subprocess.run([sys.executable, "-m", "devsim", "--", "rm", str(marker)], capture_output=True,
                          text=True, env=env, timeout=60)
    assert done.returncode == 2 and "Traceback" not in done.stderr, done.stderr
    assert done.stderr.startswith(message.format(tmp=tmp_path)), done.stderr
    assert marker.exists()  # the command did not run
    if setting == "DEVSIM_LIBRARY":
        assert done.stderr.rstrip().endswith("(DEVSIM_LIBRARY)")


# A model that fails in every way a request can: each failure is that
# request's alone, and the next request is served.
FAULTY = """
    class Faulty:
        def write(self, data):
            if data == b"exit":
                raise SystemExit(3)
            if data == b"interrupt":
                raise KeyboardInterrupt
            if data == b"generator":
                raise GeneratorExit
            if data == b"unprintable":
                class Odd(Exception):
                    def __str__(self):
                        raise SystemExit
                raise Odd()
        def read(self, count):
            return {1: 10 ** 30, 3: "abc", 4: b"12345", 5: bytearray(b"bytes")}.get(count, b"ok"[:count])
"""

FAULTS = [
    ("exit", "failed in write(): SystemExit: 3"),
    ("interrupt", "failed in write(): KeyboardInterrupt"),
    ("generator", "failed in write(): GeneratorExit"),
    ("unprintable", "failed in write(): Odd"),
    ("1", "returned int from read(1), not 1 bytes"),
    ("3", "returned str from read(3), not 3 bytes"),
    ("4", "returned 5 bytes from read(4), not 4 bytes"),
]


@pytest.mark.arch_independent
def test_a_model_that_raises_anything_or_answers_wrong_fails_that_request_only(tmp_path):
    path = write_model(tmp_path, "faulty.py", FAULTY)
    program = textwrap.dedent("""
        import fcntl, os, sys
        fd = os.open("/dev/i2c-1", os.O_RDWR)
        fcntl.ioctl(fd, 0x0703, 0x48)
        before = os.listdir("/proc/self/fd")
        for step in sys.argv[1:]:
            try:
                got = os.read(fd, int(step)) if step.isdigit() else os.write(fd, step.encode())
            except OSError as e:
                got = "E%d" % e.errno
            print(got, flush=True)
        assert os.listdir("/proc/self/fd") == before, "a failed request left a descriptor open"
    """)
    steps = [s for fault, _ in FAULTS for s in (fault, "2")] + ["5"]
    done = run_program(tmp_path, program, steps, config={"models": [
        {"at": "/dev/i2c-1:0x48", "class": path + ":Faulty", "errno": "EREMOTEIO"}]})
    assert done.returncode == 0, done.stderr
    out = done.stdout.splitlines()
    assert out == [x for _ in FAULTS for x in ("E%d" % errno.EREMOTEIO, "b'ok'")] + ["b'bytes'"], done.stderr
    for _, message in FAULTS:
        assert "devsim: model Faulty at /dev/i2c-1:0x48 %s" % message in done.stderr


HANGING = """
    import os, signal, sys, time

    class Hanging:
        def write(self, data):
            if data == b"quit":  # says who it was, then ends without a word
                with open(%r + ".quit.tmp", "w") as f:
                    f.write(str(os.getpid()))
                os.rename(%r + ".quit.tmp", %r + ".quit")
                os._exit(5)
            # A fork that ignores SIGTERM, and a model that ignores it and never returns.
            child = os.fork()
            if child == 0:
                signal.signal(signal.SIGTERM, signal.SIG_IGN)
                with open(%r + ".tmp", "w") as f:
                    f.write(str(os.getpid()))
                os.rename(%r + ".tmp", %r)
                while True:
                    time.sleep(3600)
            signal.signal(signal.SIGTERM, signal.SIG_IGN)
            while not os.path.exists(%r):
                time.sleep(0.01)
            while True:
                time.sleep(3600)
        def read(self, count):
            return b"ok"
"""

def fork_ended(pidfile):
    """Waits for the model's fork to have written its pid, then for that
    process to be gone (or a zombie, its end not reaped yet)."""
    import time
    while not os.path.exists(pidfile):
        time.sleep(0.01)
    with open(pidfile) as f:
        pid = f.read()
    while True:
        try:
            with open("/proc/%s/stat" % pid) as f:
                if f.read().rpartition(")")[2].split()[0] == "Z":
                    return
        except FileNotFoundError:
            return
        time.sleep(0.01)


def hanging_model(tmp_path):
    pidfile = str(tmp_path / "forked")
    return write_model(tmp_path, "hanging.py", HANGING % ((pidfile,) * 7)), pidfile


# The program of the hanging model's tests: its arguments are the pid file
# that a "wait" step waits on (fork_ended), then the steps, each a request
# (a number: a read of that many bytes; else a write of it) or "wait"; it
# prints each answer or errno, and fails if a request left a descriptor open.
HANGING_PROGRAM = textwrap.dedent("""
    import fcntl, os, sys
    fd = os.open("/dev/i2c-1", os.O_RDWR)
    fcntl.ioctl(fd, 0x0703, 0x48)
    %s
    before = os.listdir("/proc/self/fd")
    for step in sys.argv[2:]:
        if step == "wait":
            fork_ended(sys.argv[1])
            continue
        try:
            print(os.read(fd, int(step)) if step.isdigit() else os.write(fd, step.encode()), flush=True)
        except OSError as e:
            print("E%%d" %% e.errno, flush=True)
    assert os.listdir("/proc/self/fd") == before, "a failed request left a descriptor open"
""") % inspect.getsource(fork_ended).replace("\n", "\n    ")


def program_with(tmp_path, steps, pidfile, env=None):
    """HANGING_PROGRAM run with the hanging model at /dev/i2c-1:0x48."""
    path, _ = hanging_model(tmp_path)
    return run_program(tmp_path, HANGING_PROGRAM, [pidfile, *steps], models=[path + ":Hanging@/dev/i2c-1:0x48"],
                       env=env)


@pytest.mark.arch_independent
def test_a_model_that_does_not_return_is_ended_with_its_whole_group(tmp_path):
    done = program_with(tmp_path, ["hang", "wait", "2"], str(tmp_path / "forked"),
                        env={"DEVSIM_MODEL_TIMEOUT": "0.5"})
    assert done.returncode == 0, done.stderr
    assert done.stdout.split() == ["E%d" % errno.EIO] * 2, done.stderr
    assert ("devsim: model Hanging at /dev/i2c-1:0x48: write() has not returned after 0.5 s "
            "(DEVSIM_MODEL_TIMEOUT): the model process is ended, and every later model request fails") \
        in done.stderr


@pytest.mark.arch_independent
def test_a_model_process_that_ends_fails_every_later_request_naming_why(tmp_path):
    # The model process ends on "quit", taking the request and answering
    # none; the next requests follow at once, while it may still be ending,
    # and are told what those made once it is gone are told.
    done = program_with(tmp_path, ["2", "quit", "2", "2"], str(tmp_path / "forked.quit"))
    assert done.returncode == 0, done.stderr
    assert done.stdout.split() == ["b'ok'"] + ["E%d" % errno.EIO] * 3, done.stderr
    assert "devsim: the model of /dev/i2c-1:0x48 gave no answer\n" in done.stderr, done.stderr
    assert done.stderr.count("devsim: the model of /dev/i2c-1:0x48 cannot be reached: its process is "
                             "gone") == 2, done.stderr


@pytest.mark.arch_independent
def test_the_launcher_ends_a_hung_model_when_the_program_has_ended(tmp_path):
    # The program leaves while its request waits on a model that ignores
    # SIGTERM (its timeout far off): the run ends anyway, and its processes.
    path, pidfile = hanging_model(tmp_path)
    program = textwrap.dedent("""
        import fcntl, os, sys, time
        fd = os.open("/dev/i2c-1", os.O_RDWR)
        fcntl.ioctl(fd, 0x0703, 0x48)
        if os.fork() == 0:
            os.write(fd, b"hang")  # waits on the model until the model process is gone
            os._exit(0)
        while not os.path.exists(sys.argv[1]):
            time.sleep(0.01)
        os._exit(0)
    """)
    done = run_program(tmp_path, program, [pidfile], models=[path + ":Hanging@/dev/i2c-1:0x48"],
                       env={"DEVSIM_MODEL_TIMEOUT": "3600"})
    assert done.returncode == 0, done.stderr
    fork_ended(pidfile)  # the model's fork went with the run (this test's time limit names it otherwise)
