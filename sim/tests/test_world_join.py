"""A world file is joined only when its header is this simulator's: one of
another version, another log numbering or another size is refused, by
devsim.attach and by DEVSIM_WORLD alike, with the file named. The files are
copies of this run's own header, each with one field changed, so that the
unchanged copy is joined and each refusal is for its field alone."""

import os
import struct
import subprocess
import sys

import pytest

import devsim

# Offsets of the header's fields (world_layout.hpp).
MAGIC, VERSION, FILE_SIZE, LOG_FORMAT = 0, 8, 40, 992

CHANGES = {
    "as it is": None,
    "a newer version": (VERSION, "<I", 1),
    "an older version": (VERSION, "<I", -1),
    "another magic": (MAGIC, "<Q", 1),
    "another size": (FILE_SIZE, "<Q", 4096),
    "another log numbering": (LOG_FORMAT, "<Q", 1),
}

ATTACH = """
import os, sys, devsim
before = len(os.listdir("/proc/self/fd"))
for path in sys.argv[1:]:
    try:
        devsim.attach(path, timeout=0)
        print("joined", devsim.clock())
    except OSError as e:
        print(e)
print(len(os.listdir("/proc/self/fd")) - before)
"""


def outside_env(**extra):
    env = {k: v for k, v in os.environ.items() if k not in ("LD_PRELOAD", "DEVSIM_WORLD")}
    env.update(extra)
    return env


@pytest.fixture(scope="module")
def worlds(tmp_path_factory):
    """name -> path of a copy of this run's world header with that change."""
    with open(devsim.world_path(), "rb") as f:
        header = f.read(4096)
    size = struct.unpack_from("<Q", header, FILE_SIZE)[0]
    assert size == os.stat(devsim.world_path()).st_size  # the offsets are this layout's
    folder = tmp_path_factory.mktemp("worlds")
    paths = {}
    for number, (name, change) in enumerate(CHANGES.items()):
        data = bytearray(header)
        if change:
            offset, form, delta = change
            struct.pack_into(form, data, offset, struct.unpack_from(form, data, offset)[0] + delta)
        path = str(folder / ("%d.world" % number))
        fd = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o600)
        try:
            os.write(fd, bytes(data))
            os.ftruncate(fd, size)  # sparse, as the launcher's own
        finally:
            os.close(fd)
        paths[name] = path
    return paths


def test_attach_joins_only_a_world_of_this_version(worlds):
    names = list(CHANGES)
    done = subprocess.run([sys.executable, "-c", ATTACH] + [worlds[n] for n in names], capture_output=True,
                          text=True, env=outside_env(), timeout=60)
    lines = done.stdout.splitlines()
    assert len(lines) == len(names) + 1, done.stderr
    for name, line in zip(names, lines):
        if name == "as it is":
            assert line == "joined 0.0", name
        else:
            assert line.startswith("devsim: ") and worlds[name] in line, name
            assert "not a world file of this simulator version" in line, name
    assert lines[-1] == "0"  # no descriptor of a refused file stays open


@pytest.mark.parametrize("name", ["as it is", "a newer version", "another log numbering"])
def test_a_preloaded_process_refuses_a_world_of_another_version(worlds, name):
    env = outside_env(LD_PRELOAD=os.environ["LD_PRELOAD"], DEVSIM_WORLD=worlds[name])
    done = subprocess.run([sys.executable, "-c", "import devsim; print(devsim.clock())"], capture_output=True,
                          text=True, env=env, timeout=60)
    if name == "as it is":
        assert (done.returncode, done.stdout) == (0, "0.0\n"), done.stderr
    else:
        assert (done.returncode, done.stdout) == (2, ""), done.stderr
        assert worlds[name] in done.stderr and "not a world file of this simulator version" in done.stderr
