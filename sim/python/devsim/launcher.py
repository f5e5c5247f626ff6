"""The launcher: ``devsim-run``, ``python -m devsim`` and the repository's ``sim/run``.

    devsim-run [--config FILE] [--world FILE] -- COMMAND [ARG...]
    devsim-run --record FILE [--record-path PATH]... -- COMMAND [ARG...]
    devsim-run --replay FILE -- COMMAND [ARG...]

It checks the configuration, creates the world file and builds the devices
into it, then runs the command with the simulator preloaded and waits for
it; the world file goes when the command has ended. The exit status is the
command's (2 for a configuration that is refused).
"""

import glob
import json
import os
import re
import shutil
import signal
import struct
import subprocess
import sys
import tempfile
import tty

from . import _native
from . import config as _config
from . import model_host as _model_host
from . import models as _models
from . import recording as _recording
from . import replay_host as _replay_host
from . import serial_peer as _serial_peer

USAGE = ("usage: %s [--config FILE] [--world FILE] [--model FILE.py:CLASS@TARGET]... "
         "[--log off|keep=N|path=PATH|request=NAME]... [--log-file FILE] "
         "[--record FILE [--record-path PATH]... | --replay FILE] -- COMMAND [ARG...]")
# The real device files a recording takes when no --record-path names them.
RECORDED_BY_DEFAULT = ("/dev/i2c-*", "/dev/gpiochip*", "/dev/ttyUSB*", "/dev/ttyACM*", "/dev/ttyAMA*")
SANITIZERS = ("libasan", "libtsan", "libubsan", "liblsan", "libhwasan", "libclang_rt.")


class Refused(Exception):
    """A launch that cannot go ahead: the message, for standard error, and the exit status."""

    def __init__(self, message, status=2):
        super().__init__(message)
        self.status = status


def parse(argv, prog):
    options = {"config": None, "world": None, "model": [], "log": [], "log-file": None,
               "record": None, "record-path": [], "replay": None}
    i = 0
    while i < len(argv):
        arg = argv[i]
        name = arg[2:].split("=", 1)[0] if arg.startswith("--") else None
        if name in options:
            if "=" in arg:
                value = arg.split("=", 1)[1]
                i += 1
            elif i + 1 < len(argv):
                value = argv[i + 1]
                i += 2
            else:
                raise Refused(USAGE % prog)
            if isinstance(options[name], list):
                options[name].append(value)
            else:
                options[name] = value
        elif arg == "--":
            i += 1
            break
        elif arg in ("-h", "--help"):
            raise Refused(USAGE % prog)
        else:
            break
    command = argv[i:]
    if not command:
        raise Refused(USAGE % prog)
    return options, command


def log_plan(choices, prog):
    """The keyword arguments of devsim.log_options that the --log options ask for."""
    plan = {}
    for choice in choices:
        key, eq, value = choice.partition("=")
        if choice == "off":
            plan["enabled"] = False
        elif eq and key == "keep" and value.isdigit() and int(value) > 0:
            plan["keep"] = int(value)
        elif eq and key in ("path", "request") and value:
            plan[key] = value
        else:
            raise Refused("%s: --log %s: give off, keep=N, path=PATH or request=NAME" % (prog, choice))
    return plan


def apply_log_plan(plan, lib, prog):
    path, request = plan.get("path"), plan.get("request")
    if request is not None and not lib.devsim_known_request(request.encode()):
        raise Refused("%s: --log request=%s: not a request name the simulator knows" % (prog, request))
    where = None if path is None else os.fsencode(os.path.normpath(os.path.abspath(path)))
    lib.devsim_set_log(0 if plan.get("enabled") is False else 1, plan.get("keep", 0), where,
                       None if request is None else request.encode())


def write_log(lib, path, paths=None):
    """The run's log, one JSON object a line, bytes as hexadecimal text;
    only the entries of `paths` when given."""
    target = path if paths is None else path + ".all"
    err = lib.devsim_write_log(os.fsencode(target))
    if err < 0:
        raise OSError(-err, os.strerror(-err), target)
    if paths is None:
        return
    try:
        with open(target) as everything, open(path, "w") as kept:
            for line in everything:
                if json.loads(line)["path"] in paths:
                    kept.write(line)
    finally:
        os.unlink(target)


def _absolute(path):
    return os.path.normpath(os.path.abspath(path))


def record_plan(options, prog):
    """The paths a recording takes: those of --record-path, else the real
    device files of RECORDED_BY_DEFAULT that exist now (the simulated
    devices and serial peers of the run are added by the caller)."""
    if options["record-path"] and not options["record"]:
        raise Refused("%s: --record-path needs --record FILE" % prog)
    if not options["record"]:
        return None
    if options["replay"]:
        raise Refused("%s: give --record or --replay, not both" % prog)
    if options["log"]:
        raise Refused("%s: --record keeps every request of the recorded paths in the log: give no --log" % prog)
    if options["record-path"]:
        return {"given": True, "paths": [_absolute(p) for p in options["record-path"]]}
    return {"given": False, "paths": sorted(p for pattern in RECORDED_BY_DEFAULT for p in glob.glob(pattern))}


def replay_plan(options, prog):
    """The recording to play, and the paths it plays."""
    if not options["replay"]:
        return None
    try:
        entries = _recording.load(options["replay"])
    except OSError as e:
        raise Refused("%s: cannot read the recording %s: %s" % (prog, options["replay"], e.strerror)) from None
    except ValueError as e:
        raise Refused("devsim: %s" % e) from None
    return entries, sorted({e["path"] for e in entries})


def start_replay(replay, source, lib, world):
    """The replay process: forked from here, it answers the requests on the
    recording's paths. Returns its pid and socket path."""
    entries, paths = replay
    nodes = _recording.device_nodes(entries)
    for path in paths:
        major, minor = nodes.get(path, (0, 0))
        if lib.devsim_replay_path(os.fsencode(path), major, minor) < 0:
            raise Refused("devsim: the world has no room left to replay %s (at most 64 paths)" % path)
    started = fork_server(world, "replay", _replay_host.Player(entries, source))
    lib.devsim_set_replay_socket(os.fsencode(started[1]))
    return started


def replay_verdict(started, status, prog):
    """Reports what the replay found; the run's status: the command's, or 1
    when the command succeeded but did not do what the recording holds."""
    try:
        summary = _replay_host.summary(started[1])
    except (OSError, ValueError):
        summary = {"ok": False, "report": ["devsim: replay: the replay process did not answer at the end"]}
    for line in summary["report"]:
        print(line, file=sys.stderr)
    if summary["ok"]:
        return status
    print("%s: the run does not match the recording" % prog, file=sys.stderr)
    return status or 1


def read_config(path, prog):
    try:
        with open(path, "rb") as f:
            text = f.read()
    except OSError:
        raise Refused("%s: cannot read the configuration file %s" % (prog, path)) from None
    try:
        doc = json.loads(text)
    except ValueError as e:
        raise Refused("devsim: %s: %s" % (path, e)) from None
    return doc


def preload_list(lib, current):
    """Sanitizer runtimes must stay first in LD_PRELOAD; the simulator goes
    right after them and before every other entry already there."""
    first, rest = [], []
    for entry in current.replace(" ", ":").split(":"):
        if not entry or entry == lib:
            continue
        (first if os.path.basename(entry).startswith(SANITIZERS) else rest).append(entry)
    return ":".join(first + [lib] + rest)


def world_dir():
    # tmpfs keeps the world in memory; the file is sparse either way.
    for d in (os.environ.get("DEVSIM_WORLD_DIR"), "/dev/shm"):
        if d and os.path.isdir(d) and os.access(d, os.W_OK):
            return d
    return tempfile.gettempdir()


def _beside(entry, key, base):
    """The entry with its model file's path made relative to `base`."""
    if isinstance(entry, dict) and isinstance(entry.get(key), str) and not os.path.isabs(entry[key]):
        entry = dict(entry, **{key: os.path.join(base, entry[key])})
    return entry


def serial_plan(entries, models, where):
    """The serial peers: (name, description, model instance) for each."""
    if not isinstance(entries, list):
        raise Refused("devsim: %s: serial: must be a list" % where)
    wanted = []
    for i, entry in enumerate(entries):
        at = "%s: serial[%d]" % (where, i)
        if not isinstance(entry, dict) or set(entry) - {"name", "model", "script"}:
            raise Refused("devsim: %s: must be an object with name and model or script" % at)
        if ("model" in entry) == ("script" in entry):
            raise Refused("devsim: %s: give either model or script" % at)
        wanted.append((entry.get("name"), entry.get("model"), entry.get("script"), at))
    for given in models:
        model, _, target = given.rpartition("@")
        wanted.append((target[len("serial:"):], model, None, "--model " + given))
    peers, names = [], set()
    for name, model, script, at in wanted:
        if not isinstance(name, str) or not re.fullmatch(r"[A-Za-z0-9_]+", name) or name.upper() in names:
            raise Refused("devsim: %s: the name must be a new word of letters, digits and _" % at)
        names.add(name.upper())
        try:
            if script is not None:
                peers.append((name, "expect/respond script", _models.ExpectRespond(script)))
            else:
                peers.append((name, model, instance_of(model)))
        except _models.ModelError as e:
            raise Refused(str(e)) from None
        except (ValueError, TypeError) as e:
            raise Refused("devsim: %s: %s" % (at, e)) from None
    return peers


def instance_of(given):
    """An instance of the class that ``FILE.py:CLASS`` names; Refused names the file and line."""
    try:
        cls = _models.load_class(given)
        try:
            return cls()
        except Exception as e:  # noqa: BLE001 - the user's constructor failed
            path = given.rpartition(":")[0]
            raise _models.ModelError("devsim: %s:%d: %s: %s" % (
                path, _models._line_in(path, e), type(e).__name__, e)) from None
    except _models.ModelError as e:
        raise Refused(str(e)) from None


def device_models(entries, cli, chips, where):
    """The I2C and GPIO models: {(path, address or line): (model, description, errno)}."""
    if not isinstance(entries, list):
        raise Refused("devsim: %s: models: must be a list" % where)
    wanted = []
    for i, entry in enumerate(entries):
        at = "%s: models[%d]" % (where, i)
        kinds = {"class", "register_map", "wire"} & set(entry if isinstance(entry, dict) else ())
        if not isinstance(entry, dict) or len(kinds) != 1 or set(entry) - kinds - {"at", "errno"}:
            raise Refused("devsim: %s: must be an object with at, and one of class, register_map, wire" % at)
        wanted.append((entry.get("at"), kinds.pop(), entry, at))
    for given in cli:
        model, _, target = given.rpartition("@")
        wanted.append((target, "class", {"class": model}, "--model " + given))
    found = {}
    for target, kind, entry, at in wanted:
        path, _, unit = target.rpartition(":") if isinstance(target, str) else ("", "", "")
        try:
            unit = int(unit, 0)
        except ValueError:
            unit = -1
        is_line = path in chips
        if not path or unit < 0 or (not is_line and unit > 0x7F) or (is_line and unit >= chips[path]):
            raise Refused("devsim: %s: the target must be /dev/i2c-N:ADDRESS (0 to 0x7f), a line "
                          "CHIP:OFFSET of a configured chip, or serial:NAME" % at)
        if (path, unit) in found:
            raise Refused("devsim: %s: %s has a model already" % (at, target))
        err = _config.errno_value(entry.get("errno", "EIO"))
        if err is None:
            raise Refused("devsim: %s: errno: must be an errno number or name" % at)
        try:
            if kind == "class":
                model, describe = instance_of(entry["class"]), entry["class"].rpartition(":")[2]
            elif kind == "register_map":
                given = entry["register_map"]
                model, describe = _models.RegisterMap(**given) if isinstance(given, dict) else None, "register map"
            else:
                model, describe = _models.Wire(entry["wire"]), "wire"
        except (TypeError, ValueError) as e:
            raise Refused("devsim: %s: %s" % (at, e)) from None
        if model is None:
            raise Refused("devsim: %s: register_map: must be an object" % at)
        if is_line != (kind == "wire" or hasattr(model, "output_changed")) or (
                not is_line and not (hasattr(model, "read") and hasattr(model, "write"))):
            raise Refused("devsim: %s: a model of an I2C device has read() and write(), one of a GPIO "
                          "output has output_changed()" % at)
        found[(path, unit)] = (model, "%s at %s" % (describe, target), err, is_line)
    return found


def start_models(models, lib, world):
    """The model process, when any device has a model: forked from here, so
    that it shares the world. Returns its pid and socket path, or None."""
    if not models:
        return None
    for (path, unit), (_, _, _, is_line) in models.items():
        done = (lib.devsim_watch_line if is_line else lib.devsim_set_model)(os.fsencode(path), unit)
        if done < 0:
            raise Refused("devsim: the world has no room left for the model at %s:%#x" % (path, unit))
    started = fork_server(world, "models", _model_host.Host(models))
    lib.devsim_set_model_socket(os.fsencode(started[1]))
    return started


def fork_server(world, name, server):
    """Forks a process that answers the library over a Unix socket beside the
    world file (`server.serve(listener)`); its pid and socket path."""
    socket_path = world + "." + name
    if len(os.fsencode(socket_path)) > 100:  # a Unix socket's path is short
        socket_path = os.path.join(tempfile.mkdtemp(prefix="devsim-"), name)
    listener = _model_host.listen(socket_path)
    sys.stdout.flush()
    sys.stderr.flush()
    pid = os.fork()
    if pid == 0:
        for s in (signal.SIGINT, signal.SIGQUIT, signal.SIGTERM, signal.SIGHUP):
            signal.signal(s, signal.SIG_DFL)
        _model_host.serve(server, listener)
    listener.close()
    return pid, socket_path


def stop_server(started):
    if started is None:
        return
    pid, socket_path = started
    try:
        os.kill(pid, signal.SIGTERM)
        os.waitpid(pid, 0)
    except OSError:
        pass
    try:
        os.unlink(socket_path)
    except OSError:
        pass


def start_peers(peers, env):
    """A pty pair for each serial peer, its far end played by the model in a
    forked process. Returns what to close and end after the run."""
    started = []
    for name, describe, model in peers:
        master, slave = os.openpty()
        tty.setraw(slave)  # the line discipline passes bytes as they are, until the program sets it
        path = os.ttyname(slave)
        pid = os.fork()
        if pid == 0:
            os.close(slave)
            for _, other_slave, _ in started:
                os.close(other_slave)
            for s in (signal.SIGINT, signal.SIGQUIT, signal.SIGTERM, signal.SIGHUP):
                signal.signal(s, signal.SIG_DFL)
            _serial_peer.serve(name, describe, model, master)
        os.close(master)
        env["DEVSIM_SERIAL_" + name.upper()] = path
        # The launcher keeps the line open, so that the program can close
        # and open it again without the peer seeing a hang-up.
        started.append((pid, slave, path))
    return started


def stop_peers(started):
    for pid, slave, _ in started:
        try:
            os.kill(pid, signal.SIGTERM)
            os.waitpid(pid, 0)
        except OSError:
            pass
        os.close(slave)


def run(argv, prog):
    options, command = parse(argv, prog)
    logging = log_plan(options["log"], prog)
    recording = record_plan(options, prog)
    replay = replay_plan(options, prog)
    library = os.path.abspath(_native.library_path())
    if not os.path.exists(library):
        raise Refused("devsim: the simulator library is missing: %s" % library)
    plan = None
    serial, models = [], []
    lib = _native.load_library(library)
    if options["config"]:
        doc = read_config(options["config"], prog)
        if isinstance(doc, dict):
            doc = dict(doc)
            serial, models = doc.pop("serial", []), doc.pop("models", [])
        try:
            plan = _config.check(doc, lib)
        except _config.ConfigError as e:
            raise Refused("devsim: %s: %s" % (options["config"], e)) from None
    where = options["config"] or "--model"
    if options["config"]:
        # Model files named in the configuration are found beside it.
        base = os.path.dirname(os.path.abspath(options["config"]))
        serial = [_beside(e, "model", base) for e in serial] if isinstance(serial, list) else serial
        models = [_beside(e, "class", base) for e in models] if isinstance(models, list) else models
    cli_serial = [m for m in options["model"] if m.rpartition("@")[2].startswith("serial:")]
    cli_devices = [m for m in options["model"] if m not in cli_serial]
    peers = serial_plan(serial, cli_serial, where)
    chips = {c["path"]: c["lines"] for c in plan["gpio"]} if plan else {}
    device_plan = device_models(models, cli_devices, chips, where)
    simulated = sorted({a["path"] for a in plan["i2c"]} | set(chips) if plan else set()) + \
        sorted({path for path, _ in device_plan} - set(chips))
    if replay and set(replay[1]) & set(simulated):
        raise Refused("devsim: %s: %s is simulated by the configuration too" % (
            options["replay"], sorted(set(replay[1]) & set(simulated))[0]))

    if options["world"]:
        world = os.path.abspath(options["world"])
    else:
        fd, world = tempfile.mkstemp(prefix="devsim-%d-" % os.getpid(), suffix=".world",
                                     dir=world_dir())
        os.close(fd)
        os.unlink(world)  # created again, exclusively, by the library
    try:
        _native.create_world(world)
    except OSError as e:
        raise Refused(str(e)) from None
    try:
        if plan is not None:
            try:
                _config.apply(plan, lib)
            except ValueError as e:
                raise Refused("%s: %s" % (options["config"], e)) from None
        env = dict(os.environ)
        model_process = start_models(device_plan, lib, world)
        replay_process = None
        started = start_peers(peers, env)
        try:
            # The program's side of each line is traced: the log holds both directions.
            for _, _, path in started:
                lib.devsim_trace(os.fsencode(path))
            recorded = None
            if recording:
                recorded = set(recording["paths"])
                if not recording["given"]:
                    recorded |= set(simulated) | {path for _, _, path in started}
                for path in sorted(recorded - set(simulated)):
                    if lib.devsim_trace(os.fsencode(path)) < 0:
                        raise Refused("devsim: the world has no room left to record %s (at most 64 paths)" % path)
            if replay:
                replay_process = start_replay(replay, options["replay"], lib, world)
            if lib.devsim_seal() < 0:
                raise Refused("devsim: the world has no room left to keep the configuration for reset()")
            apply_log_plan(logging, lib, prog)
            status = launch(command, env, world, library, prog)
            for file, paths, what in ((options["log-file"], None, "log"),
                                      (options["record"], recorded, "recording")):
                if not file:
                    continue
                try:
                    write_log(lib, file, paths)
                except OSError as e:
                    print("%s: cannot write the %s to %s: %s" % (prog, what, file, e.strerror), file=sys.stderr)
                    status = status or 2
            if replay_process:
                status = replay_verdict(replay_process, status, prog)
            return status
        finally:
            stop_peers(started)
            stop_server(replay_process)
            stop_server(model_process)
    finally:
        try:
            os.unlink(world)
        except OSError:
            pass
        # The simulated sysfs that processes of the run made beside the
        # world, and the FIFOs behind their GPIO event descriptors.
        shutil.rmtree(world + ".sys", ignore_errors=True)
        shutil.rmtree(world + ".events", ignore_errors=True)


def statically_linked(path):
    """Whether `path` is an ELF executable without a program interpreter:
    the dynamic loader never runs for it, so LD_PRELOAD cannot reach it."""
    try:
        with open(path, "rb") as f:
            ident = f.read(64)
            if len(ident) < 52 or ident[:4] != b"\x7fELF" or ident[4] not in (1, 2) or ident[5] not in (1, 2):
                return False
            wide, order = ident[4] == 2, "<" if ident[5] == 1 else ">"
            if wide:
                phoff, = struct.unpack_from(order + "Q", ident, 32)
                phentsize, phnum = struct.unpack_from(order + "HH", ident, 54)
            else:
                phoff, = struct.unpack_from(order + "I", ident, 28)
                phentsize, phnum = struct.unpack_from(order + "HH", ident, 42)
            f.seek(phoff)
            table = f.read(phentsize * phnum)
    except OSError:
        return False
    PT_INTERP = 3
    return all(struct.unpack_from(order + "I", table, i * phentsize)[0] != PT_INTERP
               for i in range(len(table) // max(phentsize, 1)))


def launch(command, env, world, library, prog):
    program = shutil.which(command[0], path=env.get("PATH"))
    if program and statically_linked(program):
        raise Refused("%s: %s is statically linked: the simulator cannot reach its calls, which "
                      "would go to the real devices; run a dynamically linked build of it" % (prog, program))
    env.pop("DEVSIM_CONFIG", None)
    env["DEVSIM_WORLD"] = world
    env["DEVSIM_LIBRARY"] = library
    env["LD_PRELOAD"] = preload_list(library, env.get("LD_PRELOAD", ""))
    return wait_for(command, env, prog)


def wait_for(command, env, prog):
    try:
        child = subprocess.Popen(command, env=env, restore_signals=True)
    except OSError as e:
        raise Refused("%s: cannot run %s: %s" % (prog, command[0], e.strerror), 127) from None
    # A terminal's ^C and ^\ reach the command itself (one process group);
    # the launcher outlives them to clean up. (Ignored only now: an ignored
    # signal would stay ignored in the command.) Other signals are passed on.
    for s in (signal.SIGINT, signal.SIGQUIT):
        signal.signal(s, signal.SIG_IGN)

    def forward(signum, _frame):
        child.send_signal(signum)

    for s in (signal.SIGTERM, signal.SIGHUP, signal.SIGUSR1, signal.SIGUSR2):
        signal.signal(s, forward)
    return child.wait()


def main(argv=None, prog=None):
    prog = prog or os.environ.get("DEVSIM_PROG") or "devsim-run"
    try:
        status = run(sys.argv[1:] if argv is None else argv, prog)
    except Refused as e:
        print(e, file=sys.stderr)
        status = e.status
    if status < 0:
        # The command died of a signal: so does the launcher, for its caller to see.
        sys.stdout.flush()
        if -status not in (signal.SIGKILL, signal.SIGSTOP):
            signal.signal(-status, signal.SIG_DFL)
        os.kill(os.getpid(), -status)
        status = 128 - status
    sys.exit(status)
