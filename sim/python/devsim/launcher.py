"""The launcher: ``devsim-run``, ``python -m devsim`` and the repository's ``sim/run``.

    devsim-run [--config FILE] [--world FILE] -- COMMAND [ARG...]
    devsim-run --record FILE [--record-path PATH]... -- COMMAND [ARG...]
    devsim-run --replay FILE -- COMMAND [ARG...]

It checks everything it is asked to do (devsim.plans), builds the world
under a name of its own and publishes it whole at its path
(devsim.world_file), starts the helpers and the command with the simulator
preloaded and waits for it (devsim.supervision); the world file goes when
the command has ended. The exit status is the command's (2 for a launch
that is refused).
"""

import json
import os
import signal
import sys
from typing import Any, Dict, List, Optional, Set

from . import _native
from . import config as _config
from . import model_host as _model_host
from . import plans as _plans
from . import recording as _recording
from . import replay_host as _replay_host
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


def write_log(lib: Any, path: str, paths: Optional[Set[str]] = None) -> int:
    """Writes the run's log, one JSON object a line, bytes as hexadecimal
    text; only the entries of `paths` when given, and then returns how
    many were written (-1 when all were)."""
    target = path if paths is None else path + ".all"
    err = lib.devsim_write_log(os.fsencode(target))
    if err < 0:
        raise OSError(-err, os.strerror(-err), target)
    if paths is None:
        return -1
    written = 0
    try:
        with open(target) as everything, open(path, "w") as kept:
            for line in everything:
                if json.loads(line)["path"] in paths:
                    kept.write(line)
                    written += 1
    finally:
        os.unlink(target)
    return written


def register_models(models: Dict[Any, _plans.DeviceModel], lib: Any, world: str) -> _supervision.Listening:
    """Hands the devices that have a model to the model process's socket."""
    for (path, unit), entry in models.items():
        done = (lib.devsim_watch_line if entry.is_line else lib.devsim_set_model)(os.fsencode(path), unit)
        if done < 0:
            raise Refused("devsim: the world has no room left for the model at %s:%#x" % (path, unit))
    bound = _supervision.bind_server(world, "models", _model_host.Host(dict(models)))
    lib.devsim_set_model_socket(os.fsencode(bound.socket_path))
    return bound


def register_replay(replay: _plans.ReplayPlan, source: str, lib: Any, world: str) -> _supervision.Listening:
    """Hands the recording's paths to the replay process's socket."""
    nodes = _recording.device_nodes(replay.entries)
    for path in replay.paths:
        major, minor = nodes.get(path, (0, 0))
        if lib.devsim_replay_path(os.fsencode(path), major, minor) < 0:
            raise Refused("devsim: the world has no room left to replay %s (at most 64 paths)" % path)
    bound = _supervision.bind_server(world, "replay", _replay_host.Player(replay.entries, source))
    lib.devsim_set_replay_socket(os.fsencode(bound.socket_path))
    return bound


def replay_verdict(started: _supervision.Server, status: int, prog: str) -> int:
    """Reports what the replay found; the run's status: the command's, or 1
    when the command succeeded but did not do what the recording holds."""
    summary: Dict[str, Any]
    try:
        summary = _replay_host.summary(started.socket_path)
    except (OSError, ValueError):
        summary = {"ok": False, "report": ["devsim: replay: the replay process did not answer at the end"]}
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
    lib = _native.load_library(library)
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
    adapters = {a["path"] for a in plan["i2c"]} if plan else set()
    device_plan = _plans.device_models(models, cli_devices, chips, adapters, where)
    simulated = sorted(adapters | set(chips)) + sorted({path for path, _ in device_plan} - set(chips))
    if replay and set(replay.paths) & set(simulated):
        raise Refused("devsim: %s: %s is simulated by the configuration too" % (
            options.replay, sorted(set(replay.paths) & set(simulated))[0]))

    world = WorldFile(options.world)
    world.create()
    lines: List[_supervision.PeerLine] = []
    waiting: List[_supervision.Listening] = []  # bound, not yet served
    servers: List[_supervision.Server] = []
    peer_pids: List[int] = []
    try:
        if plan is not None:
            try:
                _config.apply(plan, lib)
            except ValueError as e:
                raise Refused("%s: %s" % (options.config, e)) from None
        env = dict(os.environ)
        if device_plan:
            waiting.append(register_models(device_plan, lib, world.path))
        lines = _supervision.open_peer_lines(peers, env)
        # The program's side of each line is traced: the log holds both directions.
        for i, line in enumerate(lines):
            lib.devsim_trace(os.fsencode(line.path))
            if lib.devsim_serial_line_add(os.fsencode(line.path), 1 if line.loopback else 0) < 0:
                raise Refused("devsim: the world has no room left for serial peer %s" % line.name)
            hooks = _serial_peer.hooks_of(line.model)
            if hooks:
                lines[i] = line = _supervision.listen_for_hooks(world.path, line)
                lib.devsim_serial_hooks(os.fsencode(line.path), os.fsencode(line.socket_path), hooks)
        recorded: Set[str] = set()
        if recording:
            recorded = set(recording.paths)
            if not recording.given:
                recorded |= set(simulated) | {line.path for line in lines}
            for path in sorted(recorded - set(simulated)):
                if lib.devsim_trace(os.fsencode(path)) < 0:
                    raise Refused("devsim: the world has no room left to record %s (at most 64 paths)" % path)
        if replay:
            waiting.append(register_replay(replay, options.replay or "", lib, world.path))
        if lib.devsim_seal() < 0:
            raise Refused("devsim: the world has no room left to keep the configuration for reset()")
        apply_log_plan(logging, lib, prog)
        # Whole now: a harness waiting for the file may attach. The helpers
        # are forked only now, so that they share the published world's paths.
        world.publish()
        while waiting:
            servers.append(_supervision.fork_server(waiting.pop(0)))
        peer_pids = _supervision.start_peers(lines)
        status = _supervision.launch(command, env, world.path, library, prog)
        if options.log_file:
            status = _write(lib, options.log_file, None, "log", prog, status)
        if options.record and recording:
            status = _write(lib, options.record, recorded, "recording", prog, status,
                            recording_note(options.record, recorded, recording.given, prog))
        if replay:
            status = replay_verdict(servers[-1], status, prog)
        return status
    finally:
        _supervision.stop_peers(peer_pids, lines)
        for server in reversed(servers):
            _supervision.stop_server(server)
        for bound in waiting:
            bound.listener.close()
            try:
                os.unlink(bound.socket_path)
            except OSError:
                pass
        world.remove()


def _write(lib: Any, file: str, paths: Optional[Set[str]], what: str, prog: str, status: int,
           when_empty: Optional[str] = None) -> int:
    try:
        written = write_log(lib, file, paths)
    except OSError as e:
        print("%s: cannot write the %s to %s: %s" % (prog, what, file, e.strerror), file=sys.stderr)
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
    if status < 0:
        # The command died of a signal: so does the launcher, for its caller to see.
        sys.stdout.flush()
        if -status not in (signal.SIGKILL, signal.SIGSTOP):
            signal.signal(-status, signal.SIG_DFL)
        os.kill(os.getpid(), -status)
        status = 128 - status
    sys.exit(status)
