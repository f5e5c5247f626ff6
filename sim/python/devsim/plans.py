"""What a launch is asked to do, checked whole before anything starts: the
configuration file, the models and serial peers, the log, a recording or a
replay, and the settings taken from the environment. Every refusal names
the file (or the option), the entry and what to do."""

import glob
import os
import re
from typing import Any, Dict, List, Mapping, NamedTuple, Optional, Set, Tuple

from . import config as _config
from . import model_host as _model_host
from . import models as _models
from . import recording as _recording
from .command_line import Choices, Refused

# The real device files a recording takes when no --record-path names them.
RECORDED_BY_DEFAULT = ("/dev/i2c-*", "/dev/gpiochip*", "/dev/ttyUSB*", "/dev/ttyACM*", "/dev/ttyAMA*")
# What an adapter of its own (not in the configuration) must be called.
ADAPTER_PATH = re.compile(r"/dev/i2c-[0-9]+")


class DeviceModel(NamedTuple):
    """A device played by the model process."""
    model: Any  # the user's object: read()/write(), or output_changed()
    describe: str  # "CLASS at TARGET", for messages
    errno: int  # what a failing request answers
    is_line: bool  # a GPIO line, not an I2C address


class SerialPeer(NamedTuple):
    name: str
    describe: str
    model: Any  # the user's object with received()
    path: Optional[str] = None  # the device path the program opens
    usb: Optional[Dict[str, Any]] = None  # its adapter's identity (config.serial_device)
    at: str = ""  # the entry, for messages
    paced: bool = False  # its bytes go at the rate of the program's line settings
    loopback: bool = False  # the stock loopback plug


class RecordPlan(NamedTuple):
    given: bool  # the paths came from --record-path
    paths: List[str]


class ReplayPlan(NamedTuple):
    entries: List[Dict[str, Any]]
    paths: List[str]
    timing: bool = False  # the recorded gaps between requests are waited out
    # (request, input field, the values it may take instead, or None for any) not compared
    tolerated: Tuple[Tuple[str, str, Optional[Tuple[Any, ...]]], ...] = ()
    mapped: Dict[str, str] = {}  # the path played -> the recorded path it plays


def absolute(path: str) -> str:
    return os.path.normpath(os.path.abspath(path))


def model_timeout(environ: Mapping[str, str], prog: str) -> None:
    """Refuses a $DEVSIM_MODEL_TIMEOUT that is no number of seconds above 0."""
    text = environ.get("DEVSIM_MODEL_TIMEOUT")
    if text and _model_host.seconds(text) is None:
        raise Refused("%s: DEVSIM_MODEL_TIMEOUT=%s: give the seconds a model may take to answer, a "
                      "number above 0 (2 when it is not set)" % (prog, text))


def log_plan(choices: List[str], prog: str) -> Dict[str, Any]:
    """The keyword arguments of devsim.log_options that the --log options ask for."""
    plan: Dict[str, Any] = {}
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


def record_plan(options: Choices, prog: str) -> Optional[RecordPlan]:
    """The paths a recording takes: those of --record-path, else the real
    device files of RECORDED_BY_DEFAULT that exist now (the simulated
    devices and serial peers of the run are added by the caller)."""
    if options.record_path and not options.record:
        raise Refused("%s: --record-path needs --record FILE" % prog)
    if not options.record:
        return None
    if options.replay:
        raise Refused("%s: give --record or --replay, not both" % prog)
    if options.log:
        raise Refused("%s: --record keeps every request of the recorded paths in the log: give no --log" % prog)
    if options.record_path:
        return RecordPlan(True, [absolute(p) for p in options.record_path])
    return RecordPlan(False, sorted(p for pattern in RECORDED_BY_DEFAULT for p in glob.glob(pattern)))


def replay_plan(options: Choices, prog: str) -> Optional[ReplayPlan]:
    """The recording to play, and the paths it plays."""
    if not options.replay and (options.replay_timing or options.tolerate or options.map):
        raise Refused("%s: --replay-timing, --tolerate and --map need --replay FILE" % prog)
    if not options.replay:
        return None
    try:
        entries = _recording.load(options.replay)
    except OSError as e:
        raise Refused("%s: cannot read the recording %s: %s" % (prog, options.replay, e.strerror)) from None
    except ValueError as e:
        raise Refused("devsim: %s" % e) from None
    tolerated = tuple(_tolerated(t, entries, options.replay, prog) for t in options.tolerate)
    mapped = _mapped(options.map, entries, options.replay, prog)
    if mapped:
        recorded_as = {recorded: played for played, recorded in mapped.items()}
        entries = [dict(e, path=recorded_as[e["path"]], _recorded=e["path"]) if e["path"] in recorded_as else e
                   for e in entries]
    return ReplayPlan(entries, sorted({e["path"] for e in entries}), options.replay_timing, tolerated, mapped)


def _tolerated(option: str, entries: List[Dict[str, Any]], source: str,
               prog: str) -> Tuple[str, str, Optional[Tuple[Any, ...]]]:
    """--tolerate KIND.FIELD[=VALUE,...]: an input field of one kind of
    request that the recording holds, which may differ from the recorded
    one (or only take one of the VALUEs instead, each as the log writes it:
    a number, bytes as hexadecimal text)."""
    name, sep, listed = option.partition("=")
    kind, _, field = name.rpartition(".")
    if not kind or not field or (sep and not listed):
        raise Refused("%s: --tolerate %s: give KIND.FIELD or KIND.FIELD=VALUE,..., a request and one of its "
                      "input fields (as write.buf or TCSETS.c_cflag=3261)" % (prog, option))
    recorded = [e[field] for e in entries if e["request"] == kind and field in _recording.inputs(e)
                and field != "request"]
    if not recorded:
        raise Refused("%s: --tolerate %s: no %s request of %s has an input field %s" % (
            prog, option, kind, source, field))
    if not sep:
        return kind, field, None
    # Each VALUE as the field is recorded: a number (decimal or 0x...), or text.
    numbers = isinstance(recorded[0], int)
    values: List[Any] = []
    for v in listed.split(","):
        if not numbers:
            values.append(v.lower())
        elif re.fullmatch(r"-?(0x[0-9a-fA-F]+|[0-9]+)", v):
            values.append(int(v, 0))
        else:
            raise Refused("%s: --tolerate %s: %s is no number, as %s.%s is recorded" % (prog, option, v, kind, field))
    return kind, field, tuple(values)


def _mapped(options: List[str], entries: List[Dict[str, Any]], source: str, prog: str) -> Dict[str, str]:
    """--map RECORDED=PATH: the path the program opens for each recorded one."""
    recorded = {e["path"] for e in entries}
    mapped: Dict[str, str] = {}
    for option in options:
        was, sep, now = option.partition("=")
        if not sep or not was or not now:
            raise Refused("%s: --map %s: give RECORDED=PATH" % (prog, option))
        if was not in recorded:
            raise Refused("%s: --map %s: %s is no path of %s" % (prog, option, was, source))
        if not now.startswith("/") or os.path.normpath(now) != now:
            raise Refused("%s: --map %s: %s is not an absolute, normalised path" % (prog, option, now))
        if was in mapped.values():
            raise Refused("%s: --map %s: %s is mapped twice" % (prog, option, was))
        if now in mapped or (now in recorded and now not in {m.partition("=")[0] for m in options}):
            raise Refused("%s: --map %s: %s is played for another path already" % (prog, option, now))
        mapped[now] = was
    return mapped


def read_config(path: str, prog: str) -> Any:
    try:
        with open(path, "rb") as f:
            text = f.read()
    except OSError:
        raise Refused("%s: cannot read the configuration file %s" % (prog, path)) from None
    try:
        return _config.parse_json(text)
    except ValueError as e:
        raise Refused("devsim: %s: %s" % (path, e)) from None


def beside(entry: Any, key: str, base: str) -> Any:
    """The entry with its model file's path made relative to `base`."""
    if isinstance(entry, dict) and isinstance(entry.get(key), str) and not os.path.isabs(entry[key]):
        entry = dict(entry, **{key: os.path.join(base, entry[key])})
    return entry


def instance_of(given: str) -> Any:
    """An instance of the class that ``FILE.py:CLASS`` names; Refused names the file and line."""
    try:
        cls = _models.load_class(given)
        try:
            return cls()
        except Exception as e:  # noqa: BLE001 - the user's constructor failed
            path = given.rpartition(":")[0]
            raise _models.ModelError("devsim: %s:%d: %s: %s" % (
                path, _models.line_in(path, e), type(e).__name__, e)) from None
    except _models.ModelError as e:
        raise Refused(str(e)) from None


def serial_plan(entries: Any, models: List[str], where: str) -> List[SerialPeer]:
    """The serial peers of the configuration's serial list and of --model ...@serial:NAME."""
    if not isinstance(entries, list):
        raise Refused("devsim: %s: serial: must be a list" % where)
    wanted: List[Tuple[Any, Any, Any, str, Tuple[Optional[str], Optional[Dict[str, Any]]], bool, bool]] = []
    for i, entry in enumerate(entries):
        at = "%s: serial[%d]" % (where, i)
        if not isinstance(entry, dict) or \
                set(entry) - {"name", "model", "script", "path", "usb", "loopback", "paced"}:
            raise Refused("devsim: %s: must be an object with name and model, script or loopback "
                          "(and path, usb, paced)" % at)
        for flag in ("paced", "loopback"):
            if not isinstance(entry.get(flag, False), bool):
                raise Refused("devsim: %s: %s: must be true or false" % (at, flag))
        if [k in entry for k in ("model", "script")].count(True) + entry.get("loopback", False) != 1:
            raise Refused("devsim: %s: give either model or script, or loopback: true" % at)
        try:
            device = _config.serial_device(entry, at)
        except _config.ConfigError as e:
            raise Refused("devsim: %s" % e) from None
        wanted.append((entry.get("name"), entry.get("model"), entry.get("script"), at, device,
                       entry.get("paced", False), entry.get("loopback", False)))
    for given in models:
        model, _, target = given.rpartition("@")
        wanted.append((target[len("serial:"):], model, None, "--model " + given, (None, None), False, False))
    peers: List[SerialPeer] = []
    names: Set[str] = set()
    paths: Set[str] = set()
    for name, model, script, at, (path, usb), paced, loopback in wanted:
        if path is not None and path in paths:
            raise Refused("devsim: %s.path: another serial peer is at %s" % (at, path))
        paths.add(path or "")
        if not isinstance(name, str) or not re.fullmatch(r"[A-Za-z0-9_]+", name) or name.upper() in names:
            raise Refused("devsim: %s: the name must be a new word of letters, digits and _" % at)
        names.add(name.upper())
        if loopback:
            peers.append(SerialPeer(name, "loopback plug", _models.Loopback(), path, usb, at, paced, True))
            continue
        if script is None and not isinstance(model, str):
            raise Refused("devsim: %s: model: must be FILE.py:CLASS" % at)
        try:
            if script is not None:
                peers.append(SerialPeer(name, "expect/respond script", _models.ExpectRespond(script),
                                        path, usb, at, paced))
            else:
                peers.append(SerialPeer(name, model, instance_of(model), path, usb, at, paced))
        except _models.ModelError as e:
            raise Refused(str(e)) from None
        except (ValueError, TypeError) as e:
            raise Refused("devsim: %s: %s" % (at, e)) from None
    return peers


def _wire_targets(targets: Any, chips: Mapping[str, int], at: str) -> None:
    """Refuses a wire to a line that no configured chip has."""
    listed = [targets] if isinstance(targets, str) else targets
    if not isinstance(listed, list) or not listed or not all(isinstance(t, str) for t in listed):
        raise Refused("devsim: %s: wire: must be a line CHIP:OFFSET, or a list of them" % at)
    for target in listed:
        chip, _, offset = target.rpartition(":")
        if chip and offset.isdigit() and chip not in chips:
            raise Refused("devsim: %s: wire: %s is not a configured chip: add it to the gpio list, "
                          "or correct the path" % (at, chip))
        if chip in chips and offset.isdigit() and int(offset) >= chips[chip]:
            raise Refused("devsim: %s: wire: %s has lines 0 to %d, not %s" % (
                at, chip, chips[chip] - 1, offset))


def _known(adapters: Mapping[str, Any], chips: Mapping[str, int]) -> str:
    known = sorted(adapters) + sorted(chips)
    return " (configured: %s)" % ", ".join(known) if known else " (none is configured)"


def device_models(entries: Any, cli: List[str], chips: Mapping[str, int],
                  adapters: Mapping[str, Set[int]],
                  where: str) -> Dict[Tuple[str, int], DeviceModel]:
    """The I2C and GPIO models: {(path, address or line): DeviceModel}.

    A model's target names a configured adapter (or an adapter of its own,
    /dev/i2c-N, made for it) or a line of a configured chip; a wire names
    lines of configured chips. `adapters` maps each configured adapter to
    the addresses of its memory devices."""
    if not isinstance(entries, list):
        raise Refused("devsim: %s: models: must be a list" % where)
    wanted: List[Tuple[Any, str, Dict[str, Any], str]] = []
    for i, entry in enumerate(entries):
        at = "%s: models[%d]" % (where, i)
        kinds = {"class", "register_map", "wire"} & set(entry if isinstance(entry, dict) else ())
        if not isinstance(entry, dict) or len(kinds) != 1 or set(entry) - kinds - {"at", "errno"}:
            raise Refused("devsim: %s: must be an object with at, and one of class, register_map, wire" % at)
        wanted.append((entry.get("at"), kinds.pop(), entry, at))
    for given in cli:
        named, _, target = given.rpartition("@")
        wanted.append((target, "class", {"class": named}, "--model " + given))
    found: Dict[Tuple[str, int], DeviceModel] = {}
    for target, kind, entry, at in wanted:
        path, _, unit_text = target.rpartition(":") if isinstance(target, str) else ("", "", "")
        try:
            unit = int(unit_text, 0)
        except ValueError:
            unit = -1
        is_line = path in chips
        if not path or unit < 0 or (not is_line and unit > 0x7F) or (is_line and unit >= chips[path]):
            raise Refused("devsim: %s: the target must be /dev/i2c-N:ADDRESS (0 to 0x7f), a line "
                          "CHIP:OFFSET of a configured chip, or serial:NAME" % at)
        if kind == "wire" and not is_line:
            raise Refused("devsim: %s: %s is not a configured chip: a wire sits on a line of a chip "
                          "of the gpio list; add the chip there, or correct the path" % (at, path))
        if not is_line and path not in adapters and not ADAPTER_PATH.fullmatch(path):
            raise Refused("devsim: %s: %s is neither a configured adapter nor an adapter's path "
                          "/dev/i2c-N: correct the path, or add the adapter to the i2c list%s" % (
                              at, path, _known(adapters, chips)))
        if not is_line and unit in adapters.get(path, ()):
            raise Refused("devsim: %s: %s is a memory device of the i2c list already: give it a "
                          "model or a memory, not both" % (at, target))
        if (path, unit) in found:
            raise Refused("devsim: %s: %s has a model already" % (at, target))
        err = _config.errno_value(entry.get("errno", "EIO"))
        if err is None:
            raise Refused("devsim: %s: errno: must be an errno number or name" % at)
        model: Any
        if kind == "class" and not isinstance(entry["class"], str):
            raise Refused("devsim: %s: class: must be FILE.py:CLASS" % at)
        try:
            if kind == "class":
                model, describe = instance_of(entry["class"]), entry["class"].rpartition(":")[2]
            elif kind == "register_map":
                given = entry["register_map"]
                if not isinstance(given, dict):
                    raise Refused("devsim: %s: register_map: must be an object" % at)
                model, describe = _models.RegisterMap(**given), "register map"
            else:
                _wire_targets(entry["wire"], chips, at)
                model, describe = _models.Wire(entry["wire"]), "wire"
        except (TypeError, ValueError) as e:
            raise Refused("devsim: %s: %s" % (at, e)) from None
        if is_line and not hasattr(model, "output_changed"):
            raise Refused("devsim: %s: %s is a line of a configured chip: its model has "
                          "output_changed(level), as a GPIO output's model does" % (at, target))
        if not is_line and not (hasattr(model, "read") and hasattr(model, "write")):
            raise Refused("devsim: %s: %s is an I2C address: its model has read(count) and "
                          "write(data)" % (at, target))
        place = "%s:%d" % (path, unit) if is_line else "%s:0x%02x" % (path, unit)
        found[(path, unit)] = DeviceModel(model, "%s at %s" % (describe, place), err, is_line)
    return found
