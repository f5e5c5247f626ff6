"""The processes of a run: the helpers that the launcher forks (the model
process, the replay process, one process for each serial peer), the
command itself with the simulator preloaded, and their ends.

Nothing of a run outlives it: each process the launcher starts has the
kernel end it when the launcher ends, however the launcher ends (a SIGKILL
included): the helpers with SIGKILL, the command with SIGTERM, as when the
launcher passes a SIGTERM on. Each helper leads a process group of its own
(out of the terminal's ^C), which is ended whole when the helper is stopped,
or by the run's cleaner (devsim.world_file) after a killed launcher: what a
model forks goes with it."""

import os
import select
import shutil
import signal
import struct
import subprocess
import sys
import tempfile
import time
import tty
from typing import Any, Callable, Dict, List, NamedTuple, Optional, Set, Tuple

from . import model_host as _model_host
from . import serial_peer as _serial_peer
from .command_line import Refused

SANITIZERS = ("libasan", "libtsan", "libubsan", "liblsan", "libhwasan", "libclang_rt.")
HELPER_SIGNALS = (signal.SIGINT, signal.SIGQUIT, signal.SIGTERM, signal.SIGHUP)


class Server(NamedTuple):
    """A forked helper that answers the library over a Unix socket."""
    pid: int
    socket_path: str


class Listening(NamedTuple):
    """A helper's socket, bound before the world is published, and what will serve it."""
    listener: Any  # socket.socket
    socket_path: str
    server: _model_host.Served


class PeerLine(NamedTuple):
    """A serial peer's pty: the launcher keeps the program's end (`slave`)
    open, so that the program can close and open the line again without the
    peer seeing a hang-up."""
    name: str
    describe: str
    model: Any
    master: int
    slave: int
    path: str
    paced: bool  # the peer's bytes go at the pace of the program's settings
    loopback: bool  # a loopback plug: RTS drives CTS, DTR drives DSR and CD
    # Where the library tells the model's line hooks (None: it has none).
    listener: Any = None
    socket_path: str = ""
    # Where the peer takes the word to unplug and plug back (devsim.unplug).
    plugs: Any = None
    plug_socket: str = ""
    # The USB adapter's port in the simulated sysfs (None: it has none).
    usb: Any = None


SOCKET_FOLDER = "devsim-socket-"


def helper_socket(folder: str, name: str) -> str:
    """The socket path of a helper: in the run's private folder, or in a
    private folder of its own when that path is too long for a Unix socket."""
    socket_path = os.path.join(folder, name)
    if len(os.fsencode(socket_path)) > 100:
        socket_path = os.path.join(tempfile.mkdtemp(prefix=SOCKET_FOLDER), name)
    return socket_path


def remove_socket(socket_path: str) -> None:
    try:
        os.unlink(socket_path)
        folder = os.path.dirname(socket_path)
        if os.path.basename(folder).startswith(SOCKET_FOLDER):
            os.rmdir(folder)
    except OSError:
        pass


def bind_server(folder: str, name: str, server: _model_host.Served) -> Listening:
    socket_path = helper_socket(folder, name)
    try:
        listener = _model_host.listen(socket_path)
    except OSError as e:
        raise Refused("devsim: cannot make the %s socket %s: %s" % (name, socket_path, e.strerror)) from None
    return Listening(listener, socket_path, server)


def die_with_parent(signum: int) -> Callable[[], None]:
    """What a child runs right after the fork (a preexec_fn) for the kernel
    to send it `signum` when the process that forked it ends. A parent that
    ended before the child asked ends the child at once."""
    return _model_host.signal_at_parent_end(signum, lambda: os._exit(128 + signum))


def fork_quietly() -> int:
    """fork(), with the launcher's signals held back across it: a child
    must not run the launcher's handlers (its clean-up is the launcher's).
    The child takes them back with _helper_start (or as it sets its own)."""
    sys.stdout.flush()
    sys.stderr.flush()
    signal.pthread_sigmask(signal.SIG_BLOCK, HELPER_SIGNALS)
    pid = os.fork()
    if pid:
        signal.pthread_sigmask(signal.SIG_UNBLOCK, HELPER_SIGNALS)
    return pid


def _helper_start(with_parent: Callable[[], None], launcher_only: int) -> None:
    """In a forked helper: it ends with the launcher, and by default on the
    signals that the launcher catches; it leads a process group of its own
    and lets go of the launcher's descriptor `launcher_only` (the cleaner's
    pipe), which its own children must not keep open."""
    with_parent()
    for s in HELPER_SIGNALS:
        signal.signal(s, signal.SIG_DFL)
    signal.pthread_sigmask(signal.SIG_UNBLOCK, HELPER_SIGNALS)
    os.setpgid(0, 0)
    if launcher_only >= 0:
        os.close(launcher_only)


def _own_group(pid: int) -> None:
    # Made in the child too: whichever runs first, the group is there before
    # the launcher signals it.
    try:
        os.setpgid(pid, pid)
    except OSError:
        pass


def fork_server(bound: Listening, launcher_only: int = -1) -> Server:
    """Forks the process that serves a bound socket (`server.serve(listener)`)."""
    with_parent = die_with_parent(signal.SIGKILL)
    pid = fork_quietly()
    if pid == 0:
        _helper_start(with_parent, launcher_only)
        _model_host.serve(bound.server, bound.listener)
    _own_group(pid)
    bound.listener.close()
    return Server(pid, bound.socket_path)


# How long a helper has to end after SIGTERM before its group is killed.
HELPER_GRACE = 2.0


def _end(pid: int) -> None:
    """Ends a helper and its process group: SIGTERM, then SIGKILL for a
    helper that does not end within HELPER_GRACE and for whatever of its
    group is left (what a model forked)."""
    try:
        os.killpg(pid, signal.SIGTERM)
    except OSError:
        pass
    deadline = time.monotonic() + HELPER_GRACE
    pause = 0.001
    try:
        while os.waitpid(pid, os.WNOHANG) == (0, 0):
            if time.monotonic() >= deadline:
                os.killpg(pid, signal.SIGKILL)
                os.waitpid(pid, 0)
                break
            time.sleep(pause)
            pause = min(pause * 2, 0.05)
    except OSError:
        pass
    end_groups([pid])


def end_groups(groups: List[int]) -> None:
    """Kills the process groups `groups` whole and returns once each of
    their processes that this one may signal has ended (a zombie has): a
    killed process ends only when it next runs, which a loaded machine
    defers, and the run is not over while one still holds what it held."""
    left: Set[int] = set()
    for pgid in groups:
        try:
            os.killpg(pgid, signal.SIGKILL)
        except OSError:
            continue  # no process in it (the common case), or none this one may kill
        left.add(pgid)
    # A killed process forks no more: those found now are all there are.
    if left:
        for pid in _members(left):
            _wait_ended(pid, left)


def _group_state(pid: int) -> Optional[Tuple[bytes, int]]:
    """The state and process group of `pid`; None once it has gone."""
    try:
        with open("/proc/%d/stat" % pid, "rb") as f:
            fields = f.read().rpartition(b")")[2].split()
        return fields[0], int(fields[2])
    except (OSError, IndexError, ValueError):
        return None


def _ended(pid: int, groups: Set[int]) -> bool:
    """Whether `pid` has ended (a zombie has), or is no process of `groups`
    any more (its pid taken by another)."""
    state = _group_state(pid)
    return state is None or state[0] in (b"Z", b"X") or state[1] not in groups


def _members(groups: Set[int]) -> List[int]:
    """The processes of `groups` that have not ended and that this one may
    signal (the others it could not kill)."""
    found = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit() or _ended(int(entry), groups):
            continue
        try:
            os.kill(int(entry), 0)
        except OSError:
            continue
        found.append(int(entry))
    return found


def _wait_ended(pid: int, groups: Set[int]) -> None:
    """Waits until `pid` has ended: its pidfd says so; without pidfds
    (Python 3.8, a kernel before 5.3) its state in /proc, looked at ever
    less often."""
    try:
        pidfd = os.pidfd_open(pid)
    except ProcessLookupError:
        return
    except (AttributeError, OSError):
        pause = 0.001
        while not _ended(pid, groups):
            time.sleep(pause)
            pause = min(pause * 2, 0.05)
        return
    try:
        # Held by the pidfd, the pid is the same process's from here on.
        if not _ended(pid, groups):
            select.select([pidfd], [], [])  # retried after a signal by Python itself
    finally:
        os.close(pidfd)


def stop_server(started: Optional[Server]) -> None:
    if started is None:
        return
    _end(started.pid)
    remove_socket(started.socket_path)


def open_peer_lines(peers: List[Any], env: Dict[str, str]) -> List[PeerLine]:
    """A pty pair for each serial peer; the program finds its end in
    $DEVSIM_SERIAL_<NAME>."""
    lines: List[PeerLine] = []
    try:
        for peer in peers:
            master, slave = os.openpty()
            tty.setraw(slave)  # the line discipline passes bytes as they are, until the program sets it
            lines.append(PeerLine(peer.name, peer.describe, peer.model, master, slave, os.ttyname(slave),
                                  peer.paced, peer.loopback))
            env["DEVSIM_SERIAL_" + peer.name.upper()] = lines[-1].path
    except OSError as e:
        close_peer_lines(lines)
        raise Refused("devsim: cannot open a pty for a serial peer: %s" % e.strerror) from None
    return lines


def close_peer_lines(lines: List[PeerLine]) -> None:
    for line in lines:
        for fd in (line.master, line.slave):
            try:
                os.close(fd)
            except OSError:
                pass


def start_peers(lines: List[PeerLine], launcher_only: int = -1) -> List[int]:
    """Forks the process of each serial peer, its far end played by the
    model; the launcher keeps only the program's ends. Returns the pids."""
    pids: List[int] = []
    with_parent = die_with_parent(signal.SIGKILL)
    for i, line in enumerate(lines):
        pid = fork_quietly()
        if pid == 0:
            for other in lines:
                # The peer keeps its own end: a paced one reads the program's
                # settings there, and each flushes it to wake its loop.
                if other is not line:
                    os.close(other.slave)
                if other is not line and other.master >= 0:
                    try:
                        os.close(other.master)
                    except OSError:
                        pass
            _helper_start(with_parent, launcher_only)
            os.environ["DEVSIM_SERIAL_" + line.name.upper()] = line.path  # for the model's devsim calls
            _serial_peer.serve(line.name, line.describe, line.model, line.master,
                               line.slave if line.paced else -1, line.listener, line.slave, line.plugs,
                               line.usb)
        _own_group(pid)
        os.close(line.master)
        for listener in (line.listener, line.plugs):
            if listener is not None:
                listener.close()
        lines[i] = line._replace(master=-1, listener=None, plugs=None)
        pids.append(pid)
    return pids


def _peer_socket(folder: str, name: str, line: PeerLine) -> Tuple[Any, str]:
    """A socket of the peer of `line`, bound now (before the program starts):
    (the listener, its path)."""
    socket_path = helper_socket(folder, name)
    try:
        return _model_host.listen(socket_path), socket_path
    except OSError as e:
        raise Refused("devsim: cannot make the socket %s of serial peer %s: %s" % (
            socket_path, line.name, e.strerror)) from None


def listen_for_hooks(folder: str, line: PeerLine) -> PeerLine:
    """The line with the socket where its peer hears of what the program
    does to the line."""
    listener, socket_path = _peer_socket(folder, "serial-" + line.name, line)
    return line._replace(listener=listener, socket_path=socket_path)


def listen_for_plugs(folder: str, line: PeerLine) -> PeerLine:
    """The line with the socket where its peer takes the word to unplug and
    plug back."""
    listener, socket_path = _peer_socket(folder, "plug-" + line.name, line)
    return line._replace(plugs=listener, plug_socket=socket_path)


def stop_peers(pids: List[int], lines: List[PeerLine]) -> None:
    for pid in pids:
        _end(pid)
    for line in lines:
        for listener in (line.listener, line.plugs):
            if listener is not None:
                listener.close()
        for socket_path in (line.socket_path, line.plug_socket):
            if socket_path:
                remove_socket(socket_path)
    close_peer_lines([line._replace(master=-1) for line in lines])


def statically_linked(path: str) -> bool:
    """Whether `path` is an ELF executable without a program interpreter:
    the dynamic loader never runs for it, so LD_PRELOAD cannot reach it."""
    try:
        with open(path, "rb") as f:
            ident = f.read(64)
            if len(ident) < 52 or ident[:4] != b"\x7fELF" or ident[4] not in (1, 2) or ident[5] not in (1, 2):
                return False
            wide, order = ident[4] == 2, "<" if ident[5] == 1 else ">"
            if wide:
                phoff, = struct.unpack_from(order + "Q", ident, 32)
                phentsize, phnum = struct.unpack_from(order + "HH", ident, 54)
            else:
                phoff, = struct.unpack_from(order + "I", ident, 28)
                phentsize, phnum = struct.unpack_from(order + "HH", ident, 42)
            f.seek(phoff)
            table = f.read(phentsize * phnum)
    except OSError:
        return False
    PT_INTERP = 3
    return all(struct.unpack_from(order + "I", table, i * phentsize)[0] != PT_INTERP
               for i in range(len(table) // max(phentsize, 1)))


def preload_list(lib: str, current: str) -> str:
    """Sanitizer runtimes must stay first in LD_PRELOAD; the simulator goes
    right after them and before every other entry already there."""
    first: List[str] = []
    rest: List[str] = []
    for entry in current.replace(" ", ":").split(":"):
        if not entry or entry == lib:
            continue
        (first if os.path.basename(entry).startswith(SANITIZERS) else rest).append(entry)
    return ":".join(first + [lib] + rest)


def launch(command: List[str], env: Dict[str, str], world: str, library: str, prog: str) -> int:
    """Runs the command in the world, the simulator preloaded; its status."""
    program = shutil.which(command[0], path=env.get("PATH"))
    if program and statically_linked(program):
        raise Refused("%s: %s is statically linked: the simulator cannot reach its calls, which "
                      "would go to the real devices; run a dynamically linked build of it" % (prog, program))
    env.pop("DEVSIM_CONFIG", None)
    env["DEVSIM_WORLD"] = world
    env["DEVSIM_LIBRARY"] = library
    env["LD_PRELOAD"] = preload_list(library, env.get("LD_PRELOAD", ""))
    return wait_for(command, env, prog)


def wait_for(command: List[str], env: Dict[str, str], prog: str) -> int:
    try:
        child = subprocess.Popen(command, env=env, restore_signals=True,
                                 preexec_fn=die_with_parent(signal.SIGTERM))
    except OSError as e:
        raise Refused("%s: cannot run %s: %s" % (prog, command[0], e.strerror), 127) from None
    # A terminal's ^C and ^\ reach the command itself (one process group);
    # the launcher outlives them to clean up. (Ignored only now: an ignored
    # signal would stay ignored in the command.) Other signals are passed on.
    for s in (signal.SIGINT, signal.SIGQUIT):
        signal.signal(s, signal.SIG_IGN)

    def forward(signum: int, _frame: Any) -> None:
        child.send_signal(signum)

    for s in (signal.SIGTERM, signal.SIGHUP, signal.SIGUSR1, signal.SIGUSR2):
        signal.signal(s, forward)
    return child.wait()

