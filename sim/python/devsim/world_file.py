"""The launcher's world file and the run's private folder.

Everything a run makes lives in one folder of its own: made by mkdtemp (a
new name, mode 0700, this user's), in /dev/shm (or $DEVSIM_WORLD_DIR), or
beside the given ``--world FILE``. The library makes the world file and the
folders the run's processes fill (the simulated sysfs, the FIFOs of event
descriptors) in it, relative to its descriptor; the helpers' sockets and
the log before it is written out go there too. Nothing of the run is made
by a name another user could have made first.

The world is built under a name of its own and then published whole at its
path (a hard link), so that a harness that waits for the file
(``devsim.attach(path, timeout=...)``) never finds a world still being
built. A cleaner process, forked first, takes the folder (and the published
name) away and ends the helpers' process groups if the launcher dies
without doing so itself (SIGKILL)."""

import errno
import os
import shutil
import signal
import stat
import struct
import sys
import tempfile
from typing import Iterator, List, Optional

from . import _native
from .command_line import Refused
from .supervision import end_groups, fork_quietly


def usable_folder(d: str) -> Optional[str]:
    """Why a folder cannot hold runs' folders; None when it can. A folder
    others may write must be sticky, or they could rename the run's folder."""
    try:
        st = os.stat(d)
    except OSError as e:
        return e.strerror
    if not stat.S_ISDIR(st.st_mode):
        return "not a folder"
    if not os.access(d, os.W_OK | os.X_OK):
        return "not writable"
    if st.st_mode & 0o022 and not st.st_mode & stat.S_ISVTX:
        return "other users may write it and it is not sticky (mode %04o)" % (st.st_mode & 0o7777)
    return None


def free_bytes(d: str) -> int:
    st = os.statvfs(d)
    return st.f_bavail * st.f_frsize


def world_dirs() -> Iterator[str]:
    # tmpfs keeps the world in memory; the file is sparse either way.
    for d in (os.environ.get("DEVSIM_WORLD_DIR"), "/dev/shm", tempfile.gettempdir()):
        if d:
            yield d


class WorldFile:
    """The world of one run: `path` is where it is published, `folder` the
    run's private folder."""

    def __init__(self, given: Optional[str]) -> None:
        self.given = os.path.abspath(given) if given else None
        self.folder = ""
        self.path = ""
        self.building = ""
        self.published = False
        self.cleaner = -1
        self.to_cleaner = -1

    def _make_folder(self, where: str) -> None:
        try:
            self.folder = tempfile.mkdtemp(prefix=".devsim-" if self.given else "devsim-", dir=where)
        except OSError as e:
            raise Refused("devsim: cannot make the run's folder in %s: %s" % (where, e.strerror)) from None
        self.building = os.path.join(self.folder, "building")
        self.path = self.given or os.path.join(self.folder, "world")
        self._start_cleaner()

    def create(self, prog: str = "devsim") -> None:
        """Makes the run's folder and the world in it (exclusively, by the
        library) and puts this process into it. The world's folder must have
        room for all of the world's pages: a run that fills its tmpfs would
        die of SIGBUS; a fuller folder is passed over, saying so."""
        if self.given:
            if os.path.lexists(self.given):
                raise Refused("devsim: the world file %s exists already: give --world a new path, or "
                              "remove the file if no run uses it" % self.given)
            candidates = [os.path.dirname(self.given)]
        else:
            candidates = list(world_dirs())
        notes: List[str] = []
        for where in candidates:
            why = usable_folder(where)
            if why:
                notes.append("%s: %s" % (where, why))
                continue
            self._make_folder(where)
            try:
                _native.create_world(self.building)
            except OSError as e:
                self.remove()
                raise Refused(str(e)) from None
            need = world_room(self.building)
            free = free_bytes(self.folder)
            if free >= need:
                for note in notes:
                    print("%s: note: the world is not in %s" % (prog, note), file=sys.stderr)
                return
            notes.append("%s: it has %d MiB free, less than the %d MiB a world may take" % (
                where, free >> 20, need >> 20))
            self.remove()
        raise Refused("devsim: no folder can hold the world: %s; give $DEVSIM_WORLD_DIR (or --world) a "
                      "folder of this user's, or a sticky one, with room for the whole world (where a tmpfs "
                      "runs out of room, the run's processes die of SIGBUS)" % "; ".join(notes))

    def publish(self) -> None:
        """Gives the built world its path: a hard link, which no file or
        symlink already there can be replaced by; the building name stays,
        for the cleaner to know the published file by. This process moves to
        the published path, so that the processes it forks from now on
        attach to it."""
        try:
            os.link(self.building, self.path)
        except OSError as e:
            if e.errno == errno.EEXIST:
                raise Refused("devsim: the world file %s appeared while the world was built: give "
                              "--world a path no other program uses" % self.path) from None
            raise Refused("devsim: cannot publish the world file %s: %s" % (self.path, e.strerror)) from None
        self.published = True
        try:
            _native.attach(self.path)
        except OSError as e:
            raise Refused(str(e)) from None

    def watch_group(self, pgid: int) -> None:
        """Tells the cleaner of a helper's process group, which it ends if
        the launcher dies first."""
        if self.to_cleaner >= 0:
            os.write(self.to_cleaner, struct.pack("=i", pgid))

    def remove(self) -> None:
        """Takes the run's files away: the published world (if it is still
        this run's), and the run's folder with all it holds."""
        if self.folder:
            remove_run(self.folder, self.given)
            self.folder = ""
        if self.to_cleaner >= 0:
            os.close(self.to_cleaner)
            self.to_cleaner = -1
            try:
                os.waitpid(self.cleaner, 0)
            except ChildProcessError:
                pass

    def _start_cleaner(self) -> None:
        """Forks the process that waits for the launcher's end: the pipe's
        write end is the launcher's (and its helpers' until they close it),
        so its end of file comes when they have all gone, however."""
        read_end, write_end = os.pipe()
        pid = fork_quietly()
        if pid == 0:  # pragma: no cover - the cleaner
            try:
                os.close(write_end)
                clean_after(read_end, self.folder, self.given)
            finally:
                os._exit(0)
        os.close(read_end)
        self.cleaner, self.to_cleaner = pid, write_end


def world_room(path: str) -> int:
    """What the world at `path` may come to take: its size, less what it takes now."""
    st = os.stat(path)
    return max(0, st.st_size - st.st_blocks * 512)


def remove_run(folder: str, published: Optional[str]) -> None:
    if published:
        try:
            mine = os.stat(os.path.join(folder, "building"))
            there = os.lstat(published)
            if (there.st_dev, there.st_ino) == (mine.st_dev, mine.st_ino):
                os.unlink(published)
        except OSError:
            pass
    shutil.rmtree(folder, ignore_errors=True)


def clean_after(read_end: int, folder: str, published: Optional[str]) -> None:
    """The cleaner: out of the terminal's signals and output, it reads the
    process groups of the helpers until the launcher has gone; then it ends
    what is left of them, waits for their end, and takes the run's files
    away (already gone after a launcher that ended of itself)."""
    for s in (signal.SIGINT, signal.SIGQUIT, signal.SIGTERM, signal.SIGHUP, signal.SIGTSTP):
        signal.signal(s, signal.SIG_IGN)
    signal.pthread_sigmask(signal.SIG_SETMASK, set())
    null = os.open(os.devnull, os.O_RDWR)
    for fd in (0, 1, 2):
        os.dup2(null, fd)
    groups: List[int] = []
    pending = b""
    while True:
        try:
            chunk = os.read(read_end, 4096)
        except InterruptedError:
            continue
        if not chunk:
            break
        pending += chunk
        while len(pending) >= 4:
            groups.append(struct.unpack("=i", pending[:4])[0])
            pending = pending[4:]
    # The folder goes last: once it has, nothing of the run is left.
    end_groups(groups)
    if os.path.isdir(folder):
        remove_run(folder, published)

