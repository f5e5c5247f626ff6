"""The launcher's two paths: the native launcher (sim/run's, and the
installed devsim-run beside this interpreter when there is one) runs the
common runs (no configuration, or one of adapters, chips, traced paths and
planned faults; --world, --log) and hands every other run to the Python
launcher. Each run here is made by each of them (DEVSIM_LAUNCHER=python
takes the Python one at once) and must come out the same: the world the
command finds, its environment, descriptors and signals, the exit status and
every message. The native runs are given a Python that does not exist, so
that a run the native launcher handed over would fail instead of passing
unseen. The installed one runs with nothing of the checkout (its own
library and package) and is told sim/run's name for its messages."""

import ast
import json
import os
import re
import shutil
import signal
import subprocess
import sys
import sysconfig

import pytest

from launch import RUN, SIM
from test_run_files import wait_empty, wait_gone

LAUNCHER = os.path.join(SIM, "build", "devsim-launch")
LIBRARY = os.path.join(SIM, "build", "libdevsim.so")
INSTALLED = os.path.join(os.path.dirname(sys.executable), "devsim-run")
INSTALLED_LIBRARY = os.path.join(os.path.realpath(sysconfig.get_paths()["platlib"]), "devsim", "libdevsim.so")
pytestmark = [
    # The emulated stages' sim/build holds only their library: the Python launcher runs there.
    pytest.mark.arch_independent,
    pytest.mark.skipif(not os.access(LAUNCHER, os.X_OK), reason="sim/build has no native launcher"),
]

# What the command finds, as JSON: the devices of the configuration (argv[1])
# as a program sees them, its environment, descriptors and signals.
DESCRIBE = r"""
import ctypes, errno, fcntl, json, os, struct, sys
import devsim
from devsim import _native
cfg = json.loads(sys.argv[1])
out = {}
def attempt(fn):
    try:
        r = fn()
        return r.hex() if isinstance(r, bytes) else r
    except OSError as e:
        return errno.errorcode[e.errno]
for a in cfg.get("i2c", []):
    p = a["path"]
    fd = os.open(p, os.O_RDWR)
    buf = bytearray(8)
    fcntl.ioctl(fd, 0x0705, buf)
    seen = {"funcs": struct.unpack("Q", buf)[0], "name": attempt(lambda: open(
        "/sys/class/i2c-dev/%s/name" % os.path.basename(p)).read())}
    for addr in sorted(set(a.get("nack", []) + a.get("busy", []) + [d["address"] for d in a.get("devices", [])] + [0x33])):
        seen[str(addr)] = [attempt(lambda: fcntl.ioctl(fd, 0x0703, addr)), attempt(lambda: os.read(fd, 2))]
        if any(d["address"] == addr for d in a.get("devices", [])):
            seen[str(addr)].append(devsim.I2cDevice(p, addr).memory.hex())
    os.close(fd)
    out[p] = seen
for c in cfg.get("gpio", []):
    fd = os.open(c["path"], os.O_RDONLY)
    info = bytearray(68)
    fcntl.ioctl(fd, 0x8044B401, info)
    os.close(fd)
    lib = _native.world()
    out[c["path"]] = [info.hex()] + [_native.text_call(lib.devsim_gpio_line, c["path"].encode(), i)
                                     for i in range(c["lines"])]
for f in cfg.get("fail", []):
    def opened(path=f["path"]):
        os.close(os.open(path, os.O_RDWR))
        return "ok"
    out["fail " + f["path"]] = [attempt(opened) for _ in range(f.get("times", 1) + 1)]
os.close(os.open("/dev/null", os.O_RDONLY))
out["log"] = [(e["path"], e["request"]) for e in devsim.log()]
world = os.environ["DEVSIM_WORLD"]
folder = os.stat(os.path.dirname(world)) if not os.environ.get("GIVEN_WORLD") else None
out["world"] = world == os.environ.get("GIVEN_WORLD") or (
    os.path.basename(world) == "world" and os.path.basename(os.path.dirname(world)).startswith("devsim-")
    and folder.st_mode & 0o7777 == 0o700 and folder.st_uid == os.getuid())
out["env"] = {k: os.environ.get(k) for k in ("LD_PRELOAD", "DEVSIM_LIBRARY", "DEVSIM_CONFIG", "DEVSIM_PROG")}
listing = os.listdir("/proc/self/fd")
out["fds"] = sorted(fd for fd in listing if os.path.exists("/proc/self/fd/" + fd))
with open("/proc/self/status") as f:
    out["signals"] = [line for line in f if line.startswith(("SigBlk", "SigIgn"))]
print(json.dumps(out, sort_keys=True))
"""

DEVICES = {
    "i2c": [{"path": "/dev/i2c-3", "name": "bench adapter", "nack_errno": "EREMOTEIO", "funcs": 0x0EFF0009,
             "nack": [0x20], "busy": [0x21],
             "devices": [{"address": 0x50, "memory": 64}, {"address": 0x51, "memory": "de ad:be\tef", "address_bytes": 2}]},
            {"path": "/dev/i2c-7", "devices": [{"address": 0x10, "memory": "01"}], "nack_errno": 5}],
    "gpio": [{"path": "/dev/gpiochip0", "lines": 8, "name": "chip", "label": "board", "active_low": [3],
              "used": {"6": "kernel"}, "names": ["LED", "BUTTON"], "request_clears_active_low": True,
              "inputs": {"2": 1}, "pulls": {"1": "pull-up", "4": "pull-down"},
              "hogs": {"7": {"name": "reset", "direction": "output-high"}, "5": {"name": "h", "direction": "input"}}},
             {"path": "/dev/gpiochip1", "lines": 3, "names": {"02": "second", "1": "x"}, "active_low": False}],
    "trace": ["/dev/null"],
    "fail": [{"path": "/dev/zero", "request": "open", "errno": "EBUSY", "times": 2, "after": 0}],
    "serial": [], "models": [],
}


def libm():
    with open("/proc/self/maps") as f:
        found = [line.split()[-1] for line in f if "/libm.so" in line or "/libm-" in line]
    return found[0] if found else ""


def launchers(tmp_path):
    """The native launchers and the Python one: name, command, environment
    (None: the variable removed)."""
    no_python = {"DEVSIM_PYTHON": os.path.join(str(tmp_path), "no-python")}
    found = [("native", [RUN], no_python)]
    if os.path.exists(INSTALLED):
        found.append(("installed", [INSTALLED], dict(no_python, DEVSIM_PROG="sim/run", DEVSIM_LIBRARY=None,
                                                     PYTHONPATH=None)))
    return found + [("python", [RUN], {"DEVSIM_LAUNCHER": "python"})]


def environment(base, changes):
    env = dict(base)
    for k, v in changes.items():
        if v is None:
            env.pop(k, None)
        else:
            env[k] = v
    return env


def each(tmp_path, args, command, env=None, **kw):
    """The run made by each launcher: the finished processes by name, the
    installed library's path read as sim/run's in what they print."""
    worlds = tmp_path / "worlds"
    worlds.mkdir(mode=0o700, exist_ok=True)
    base = {k: v for k, v in os.environ.items() if k not in ("LD_PRELOAD", "DEVSIM_WORLD", "DEVSIM_LAUNCHER")}
    base.update(DEVSIM_WORLD_DIR=str(worlds), **(env or {}))
    done = {}
    for name, launcher, which in launchers(tmp_path):
        given = environment(base, which)
        if name == "installed" and "LD_PRELOAD" in given:
            given["LD_PRELOAD"] = given["LD_PRELOAD"].replace(LIBRARY, INSTALLED_LIBRARY)
        finished = subprocess.run(launcher + args + command, capture_output=True, text=True, timeout=100,
                                  env=given, **kw)
        if name == "installed":
            finished.stdout = finished.stdout.replace(INSTALLED_LIBRARY, LIBRARY)
            finished.stderr = finished.stderr.replace(INSTALLED_LIBRARY, LIBRARY)
        done[name] = finished
        assert os.listdir(worlds) == []  # nothing of the run is left
    return done


def outcome(done):
    return (done.returncode, done.stderr, done.stdout)


def config_file(tmp_path, doc, name="devices.json"):
    path = tmp_path / name
    path.write_text(doc if isinstance(doc, str) else json.dumps(doc))
    return str(path)


# Text the native reader must read as Python's does: escapes, a surrogate
# pair, UTF-8, a negative zero, every kind of white space.
TEXTS = ('{"gpio":\r\n\t[{"path": "/dev/gpio\\u00e9", "lines": 3, "label": "a\\/b\\\\\\"c",\n'
         ' "names": ["\\ud83d\\ude00", "été", "\\t\\n"], "inputs": {"0": 1, "00": -0}}],'
         ' "i2c": [{"path": "/dev/i2c-2", "devices": [{"address": 3, "memory": " 0a : 0B "}]}]}')


@pytest.mark.parametrize("case", ["none", "devices", "texts", "world+log", "log off", "log path+request",
                                  "empty config", "preload"])
def test_both_launchers_make_the_same_world_and_start(tmp_path, case):
    lib = os.path.join(SIM, "build", "libdevsim.so")
    config, args, env = {}, [], {"DEVSIM_CONFIG": "/somewhere.json"}
    traced = ["--config", config_file(tmp_path, {"trace": ["/dev/null"]}, "traced.json")]
    if case == "devices":
        config = DEVICES
        args = ["--config", config_file(tmp_path, DEVICES)]
    elif case == "texts":
        config = json.loads(TEXTS)
        args = ["--config", config_file(tmp_path, TEXTS)]
    elif case == "world+log":
        env["GIVEN_WORLD"] = str(tmp_path / "w")
        args = traced + ["--world", "w", "--log", "keep=1"]
    elif case == "log off":
        args = traced + ["--log", "off", "--log=keep=3"]
    elif case == "log path+request":
        # Relative to the current folder, with parts that normalising takes out.
        args = traced + ["--log", "path=x/./../" + os.path.relpath("/dev/null", str(tmp_path)),
                         "--log", "request=close"]
    elif case == "empty config":
        args = ["--config="]
    elif case == "preload":
        if not libm():
            pytest.skip("this interpreter has no libm of its own to preload")
        env["LD_PRELOAD"] = "%s %s:%s" % (lib, libm(), lib)
    kw = {}
    if case == "none":
        # Started with signals ignored (as a background job, or from this
        # interpreter, which ignores SIGPIPE): the command gets back what a
        # launcher catches or resets, and keeps the rest ignored.
        kw = dict(restore_signals=False, preexec_fn=lambda: [signal.signal(s, signal.SIG_IGN) for s in (
            signal.SIGINT, signal.SIGQUIT, signal.SIGHUP, signal.SIGUSR1)])
    command = [sys.executable, "-c", DESCRIBE, json.dumps(config)]
    if case == "none":
        command = ["grep", "-E", "^Sig(Blk|Ign)", "/proc/self/status"]  # not Python, which ignores SIGPIPE
    runs = each(tmp_path, args, ["--"] + command, env, cwd=str(tmp_path), **kw)
    native, python = runs["native"], runs.pop("python")
    for name, done in runs.items():
        assert outcome(done) == outcome(python), name
    if case == "none":
        ignored = int(native.stdout.split()[3], 16)
        assert ignored & (1 << (signal.SIGQUIT - 1)) and ignored & (1 << (signal.SIGUSR1 - 1))
        assert not ignored & (1 << (signal.SIGPIPE - 1)) and not ignored & (1 << (signal.SIGINT - 1))
        assert int(native.stdout.split()[1], 16) == 0  # nothing blocked
        return
    seen = json.loads(native.stdout)
    assert seen["world"] is True and seen["env"]["DEVSIM_CONFIG"] is None
    assert seen["env"]["LD_PRELOAD"] == (lib + ":" + libm() if case == "preload" else lib)
    if case == "devices":
        assert seen["/dev/i2c-3"]["81"][2] == "deadbeef" and seen["fail /dev/zero"] == ["EBUSY", "EBUSY", "ok"]
        assert seen["/dev/i2c-3"]["32"][1] == "EREMOTEIO" and seen["/dev/i2c-3"]["33"][0] == "EBUSY"
    # What the log keeps of the command's requests: those of the devices, and
    # of the traced /dev/null as --log chooses.
    if case == "texts":
        lines = [json.loads(line) for line in seen["/dev/gpio\u00e9"][1:]]
        assert [(line["name"], line["level"]) for line in lines] == [("\U0001f600", 0), ("\u00e9t\u00e9", 0), ("\t\n", 0)]
        assert seen["/dev/i2c-2"]["3"][2] == "0a0b"
    logged = {"devices": 30, "texts": 10, "world+log": 1, "log off": 0, "log path+request": 1, "empty config": 0,
              "preload": 0}
    assert len(seen["log"]) == logged[case], seen["log"]


DEEP = "[" * 33 + "]" * 33
# Runs the native launcher hands over, and runs it refuses itself: each must
# end as the Python launcher ends it.
REFUSED = {
    "not JSON": (["--config", "{"], {}),
    "a fraction": (["--config", {"i2c": [{"path": "/dev/i2c-1", "funcs": 1.0}]}], {}),
    "NaN": (["--config", '{"i2c": [{"path": "/dev/i2c-1", "funcs": NaN}]}'], {}),
    "a key twice": (["--config", '{"trace": [], "trace": []}'], {}),
    "too deep": (["--config", '{"trace": %s}' % DEEP], {}),
    "a BOM": (["--config", '\ufeff{}'], {}),
    "an unknown key": (["--config", {"i2c": [{"path": "/dev/i2c-1", "speed": 1}]}], {}),
    "a path not normalised": (["--config", {"gpio": [{"path": "/dev//gpiochip0", "lines": 1}]}], {}),
    "a zero character": (["--config", '{"gpio": [{"path": "/dev/gpiochip0", "lines": 1, "label": "a\\u0000"}]}'], {}),
    "a lone surrogate": (["--config", '{"trace": ["/dev/\\ud800"]}'], {}),
    "a default name too long": (["--config", {"gpio": [{"path": "/dev/" + "\u00e9" * 31, "lines": 1}]}], {}),
    "an address twice": (["--config", {"i2c": [{"path": "/dev/i2c-1", "devices": [
        {"address": 80, "memory": 1}, {"address": 80, "memory": 1}]}]}], {}),
    "a path twice": (["--config", {"i2c": [{"path": "/dev/x"}], "gpio": [{"path": "/dev/x", "lines": 1}]}], {}),
    "an unknown errno": (["--config", {"i2c": [{"path": "/dev/i2c-1", "nack_errno": "ENOPE"}]}], {}),
    "an unknown request": (["--config", {"fail": [{"path": "/dev/i2c-1", "request": "nope", "errno": 5}]}], {}),
    "an offset beyond": (["--config", {"gpio": [{"path": "/dev/gpiochip0", "lines": 2, "inputs": {"2": 1}}]}], {}),
    "a hog on a used line": (["--config", {"gpio": [{"path": "/dev/gpiochip0", "lines": 2, "used": {"1": "k"},
                                                     "hogs": {"1": {"name": "h", "direction": "input"}}}]}], {}),
    "an address beyond ten bits": (["--config", {"i2c": [{"path": "/dev/i2c-1", "nack": [1023, 1024]}]}], {}),
    "a bad serial peer": (["--config", {"serial": [{"name": "m"}]}], {}),
    "serial peers that are no list": (["--config", {"serial": {}}], {}),
    "a bad model": (["--config", {"models": [{"at": "/dev/i2c-1:0x48"}]}], {}),
    "a missing file": (["--config", "/nonexistent/devices.json"], {}),
    "a log file in a missing folder": (["--log-file", "/nonexistent/log.jsonl"], {}),
    "a bad log choice": (["--log", "keep=0"], {}),
    "an unknown log request": (["--log", "request=nope"], {}),
    "a bad model timeout": ([], {"DEVSIM_MODEL_TIMEOUT": "abc"}),
    "a world that exists": (["--world", "/dev/null"], {}),
    "help": (["-h"], {}),
    "an option it leaves to Python": (["--replay-timing"], {}),
}


# The runs the installed launcher also hands to its Python here (each of the
# table's runs is handed over alike; these have the arguments and the
# environment the Python launcher reads first).
HANDED_BY_BOTH = {"help", "a missing file", "a bad model timeout", "an option it leaves to Python", "a bad model"}


def test_what_the_native_launcher_does_not_take_goes_to_the_python_launcher_whole(tmp_path):
    natives = [(name, launcher, which) for name, launcher, which in launchers(tmp_path) if name != "python"]
    for name, (args, env) in REFUSED.items():
        given = [config_file(tmp_path, a) if i and args[i - 1] == "--config" and not a.startswith("/nonexistent")
                 else a for i, a in enumerate(json.dumps(a) if isinstance(a, dict) else a for a in args)]
        refusals = []
        for kind, launcher, which in natives:
            # Handed over: the run fails, as its Python does not exist...
            native = run(tmp_path, given, dict(env, **which), launcher)
            assert native.returncode == 127 and native.stderr == (
                "sim/run: cannot start the launcher's Python %s: No such file or directory\n" % (
                    tmp_path / "no-python")), (launcher, name)
            if kind == "installed" and name not in HANDED_BY_BOTH:
                continue
            # ... and the Python launcher refuses it, with all the arguments.
            handed = run(tmp_path, given, dict(env, **dict(which, DEVSIM_PYTHON=None)), launcher)
            assert handed.returncode == 2 and handed.stderr.startswith(("devsim: ", "sim/run: ", "usage: sim/run")), \
                (name, handed.stderr)
            assert (" " + given[1] if name.startswith("a ") and given[:1] == ["--config"] else "") in handed.stderr, name
            refusals.append(handed.stderr.replace(INSTALLED_LIBRARY, LIBRARY))
        assert len(set(refusals)) == 1, (name, refusals)


def run(tmp_path, args, env, launcher=(RUN,), **extra):
    worlds = tmp_path / "worlds"
    worlds.mkdir(mode=0o700, exist_ok=True)
    base = {k: v for k, v in os.environ.items() if k not in ("LD_PRELOAD", "DEVSIM_WORLD", "DEVSIM_LAUNCHER")}
    base.update(DEVSIM_WORLD_DIR=str(worlds), **extra)
    done = subprocess.run(list(launcher) + args + ["--", "true"], capture_output=True, text=True, timeout=100,
                          env=environment(base, env))
    assert os.listdir(worlds) == []
    return done


OUTCOMES = [
    # (the command, the status, what standard error ends with)
    (["sh", "-c", "exit 3"], 3, ""),
    (["sh", "-c", "kill -USR1 $$"], -signal.SIGUSR1, ""),
    (["no-such-program"], 127, "sim/run: cannot run no-such-program: No such file or directory\n"),
    (["/"], 127, "sim/run: cannot run /: Permission denied\n"),
]


def test_the_command_ends_the_run_as_under_the_python_launcher(tmp_path):
    for command, status, message in OUTCOMES:
        for name, done in each(tmp_path, [], ["--"] + command).items():
            assert (done.returncode, done.stderr) == (status, message), (name, command)


def test_no_descriptor_of_the_launcher_reaches_the_command_or_the_python_launcher(tmp_path):
    extra = os.open(os.devnull, os.O_RDONLY)  # inheritable, passed to the launcher
    try:
        listing = ("import os; print(sorted(f for f in os.listdir('/proc/self/fd') "
                   "if os.path.exists('/proc/self/fd/' + f)))")
        for name, done in each(tmp_path, [], ["--", sys.executable, "-c", listing], pass_fds=(extra,)).items():
            assert done.stdout == "['0', '1', '2']\n", (name, done.stderr)
        # Handed over after a configuration was read: the Python launcher
        # (here, the model it makes) has only what the caller gave it.
        model = tmp_path / "m.py"
        model.write_text("import os\nclass M:\n    def __init__(self):\n        open(%r, 'w').write(repr(sorted("
                         "os.readlink('/proc/self/fd/' + f) for f in os.listdir('/proc/self/fd') "
                         "if os.path.exists('/proc/self/fd/' + f))))\n    def read(self, n):\n        return bytes(n)\n"
                         "    def write(self, data):\n        pass\n" % str(tmp_path / "fds"))
        config = config_file(tmp_path, {"models": [{"at": "/dev/i2c-1:0x48", "class": "m.py:M"}]})
        seen = []
        for _, launcher, which in launchers(tmp_path):
            done = run(tmp_path, ["--config", config], dict(which, DEVSIM_PYTHON=None), launcher)
            assert done.returncode == 0, done.stderr
            seen.append(re.sub(r"pipe:\[[0-9]+\]", "pipe", (tmp_path / "fds").read_text()))
        assert len(set(seen)) == 1 and "devices.json" not in seen[0] and "devsim" not in seen[0], seen
    finally:
        os.close(extra)


@pytest.mark.parametrize("how", [signal.SIGTERM, signal.SIGKILL], ids=lambda s: signal.Signals(s).name)
def test_a_native_launcher_ended_while_the_command_runs_ends_it_and_leaves_nothing(tmp_path, how):
    worlds = tmp_path / "worlds"
    worlds.mkdir(mode=0o700)
    env = dict(os.environ, DEVSIM_WORLD_DIR=str(worlds), DEVSIM_PYTHON=str(tmp_path / "no-python"))
    env.pop("LD_PRELOAD", None)
    env.pop("DEVSIM_WORLD", None)
    # The command says where it is, then waits for its end.
    program = "import os, sys, time\nprint(os.getpid(), flush=True)\nwhile True:\n    time.sleep(3600)\n"
    launcher = subprocess.Popen([RUN, "--", sys.executable, "-c", program], env=env, stdout=subprocess.PIPE,
                                stderr=subprocess.PIPE)
    try:
        pid = int(launcher.stdout.readline())
        assert len(os.listdir(worlds)) == 1
        launcher.send_signal(how)  # passed on (SIGTERM), or the kernel's SIGTERM for a killed launcher
        assert launcher.wait(timeout=60) == -how
        wait_gone(pid)
        wait_empty(str(worlds))
    finally:
        if launcher.poll() is None:
            launcher.kill()
            launcher.wait()


def test_the_log_file_is_written_as_by_the_python_launcher(tmp_path):
    traced = config_file(tmp_path, {"trace": ["/dev/null"]}, "traced.json")
    program = ["--", "sh", "-c", "cat /dev/null; exit 4"]
    (tmp_path / "a folder").mkdir()
    written = []
    for _, launcher, which in launchers(tmp_path):
        # A new file, named relative to the current folder.
        done = run_in(tmp_path, ["--config", traced, "--log-file", "log.jsonl"] + program, which, launcher)
        assert (done.returncode, done.stderr) == (4, "")
        assert os.stat(tmp_path / "log.jsonl").st_mode & 0o777 == 0o666 & ~current_umask()
        written.append([{k: v for k, v in json.loads(line).items() if k not in ("pid", "time_ns")}
                        for line in (tmp_path / "log.jsonl").read_text().splitlines()])
        # A folder where the file would go: written whole, kept beside it, said so.
        done = run_in(tmp_path, ["--config", traced, "--log-file", "a folder"] + program, which, launcher)
        kept = [f for f in os.listdir(tmp_path) if f.startswith(".a folder.") and f.endswith(".part")]
        assert done.returncode == 4 and kept and done.stderr == (
            "sim/run: cannot write the log to %s: Is a directory; it is kept in %s\n" % (
                tmp_path / "a folder", tmp_path / kept[0])), done.stderr
        os.unlink(tmp_path / kept[0])
        # A command that does not start: no log, and nothing beside it.
        done = run_in(tmp_path, ["--log-file", "none.jsonl", "--", "no-such-program"], which, launcher)
        assert done.returncode == 127 and not (tmp_path / "none.jsonl").exists()
        assert sorted(os.listdir(tmp_path)) == ["a folder", "log.jsonl", "traced.json", "worlds"]
    assert all(w == written[0] for w in written) and [e["request"] for e in written[0]] == ["open", "read", "close"]


def current_umask():
    mask = os.umask(0)
    os.umask(mask)
    return mask


def run_in(tmp_path, args, env, launcher):
    worlds = tmp_path / "worlds"
    worlds.mkdir(mode=0o700, exist_ok=True)
    base = {k: v for k, v in os.environ.items() if k not in ("LD_PRELOAD", "DEVSIM_WORLD", "DEVSIM_LAUNCHER")}
    base.update(DEVSIM_WORLD_DIR=str(worlds))
    done = subprocess.run(launcher + args, capture_output=True, text=True, timeout=100, env=environment(base, env),
                          cwd=str(tmp_path))
    assert os.listdir(worlds) == []
    return done


VERSION = "python%d.%d" % sys.version_info[:2]
RECORDED = "../../../bin/devsim-run"
# Where an installed devsim-run finds its library and package: the layouts
# installers make, each with the installer's record naming the program (a
# venv, --prefix and --user: BASE/bin beside BASE/lib/pythonX.Y/site-packages;
# Debian's dist-packages; --target: TARGET/bin and TARGET, its record written
# for the scheme pip stages it in), and those where it cannot be sure, which
# it hands over. (the site folders and what their RECORD names, the site
# expected, or None: handed over)
LAYOUTS = {
    "venv": ({"lib/%s/site-packages" % VERSION: RECORDED}, "lib/%s/site-packages" % VERSION),
    "dist-packages": ({"lib/python3/dist-packages": RECORDED}, "lib/python3/dist-packages"),
    # (a version no machine has: handed over, the run goes to python3 on $PATH)
    "lib64, lib under another name": ({"lib/python3.99/site-packages": RECORDED, "lib64": "lib"},
                                      "lib/python3.99/site-packages"),
    "target": ({"": "../../bin/devsim-run"}, ""),
    "target, a record of a venv": ({"": RECORDED}, None),
    "another program recorded": ({"lib/python3.9/site-packages": "../../../bin/devsim-run-old"}, None),
    "no record": ({"lib/python3.9/site-packages": None}, None),
    "a site without the library": ({"lib/python3.9/site-packages": "no library"}, None),
    "two sites recording it": ({"lib/python3.9/site-packages": RECORDED, "lib/python3.10/site-packages": RECORDED},
                               None),
}


def layout_folder(tmp_path, name):
    return tmp_path / name.replace(" ", "-").replace(",", "")


def installed_layout(base, sites):
    """A copy of the native launcher installed in `base`, with `sites`."""
    (base / "bin").mkdir(parents=True)
    shutil.copy(LAUNCHER, base / "bin" / "devsim-run")
    for site, record in sites.items():
        if site == "lib64":
            os.symlink(record, base / site)
            continue
        package = base / site / "devsim"
        package.mkdir(parents=True)
        for name in os.listdir(os.path.join(SIM, "python", "devsim")):
            if name.endswith(".py"):
                os.symlink(os.path.join(SIM, "python", "devsim", name), package / name)
        if record != "no library":
            shutil.copy(LIBRARY, package / "libdevsim.so")
        info = base / site / "lorv-0.1.0.dist-info"
        info.mkdir()
        (info / "RECORD").write_text("devsim/__init__.py,sha256=x,1\n" + ("%s,sha256=x,1\n" % record if record else ""))


def test_the_installed_launcher_finds_its_own_library_or_hands_the_run_over(tmp_path):
    env = environment(os.environ, {"DEVSIM_LIBRARY": None, "PYTHONPATH": None, "LD_PRELOAD": None, "DEVSIM_WORLD": None,
                                   "DEVSIM_PROG": None, "DEVSIM_PYTHON": str(tmp_path / "no-python")})
    for name, (sites, expected) in LAYOUTS.items():
        base = layout_folder(tmp_path, name)
        installed_layout(base, sites)
        done = subprocess.run([str(base / "bin" / "devsim-run"), "--", "sh", "-c", 'printf %s "$DEVSIM_LIBRARY"'],
                              capture_output=True, text=True, timeout=100, env=env)
        if expected is None:
            assert (done.returncode, done.stderr) == (127, "devsim-run: cannot start the launcher's Python %s: "
                                                      "No such file or directory\n" % (tmp_path / "no-python")), name
        else:
            site = os.path.join(os.path.realpath(str(base)), expected) if expected else os.path.realpath(str(base))
            assert (done.returncode, done.stdout) == (0, os.path.join(site, "devsim", "libdevsim.so")), (name, done)
    # Handed over, the run goes to the interpreter beside the launcher (a
    # venv's), or the one given, and to the package of the launcher's own
    # site, whatever that interpreter would import by itself.
    model = tmp_path / "m.py"
    model.write_text("import sys\nclass M:\n    def __init__(self):\n        open(%r, 'w').write(repr("
                     "[sys.executable, sys.modules['devsim'].__file__]))\n    def read(self, n):\n"
                     "        return bytes(n)\n    def write(self, data):\n        pass\n" % str(tmp_path / "seen"))
    config = config_file(tmp_path, {"models": [{"at": "/dev/i2c-1:0x48", "class": str(model) + ":M"}]})
    bin_folder = tmp_path / "venv" / "bin"
    os.symlink(sys.executable, bin_folder / VERSION)
    # A venv's python3 where it has no pythonX.Y (3.8 makes none); not that
    # of another prefix, which may be another version; a distribution's
    # python3 for its lib/python3.
    other = layout_folder(tmp_path, "lib64, lib under another name")
    os.symlink(sys.executable, other / "bin" / "python3")
    os.symlink(sys.executable, tmp_path / "dist-packages" / "bin" / "python3")
    for name, given, python in (("venv", None, bin_folder / VERSION), ("target", sys.executable, sys.executable),
                                ("venv", None, bin_folder / "python3"),
                                ("dist-packages", None, tmp_path / "dist-packages" / "bin" / "python3"),
                                ("lib64, lib under another name", None, None)):
        if python == bin_folder / "python3":
            os.unlink(bin_folder / VERSION)
            os.symlink(sys.executable, bin_folder / "python3")
            (tmp_path / "venv" / "pyvenv.cfg").write_text("version = %d.%d.0\n" % sys.version_info[:2])
        done = subprocess.run([str(layout_folder(tmp_path, name) / "bin" / "devsim-run"), "--config", config, "--",
                               "true"],
                              capture_output=True, text=True, timeout=100, env=dict(env, DEVSIM_PYTHON=given)
                              if given else environment(env, {"DEVSIM_PYTHON": None}))
        assert done.returncode == 0, (name, done.stderr)
        seen = ast.literal_eval((tmp_path / "seen").read_text())
        site = os.path.join(os.path.realpath(str(layout_folder(tmp_path, name))), LAYOUTS[name][1])
        assert seen[1] == os.path.join(site, "devsim", "__init__.py"), name
        if python:
            assert seen[0] == str(python), name
        else:
            assert os.path.dirname(seen[0]) != str(other / "bin"), name
