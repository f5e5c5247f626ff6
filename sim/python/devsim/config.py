"""The configuration document: checked here, then built into the world.

A document (a configuration file, or what ``devsim.configure`` is given) is
checked whole before anything of it is applied, so a bad one changes
nothing; the error names the place (``i2c[0].devices[0].address: ...``).
"""

import errno as errno_module
import json
import os
import re
from typing import Any, Callable, Dict, List, Optional, Set, Tuple


PATH_CAPACITY = 256  # the world's path fields, with the terminating zero
ADAPTER_NAME_CAPACITY = 48  # an adapter's name in the kernel (struct i2c_adapter), with its zero
NAME_CAPACITY = 32  # a chip's name and label, a line's name and consumer (GPIO_MAX_NAME_SIZE)
# A chip's lines at most, as a library from before devsim_max_lines() held them.
FALLBACK_MAX_LINES = 4096
MAX_MEMORY = 1 << 24


class ConfigError(ValueError):
    def __init__(self, where: str, what: str) -> None:
        super().__init__("%s: %s" % (where, what))


# A configuration nests a few levels (configuration, list, entry, ...);
# deeper is no configuration, and Python's JSON reader would recurse into it
# until it ends in a RecursionError.
MAX_DEPTH = 32
_JSON_TOKENS = re.compile(r'"(?:[^"\\]|\\.)*"|[\[\]{}]|\n')


def _no_deeper_than(text: str, limit: int) -> None:
    """Refuses JSON text that nests lists and objects more than `limit`
    deep, naming the line; strings are skipped whole, so brackets in them
    do not count."""
    depth = 0
    line = 1
    for token in _JSON_TOKENS.finditer(text):
        ch = token.group()
        if ch == "\n":
            line += 1
        elif ch in "[{":
            depth += 1
            if depth > limit:
                raise ConfigError("line %d" % line, "nests lists and objects more than %d deep" % limit)
        elif ch in "]}":
            depth -= 1
        else:
            line += ch.count("\n")


def _unique_keys(pairs: List[Tuple[str, Any]]) -> Dict[str, Any]:
    obj: Dict[str, Any] = {}
    for key, value in pairs:
        if key in obj:
            raise ValueError('the key "%s" is given twice in one object' % key)
        obj[key] = value
    return obj


def parse_json(data: bytes) -> Any:
    """A JSON document, refused (ValueError) when it is no UTF-8 JSON text,
    nests too deep or gives a key twice in one object."""
    try:
        text = data.decode("utf-8")
    except UnicodeDecodeError as e:
        raise ValueError("byte %d: not UTF-8 text" % e.start) from None
    _no_deeper_than(text, MAX_DEPTH)
    try:
        return json.loads(text, object_pairs_hook=_unique_keys)
    except RecursionError:  # a limit of the interpreter lower than MAX_DEPTH
        raise ValueError("nests lists and objects too deep") from None


def _keys(obj: Any, where: str, allowed: Set[str]) -> None:
    if not isinstance(obj, dict):
        raise ConfigError(where, "must be an object")
    for key in obj:
        if key not in allowed:
            raise ConfigError(where, 'unknown key "%s"' % key)


def _integer(value: Any, where: str, lo: int, hi: int) -> int:
    if not isinstance(value, int) or isinstance(value, bool):
        raise ConfigError(where, "must be an integer")
    if not lo <= value <= hi:
        raise ConfigError(where, "must be from %d to %d" % (lo, hi))
    return value


def _text(value: Any, where: str, capacity: int = 0, encode: Callable[[str], bytes] = str.encode) -> str:
    """A string the world can hold: no zero byte, nothing that is no
    character (a lone surrogate; a path's undecodable bytes are taken as
    os.fsencode gives them back), and within `capacity` with its zero."""
    if not isinstance(value, str):
        raise ConfigError(where, "must be a string")
    if "\0" in value:
        raise ConfigError(where, "holds a zero byte")
    try:
        size = len(encode(value))
    except UnicodeError:
        raise ConfigError(where, "holds a character that is no text (a lone surrogate)") from None
    if capacity and size >= capacity:
        raise ConfigError(where, "is longer than %d bytes" % (capacity - 1))
    return value


def _path(value: Any, where: str) -> str:
    """A path as the program opens it: absolute and normalised, as the
    simulator compares it (no "//", ".", ".." or trailing "/")."""
    path = _text(value, where, PATH_CAPACITY, os.fsencode)
    if not path.startswith("/"):
        raise ConfigError(where, "%r: must be an absolute path (/dev/...)" % path)
    normal = os.path.normpath(path)
    if normal.startswith("//"):
        normal = normal[1:]
    if normal != path or path == "/":
        raise ConfigError(where, "%r: must be a normalised path of a file: give %r" % (path, normal))
    return path


def errno_value(value: Any) -> Optional[int]:
    """An errno given as a number or as its name ("EIO"), or None."""
    if isinstance(value, int) and not isinstance(value, bool) and 0 < value < 4096:
        return value
    if isinstance(value, str) and value.startswith("E") and hasattr(errno_module, value):
        return int(getattr(errno_module, value))
    return None


def _errno(value: Any, where: str) -> int:
    err = errno_value(value)
    if err is None:
        raise ConfigError(where, "must be an errno number or name")
    return err


def _memory(value: Any, where: str) -> Tuple[bytes, int]:
    if isinstance(value, int) and not isinstance(value, bool):
        if not 1 <= value <= MAX_MEMORY:
            raise ConfigError(where, "size must be from 1 to %d" % MAX_MEMORY)
        return b"", value
    if isinstance(value, str):
        digits = "".join(ch for ch in value if ch not in " \n\t:")
        if len(digits) % 2:
            raise ConfigError(where, "hex text must have an even number of digits")
        try:
            data = bytes.fromhex(digits)
        except ValueError:
            raise ConfigError(where, "hex text holds a character that is not a hex digit") from None
        if not data:
            raise ConfigError(where, "hex text must hold at least one byte")
        if len(data) > MAX_MEMORY:
            raise ConfigError(where, "holds more than %d bytes" % MAX_MEMORY)
        return data, len(data)
    raise ConfigError(where, "must be a size or a hex string")


def _addresses(value: Any, where: str) -> List[int]:
    if value is None:
        return []
    if not isinstance(value, list):
        raise ConfigError(where, "must be a list of addresses")
    return [_integer(a, "%s[%d]" % (where, i), 0, 0x3FF) for i, a in enumerate(value)]


def _adapter_name(value: Any, where: str) -> str:
    """An adapter's name: one line of sysfs text that the kernel's 48-byte
    field holds with its terminating zero."""
    name = _text(value, where, ADAPTER_NAME_CAPACITY)
    if not name or "\n" in name:
        raise ConfigError(where, "must be one line of text, not empty")
    return name


def _i2c(entry: Any, where: str) -> Dict[str, Any]:
    _keys(entry, where, {"path", "name", "devices", "nack", "busy", "nack_errno", "funcs"})
    plan: Dict[str, Any] = {"path": _path(entry.get("path"), where + ".path"), "name": None, "nack_errno": -1,
                            "funcs": -1}
    if "name" in entry:
        plan["name"] = _adapter_name(entry["name"], where + ".name")
    if "nack_errno" in entry:
        plan["nack_errno"] = _errno(entry["nack_errno"], where + ".nack_errno")
    if "funcs" in entry:
        plan["funcs"] = _integer(entry["funcs"], where + ".funcs", 0, 0xFFFFFFFF)
    plan["nack"] = _addresses(entry.get("nack"), where + ".nack")
    plan["busy"] = _addresses(entry.get("busy"), where + ".busy")
    devices = entry.get("devices", [])
    if not isinstance(devices, list):
        raise ConfigError(where + ".devices", "must be a list")
    plan["devices"] = []
    taken: Dict[int, str] = {}
    for i, d in enumerate(devices):
        at = "%s.devices[%d]" % (where, i)
        _keys(d, at, {"address", "memory", "address_bytes"})
        address = _integer(d.get("address"), at + ".address", 0, 0x7F)
        if address in taken:
            raise ConfigError(at + ".address", "0x%02x is given already, at %s" % (address, taken[address]))
        taken[address] = at
        address_bytes = _integer(d.get("address_bytes", 1), at + ".address_bytes", 1, 2)
        data, size = _memory(d.get("memory"), at + ".memory")
        plan["devices"].append((address, data, size, address_bytes))
    return plan


def _offsets(value: Any, where: str, lines: int) -> Set[int]:
    """Line options given as a list of offsets, or as true (false) for all lines."""
    if value is None:
        return set()
    if isinstance(value, bool):
        return set(range(lines)) if value else set()
    if not isinstance(value, list):
        raise ConfigError(where, "must be a list of line offsets or a boolean")
    return {_integer(v, "%s[%d]" % (where, i), 0, lines - 1) for i, v in enumerate(value)}


def _per_line(value: Any, where: str, lines: int, allow_list: bool) -> List[Tuple[int, Any, str]]:
    """Per-line values given as {"offset": value}, or for names also as a list."""
    if value is None:
        return []
    if allow_list and isinstance(value, list):
        if len(value) > lines:
            raise ConfigError(where, "has more entries than the chip has lines")
        return [(i, v, "%s[%d]" % (where, i)) for i, v in enumerate(value)]
    if not isinstance(value, dict):
        raise ConfigError(where, "must be a list or an object" if allow_list else "must be an object")
    out = []
    for key, v in value.items():
        if not (isinstance(key, str) and key.isdigit() and int(key) < lines):
            raise ConfigError(where, '"%s" is not a line offset' % key)
        out.append((int(key), v, "%s.%s" % (where, key)))
    return out


def max_lines(lib: Any) -> int:
    """The lines a chip may have: what the library says, when it says."""
    if lib is not None and hasattr(lib, "devsim_max_lines"):
        return int(lib.devsim_max_lines())
    return FALLBACK_MAX_LINES


def _gpio(entry: Any, where: str, lib: Any) -> Dict[str, Any]:
    _keys(entry, where, {"path", "lines", "name", "label", "active_low", "used", "names",
                         "request_clears_active_low", "inputs", "pulls", "hogs"})
    path = _path(entry.get("path"), where + ".path")
    lines = _integer(entry.get("lines"), where + ".lines", 0, max_lines(lib))
    name = _text(entry.get("name", path.rsplit("/", 1)[-1][:NAME_CAPACITY - 1]), where + ".name",
                 NAME_CAPACITY)
    label = _text(entry.get("label", "devsim"), where + ".label", NAME_CAPACITY)
    line: List[Dict[str, Any]] = [dict() for _ in range(lines)]
    for off in _offsets(entry.get("active_low"), where + ".active_low", lines):
        line[off]["active_low"] = 1
    for off in _offsets(entry.get("request_clears_active_low"), where + ".request_clears_active_low",
                        lines):
        line[off]["clears"] = 1
    for off, v, at in _per_line(entry.get("used"), where + ".used", lines, False):
        line[off]["used"] = _text(v, at, NAME_CAPACITY)
    for off, v, at in _per_line(entry.get("names"), where + ".names", lines, True):
        line[off]["name"] = _text(v, at, NAME_CAPACITY)
    for off, v, at in _per_line(entry.get("inputs"), where + ".inputs", lines, False):
        line[off]["input"] = _integer(v, at, 0, 1)
    _gpio_sim_lines(entry, where, lines, line)
    return {"path": path, "lines": lines, "name": name, "label": label,
            "line": [(off, settings) for off, settings in enumerate(line) if settings]}


PULLS = {"pull-down": 0, "pull-up": 1}
HOG_DIRECTIONS = {"input": -1, "output-low": 0, "output-high": 1}


def _gpio_sim_lines(entry: Any, where: str, lines: int, line: List[Dict[str, Any]]) -> None:
    """A chip entry's pulls and hogs, in gpio-sim's words."""
    for off, v, at in _per_line(entry.get("pulls"), where + ".pulls", lines, False):
        if v not in PULLS:
            raise ConfigError(at, 'must be "pull-up" or "pull-down"')
        line[off]["pull"] = PULLS[v]
    for off, v, at in _per_line(entry.get("hogs"), where + ".hogs", lines, False):
        _keys(v, at, {"name", "direction"})
        if "used" in line[off]:
            raise ConfigError(at, "the line is in used already")
        if v.get("direction") not in HOG_DIRECTIONS:
            raise ConfigError(at + ".direction", 'must be "input", "output-high" or "output-low"')
        name = _text(v.get("name"), at + ".name")
        if not name:
            raise ConfigError(at + ".name", "must not be empty")
        line[off]["hog"] = (name, HOG_DIRECTIONS[v["direction"]])


def _fail(entry: Any, where: str, lib: Any) -> Tuple[str, str, int, int, int]:
    _keys(entry, where, {"path", "request", "errno", "times", "after"})
    request = _text(entry.get("request"), where + ".request")
    if lib is not None and not lib.devsim_known_request(request.encode()):
        raise ConfigError(where + ".request", "unknown request name %r" % request)
    return (_path(entry.get("path"), where + ".path"), request,
            _errno(entry.get("errno"), where + ".errno"),
            _integer(entry.get("times", 1), where + ".times", 1, 1 << 30),
            _integer(entry.get("after", 0), where + ".after", 0, 1 << 30))


def _each(doc: Any, key: str, check: Callable[[Any, str], Any]) -> List[Any]:
    items = doc.get(key, [])
    if not isinstance(items, list):
        raise ConfigError(key, "must be a list")
    return [check(item, "%s[%d]" % (key, i)) for i, item in enumerate(items)]


def check(doc: Any, lib: Any = None) -> Dict[str, List[Any]]:
    """The checked plan of a configuration document; ConfigError names the first fault."""
    if isinstance(doc, dict):
        for key in ("models", "serial"):
            if key in doc:
                raise ConfigError(key, "models and serial peers are given to the launcher (its "
                                  "configuration file or --model), not added to a running world")
    _keys(doc, "configuration", {"i2c", "gpio", "trace", "fail"})
    plan = {
        "i2c": _each(doc, "i2c", _i2c),
        "gpio": _each(doc, "gpio", lambda e, at: _gpio(e, at, lib)),
        "trace": _each(doc, "trace", _path),
        "fail": _each(doc, "fail", lambda e, at: _fail(e, at, lib)),
    }
    _once(plan)
    return plan


def _once(plan: Dict[str, List[Any]]) -> None:
    """Refuses a path given to two devices (or traced twice): the program
    could reach only one of them."""
    given: Dict[str, str] = {}
    places = [(a["path"], "i2c[%d].path" % i) for i, a in enumerate(plan["i2c"])]
    places += [(c["path"], "gpio[%d].path" % i) for i, c in enumerate(plan["gpio"])]
    for path, where in places:
        if path in given:
            raise ConfigError(where, "%s is given already, at %s" % (path, given[path]))
        given[path] = where
    traced: Dict[str, str] = {}
    for i, path in enumerate(plan["trace"]):
        if path in traced:
            raise ConfigError("trace[%d]" % i, "%s is given already, at %s" % (path, traced[path]))
        traced[path] = "trace[%d]" % i


def _done(result: int, what: str) -> None:
    if result == -errno_module.ENOSPC:
        raise ValueError("devsim: the world has no room left for %s" % what)
    if result == -errno_module.EEXIST:
        raise ValueError("devsim: cannot add %s: its path is another kind of device of the world "
                         "already (one path, one device)" % what)
    if result < 0:
        raise ValueError("devsim: cannot add %s: %s" % (what, os.strerror(-result)))


def apply(plan: Dict[str, List[Any]], lib: Any) -> None:
    """Builds a checked plan into the world of `lib`."""
    enc = os.fsencode
    for adapter in plan["i2c"]:
        path = enc(adapter["path"])
        what = "the adapter " + adapter["path"]
        name = None if adapter["name"] is None else adapter["name"].encode()
        _done(lib.devsim_add_adapter(path, name, adapter["nack_errno"], adapter["funcs"]), what)
        for address in adapter["nack"]:
            _done(lib.devsim_adapter_mark(path, address, 0), what)
        for address in adapter["busy"]:
            _done(lib.devsim_adapter_mark(path, address, 1), what)
        for address, data, size, address_bytes in adapter["devices"]:
            _done(lib.devsim_add_device(path, address, data, len(data), size, address_bytes),
                  "the device 0x%02x on %s" % (address, adapter["path"]))
    for chip in plan["gpio"]:
        path = enc(chip["path"])
        what = "the chip " + chip["path"]
        _done(lib.devsim_add_chip(path, chip["lines"], chip["name"].encode(), chip["label"].encode()),
              what)
        for off, s in chip["line"]:
            name, used = s.get("name"), s.get("used")
            _done(lib.devsim_set_line(path, off, None if name is None else name.encode(),
                                      None if used is None else used.encode(),
                                      s.get("active_low", 0), s.get("clears", 0), s.get("input", -1)),
                  what)
            if "pull" in s:
                _done(lib.devsim_gpio_set_pull(path, off, s["pull"]), what)
            if "hog" in s:
                _done(lib.devsim_gpio_hog(path, off, s["hog"][0].encode(), s["hog"][1]), what)
    for traced in plan["trace"]:
        _done(lib.devsim_trace(enc(traced)), "the traced path " + traced)
    for failing, request, err, times, after in plan["fail"]:
        _done(lib.devsim_fail(enc(failing), request.encode(), err, times, after), "a planned fault")


# A serial peer's USB identity: the sysfs attributes of its adapter.
USB_TEXT_FIELDS = ("serial", "manufacturer", "product_name", "interface")
USB_FIELDS = ("vendor", "product", "interface_number") + USB_TEXT_FIELDS
SERIAL_NAME = re.compile(r"tty[A-Za-z]+[0-9]+")


def serial_device(entry: Dict[str, Any], where: str) -> Tuple[Optional[str], Optional[Dict[str, Any]]]:
    """A serial entry's "path" (the device path the program opens) and
    "usb" (the adapter's identity), checked; (None, None) without them."""
    path: Optional[str] = None
    if "path" in entry:
        path = _path(entry["path"], where + ".path")
        if not path.startswith("/") or os.path.normpath(path) != path or path == "/":
            raise ConfigError(where + ".path", "must be an absolute path without . or .. parts, "
                              "as /dev/ttyUSB0")
    if "usb" not in entry:
        return path, None
    at = where + ".usb"
    usb = entry["usb"]
    _keys(usb, at, set(USB_FIELDS))
    name = (path or "").rsplit("/", 1)[-1]
    if path is None or not re.fullmatch(r"tty(USB|ACM)[0-9]+", name):
        raise ConfigError(at, "needs a path named as the kernel names a USB serial port "
                          "(/dev/ttyUSBn, /dev/ttyACMn)")
    ids: Dict[str, Any] = {}
    for key in ("vendor", "product"):
        value = usb.get(key)
        if not isinstance(value, str) or not re.fullmatch(r"[0-9a-fA-F]{4}", value):
            raise ConfigError("%s.%s" % (at, key), "must be 4 hex digits, as \"0403\"")
        ids[key] = value.lower()
    ids["interface_number"] = _integer(usb.get("interface_number", 0), at + ".interface_number", 0, 255)
    for key in USB_TEXT_FIELDS:
        if key in usb:
            text = _text(usb[key], "%s.%s" % (at, key))
            if "\n" in text or "\0" in text or len(text.encode()) > 126:
                raise ConfigError("%s.%s" % (at, key), "must be one line of at most 126 bytes")
            ids[key] = text
    return path, ids
