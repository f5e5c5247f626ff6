"""What a launch is asked to do, checked whole before anything starts: the
configuration file, the models and serial peers, the log, a recording or a
replay, and the settings taken from the environment. Every refusal names
the file (or the option), the entry and what to do."""

import glob
import json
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
    paced: bool = False  # its bytes go at the rate of the program's line settings
    loopback: bool = False  # the stock loopback plug


class RecordPlan(NamedTuple):
    given: bool  # the paths came from --record-path
    paths: List[str]


class ReplayPlan(NamedTuple):
    entries: List[Dict[str, Any]]
    paths: List[str]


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
    if not options.replay:
        return None
    try:
        entries = _recording.load(options.replay)
    except OSError as e:
        raise Refused("%s: cannot read the recording %s: %s" % (prog, options.replay, e.strerror)) from None
    except ValueError as e:
        raise Refused("devsim: %s" % e) from None
    return ReplayPlan(entries, sorted({e["path"] for e in entries}))


def read_config(path: str, prog: str) -> Any:
    try:
        with open(path, "rb") as f:
            text = f.read()
    except OSError:
        raise Refused("%s: cannot read the configuration file %s" % (prog, path)) from None
    try:
        return json.loads(text)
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
    wanted: List[Tuple[Any, Any, Any, str, bool, bool]] = []
    for i, entry in enumerate(entries):
        at = "%s: serial[%d]" % (where, i)
        if not isinstance(entry, dict) or set(entry) - {"name", "model", "script", "loopback", "paced"}:
            raise Refused("devsim: %s: must be an object with name and model, script or loopback "
                          "(and paced)" % at)
        for flag in ("paced", "loopback"):
            if not isinstance(entry.get(flag, False), bool):
                raise Refused("devsim: %s: %s: must be true or false" % (at, flag))
        if [k in entry for k in ("model", "script")].count(True) + entry.get("loopback", False) != 1:
            raise Refused("devsim: %s: give either model or script, or loopback: true" % at)
        wanted.append((entry.get("name"), entry.get("model"), entry.get("script"), at,
                       entry.get("paced", False), entry.get("loopback", False)))
    for given in models:
        model, _, target = given.rpartition("@")
        wanted.append((target[len("serial:"):], model, None, "--model " + given, False, False))
    peers: List[SerialPeer] = []
    names: Set[str] = set()
    for name, model, script, at, paced, loopback in wanted:
        if not isinstance(name, str) or not re.fullmatch(r"[A-Za-z0-9_]+", name) or name.upper() in names:
            raise Refused("devsim: %s: the name must be a new word of letters, digits and _" % at)
        names.add(name.upper())
        if loopback:
            peers.append(SerialPeer(name, "loopback plug", _models.Loopback(), paced, True))
            continue
        if script is None and not isinstance(model, str):
            raise Refused("devsim: %s: model: must be FILE.py:CLASS" % at)
        try:
            if script is not None:
                peers.append(SerialPeer(name, "expect/respond script", _models.ExpectRespond(script), paced))
            else:
                peers.append(SerialPeer(name, model, instance_of(model), paced))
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


def device_models(entries: Any, cli: List[str], chips: Mapping[str, int], adapters: Set[str],
                  where: str) -> Dict[Tuple[str, int], DeviceModel]:
    """The I2C and GPIO models: {(path, address or line): DeviceModel}.

    A model's target names a configured adapter (or an adapter of its own,
    /dev/i2c-N, made for it) or a line of a configured chip; a wire names
    lines of configured chips."""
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
                          "/dev/i2c-N: correct the path, or add the adapter to the i2c list" % (at, path))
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
