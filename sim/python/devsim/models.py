"""Device models in Python, and the stock ones.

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

import importlib.util
import os
import sys
import traceback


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

    def __init__(self, script):
        self.rules = []
        for i, rule in enumerate(script):
            unknown = set(rule) - {"expect", "send", "delay", "once"}
            if unknown:
                raise ValueError("script[%d]: unknown key %r" % (i, sorted(unknown)[0]))
            self.rules.append({"expect": _bytes(rule.get("expect", b""), "script[%d].expect" % i),
                               "send": _bytes(rule.get("send", b""), "script[%d].send" % i),
                               "delay": float(rule.get("delay", 0)), "once": bool(rule.get("once", False))})
        self.buffer = b""

    def started(self):
        out = [(r["delay"], r["send"]) for r in self.rules if r["expect"] == b""]
        self.rules = [r for r in self.rules if r["expect"] != b""]
        return out

    def received(self, data):
        self.buffer += data
        out = []
        while True:
            found = None
            for rule in self.rules:
                at = self.buffer.find(rule["expect"])
                if at >= 0:
                    found = rule, at
                    break
            if found is None:
                return out
            rule, at = found
            self.buffer = self.buffer[at + len(rule["expect"]):]
            out.append((rule["delay"], rule["send"]))
            if rule["once"]:
                self.rules.remove(rule)


def _bytes(value, where):
    if isinstance(value, bytes):
        return value
    if isinstance(value, str):
        return value.encode("latin-1")
    raise ValueError("%s: must be a string" % where)


def load_class(spec):
    """The class named by ``FILE.py:CLASS``; ModelError names the file and line of a fault."""
    path, sep, name = spec.rpartition(":")
    if not sep or not path or not name:
        raise ModelError("devsim: %s: a model is given as FILE.py:CLASS" % spec)
    if not os.path.isfile(path):
        raise ModelError("devsim: %s: cannot read the model file" % path)
    module_name = "devsim_model_%s" % os.path.splitext(os.path.basename(path))[0]
    loader_spec = importlib.util.spec_from_file_location(module_name, path)
    module = importlib.util.module_from_spec(loader_spec)
    try:
        loader_spec.loader.exec_module(module)
    except SyntaxError as e:
        raise ModelError("devsim: %s:%s: SyntaxError: %s" % (e.filename or path, e.lineno, e.msg)) from None
    except Exception as e:  # noqa: BLE001 - any fault of the user's file is reported the same way
        raise ModelError("devsim: %s:%d: %s: %s" % (path, _line_in(path, e), type(e).__name__, e)) from None
    cls = getattr(module, name, None)
    if not isinstance(cls, type):
        raise ModelError("devsim: %s: no class %s in the model file" % (path, name))
    sys.modules.setdefault(module_name, module)
    return cls


def _line_in(path, error):
    line = 0
    for frame in traceback.extract_tb(error.__traceback__):
        if os.path.abspath(frame.filename) == os.path.abspath(path):
            line = frame.lineno
    return line
