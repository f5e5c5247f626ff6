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
from typing import Any, Callable, Dict, Iterable, List, Tuple, Union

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
    """The entries of a recording file, oldest first; ValueError names the line of a fault."""
    entries: List[Entry] = []
    with open(path) as f:
        for number, line in enumerate(f, 1):
            if not line.strip():
                continue
            try:
                entry = json.loads(line)
            except ValueError as e:
                raise ValueError("%s:%d: %s" % (path, number, e)) from None
            if not isinstance(entry, dict) or not isinstance(entry.get("path"), str) or \
                    not isinstance(entry.get("request"), str) or not isinstance(entry.get("result"), int):
                raise ValueError("%s:%d: not a log entry with path, request and result" % (path, number))
            entry["_line"] = number
            entries.append(entry)
    return entries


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
            chips.setdefault(path, {"names": {}}).update(name=e["name"], label=e["label"], lines=e["lines"])
        elif request == "GPIO_GET_LINEINFO_IOCTL" and ok and e.get("name"):
            chips.setdefault(path, {"names": {}})["names"][str(e["line_offset"])] = e["name"]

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
        gpio.append(chip)
    if gpio:
        config["gpio"] = gpio
    return config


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
