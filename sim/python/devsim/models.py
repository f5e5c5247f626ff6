"""Device models in Python, and the stock ones.

An I2C or GPIO model plays one device of the world from the model process
that the launcher starts; only the devices that have a model pay for the hop
to it. An I2C model is any class with the methods

    write(self, data: bytes) -> None     # a write message to its address
    read(self, count: int) -> bytes      # a read message: exactly `count` bytes

and a GPIO model (on an output line) has ``output_changed(self, level)``,
called whenever the program drives the line to another level, and may have
``output_released(self)``, called when the line drives nothing any more
(given back, or made an input). Models are
made with no arguments; they may use ``devsim`` itself (the model process is
in the world): ``devsim.clock()`` for the simulated time, ``devsim.GpioChip``
to drive inputs. A model that raises, or returns something else than asked,
fails the request with EIO (or the entry's ``errno``), and the model process
says on standard error which model failed and why.

Load one with ``--model FILE.py:CLASS@/dev/i2c-1:0x48`` (or ``@/dev/gpiochip0:17``),
or in the configuration file's ``models`` list.

A serial model plays the far end of a pty pair that the launcher creates for
the program under test; it runs in a process of its own (the program's
interpreter lock is held while lorv reads), so its answer arrives while the
program waits for it. A serial model is any class with the method

    received(self, data: bytes) -> bytes | list[tuple[float, bytes]] | None

called with each chunk of bytes the program writes; it returns what to send
back at once, or (delay in seconds, bytes) pairs, or None for nothing. It
may also define ``started(self)`` (returning the same), called once before
the program runs.

Load one with ``--model FILE.py:CLASS@serial:NAME``, or in the configuration
file: ``"serial": [{"name": NAME, "model": "FILE.py:CLASS"}]`` or, for the
stock expect/respond peer, ``"serial": [{"name": NAME, "script": [...]}]``.
"""

import os
import sys
import traceback
from typing import Any, Dict, List, Literal, Mapping, Optional, Protocol, Sequence, Set, Tuple, Union

# What a serial model's hook returns: bytes to send at once, (delay in
# seconds, bytes) pairs, or None for nothing.
SerialAnswer = Optional[Union[bytes, Sequence[Tuple[float, bytes]]]]


class I2cModel(Protocol):
    """What an I2C device's model has."""

    def write(self, data: bytes) -> None: ...

    def read(self, count: int) -> bytes: ...


class GpioModel(Protocol):
    """What a GPIO output's model has."""

    def output_changed(self, level: int) -> None: ...


class SerialModel(Protocol):
    """What a serial peer's model has (and maybe ``started(self)``, returning the same)."""

    def received(self, data: bytes) -> SerialAnswer: ...


class ModelError(Exception):
    """A model that does not load; the message names the file and line."""


class ExpectRespond:
    """The stock serial peer: a script of "when you receive this, send that,
    after this delay".

    `script` is a list of rules ``{"expect": TEXT, "send": TEXT, "delay": SECONDS,
    "once": BOOL}`` (texts as str, encoded as Latin-1 so that every byte can be
    written, or as bytes). Received bytes gather in a buffer; whenever the
    first rule whose `expect` occurs in it is found, the buffer up to the end
    of the match is consumed and `send` goes out after `delay`. A rule with
    `once` fires one time only; an `expect` of "" sends `send` when the
    program starts."""

    def __init__(self, script: Sequence[Mapping[str, Any]]) -> None:
        self.rules: List[Dict[str, Any]] = []
        if not isinstance(script, (list, tuple)):
            raise ValueError("script: must be a list of rules")
        for i, rule in enumerate(script):
            if not isinstance(rule, Mapping):
                raise ValueError("script[%d]: must be an object with expect, send, delay, once" % i)
            unknown = set(rule) - {"expect", "send", "delay", "once"}
            if unknown:
                raise ValueError("script[%d]: unknown key %r" % (i, sorted(unknown)[0]))
            delay = rule.get("delay", 0)
            if not isinstance(delay, (int, float)) or isinstance(delay, bool) or not 0 <= delay < float("inf"):
                raise ValueError("script[%d].delay: must be a number of seconds, 0 or more" % i)
            self.rules.append({"expect": _bytes(rule.get("expect", b""), "script[%d].expect" % i),
                               "send": _bytes(rule.get("send", b""), "script[%d].send" % i),
                               "delay": float(delay), "once": bool(rule.get("once", False))})
        self.buffer = b""

    def started(self) -> List[Tuple[float, bytes]]:
        out = [(r["delay"], r["send"]) for r in self.rules if r["expect"] == b""]
        self.rules = [r for r in self.rules if r["expect"] != b""]
        return out

    def received(self, data: bytes) -> SerialAnswer:
        """What the rules matched in the buffer send: bytes when none of them
        waits (the peer writes them at once), else (delay, bytes) pairs.
        Kept lean: it runs once per chunk, between the program's write and
        its read."""
        buffer = self.buffer + data
        out: List[Tuple[float, bytes]] = []
        rules = self.rules
        while True:
            for rule in rules:
                at = buffer.find(rule["expect"])
                if at >= 0:
                    break
            else:
                break
            buffer = buffer[at + len(rule["expect"]):]
            out.append((rule["delay"], rule["send"]))
            if rule["once"]:
                rules.remove(rule)
        self.buffer = buffer
        if not out:
            return None
        if len(out) == 1 and out[0][0] <= 0:
            return out[0][1]
        if any(delay > 0 for delay, _ in out):
            return out
        return b"".join(send for _, send in out)


class Loopback:
    """The stock loopback plug's far end: every byte written comes back
    (the library wires RTS to CTS and DTR to DSR and CD)."""

    def received(self, data: bytes) -> bytes:
        return data


def _bytes(value: Any, where: str) -> bytes:
    if isinstance(value, bytes):
        return value
    if isinstance(value, str):
        return value.encode("latin-1")
    raise ValueError("%s: must be a string" % where)


def load_class(given: str) -> type:
    """The class named by ``FILE.py:CLASS``; ModelError names the file and line of a fault."""
    path, sep, name = given.rpartition(":")
    if not sep or not path or not name:
        raise ModelError("devsim: %s: a model is given as FILE.py:CLASS" % given)
    if not os.path.isfile(path):
        raise ModelError("devsim: %s: cannot read the model file" % path)
    module_name = "devsim_model_%s" % os.path.splitext(os.path.basename(path))[0]
    import importlib.util  # only a run with a model file loads one
    loader_spec = importlib.util.spec_from_file_location(module_name, path)
    if loader_spec is None or loader_spec.loader is None:
        raise ModelError("devsim: %s: not a Python file" % path)
    module = importlib.util.module_from_spec(loader_spec)
    try:
        loader_spec.loader.exec_module(module)
    except SyntaxError as e:
        raise ModelError("devsim: %s:%s: SyntaxError: %s" % (e.filename or path, e.lineno, e.msg)) from None
    except Exception as e:  # noqa: BLE001 - any fault of the user's file is reported the same way
        raise ModelError("devsim: %s:%d: %s: %s" % (path, line_in(path, e), type(e).__name__, e)) from None
    cls = getattr(module, name, None)
    if not isinstance(cls, type):
        raise ModelError("devsim: %s: no class %s in the model file" % (path, name))
    sys.modules.setdefault(module_name, module)
    return cls


def line_in(path: str, error: BaseException) -> int:
    line = 0
    for frame in traceback.extract_tb(error.__traceback__):
        if os.path.abspath(frame.filename) == os.path.abspath(path):
            line = frame.lineno or 0
    return line


class RegisterMap:
    """The stock model of a register-based I2C part, as a datasheet lists it.

    `registers` maps a register number to its reset value, or to
    ``{"value": V, "access": "rw"|"ro"|"wo", "clear_on_read": BOOL}``. A write
    message sets the register pointer from its first byte and writes the rest
    into the registers from there on (writes to read-only registers are
    dropped); a read message returns the registers from the pointer on.
    Registers are `width` bits (8 or 16) wide, sent in `byteorder`; with
    `auto_increment` the pointer moves on by one register per register sent,
    without it every byte (or word) comes from the same register. Reading a
    write-only or unlisted register gives zeros.

    Subclass it and override ``value(self, register)`` for a register that
    changes with time (``devsim.clock()``) or in answer to a write."""

    def __init__(self, registers: Mapping[Union[int, str], Union[int, Mapping[str, Any]]], width: int = 8,
                 byteorder: Literal["big", "little"] = "big", auto_increment: bool = True) -> None:
        if width not in (8, 16):
            raise ValueError("width must be 8 or 16")
        if byteorder not in ("big", "little"):
            raise ValueError('byteorder must be "big" or "little"')
        self.width, self.auto_increment = width // 8, bool(auto_increment)
        self.byteorder: Literal["big", "little"] = byteorder
        self.registers: Dict[int, int] = {}
        self.access: Dict[int, str] = {}
        self.clear_on_read: Set[int] = set()
        if not isinstance(registers, Mapping):
            raise ValueError("registers: must map register numbers to values")
        for key, setting in registers.items():
            try:
                reg = int(key, 0) if isinstance(key, str) else int(key)
            except (TypeError, ValueError):
                raise ValueError("register %r: must be a register number" % (key,)) from None
            if isinstance(setting, dict):
                unknown = set(setting) - {"value", "access", "clear_on_read"}
                if unknown:
                    raise ValueError("register %#x: unknown key %r" % (reg, sorted(unknown)[0]))
                value, access = setting.get("value", 0), setting.get("access", "rw")
                if access not in ("rw", "ro", "wo"):
                    raise ValueError('register %#x: access must be "rw", "ro" or "wo"' % reg)
                if setting.get("clear_on_read"):
                    self.clear_on_read.add(reg)
            else:
                value, access = setting, "rw"
            if not isinstance(value, int) or not 0 <= value < 1 << (8 * self.width):
                raise ValueError("register %#x: value must fit in %d bits" % (reg, 8 * self.width))
            self.registers[reg], self.access[reg] = value, access
        self.pointer = 0

    def value(self, register: int) -> int:
        """The value a read of `register` gives now."""
        return self.registers.get(register, 0)

    def store(self, register: int, value: int) -> None:
        if self.access.get(register, "rw") != "ro":
            self.registers[register] = value

    def write(self, data: bytes) -> None:
        if not data:
            return
        self.pointer = data[0]
        body = data[1:]
        for i in range(0, len(body) - len(body) % self.width, self.width):
            self.store(self.pointer, int.from_bytes(body[i:i + self.width], self.byteorder))
            if self.auto_increment:
                self.pointer = (self.pointer + 1) & 0xFF

    def read(self, count: int) -> bytes:
        out = b""
        while len(out) < count:
            reg = self.pointer
            value = 0 if self.access.get(reg) == "wo" else self.value(reg)
            out += value.to_bytes(self.width, self.byteorder)
            if reg in self.clear_on_read:
                self.registers[reg] = 0
            if self.auto_increment:
                self.pointer = (self.pointer + 1) & 0xFF
        return out[:count]


class Wire:
    """The stock GPIO model: the output it sits on drives one or more inputs,
    given as "CHIP:OFFSET" ("/dev/gpiochip0:4"), while it is held as an
    output; released or made an input, it lets them go, and they float back
    to their pulls. A configuration's "wire" is laid in the world instead
    (the launcher reads its targets from here), where it does the same."""

    def __init__(self, targets: Union[str, Sequence[str]]) -> None:
        self.targets: List[Tuple[str, int]] = []
        for target in [targets] if isinstance(targets, str) else targets:
            chip, _, offset = target.rpartition(":")
            if not chip or not offset.isdigit():
                raise ValueError("wire target %r is not CHIP:OFFSET" % (target,))
            self.targets.append((chip, int(offset)))

    def output_changed(self, level: int) -> None:
        import devsim
        for chip, offset in self.targets:
            devsim.GpioChip(chip).drive_input(offset, level)

    def output_released(self) -> None:
        import devsim
        for chip, offset in self.targets:
            devsim.GpioChip(chip).drive_input(offset, None)
