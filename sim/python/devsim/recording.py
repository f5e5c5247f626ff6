"""Recordings: the requests a program made on device paths, one log entry a
line (``sim/run --record FILE``), and what can be made of them.

An entry is a log entry (see sim/README.md, Log entries) with bytes as
hexadecimal text. Its fields are of three kinds: the entry's own (path,
process, time, result), what the program handed in (the inputs: they must
be the same when the recording is played back), and what the device handed
back (the outputs: the replay writes them back into the program's memory).
OUTPUTS says, per request, which decoded fields are outputs; every other
decoded field is an input. How a field lies in the kernel's structure is
the simulator library's business: it decodes the structures into fields
when recording and writes the recorded fields back when replaying.
"""

import errno
import json
import re
from typing import Any, Callable, Dict, Iterable, List, Optional, Tuple, Union

# A recording's entry, as its line decodes (and "_line": its line number).
Entry = Dict[str, Any]

# The entry's own fields, neither input nor output.
META = frozenset(("path", "request", "descriptor", "result", "pid", "time_ns", "repeats", "injected"))

_TERMIOS = ("c_iflag", "c_oflag", "c_cflag", "c_lflag", "c_line", "c_cc", "c_ispeed", "c_ospeed")
_POLLS = ("ppoll", "poll", "select", "pselect6", "epoll_wait", "epoll_pwait", "epoll_pwait2")
_LINE_INFO_V2 = ("name", "consumer", "flags", "attrs")

# What the device (the kernel) hands back, per request. In I2C_RDWR the
# bytes of the read messages are outputs too (see inputs()).
OUTPUTS: Dict[str, Tuple[str, ...]] = {
    # The device numbers of the character device that an open reached.
    "open": ("major", "minor"),
    "read": ("buf",),
    "I2C_FUNCS": ("funcs",),
    "I2C_SMBUS": ("reply",),
    "GPIO_GET_CHIPINFO_IOCTL": ("name", "label", "lines"),
    "GPIO_GET_LINEINFO_IOCTL": ("flags", "name", "consumer"),
    "GPIO_GET_LINEINFO_WATCH_IOCTL": ("flags", "name", "consumer"),
    "GPIO_GET_LINEHANDLE_IOCTL": ("fd",),
    "GPIOHANDLE_GET_LINE_VALUES_IOCTL": ("values",),
    "GPIO_GET_LINEEVENT_IOCTL": ("fd",),
    "GPIO_V2_GET_LINEINFO_IOCTL": _LINE_INFO_V2,
    "GPIO_V2_GET_LINEINFO_WATCH_IOCTL": _LINE_INFO_V2,
    "GPIO_V2_GET_LINE_IOCTL": ("fd",),
    "GPIO_V2_LINE_GET_VALUES_IOCTL": ("bits",),
    "TCGETS": _TERMIOS,
    "TCGETS2": _TERMIOS,
    "FIONREAD": ("value",),
    "TIOCOUTQ": ("value",),
    "TIOCMGET": ("value",),
    "TIOCGEXCL": ("value",),
}
OUTPUTS.update({name: ("revents",) for name in _POLLS})

# Requests that the file layer answers for every file before a driver sees
# them: the replay answers them from the descriptor that stands for the
# device, so they are not part of the recorded exchange.
FILE_LAYER = frozenset(("FIONBIO", "FIOCLEX", "FIONCLEX", "FIOASYNC"))

I2C_M_RD = 0x0001
I2C_SMBUS_READ = 1
I2C_SMBUS_BYTE, I2C_SMBUS_BYTE_DATA, I2C_SMBUS_WORD_DATA = 1, 2, 3
I2C_SMBUS_I2C_BLOCK_BROKEN, I2C_SMBUS_I2C_BLOCK_DATA = 6, 8


def load(path: str) -> List[Entry]:
    """The entries of a recording file, oldest first, each checked field by
    field (see check()); ValueError names the file, the line and the field
    of the first fault."""
    entries: List[Entry] = []
    with open(path) as f:
        for number, line in enumerate(f, 1):
            if not line.strip():
                continue
            where = "%s:%d" % (path, number)
            if _nesting(line) > MAX_NESTING:
                raise ValueError("%s: nested deeper than the %d levels of a log entry" % (where, MAX_NESTING))
            try:
                entry = json.loads(line)
            except ValueError as e:
                raise ValueError("%s: %s" % (where, e)) from None
            if not isinstance(entry, dict) or not isinstance(entry.get("path"), str) or \
                    not isinstance(entry.get("request"), str) or type(entry.get("result")) is not int:
                raise ValueError("%s: not a log entry with path, request and result" % where)
            fault = check(entry)
            if fault:
                raise ValueError("%s: field %s %s" % (where, fault[0], fault[1]))
            entry["_line"] = number
            entries.append(entry)
    return entries


# How deep a log entry nests: an entry, its list of messages or attributes,
# one of them (and a list of numbers in an object of a list, with room).
MAX_NESTING = 4


_TEXT_IN_JSON = re.compile(r'"[^"\\]*(?:\\.[^"\\]*)*"')
_BRACKETS = re.compile(r"[\[\]{}]")


def _nesting(line: str) -> int:
    """The deepest nesting of lists and objects in a line of JSON, counted
    before it is parsed (the parser recurses; a hostile line must not)."""
    opened = line.count("[") + line.count("{")
    if opened <= MAX_NESTING:
        return opened  # no deeper than that, whatever is text
    depth = deepest = 0
    for bracket in _BRACKETS.findall(_TEXT_IN_JSON.sub("", line)):
        if bracket in "[{":
            depth += 1
            deepest = max(deepest, depth)
        else:
            depth -= 1
    return deepest


# The fields of the log, by kind: what each must hold to be played back.
# The ranges are the widest the log writes (64 bits); whether a value fits
# the program's structure (a 32-bit field, a buffer of the program's length)
# is checked where it is written, at the request.
_U64, _I64 = (0, 2 ** 64 - 1), (-2 ** 63, 2 ** 63 - 1)
_BYTES = frozenset(("buf", "c_cc", "consumer_label", "data", "reply"))
_TEXT = frozenset(("consumer", "label", "name"))
_NULLABLE = frozenset(("buf", "c_ispeed", "c_ospeed", "timeout_ns"))
_SIGNED = frozenset(("arg", "events", "fd", "level", "revents", "timeout_ns", "value", "pid", "descriptor"))
_UNSIGNED = frozenset((
    "addr", "bits", "c_cflag", "c_iflag", "c_ispeed", "c_lflag", "c_line", "c_oflag", "c_ospeed", "command",
    "count", "debounce_period_us", "event_buffer_size", "eventflags", "flags", "funcs", "handleflags", "id", "len",
    "line_offset", "lineoffset", "lines", "major", "mask", "minor", "nmsgs", "num_attrs", "num_lines", "offset",
    "read_write", "size", "time_ns", "repeats"))
_HEX = re.compile(r"(?:[0-9a-fA-F]{2})*")
_NUMBER_LISTS = frozenset(("default_values", "lineoffsets", "offsets"))
# An errno is at most 4095; a count the kernel returns fits 32 bits.
_RESULT = (-4095, 2 ** 31 - 1)
# What a successful request must have handed back to be played: the rest of
# OUTPUTS may be absent where the request handed it no room.
_REQUIRED: Dict[str, Tuple[str, ...]] = {
             "read": ("buf",), "I2C_FUNCS": ("funcs",), "GPIO_GET_CHIPINFO_IOCTL": ("name", "label", "lines"),
             "GPIO_GET_LINEINFO_IOCTL": ("flags", "name", "consumer"),
             "GPIO_GET_LINEINFO_WATCH_IOCTL": ("flags", "name", "consumer"),
             "GPIOHANDLE_GET_LINE_VALUES_IOCTL": ("values",), "GPIO_V2_LINE_GET_VALUES_IOCTL": ("bits",),
             "FIONREAD": ("value",), "TIOCOUTQ": ("value",), "TIOCMGET": ("value",), "TIOCGEXCL": ("value",)}
_REQUIRED.update({name: ("name", "consumer", "flags", "attrs") for name in
                  ("GPIO_V2_GET_LINEINFO_IOCTL", "GPIO_V2_GET_LINEINFO_WATCH_IOCTL")})
_REQUIRED.update({name: ("revents",) for name in _POLLS})
_MAX_MSGS, _MAX_MSG_LEN = 42, 8192  # I2C_RDWR_IOCTL_MAX_MSGS, and i2c-dev's longest message

Fault = Tuple[str, str]  # the field as the log names it ("msgs[1].buf") and what is wrong with it


def _kind(value: Any) -> str:
    if value is None:
        return "null"
    if isinstance(value, bool):
        return "a boolean"
    if isinstance(value, int):
        return "a number"
    if isinstance(value, float):
        return "a fraction"
    if isinstance(value, str):
        return "text"
    return "a list" if isinstance(value, list) else "an object"


def _number(name: str, value: Any, low: int, high: int) -> Optional[Fault]:
    if type(value) is not int:
        return name, "is %s, not a number" % _kind(value)
    if not low <= value <= high:
        return name, "is %d, out of %d..%d" % (value, low, high)
    return None


def _field(name: str, key: str, value: Any) -> Optional[Fault]:
    """The fault of one field named `key` (shown as `name`), if any."""
    if value is None and key in _NULLABLE:
        return None
    if key in _BYTES:
        if not isinstance(value, str):
            return name, "is %s, not bytes as hexadecimal text" % _kind(value)
        try:
            bytes.fromhex(value)
        except ValueError:
            return name, "is not hexadecimal text"
        if len(value) % 2 or " " in value:
            return name, "is not hexadecimal text"
        return None
    if key in _TEXT:
        return None if isinstance(value, str) else (name, "is %s, not text" % _kind(value))
    if key in _UNSIGNED:
        return _number(name, value, *_U64)
    if key in _SIGNED:
        return _number(name, value, *_I64)
    if key in _NUMBER_LISTS or (key == "values" and isinstance(value, list)):
        if not isinstance(value, list):
            return name, "is %s, not a list of numbers" % _kind(value)
        for i, item in enumerate(value):
            fault = _number("%s[%d]" % (name, i), item, *_U64)
            if fault:
                return fault
        return None
    if key == "values":
        return _number(name, value, *_U64)
    if key in ("msgs", "attrs"):
        if not isinstance(value, list):
            return name, "is %s, not a list" % _kind(value)
        for i, item in enumerate(value):
            inner = "%s[%d]" % (name, i)
            if not isinstance(item, dict):
                return inner, "is %s, not an object" % _kind(item)
            for k, v in item.items():
                fault = _field("%s.%s" % (inner, k), k, v)
                if fault:
                    return fault
        return None
    return None  # a field the replay neither compares by kind nor writes back


def check(entry: Entry) -> Optional[Fault]:
    """The first field of a log entry that cannot be played back as it is:
    a wrong type, a value out of the log's range, bytes that are not
    hexadecimal text, an output a successful request must have handed back
    and did not, a count of bytes other than the request's own. None for a
    sound entry."""
    request, result = entry["request"], entry["result"]
    fault = _number("result", result, *_RESULT)
    if fault:
        return fault
    for key, value in entry.items():
        # The common fields that are sound, at once; the rest, and any fault, field by field.
        if key in _UNSIGNED and type(value) is int and 0 <= value <= _U64[1]:
            continue
        if key in _SIGNED and type(value) is int and _I64[0] <= value <= _I64[1]:
            continue
        if key in _BYTES and type(value) is str and _HEX.fullmatch(value):
            continue
        if key not in ("path", "request", "result"):
            fault = _field(key, key, value)
            if fault:
                return fault
    if result < 0:
        return None
    for key in _REQUIRED.get(request, ()):
        if key not in entry:
            return key, "is missing"
    count = entry.get("count")
    if request in ("read", "write") and isinstance(count, int) and result > count:
        return "result", "is %d, more than the %d bytes of the request" % (result, count)
    buf = entry.get("buf")
    if request == "read" and len(buf or "") // 2 != result:
        return "buf", "has %d bytes where the read returned %d" % (len(buf or "") // 2, result)
    if request == "I2C_RDWR":
        return _transfer(entry)
    return None


def _transfer(entry: Entry) -> Optional[Fault]:
    msgs = entry.get("msgs")
    if msgs is None:
        return "msgs", "is missing"
    if len(msgs) > _MAX_MSGS:
        return "msgs", "has %d messages, more than the %d of a transfer" % (len(msgs), _MAX_MSGS)
    if entry.get("nmsgs", len(msgs)) != len(msgs):
        return "nmsgs", "is %d where msgs has %d message(s)" % (entry["nmsgs"], len(msgs))
    if entry["result"] > len(msgs):
        return "result", "is %d, more than the transfer's %d message(s)" % (entry["result"], len(msgs))
    for i, m in enumerate(msgs):
        for key in ("addr", "flags", "len", "buf"):
            if key not in m:
                return "msgs[%d].%s" % (i, key), "is missing"
        if m["len"] > _MAX_MSG_LEN:
            return "msgs[%d].len" % i, "is %d, more than the %d bytes of a message" % (m["len"], _MAX_MSG_LEN)
        if m["buf"] is not None and len(m["buf"]) // 2 != m["len"]:
            return "msgs[%d].buf" % i, "has %d bytes where the message has %d" % (len(m["buf"]) // 2, m["len"])
    return None


def exchanged(entry: Entry) -> bool:
    """Whether the entry is a request between the program and the device (and so replayed)."""
    request = entry["request"]
    return not (request.startswith("F_") or request.startswith("fcntl(") or request in FILE_LAYER)


def idle(entry: Entry) -> bool:
    """An answer of a busy-wait loop (nothing ready, nothing to read): the
    program may ask it any number of times in a row, since how often depends
    on the timing of the run."""
    return "repeats" in entry or (entry["request"] in _POLLS and entry["result"] == 0) or (
        entry["request"] == "read" and entry["result"] == -errno.EAGAIN)


def inputs(entry: Entry) -> Dict[str, Any]:
    """What the program handed in: the request's name and its input fields."""
    out: Dict[str, Any] = {"request": entry["request"]}
    outputs = OUTPUTS.get(entry["request"], ())
    for key, value in entry.items():
        if key in META or key in outputs or key.startswith("_"):
            continue
        if key == "msgs" and entry["request"] == "I2C_RDWR" and isinstance(value, list):
            value = [dict(m, buf=None) if m.get("flags", 0) & I2C_M_RD else m for m in value]
        out[key] = value
    return out


def outputs(entry: Entry) -> Dict[str, Any]:
    """What the device handed back, as recorded: the entry's output fields,
    which the replay writes into the program's memory (the simulator's
    library checks each against the program's structure). Nothing for a
    request that failed; of an I2C_RDWR transfer, the bytes of its read
    messages, in its list of messages."""
    if entry["result"] < 0:
        return {}
    if entry["request"] == "I2C_RDWR":
        msgs = entry.get("msgs")
        if not isinstance(msgs, list):
            return {}
        return {"msgs": [{"buf": m.get("buf")} if isinstance(m, dict) and m.get("flags", 0) & I2C_M_RD else {}
                         for m in msgs]}
    return {key: entry[key] for key in OUTPUTS.get(entry["request"], ()) if key in entry}


def model_from_recording(source: Union[str, Iterable[Entry]]) -> Dict[str, Any]:
    """A configuration (the dict of a devices.json) whose devices answer as
    the recorded ones last did: each I2C device that answered becomes a
    register map holding the last value seen at each register (a write sets
    the register pointer from its first byte and the rest are register
    values from there; a read gives the values from the pointer on; SMBus
    byte, word and I2C block transfers name their register in `command`),
    and each GPIO chip whose information was read becomes a chip with its
    line count, name, label and line names. `source` is a recording file's
    path or its entries."""
    entries = load(source) if isinstance(source, str) else source
    bound: Dict[Tuple[Any, Any], Any] = {}  # (pid, descriptor) -> the address I2C_SLAVE bound
    devices: Dict[Tuple[str, Any], _Device] = {}  # (path, address) -> what it answered
    chips: Dict[str, Dict[str, Any]] = {}
    recording = source if isinstance(source, str) else "the recording"

    def chip_of(path: str) -> Dict[str, Any]:
        return chips.setdefault(path, {"names": {}, "held": {}, "requested": set()})

    def where_of(e: Entry) -> str:
        return "%s:%s" % (recording, e.get("_line", "?"))

    def device(path: str, address: Any) -> _Device:
        return devices.setdefault((path, address), _Device())

    def written(d: _Device, data: bytes) -> None:
        if data:
            d.pointer = data[0]
            for value in data[1:]:
                d.registers[d.pointer] = value
                d.pointer = (d.pointer + 1) & 0xFF

    def read_back(d: _Device, data: bytes) -> None:
        for value in data:
            d.registers[d.pointer] = value
            d.pointer = (d.pointer + 1) & 0xFF

    transfer: Callable[[_Device, bytes], None]

    for e in entries:
        request, path, ok = e["request"], e["path"], e["result"] >= 0
        where = (e.get("pid"), e.get("descriptor"))
        if request in ("I2C_SLAVE", "I2C_SLAVE_FORCE") and ok:
            bound[where] = e["arg"]
        elif request == "I2C_RDWR" and ok:
            for m in e.get("msgs", ()):
                data = bytes.fromhex(m.get("buf") or "")
                d = device(path, m["addr"])
                transfer = read_back if m["flags"] & I2C_M_RD else written
                transfer(d, data)
        elif request == "close":
            bound.pop(where, None)
        elif request in ("read", "write") and ok and where in bound:
            d = device(path, bound[where])
            data = bytes.fromhex(e.get("buf") or "")
            transfer = read_back if request == "read" else written
            transfer(d, data)
        elif request == "I2C_SMBUS" and ok and where in bound:
            _smbus(device(path, bound[where]), e)
        elif request == "GPIO_GET_CHIPINFO_IOCTL" and ok:
            chip_of(path).update(name=e["name"], label=e["label"], lines=e["lines"])
        elif request in _LINE_REQUESTS and ok:
            chip_of(path)["requested"].update(_requested_offsets(e))
        elif request in _LINE_INFOS and ok:
            _line_info(chip_of(path), e, where_of(e))

    config: Dict[str, Any] = {}
    models = [{"at": "%s:%#04x" % (path, address),
               "register_map": {"registers": {"%#04x" % r: v for r, v in sorted(d.registers.items())}}}
              for (path, address), d in sorted(devices.items(), key=lambda item: item[0])]
    if models:
        config["models"] = models
    gpio: List[Dict[str, Any]] = []
    for path, c in sorted(chips.items()):
        if "lines" not in c:
            continue
        chip: Dict[str, Any] = {"path": path, "lines": c["lines"], "name": c["name"], "label": c["label"]}
        names = {k: v for k, v in c["names"].items() if int(k) < c["lines"]}
        if names:
            chip["names"] = names
        _held_lines(chip, c)
        gpio.append(chip)
    if gpio:
        config["gpio"] = gpio
    return config


# The requests that hand the program lines, and the line information that
# shows who holds a line.
_LINE_REQUESTS = frozenset(("GPIO_GET_LINEHANDLE_IOCTL", "GPIO_GET_LINEEVENT_IOCTL", "GPIO_V2_GET_LINE_IOCTL"))
_LINE_INFOS = frozenset(("GPIO_GET_LINEINFO_IOCTL", "GPIO_GET_LINEINFO_WATCH_IOCTL",
                         "GPIO_V2_GET_LINEINFO_IOCTL", "GPIO_V2_GET_LINEINFO_WATCH_IOCTL"))
# (used, output, active-low) in v1's and v2's line-info flags.
_V1_LINE_FLAGS = (1 << 0, 1 << 1, 1 << 2)
_V2_LINE_FLAGS = (1 << 0, 1 << 3, 1 << 1)
_V2_INPUT = 1 << 2
_LINE_TEXT_CAPACITY = 32  # a line's name and consumer in the uAPI structures, with the zero


def _requested_offsets(e: Entry) -> List[int]:
    if e["request"] == "GPIO_GET_LINEEVENT_IOCTL":
        return [e["lineoffset"]] if "lineoffset" in e else []
    if e["request"] == "GPIO_GET_LINEHANDLE_IOCTL":
        return list(e.get("lineoffsets", []))[:e.get("lines", 0)]
    return list(e.get("offsets", []))[:e.get("num_lines", 0)]


def _line_info(chip: Dict[str, Any], e: Entry, where: str) -> None:
    """Takes a line's name and, where another holds it, its holder from one
    line-info answer; a field that cannot be a line's is refused."""
    v1 = not e["request"].startswith("GPIO_V2_")
    field = "line_offset" if v1 else "offset"
    if type(e.get(field)) is not int:
        raise ValueError("%s: field %s is missing" % (where, field))
    for key in ("name", "consumer"):
        text = e[key]
        size = len(text.encode("utf-8", "surrogatepass"))
        if "\0" in text or size >= _LINE_TEXT_CAPACITY:
            raise ValueError("%s: field %s is not a line's %s of at most %d bytes" % (
                where, key, key, _LINE_TEXT_CAPACITY - 1))
    flags = e["flags"]
    if not v1 and flags & _V2_INPUT and flags & _V2_LINE_FLAGS[1]:
        raise ValueError("%s: field flags has both INPUT and OUTPUT" % where)
    offset = str(e[field])
    if e["name"]:
        chip["names"][offset] = e["name"]
    used, output, active_low = (bool(flags & bit) for bit in (_V1_LINE_FLAGS if v1 else _V2_LINE_FLAGS))
    if used:
        chip["held"][offset] = (e["consumer"], output, active_low, where, field)
    else:
        chip["held"].pop(offset, None)


def _held_lines(chip: Dict[str, Any], seen: Dict[str, Any]) -> None:
    """The lines another consumer held, as the recording last showed them,
    and never handed to the program: an input as a line in `used`, an output
    as an output hog, each with its consumer and active-low flag."""
    used: Dict[str, str] = {}
    hogs: Dict[str, Dict[str, str]] = {}
    active_low: List[int] = []
    for offset, (consumer, output, low, where, field) in sorted(seen["held"].items(), key=lambda i: int(i[0])):
        if int(offset) in seen["requested"]:
            continue  # the program's own, or free by then
        if int(offset) >= chip["lines"]:
            raise ValueError("%s: field %s is %s, beyond the chip's %d lines" % (
                where, field, offset, chip["lines"]))
        if output:
            # The character device shows no level of a line it does not
            # hand out: the hog drives low, the level of a line at rest.
            hogs[offset] = {"name": consumer or "?", "direction": "output-low"}
        else:
            used[offset] = consumer
        if low:
            active_low.append(int(offset))
    if used:
        chip["used"] = used
    if hogs:
        chip["hogs"] = hogs
    if active_low:
        chip["active_low"] = active_low


class _Device:
    """An I2C device of a recording: the last value seen at each register,
    and where its register pointer is."""

    def __init__(self) -> None:
        self.registers: Dict[int, int] = {}
        self.pointer = 0


def _smbus(d: _Device, e: Entry) -> None:
    """SMBus transfers name the register in `command`; words go low byte first."""
    size, command, reading = e["size"], e["command"], e["read_write"] == I2C_SMBUS_READ
    data = bytes.fromhex(e.get("reply" if reading else "data") or "")
    if size == I2C_SMBUS_BYTE:
        if reading:
            _store_at(d, d.pointer, data[:1])
        else:
            d.pointer = command
    elif size in (I2C_SMBUS_BYTE_DATA, I2C_SMBUS_WORD_DATA):
        _store_at(d, command, data[:1 if size == I2C_SMBUS_BYTE_DATA else 2])
    elif size in (I2C_SMBUS_I2C_BLOCK_BROKEN, I2C_SMBUS_I2C_BLOCK_DATA) and data:
        _store_at(d, command, data[1:1 + data[0]])


def _store_at(d: _Device, register: int, data: bytes) -> None:
    """Register values from `register` on; the pointer ends after them."""
    for value in data:
        d.registers[register] = value
        register = (register + 1) & 0xFF
    d.pointer = register


def longest_gap(entries: Iterable[Entry]) -> float:
    """The longest time, in seconds, between two entries in a row that carry their time."""
    longest, last = 0, None
    for e in entries:
        t = e.get("time_ns")
        if isinstance(t, int):
            if last is not None and t - last > longest:
                longest = t - last
            last = t
    return longest / 1e9


def device_nodes(entries: Iterable[Entry]) -> Dict[str, Tuple[int, int]]:
    """The device numbers each recorded path had on the board, as its first
    successful open found them: {path: (major, minor)} (paths opened only
    in a recording without them are left out)."""
    nodes: Dict[str, Tuple[int, int]] = {}
    for e in entries:
        if e["request"] == "open" and e["result"] >= 0 and e["path"] not in nodes and \
                isinstance(e.get("major"), int) and isinstance(e.get("minor"), int):
            nodes[e["path"]] = (e["major"], e["minor"])
    return nodes
