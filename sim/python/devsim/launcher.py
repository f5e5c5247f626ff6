"""The launcher: ``devsim-run``, ``python -m devsim`` and the repository's ``sim/run``.

    devsim-run [--config FILE] [--world FILE] -- COMMAND [ARG...]
    devsim-run --record FILE [--record-path PATH]... -- COMMAND [ARG...]
    devsim-run --replay FILE [--replay-timing] [--tolerate KIND.FIELD[=VALUE,...]]...
               [--map RECORDED=PATH]... -- COMMAND [ARG...]

It checks everything it is asked to do (devsim.plans), builds the world
under a name of its own and publishes it whole at its path
(devsim.world_file), starts the helpers and the command with the simulator
preloaded and waits for it (devsim.supervision); the world file goes when
the command has ended. The exit status is the command's (2 for a launch
that is refused).
"""

import errno
import json
import os
import signal
import sys
import tempfile
from typing import Any, Dict, List, Optional, Set

from . import _native
from . import config as _config
from . import model_host as _model_host
from . import models as _models
from . import plans as _plans
from . import recording as _recording
from . import serial_peer as _serial_peer
from . import supervision as _supervision
from .command_line import Refused, parse
from .world_file import WorldFile


def apply_log_plan(plan: Dict[str, Any], lib: Any, prog: str) -> None:
    path, request = plan.get("path"), plan.get("request")
    if request is not None and not lib.devsim_known_request(request.encode()):
        raise Refused("%s: --log request=%s: not a request name the simulator knows" % (prog, request))
    where = None if path is None else os.fsencode(_plans.absolute(path))
    lib.devsim_set_log(0 if plan.get("enabled") is False else 1, plan.get("keep", 0), where,
                       None if request is None else request.encode())


class Stopped(Exception):
    """The launcher was asked to end (SIGTERM, SIGINT, SIGHUP) before or
    after the command: the run's files go, then it dies of the signal."""

    def __init__(self, signum: int) -> None:
        super().__init__(signum)
        self.signum = signum


STOPPING = (signal.SIGTERM, signal.SIGINT, signal.SIGHUP)


def _stopped(signum: int, _frame: Any) -> None:
    raise Stopped(signum)


class Output:
    """A file the run writes when the command has ended (--log-file,
    --record), opened before the command starts: a folder that is missing
    or not writable fails the run before anything runs. It is written under
    a new name beside the file and put in its place whole, so that the file
    it replaces (or anything beside it) is never lost or written through."""

    def __init__(self, path: str, what: str, prog: str) -> None:
        self.path, self.what = os.path.abspath(path), what
        folder, name = os.path.split(self.path)
        try:
            self.fd, self.part = tempfile.mkstemp(prefix="." + name + ".", suffix=".part", dir=folder)
        except OSError as e:
            raise Refused("%s: cannot write the %s to %s: %s" % (prog, what, path, e.strerror)) from None

    def commit(self) -> None:
        mask = os.umask(0)
        os.umask(mask)
        os.fchmod(self.fd, 0o666 & ~mask)
        os.close(self.fd)
        self.fd = -1
        os.rename(self.part, self.path)
        self.part = ""

    def discard(self) -> None:
        if self.fd >= 0:
            os.close(self.fd)
            self.fd = -1
        if self.part:
            try:
                os.unlink(self.part)
            except OSError:
                pass
            self.part = ""


def write_log(lib: Any, scratch: str, out: Output, paths: Optional[Set[str]] = None) -> int:
    """Writes the run's log into `out`, one JSON object a line, bytes as
    hexadecimal text; only the entries of `paths` when given, and then
    returns how many were written (-1 when all were). The library writes
    it first to `scratch`, in the run's private folder."""
    err = lib.devsim_write_log(os.fsencode(scratch))
    if err < 0:
        raise OSError(-err, os.strerror(-err), scratch)
    written = 0
    try:
        with open(scratch, "rb") as everything, open(out.fd, "wb", closefd=False) as kept:
            for line in everything:
                if paths is None or json.loads(line)["path"] in paths:
                    kept.write(line)
                    written += 1
    finally:
        os.unlink(scratch)
    out.commit()
    return -1 if paths is None else written


def lay_wires(models: Dict[Any, _plans.DeviceModel], lib: Any) -> Dict[Any, _plans.DeviceModel]:
    """Joins each wire's output to its inputs in the world (the library
    drives them while the output is held, as a board's wire does); the
    models left over are those the model process plays: a user's own class
    built on Wire too, whose hooks may do more than the wire."""
    others: Dict[Any, _plans.DeviceModel] = {}
    for (path, unit), entry in models.items():
        if type(entry.model) is not _models.Wire:
            others[(path, unit)] = entry
            continue
        for chip, offset in entry.model.targets:
            if lib.devsim_gpio_wire(os.fsencode(path), unit, os.fsencode(chip), offset) < 0:
                raise Refused("devsim: %s: %s:%d is joined to another output by a wire already" % (
                    entry.describe, chip, offset))
    return others


def register_models(models: Dict[Any, _plans.DeviceModel], lib: Any, folder: str) -> _supervision.Listening:
    """Hands the devices that have a model to the model process's socket."""
    for (path, unit), entry in models.items():
        done = (lib.devsim_watch_line if entry.is_line else lib.devsim_set_model)(os.fsencode(path), unit)
        if done < 0:
            raise Refused("devsim: the world has no room left for the model at %s:%#x" % (path, unit))
    bound = _supervision.bind_server(folder, "models", _model_host.Host(dict(models)))
    lib.devsim_set_model_socket(os.fsencode(bound.socket_path))
    return bound


def register_replay(replay: _plans.ReplayPlan, source: str, lib: Any, folder: str) -> _supervision.Listening:
    """Hands the recording's paths to the replay process's socket."""
    nodes = _recording.device_nodes(replay.entries)
    for path in replay.paths:
        major, minor = nodes.get(path, (0, 0))
        if lib.devsim_replay_path(os.fsencode(path), major, minor) < 0:
            raise Refused("devsim: the world has no room left to replay %s (at most 64 paths)" % path)
    from . import replay_host as _replay_host  # only a replay needs it
    bound = _supervision.bind_server(folder, "replay", _replay_host.Player(
        replay.entries, source, replay.timing, replay.tolerated))
    lib.devsim_set_replay_socket(os.fsencode(bound.socket_path))
    return bound


def register_serial_paths(peers: List[_plans.SerialPeer], lines: List[_supervision.PeerLine],
                          lib: Any) -> None:
    """The device path of each peer that has one opens its pty; its USB
    identity goes into the simulated sysfs (and the line keeps it, for its
    peer to show the port again when it is plugged back)."""
    port = 0
    for i, (peer, line) in enumerate(zip(peers, lines)):
        if peer.path is None:
            continue
        blob = b""
        if peer.usb is not None:
            from . import serial_sysfs as _serial_sysfs
            port += 1
            lines[i] = line = line._replace(usb=_serial_sysfs.Port(os.path.basename(peer.path), peer.usb, port))
            blob = line.usb.records(line.path)
        err = lib.devsim_serial_path(os.fsencode(peer.path), os.fsencode(line.path), blob, len(blob))
        if err < 0:
            why = {-errno.EEXIST: "a simulated device of the configuration is at that path",
                   -errno.ENOSPC: "the world has room for 8 serial peers with a path",
                   -errno.E2BIG: "its usb texts are too long for the simulated sysfs"}
            raise Refused("devsim: %s.path: %s" % (peer.at, why.get(err, os.strerror(-err))))


def _ended(pid: int) -> str:
    """How a helper process that no longer answers ended, if it did."""
    try:
        done, status = os.waitpid(pid, os.WNOHANG)
    except OSError:
        return ""
    if not done:
        return ""
    if os.WIFSIGNALED(status):
        return ": it was killed by signal %d" % os.WTERMSIG(status)
    return ": it ended with status %d" % os.WEXITSTATUS(status)


def replay_verdict(started: _supervision.Server, status: int, prog: str) -> int:
    """Reports what the replay found; the run's status: the command's, or 1
    when the command succeeded but did not do what the recording holds."""
    from . import replay_host as _replay_host
    summary: Dict[str, Any]
    try:
        summary = _replay_host.summary(started.socket_path)
    except (OSError, ValueError):
        summary = {"ok": False, "report": ["devsim: replay: the replay process did not answer at the end%s; "
                                           "the requests it did not answer failed with EIO" % _ended(started.pid)]}
    for line in summary["report"]:
        print(line, file=sys.stderr)
    if summary["ok"]:
        return status
    print("%s: the run does not match the recording" % prog, file=sys.stderr)
    return status or 1


def recording_note(file: str, recorded: Set[str], given: bool, prog: str) -> str:
    """What to tell the user of a recording that holds no request."""
    if not recorded:
        return ("%s: warning: the recording %s is empty: none of %s is on this machine and the run "
                "simulates no device; name the devices to record with --record-path PATH" % (
                    prog, file, ", ".join(_plans.RECORDED_BY_DEFAULT)))
    return ("%s: warning: the recording %s is empty: the command made no request on %s%s" % (
        prog, file, ", ".join(sorted(recorded)),
        "" if given else "; name the devices to record with --record-path PATH"))


def run(argv: List[str], prog: str) -> int:
    # Until the command runs (and after it), an ending signal ends the
    # launch through the clean-up below.
    for s in STOPPING:
        signal.signal(s, _stopped)
    options, command = parse(argv, prog)
    _plans.model_timeout(os.environ, prog)
    logging = _plans.log_plan(options.log, prog)
    recording = _plans.record_plan(options, prog)
    replay = _plans.replay_plan(options, prog)
    library = os.path.abspath(_native.library_path())
    if not os.path.exists(library):
        raise Refused("devsim: the simulator library is missing: %s" % library)
    plan = None
    serial: Any = []
    models: Any = []
    try:
        lib = _native.load_library(library)
    except _native.SimulatorNotLoaded as e:
        raise Refused("%s%s" % (e, " (DEVSIM_LIBRARY)" if os.environ.get("DEVSIM_LIBRARY") else "")) from None
    if options.config:
        doc = _plans.read_config(options.config, prog)
        if isinstance(doc, dict):
            doc = dict(doc)
            serial, models = doc.pop("serial", []), doc.pop("models", [])
        try:
            plan = _config.check(doc, lib)
        except _config.ConfigError as e:
            raise Refused("devsim: %s: %s" % (options.config, e)) from None
        # Model files named in the configuration are found beside it.
        base = os.path.dirname(os.path.abspath(options.config))
        serial = [_plans.beside(e, "model", base) for e in serial] if isinstance(serial, list) else serial
        models = [_plans.beside(e, "class", base) for e in models] if isinstance(models, list) else models
    where = options.config or "--model"
    cli_serial = [m for m in options.model if m.rpartition("@")[2].startswith("serial:")]
    cli_devices = [m for m in options.model if m not in cli_serial]
    peers = _plans.serial_plan(serial, cli_serial, where)
    chips = {c["path"]: c["lines"] for c in plan["gpio"]} if plan else {}
    adapters = {a["path"]: {d[0] for d in a["devices"]} for a in plan["i2c"]} if plan else {}
    device_plan = _plans.device_models(models, cli_devices, chips, adapters, where)
    simulated = sorted(set(adapters) | set(chips)) + sorted({path for path, _ in device_plan} - set(chips))
    if replay and set(replay.paths) & set(simulated):
        raise Refused("devsim: %s: %s is simulated by the configuration too" % (
            options.replay, sorted(set(replay.paths) & set(simulated))[0]))

    outputs: Dict[str, Output] = {}
    world = WorldFile(options.world)
    lines: List[_supervision.PeerLine] = []
    waiting: List[_supervision.Listening] = []  # bound, not yet served
    servers: List[_supervision.Server] = []
    peer_pids: List[int] = []
    try:
        if options.log_file:
            outputs["log"] = Output(options.log_file, "log", prog)
        if options.record and recording:
            outputs["recording"] = Output(options.record, "recording", prog)
        world.create(prog)
        if plan is not None:
            try:
                _config.apply(plan, lib)
            except ValueError as e:
                raise Refused("%s: %s" % (options.config, e)) from None
        env = dict(os.environ)
        device_plan = lay_wires(device_plan, lib)
        if replay and replay.timing:
            # A request waits for its recorded gap as well as for the answer.
            longest = _recording.longest_gap(replay.entries)
            env["DEVSIM_MODEL_TIMEOUT"] = "%.9g" % (_model_host.model_timeout() + longest)
        if device_plan:
            waiting.append(register_models(device_plan, lib, world.folder))
        lines = _supervision.open_peer_lines(peers, env)
        register_serial_paths(peers, lines, lib)
        # The program's side of each line is traced: the log holds both directions.
        for i, line in enumerate(lines):
            lib.devsim_trace(os.fsencode(line.path))
            if lib.devsim_serial_line_add(os.fsencode(line.path), 1 if line.loopback else 0) < 0:
                raise Refused("devsim: the world has no room left for serial peer %s" % line.name)
            lines[i] = line = _supervision.listen_for_plugs(world.folder, line)
            lib.devsim_serial_plug_socket(os.fsencode(line.path), os.fsencode(line.plug_socket))
            hooks = _serial_peer.hooks_of(line.model)
            if hooks:
                lines[i] = line = _supervision.listen_for_hooks(world.folder, line)
                lib.devsim_serial_hooks(os.fsencode(line.path), os.fsencode(line.socket_path), hooks)
        recorded: Set[str] = set()
        if recording:
            recorded = set(recording.paths)
            if not recording.given:
                recorded |= set(simulated) | {line.path for line in lines}
                recorded |= {peer.path for peer in peers if peer.path}  # as the program opened it
            for path in sorted(recorded - set(simulated)):
                if lib.devsim_trace(os.fsencode(path)) < 0:
                    raise Refused("devsim: the world has no room left to record %s (at most 64 paths)" % path)
        if replay:
            waiting.append(register_replay(replay, options.replay or "", lib, world.folder))
        if lib.devsim_seal() < 0:
            raise Refused("devsim: the world has no room left to keep the configuration for reset()")
        apply_log_plan(logging, lib, prog)
        # Whole now: a harness waiting for the file may attach. The helpers
        # are forked only now, so that they share the published world's paths.
        world.publish()
        while waiting:
            servers.append(_supervision.fork_server(waiting.pop(0), world.to_cleaner))
            world.watch_group(servers[-1].pid)
        peer_pids = _supervision.start_peers(lines, world.to_cleaner)
        for pid in peer_pids:
            world.watch_group(pid)
        status = _supervision.launch(command, env, world.path, library, prog)
        scratch = os.path.join(world.folder, "log")
        if "log" in outputs:
            status = _write(lib, scratch, outputs["log"], None, prog, status)
        if "recording" in outputs and recording:
            status = _write(lib, scratch, outputs["recording"], recorded, prog, status,
                            recording_note(options.record or "", recorded, recording.given, prog))
        if replay:
            status = replay_verdict(servers[-1], status, prog)
        return status
    finally:
        # A second signal does not cut the clean-up short.
        for s in STOPPING:
            signal.signal(s, signal.SIG_IGN)
        _supervision.stop_peers(peer_pids, lines)
        for server in reversed(servers):
            _supervision.stop_server(server)
        for bound in waiting:
            bound.listener.close()
            _supervision.remove_socket(bound.socket_path)
        for out in outputs.values():
            out.discard()
        world.remove()


def _write(lib: Any, scratch: str, out: Output, paths: Optional[Set[str]], prog: str, status: int,
           when_empty: Optional[str] = None) -> int:
    try:
        written = write_log(lib, scratch, out, paths)
    except OSError as e:
        kept = ""
        if out.fd < 0 and out.part:
            # Written whole, but it could not take the file's place.
            kept, out.part = "; it is kept in %s" % out.part, ""
        print("%s: cannot write the %s to %s: %s%s" % (prog, out.what, out.path, e.strerror, kept),
              file=sys.stderr)
        return status or 2
    if written == 0 and when_empty:
        print(when_empty, file=sys.stderr)
    return status


def main(argv: Optional[List[str]] = None, prog: Optional[str] = None) -> None:
    prog = prog or os.environ.get("DEVSIM_PROG") or "devsim-run"
    try:
        status = run(sys.argv[1:] if argv is None else argv, prog)
    except Refused as e:
        print(e, file=sys.stderr)
        status = e.status
    except Stopped as e:
        status = -e.signum
    if status < 0:
        # The command died of a signal: so does the launcher, for its caller to see.
        sys.stdout.flush()
        if -status not in (signal.SIGKILL, signal.SIGSTOP):
            signal.signal(-status, signal.SIG_DFL)
        os.kill(os.getpid(), -status)
        status = 128 - status
    sys.exit(status)
