"""The launcher's world file: built under a name of its own beside the
file the run is to have, then published whole, and taken away (with what
the run's processes made beside it) when the run ends. A harness that waits
for the file (``devsim.attach(path, timeout=...)``) never finds a world that
is still being built."""

import errno
import os
import shutil
from typing import Optional

from . import _native
from .command_line import Refused


def world_dir() -> str:
    # tmpfs keeps the world in memory; the file is sparse either way.
    for d in (os.environ.get("DEVSIM_WORLD_DIR"), "/dev/shm"):
        if d and os.path.isdir(d) and os.access(d, os.W_OK):
            return d
    import tempfile  # only where /dev/shm is not there to write in
    return tempfile.gettempdir()


class WorldFile:
    """The world of one run: `path` is where it is published."""

    def __init__(self, given: Optional[str]) -> None:
        if given:
            self.path = os.path.abspath(given)
        else:
            self.path = os.path.join(world_dir(), "devsim-%d-%s.world" % (os.getpid(), os.urandom(6).hex()))
        folder, name = os.path.split(self.path)
        # Beside the published name, so that publishing is a link in one folder.
        self.building = os.path.join(folder, ".%s.%s.building" % (name, os.urandom(6).hex()))
        self.published = False

    def create(self) -> None:
        """Creates the file under its building name (exclusively, by the
        library) and puts this process into it."""
        if os.path.lexists(self.path):
            raise Refused("devsim: the world file %s exists already: give --world a new path, or "
                          "remove the file if no run uses it" % self.path)
        try:
            _native.create_world(self.building)
        except OSError as e:
            raise Refused(str(e)) from None

    def publish(self) -> None:
        """Gives the built world its path: a hard link, which no file or
        symlink already there can be replaced by, then the building name
        goes. This process moves to the published path, so that the
        processes it forks from now on make their files beside it."""
        try:
            os.link(self.building, self.path)
        except OSError as e:
            if e.errno == errno.EEXIST:
                raise Refused("devsim: the world file %s appeared while the world was built: give "
                              "--world a path no other program uses" % self.path) from None
            raise Refused("devsim: cannot publish the world file %s: %s" % (self.path, e.strerror)) from None
        self.published = True
        os.unlink(self.building)
        try:
            _native.attach(self.path)
        except OSError as e:
            raise Refused(str(e)) from None

    def remove(self) -> None:
        """Takes the world away: the file, the simulated sysfs that processes
        of the run made beside it, and the FIFOs behind their GPIO event
        descriptors."""
        for base in (self.building, self.path) if self.published else (self.building,):
            try:
                os.unlink(base)
            except OSError:
                pass
            shutil.rmtree(base + ".sys", ignore_errors=True)
            shutil.rmtree(base + ".events", ignore_errors=True)
