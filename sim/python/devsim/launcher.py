"""The launcher: ``devsim-run``, ``python -m devsim`` and the repository's ``sim/run``.

    devsim-run [--config FILE] [--world FILE] -- COMMAND [ARG...]

It checks the configuration, creates the world file and builds the devices
into it, then runs the command with the simulator preloaded and waits for
it; the world file goes when the command has ended. The exit status is the
command's (2 for a configuration that is refused).
"""

import json
import os
import signal
import subprocess
import sys
import tempfile

from . import _native
from . import config as _config

USAGE = "usage: %s [--config FILE] [--world FILE] -- COMMAND [ARG...]"
SANITIZERS = ("libasan", "libtsan", "libubsan", "liblsan", "libhwasan", "libclang_rt.")


class Refused(Exception):
    """A launch that cannot go ahead: the message, for standard error, and the exit status."""

    def __init__(self, message, status=2):
        super().__init__(message)
        self.status = status


def parse(argv, prog):
    options = {"config": None, "world": None}
    i = 0
    while i < len(argv):
        arg = argv[i]
        name = arg[2:].split("=", 1)[0] if arg.startswith("--") else None
        if name in options:
            if "=" in arg:
                options[name] = arg.split("=", 1)[1]
                i += 1
            elif i + 1 < len(argv):
                options[name] = argv[i + 1]
                i += 2
            else:
                raise Refused(USAGE % prog)
        elif arg == "--":
            i += 1
            break
        elif arg in ("-h", "--help"):
            raise Refused(USAGE % prog)
        else:
            break
    command = argv[i:]
    if not command:
        raise Refused(USAGE % prog)
    return options, command


def read_config(path, prog):
    try:
        with open(path, "rb") as f:
            text = f.read()
    except OSError:
        raise Refused("%s: cannot read the configuration file %s" % (prog, path)) from None
    try:
        doc = json.loads(text)
    except ValueError as e:
        raise Refused("devsim: %s: %s" % (path, e)) from None
    return doc


def preload_list(lib, current):
    """Sanitizer runtimes must stay first in LD_PRELOAD; the simulator goes
    right after them and before every other entry already there."""
    first, rest = [], []
    for entry in current.replace(" ", ":").split(":"):
        if not entry or entry == lib:
            continue
        (first if os.path.basename(entry).startswith(SANITIZERS) else rest).append(entry)
    return ":".join(first + [lib] + rest)


def world_dir():
    # tmpfs keeps the world in memory; the file is sparse either way.
    for d in (os.environ.get("DEVSIM_WORLD_DIR"), "/dev/shm"):
        if d and os.path.isdir(d) and os.access(d, os.W_OK):
            return d
    return tempfile.gettempdir()


def run(argv, prog):
    options, command = parse(argv, prog)
    library = os.path.abspath(_native.library_path())
    if not os.path.exists(library):
        raise Refused("devsim: the simulator library is missing: %s" % library)
    plan = None
    lib = _native.load_library(library)
    if options["config"]:
        doc = read_config(options["config"], prog)
        try:
            plan = _config.check(doc, lib)
        except _config.ConfigError as e:
            raise Refused("devsim: %s: %s" % (options["config"], e)) from None

    if options["world"]:
        world = os.path.abspath(options["world"])
    else:
        fd, world = tempfile.mkstemp(prefix="devsim-%d-" % os.getpid(), suffix=".world",
                                     dir=world_dir())
        os.close(fd)
        os.unlink(world)  # created again, exclusively, by the library
    try:
        _native.create_world(world)
    except OSError as e:
        raise Refused(str(e)) from None
    try:
        if plan is not None:
            try:
                _config.apply(plan, lib)
            except ValueError as e:
                raise Refused("%s: %s" % (options["config"], e)) from None
        if lib.devsim_seal() < 0:
            raise Refused("devsim: the world has no room left to keep the configuration for reset()")
        env = dict(os.environ)
        env.pop("DEVSIM_CONFIG", None)
        env["DEVSIM_WORLD"] = world
        env["DEVSIM_LIBRARY"] = library
        env["LD_PRELOAD"] = preload_list(library, env.get("LD_PRELOAD", ""))
        return wait_for(command, env, prog)
    finally:
        try:
            os.unlink(world)
        except OSError:
            pass


def wait_for(command, env, prog):
    # A terminal's ^C and ^\ reach the command itself (one process group);
    # the launcher outlives them to clean up. Other signals are passed on.
    old = {s: signal.signal(s, signal.SIG_IGN) for s in (signal.SIGINT, signal.SIGQUIT)}
    try:
        child = subprocess.Popen(command, env=env, restore_signals=True)
    except OSError as e:
        raise Refused("%s: cannot run %s: %s" % (prog, command[0], e.strerror), 127) from None
    finally:
        del old  # kept ignored until the launcher ends

    def forward(signum, _frame):
        child.send_signal(signum)

    for s in (signal.SIGTERM, signal.SIGHUP, signal.SIGUSR1, signal.SIGUSR2):
        signal.signal(s, forward)
    return child.wait()


def main(argv=None, prog=None):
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
