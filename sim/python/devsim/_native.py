"""The simulator library, reached through ctypes.

In a process that ``sim/run`` (or ``devsim-run``) started, the library is
preloaded and already attached to the run's world. Any other process loads
it by path and attaches to a world file (``attach``), as the launcher does to
create one.
"""

import ctypes
import os
import time
from typing import Any, Callable, Dict, List, Optional, Tuple

ABI_VERSION = 8


class SimulatorNotLoaded(ImportError):
    """This process is in no simulated world: not under sim/run, not attached."""


def library_path() -> str:
    """The preload library: $DEVSIM_LIBRARY, the one installed with this
    package, or in a repository checkout the one sim/run builds."""
    if os.environ.get("DEVSIM_LIBRARY"):
        return os.environ["DEVSIM_LIBRARY"]
    here = os.path.dirname(os.path.abspath(__file__))
    installed = os.path.join(here, "libdevsim.so")
    checkout = os.path.join(os.path.dirname(os.path.dirname(here)), "build", "libdevsim.so")
    return installed if os.path.exists(installed) or not os.path.exists(checkout) else checkout


_SIGNATURES: Dict[str, Tuple[Optional[str], List[str]]] = {
    "devsim_create_world": ("size", ["path", "buf", "size"]),
    "devsim_attach": ("size", ["path", "buf", "size"]),
    "devsim_seal": ("int", []),
    "devsim_reset": (None, []),
    "devsim_add_adapter": ("int", ["path", "path", "int", "longlong"]),
    "devsim_adapter_mark": ("int", ["path", "uint", "int"]),
    "devsim_add_device": ("int", ["path", "uint", "buf", "size", "size", "uint"]),
    "devsim_add_chip": ("int", ["path", "uint", "path", "path"]),
    "devsim_set_line": ("int", ["path", "uint", "path", "path", "int", "int", "int"]),
    "devsim_log_snapshot": ("size", ["path", "ptr", "size"]),
    "devsim_log_decode": ("size", ["ptr", "size", "uint", "uint", "ptr", "size"]),
    "devsim_write_log": ("int", ["path"]),
    "devsim_clear_log": (None, []),
    "devsim_set_log": ("int", ["int", "ulonglong", "path", "path"]),
    "devsim_open_descriptors": ("size", ["buf", "size"]),
    "devsim_known_request": ("int", ["path"]),
    "devsim_i2c_memory": ("long", ["path", "int", "buf", "size"]),
    "devsim_i2c_pointer": ("long", ["path", "int"]),
    "devsim_gpio_level": ("int", ["path", "uint"]),
    "devsim_gpio_drive_input": ("int", ["path", "uint", "int"]),
    "devsim_gpio_line": ("size", ["path", "uint", "buf", "size"]),
    "devsim_gpio_set_pull": ("int", ["path", "uint", "int"]),
    "devsim_gpio_hog": ("int", ["path", "uint", "path", "int"]),
    "devsim_gpio_wire": ("int", ["path", "uint", "path", "uint"]),
    "devsim_gpio_remove": ("int", ["path", "int"]),
    "devsim_fail": ("int", ["path", "path", "int", "int", "int"]),
    "devsim_poll_events": ("int", ["path", "int", "int"]),
    "devsim_tty_readback": ("int", ["path", "uint", "uint", "uint", "uint", "int"]),
    "devsim_trace": ("int", ["path"]),
    "devsim_serial_line_add": ("int", ["path", "int"]),
    "devsim_serial_set_lines": ("int", ["path", "uint", "uint"]),
    "devsim_serial_line": ("size", ["path", "buf", "size"]),
    "devsim_serial_hooks": ("int", ["path", "path", "uint"]),
    "devsim_serial_plug_socket": ("int", ["path", "path"]),
    "devsim_serial_plug": ("int", ["path", "path", "buf", "size"]),
    "devsim_set_model": ("int", ["path", "uint"]),
    "devsim_watch_line": ("int", ["path", "uint"]),
    "devsim_set_model_socket": ("int", ["path"]),
    "devsim_replay_path": ("int", ["path", "uint", "uint"]),
    "devsim_set_replay_socket": ("int", ["path"]),
    "devsim_serial_path": ("int", ["path", "path", "buf", "size"]),
    "devsim_clock_ns": ("ulonglong", []),
    "devsim_i2c_store": ("int", ["path", "int", "size", "buf", "size"]),
    "devsim_i2c_set_pointer": ("int", ["path", "int", "uint"]),
    "devsim_advance_ns": ("ulonglong", ["ulonglong"]),
    "devsim_max_lines": ("int", []),
}
_TYPES: Dict[Optional[str], Any] = {
    None: None, "int": ctypes.c_int, "uint": ctypes.c_uint, "long": ctypes.c_long,
    "longlong": ctypes.c_longlong, "ulonglong": ctypes.c_ulonglong, "size": ctypes.c_size_t, "path": ctypes.c_char_p,
    "buf": ctypes.c_char_p, "ptr": ctypes.c_void_p,
}


def _bind(lib: Any) -> Any:
    if lib.devsim_abi_version() != ABI_VERSION:
        raise SimulatorNotLoaded("devsim: the simulator library does not match this package")
    for name, (restype, argtypes) in _SIGNATURES.items():
        fn = getattr(lib, name)
        fn.restype = _TYPES[restype]
        fn.argtypes = [_TYPES[t] for t in argtypes]
    return lib


def _preloaded() -> Any:
    lib = ctypes.CDLL(None)
    try:
        lib.devsim_abi_version
    except AttributeError:
        return None
    return _bind(lib)


_lib: Any = None
_in_world = False  # preloaded, or attached to a world file
# The serial peer this process plays (a devsim.serial_peer.Peer), once it
# runs: its model's unplug() and plug() of its own line are done in place.
own_peer: Any = None


def _find() -> None:
    global _lib, _in_world
    if _lib is None:
        _lib = _preloaded()
        _in_world = _lib is not None


def text_call(call: Callable[..., int], *args: Any) -> str:
    """Calls a function that fills a caller's buffer, growing it until it fits."""
    size = 4096
    while True:
        buf = ctypes.create_string_buffer(size)
        n = call(*args, buf, size)
        if n < size:
            return buf.raw[:n].decode("utf-8", "surrogateescape")
        size = n + 4096


def load_library(path: Optional[str] = None) -> Any:
    """The library in this process, loaded from `path` when not preloaded."""
    global _lib
    _find()
    if _lib is None:
        path = path or library_path()
        try:
            _lib = _bind(ctypes.CDLL(path))
        except OSError as e:
            raise SimulatorNotLoaded("devsim: cannot load the simulator library %s: %s" % (path, e)) from None
    return _lib


def create_world(path: str) -> Any:
    """Creates the world file at `path` and puts this process into it."""
    global _in_world
    lib = load_library()
    error = text_call(lib.devsim_create_world, os.fsencode(path))
    if error:
        raise OSError("devsim: " + error)
    _in_world = True
    return lib


def attach(path: str, timeout: float = 0.0) -> Any:
    """Puts this process into the world of the running sim/run whose world
    file is `path`, waiting up to `timeout` seconds for the launcher to
    publish it (it does so once the world is whole)."""
    global _in_world
    lib = load_library()
    deadline = time.monotonic() + timeout
    pause = 0.001
    # A poll with a growing pause: the file appears once, and the standard
    # library has no inotify to wait on.
    while not os.path.exists(path) and time.monotonic() < deadline:
        time.sleep(min(pause, max(0.0, deadline - time.monotonic())))
        pause = min(pause * 2, 0.05)
    error = text_call(lib.devsim_attach, os.fsencode(path))
    if error and timeout > 0 and not os.path.exists(path):
        error = ("cannot open the world file %s: it did not appear in %g s: is a run started with "
                 "--world %s? (attach(path, timeout=SECONDS) waits longer)" % (path, timeout, path))
    if error:
        raise OSError("devsim: " + error)
    _in_world = True
    return lib


def world() -> Any:
    """The library, in this process's world; raises SimulatorNotLoaded outside one."""
    _find()
    if _in_world:
        return _lib
    path = os.environ.get("DEVSIM_WORLD")
    if path:
        return attach(path)
    raise SimulatorNotLoaded(
        "devsim: the device simulator is not loaded in this process; run the program under "
        "sim/run or devsim-run (devsim-run [--config FILE] -- COMMAND), or attach to a running "
        "one with devsim.attach(WORLD_FILE)")


def loaded() -> bool:
    """Whether this process is in a simulated world (attaching through $DEVSIM_WORLD if set)."""
    try:
        world()
    except (SimulatorNotLoaded, OSError):
        return False
    return True
