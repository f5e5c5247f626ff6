"""Control and inspection of the device simulator's world.

Every process that ``sim/run`` (or ``devsim-run``) starts shares one world:
the same adapters, memories, register pointers, line levels, line owners,
planned faults and request log. This package acts on the world of the
calling process; a process outside any run can join one with
``attach(world_file)`` (or by setting ``$DEVSIM_WORLD`` before the first call).
"""

import ctypes
import errno as errno_module
import json
import os
import termios
from typing import Any, Dict, Iterable, List, Mapping, Optional, Tuple, Union

from . import _native
from . import config as _config
from . import log_view as _log_view
from ._native import SimulatorNotLoaded, loaded
from .recording import model_from_recording

__all__ = [
    "SimulatorNotLoaded", "loaded", "attach", "world_path", "serial_path", "clock", "advance", "reset", "configure", "i2c_adapter",
    "gpio_chip", "remove_chip", "restore_chip", "fail", "poll_events", "tty_readback", "trace", "serial_line", "serial_lines", "unplug", "plug",
    "log", "clear_log",
    "open_descriptors", "log_options", "I2cAdapter", "I2cDevice", "GpioChip", "model_from_recording",
]

Path = Union[str, "os.PathLike[str]"]


def _lib() -> Any:
    return _native.world()


def _path(path: Path) -> bytes:
    return os.fsencode(path)


def attach(world_file: Path, timeout: float = 10.0) -> None:
    """Joins the world of a running sim/run (its ``--world`` file, or
    $DEVSIM_WORLD there). The launcher publishes the file once the world is
    whole; this waits up to `timeout` seconds for it to appear, so that a
    harness started together with the run finds the world ready."""
    if timeout < 0:
        raise ValueError("devsim: timeout: must be 0 or more seconds")
    _native.attach(os.fspath(world_file), float(timeout))


def serial_path(name: str) -> str:
    """The path of the serial line whose far end the peer `name` plays (a pty,
    in $DEVSIM_SERIAL_<NAME> until the peer is unplugged and plugged back,
    which gives it a new one); the program opens it as it would open
    /dev/ttyUSB0."""
    path = os.environ.get("DEVSIM_SERIAL_" + name.upper())
    if not path:
        raise LookupError("devsim: no serial peer %r in this run" % (name,))
    try:
        text = _native.text_call(_lib().devsim_serial_line, _path(path))
    except SimulatorNotLoaded:
        return path
    now: str = json.loads(text)["path"] if text else path
    return now


def clock() -> float:
    """The simulated clock of the world, in seconds: it starts at 0 and moves
    only when a test advances it, so that what models derive from it is the
    same on every run."""
    return int(_lib().devsim_clock_ns()) / 1e9


def advance(seconds: float) -> float:
    """Moves the simulated clock on by `seconds`; returns the new time."""
    if seconds < 0:
        raise ValueError("devsim: the clock does not go back")
    return int(_lib().devsim_advance_ns(int(round(seconds * 1e9)))) / 1e9


def world_path() -> Optional[str]:
    """The world file of this process's run, or None for a world of its own."""
    return os.environ.get("DEVSIM_WORLD") or None


def configure(config: Mapping[str, Any]) -> None:
    """Adds devices, traces and faults given in the configuration file's shape (a dict)."""
    lib = _lib()
    try:
        plan = _config.check(config, lib)
    except _config.ConfigError as e:
        raise ValueError("devsim: %s" % e) from None
    _config.apply(plan, lib)


def reset() -> None:
    """Back to the configuration file's devices; no traces, faults or log entries.

    Line handles of before no longer hold their lines and answer ENODEV. A
    serial peer that was unplugged is plugged back (at a new pty)."""
    _lib().devsim_reset()
    for key in sorted(os.environ):
        if key.startswith("DEVSIM_SERIAL_") and os.environ[key]:
            text = _native.text_call(_lib().devsim_serial_line, _path(os.environ[key]))
            if text and not json.loads(text)["plugged"]:
                _plug_word(key[len("DEVSIM_SERIAL_"):].lower(), _PLUG)


class I2cDevice:
    """A register-pointer memory device (24C02-like) on a simulated adapter."""

    def __init__(self, path: str, address: int) -> None:
        self.path, self.address = path, address

    @property
    def memory(self) -> bytes:
        lib = _lib()
        size = lib.devsim_i2c_memory(_path(self.path), self.address, None, 0)
        if size < 0:
            raise LookupError("devsim: no device at 0x%02x on %s" % (self.address, self.path))
        buf = ctypes.create_string_buffer(size)
        lib.devsim_i2c_memory(_path(self.path), self.address, buf, size)
        return buf.raw[:size]

    @memory.setter
    def memory(self, data: bytes) -> None:
        """Replaces the whole memory (bytes of the device's size); the register pointer stays."""
        data = bytes(data)
        if len(data) != len(self.memory):
            raise ValueError("devsim: the device at 0x%02x holds %d bytes, not %d" % (
                self.address, len(self.memory), len(data)))
        self.store(0, data)

    def store(self, offset: int, data: bytes) -> None:
        """Puts `data` into the memory from `offset` on, as if the part had
        changed them itself; the register pointer stays."""
        data = bytes(data)
        if _lib().devsim_i2c_store(_path(self.path), self.address, offset, data, len(data)) < 0:
            raise ValueError("devsim: %d bytes at %d do not fit the device at 0x%02x on %s" % (
                len(data), offset, self.address, self.path))

    @property
    def pointer(self) -> int:
        return int(_lib().devsim_i2c_pointer(_path(self.path), self.address))

    @pointer.setter
    def pointer(self, value: int) -> None:
        if _lib().devsim_i2c_set_pointer(_path(self.path), self.address, value) < 0:
            raise ValueError("devsim: no register %r in the device at 0x%02x" % (value, self.address))


class I2cAdapter:
    """A simulated i2c-dev adapter at `path`."""

    def __init__(self, path: str) -> None:
        self.path = path

    def device(self, address: int, memory: Union[int, bytes] = 256, address_bytes: int = 1) -> I2cDevice:
        """A memory device at `address`: `memory` is a size (zero-filled) or the initial bytes."""
        mem = memory if isinstance(memory, int) else bytes(memory).hex()
        configure({"i2c": [{"path": self.path, "devices": [
            {"address": address, "memory": mem, "address_bytes": address_bytes}]}]})
        return I2cDevice(self.path, address)

    def nack(self, address: int) -> None:
        """An address that does not acknowledge."""
        configure({"i2c": [{"path": self.path, "nack": [address]}]})

    def busy(self, address: int) -> None:
        """An address that a kernel driver holds: I2C_SLAVE refuses it with EBUSY."""
        configure({"i2c": [{"path": self.path, "busy": [address]}]})


def i2c_adapter(path: str, nack_errno: Optional[Union[int, str]] = None, funcs: Optional[int] = None,
                name: Optional[str] = None) -> I2cAdapter:
    """The adapter at `path`, created when new. `nack_errno` is what I2C_RDWR
    fails with when an address is not acknowledged (ENXIO unless given);
    `name` is what its sysfs name file says ("devsim I2C adapter" unless given)."""
    entry: Dict[str, Any] = {"path": path}
    if name is not None:
        entry["name"] = name
    if nack_errno is not None:
        entry["nack_errno"] = nack_errno
    if funcs is not None:
        entry["funcs"] = funcs
    configure({"i2c": [entry]})
    return I2cAdapter(path)


class GpioChip:
    """A simulated GPIO chip (character device, uAPI v1 and v2) at `path`."""

    def __init__(self, path: str) -> None:
        self.path = path

    def level(self, offset: int) -> int:
        """The physical level of a line: what an output drives, or what is put on an input."""
        value = _lib().devsim_gpio_level(_path(self.path), offset)
        if value < 0:
            raise LookupError("devsim: no line %d on %s" % (offset, self.path))
        return int(value)

    def drive_input(self, offset: int, value: Optional[int]) -> None:
        """Puts a physical level on a line from outside, as an input reads it,
        stronger than any bias; None stops driving it, and it floats to what
        its holder's bias gives (pull-up 1, pull-down 0, else where it was).
        An edge that a line request detects becomes its edge event."""
        level = -1 if value is None else 1 if value else 0
        if _lib().devsim_gpio_drive_input(_path(self.path), offset, level) < 0:
            raise LookupError("devsim: no line %d on %s" % (offset, self.path))

    def set_pull(self, offset: int, pull: str) -> None:
        """Sets a line's pull, "pull-up" or "pull-down", as gpio-sim's pull
        attribute: a request's pull-up or pull-down sets it too, the last one
        winning. A line that nothing drives moves to it (an edge for a
        request that detects it); a drive from outside stays stronger."""
        if pull not in _config.PULLS:
            raise ValueError('devsim: a pull is "pull-up" or "pull-down", not %r' % (pull,))
        if _lib().devsim_gpio_set_pull(_path(self.path), offset, _config.PULLS[pull]) < 0:
            raise LookupError("devsim: no line %d on %s" % (offset, self.path))

    def wire(self, offset: int, *inputs: str) -> None:
        """Joins line `offset` by a wire to each of `inputs` ("CHIP:OFFSET"),
        as a configuration's wire: while the line is a held output, they read
        its level (stronger than a pull, weaker than a drive from outside);
        released or an input, it drives nothing and they float to their pulls."""
        for target in inputs:
            chip, _, line = target.rpartition(":")
            if not chip or not line.isdigit():
                raise ValueError("devsim: wire target %r is not CHIP:OFFSET" % (target,))
            done = _lib().devsim_gpio_wire(_path(self.path), offset, _path(chip), int(line))
            if done == -errno_module.EBUSY:
                raise ValueError("devsim: %s is joined to another output by a wire already" % target)
            if done < 0:
                raise LookupError("devsim: no line %d on %s, or no line %s" % (offset, self.path, target))

    def line(self, offset: int) -> Dict[str, Any]:
        """The state of a line: name, consumer, requested, output, active_low, level."""
        text = _native.text_call(_lib().devsim_gpio_line, _path(self.path), offset)
        if not text:
            raise LookupError("devsim: no line %d on %s" % (offset, self.path))
        state: Dict[str, Any] = json.loads(text)
        return state


def gpio_chip(path: str, lines: int, name: Optional[str] = None, label: str = "devsim",
              active_low: Iterable[int] = (), used: Optional[Mapping[int, str]] = None,
              names: Optional[Union[Iterable[str], Mapping[int, str]]] = None,
              request_clears_active_low: Union[bool, Iterable[int]] = (),
              inputs: Optional[Mapping[int, int]] = None, pulls: Optional[Mapping[int, str]] = None,
              hogs: Optional[Mapping[int, Tuple[str, str]]] = None) -> GpioChip:
    """A new chip at `path` (replacing one there) with `lines` lines.

    `used` maps offsets to the consumer that holds them (a kernel driver);
    `pulls` to "pull-up" or "pull-down" (the default); `hogs` to (consumer,
    direction) with direction "input", "output-high" or "output-low";
    `request_clears_active_low` lists lines (or True for all) on which a line
    request without GPIOHANDLE_REQUEST_ACTIVE_LOW clears the active-low flag,
    as newer kernels do; elsewhere the flag is kept."""
    entry: Dict[str, Any] = {"path": path, "lines": lines, "label": label, "active_low": list(active_low)}
    if name is not None:
        entry["name"] = name
    if used:
        entry["used"] = {str(k): v for k, v in used.items()}
    if names is not None:
        entry["names"] = list(names) if not isinstance(names, dict) else {
            str(k): v for k, v in names.items()}
    if request_clears_active_low is True or request_clears_active_low is False:
        entry["request_clears_active_low"] = request_clears_active_low
    else:
        entry["request_clears_active_low"] = list(request_clears_active_low)
    if inputs:
        entry["inputs"] = {str(k): 1 if v else 0 for k, v in inputs.items()}
    if pulls:
        entry["pulls"] = {str(k): v for k, v in pulls.items()}
    if hogs:
        entry["hogs"] = {str(k): {"name": name, "direction": d} for k, (name, d) in hogs.items()}
    configure({"gpio": [entry]})
    return GpioChip(path)


def remove_chip(path: str) -> None:
    """Takes the GPIO chip at `path` away, as when its driver is unbound or a
    USB GPIO expander is pulled out with lines held: its path has gone (open
    and stat give ENOENT), and every descriptor open on it, the chip's and
    its line handles' and requests', answers ENODEV; closing them gives
    nothing back, there being nothing left to give it to."""
    if _lib().devsim_gpio_remove(_path(path), 0) < 0:
        raise LookupError("devsim: no GPIO chip at %s" % path)


def restore_chip(path: str) -> None:
    """Brings a chip that remove_chip() took away back at its path, as a new
    device: its lines free (those a kernel driver holds stay held), each at
    its pull; the descriptors of before stay dead."""
    done = _lib().devsim_gpio_remove(_path(path), 1)
    if done == -errno_module.EEXIST:
        raise ValueError("devsim: another device is at %s now" % path)
    if done < 0:
        raise LookupError("devsim: no GPIO chip taken away from %s" % path)


def _known(lib: Any, request: str) -> None:
    if not lib.devsim_known_request(request.encode()):
        raise ValueError("devsim: unknown request name %r" % (request,))


def _planned(result: int, message: str) -> None:
    if result == -errno_module.ENOSPC:
        raise ValueError("devsim: the world has no room left for another planned fault")
    if result < 0:
        raise ValueError(message)


def fail(path: str, request: str, errno: int, times: int = 1, after: int = 0) -> None:
    """Makes `times` calls of `request` on `path` fail with `errno`, after
    letting `after` matching calls through. A real path becomes traced."""
    lib = _lib()
    _known(lib, request)
    _planned(lib.devsim_fail(_path(path), request.encode(), errno, times, after),
             "devsim: errno must be positive, times at least 1 and after not negative")


def poll_events(path: str, revents: int, times: int = 1) -> None:
    """Makes the next `times` waits that include a descriptor of `path` (ppoll,
    poll, select, pselect, or an epoll wait on a set that holds one) report
    exactly `revents` for it, and nothing for the descriptors without a
    planned event."""
    _planned(_lib().devsim_poll_events(_path(path), revents, times),
             "devsim: times must be at least 1")


def tty_readback(path: str, c_iflag: int = 0, c_oflag: int = 0, c_cflag: int = 0, c_lflag: int = 0,
                 times: int = 1) -> None:
    """Flips the given bits in what the next TCGETS (tcgetattr) after a
    TCSETS/TCSETSW/TCSETSF (tcsetattr) on `path` reads back, `times` times."""
    _planned(_lib().devsim_tty_readback(_path(path), c_iflag, c_oflag, c_cflag, c_lflag, times),
             "devsim: times must be at least 1")


# The speed of each Bxxx code of c_cflag; BOTHER: the rate is c_ospeed.
_SPEEDS = {getattr(termios, n): int(n[1:]) for n in dir(termios) if n[0] == "B" and n[1:].isdigit()}
_CBAUD, _BOTHER = 0o010017, 0o010000

# The modem lines of a serial line, as TIOCMGET gives them.
_MODEM = {"dtr": 0x002, "rts": 0x004, "cts": 0x020, "cd": 0x040, "ri": 0x080, "dsr": 0x100}
_FAR_LINES = ("cts", "dsr", "cd", "ri")


def _serial_line_path(line: str) -> bytes:
    return _path(line if line.startswith("/") else serial_path(line))


def serial_line(line: str) -> Dict[str, Any]:
    """The state of a serial peer's line (its name, or its path): the modem
    lines (dtr, rts the program's; cts, dsr, cd, ri the far end's), the
    program's settings as it set them (speed, data_bits, parity "none", "odd",
    "even", "mark" or "space", stop_bits, rtscts; None before it set any),
    the breaks it sent and whether it is a loopback plug."""
    text = _native.text_call(_lib().devsim_serial_line, _serial_line_path(line))
    if not text:
        raise LookupError("devsim: no serial line %s" % line)
    raw: Dict[str, Any] = json.loads(text)
    state: Dict[str, Any] = {name: bool(raw["modem"] & bit) for name, bit in _MODEM.items()}
    cflag = raw["cflag"]
    kept = raw["settings_kept"]
    parity = "none"
    if cflag & termios.PARENB:
        mark_space = bool(cflag & 0o10000000000)  # CMSPAR
        odd = bool(cflag & termios.PARODD)
        parity = ("mark" if odd else "space") if mark_space else ("odd" if odd else "even")
    speed = raw["ospeed"] if cflag & _CBAUD == _BOTHER else _SPEEDS.get(cflag & _CBAUD)
    state.update({
        "speed": speed if kept else None,
        "data_bits": {termios.CS5: 5, termios.CS6: 6, termios.CS7: 7, termios.CS8: 8}[cflag & termios.CSIZE]
        if kept else None,
        "parity": parity if kept else None,
        "stop_bits": (2 if cflag & termios.CSTOPB else 1) if kept else None,
        "rtscts": bool(cflag & termios.CRTSCTS) if kept else None,
        "breaks": raw["breaks"], "loopback": raw["loopback"], "plugged": raw["plugged"]})
    return state


def serial_lines(line: str, **levels: bool) -> None:
    """Sets the far end's modem lines of a serial peer's line (its name, or
    its path): cts, dsr, cd, ri, each True or False; a change is counted as
    a UART counts its modem interrupts (TIOCGICOUNT)."""
    mask = value = 0
    for name, level in levels.items():
        if name not in _FAR_LINES:
            raise ValueError("devsim: %s is not a line of the far end (%s)" % (name, ", ".join(_FAR_LINES)))
        mask |= _MODEM[name]
        value |= _MODEM[name] if level else 0
    if _lib().devsim_serial_set_lines(_serial_line_path(line), mask, value) < 0:
        raise LookupError("devsim: no serial line %s" % line)


_UNPLUG, _PLUG = 7, 8  # ModelRequest.SERIAL_UNPLUG, SERIAL_PLUG


def _plug_word(line: str, kind: int) -> int:
    """Asks the peer of `line` (its name, or its path) to unplug or plug back
    its adapter, and waits until it has: its result (0, or -EALREADY)."""
    from .model_host import HEADER, model_timeout

    path = _serial_line_path(line)
    peer = _native.own_peer
    if peer is not None and path in (peer.first_path, os.fsencode(peer.path)):
        done: int = peer.plug_here(kind)  # the peer's own model: here and now
        return done
    text = _native.text_call(_lib().devsim_serial_line, path)
    if not text:
        raise LookupError("devsim: no serial line %s" % line)
    where = json.loads(text)["plug_socket"]
    if not where:
        raise LookupError("devsim: the serial line %s has no peer to unplug" % line)
    import socket
    with socket.socket(socket.AF_UNIX, socket.SOCK_SEQPACKET) as conn:
        conn.settimeout(model_timeout())
        try:
            conn.connect(where)
            conn.send(HEADER.pack(kind, 0, 0, 0))
            answer = conn.recv(4)
        except OSError as e:
            raise OSError("devsim: the serial peer of %s did not answer: %s" % (line, e)) from None
    if len(answer) != 4:
        raise OSError("devsim: the serial peer of %s ended without answering" % line)
    result: int = int.from_bytes(answer, "little", signed=True)
    if result < 0 and result != -errno_module.EALREADY:
        raise OSError(-result, "devsim: the serial peer of %s could not do it: %s" % (
            line, os.strerror(-result)))
    return result


def unplug(line: str) -> bool:
    """Pulls the USB adapter of a serial peer's line (its name, or its path)
    out, as a user pulls it from the board: every file the program has open
    on it is hung up (a read waiting ends with what it took, then reads give
    nothing and writes and ioctls fail with EIO, poll says POLLHUP), and its
    device path opens no more (ENOENT) until plug(). Returns False if it was
    out already. A model may unplug its own line."""
    return _plug_word(line, _UNPLUG) == 0


def plug(line: str) -> bool:
    """Plugs a serial peer's adapter back in: its device path opens again, on
    a fresh line (the kernel's settings, DTR and RTS down until opened, no
    counts); the peer's pty is a new one (serial_path gives it). Returns
    False if it was plugged in already."""
    return _plug_word(line, _PLUG) == 0


def trace(path: str) -> None:
    """Logs every request on descriptors of the real `path` opened from now on."""
    _planned(_lib().devsim_trace(_path(path)), "devsim: cannot trace %s" % path)


def log(path: Optional[str] = None) -> _log_view.Log:
    """The request log of every process of the world, oldest first, as a
    read-only sequence of dicts (only `path`'s when given). The entries are
    copied out of the world at once and made into dicts when looked at."""
    lib = _lib()
    return _log_view.Log(lib, _log_view.snapshot(lib, None if path is None else _path(path)))


def log_options(enabled: bool = True, keep: Optional[int] = None, path: Optional[str] = None,
                request: Optional[str] = None) -> None:
    """What the log keeps from now on, in every process of the world: nothing
    (``enabled=False``: requests are then not even decoded, and cost least),
    or the requests of `path` and/or of the name `request` only, the newest
    `keep` of them. Entries already kept stay; ``reset()`` keeps the choice."""
    if keep is not None and (not isinstance(keep, int) or keep < 1):
        raise ValueError("devsim: keep: must be a number of entries, 1 or more")
    if request is not None and not _lib().devsim_known_request(request.encode()):
        raise ValueError("devsim: unknown request name %r" % (request,))
    where = None if path is None else _path(os.path.normpath(os.path.abspath(path)))
    _lib().devsim_set_log(1 if enabled else 0, keep or 0, where,
                          None if request is None else request.encode())


def clear_log() -> None:
    _lib().devsim_clear_log()


def open_descriptors() -> List[Dict[str, Any]]:
    """The descriptors of this process that the simulator follows and that are
    still open: dicts with fd, path, kind."""
    open_now: List[Dict[str, Any]] = json.loads(_native.text_call(_lib().devsim_open_descriptors))
    return open_now
