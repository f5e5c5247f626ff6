"""A directory that holds simulated device files lists them, as devtmpfs
lists the kernel's: readdir of opendir and fdopendir streams, getdents64,
and the programs built on them."""

import ctypes
import errno
import glob
import os
import stat
import struct
import subprocess

import pytest

import devsim

DEVICES = ["gpiochip0", "i2c-3"]
libc = ctypes.CDLL(None, use_errno=True)
libc.opendir.restype = ctypes.c_void_p
libc.opendir.argtypes = [ctypes.c_char_p]
libc.readdir64.restype = ctypes.c_void_p
libc.readdir64.argtypes = [ctypes.c_void_p]
libc.rewinddir.argtypes = [ctypes.c_void_p]
libc.closedir.argtypes = [ctypes.c_void_p]
libc.getdents64.restype = ctypes.c_ssize_t
libc.getdents64.argtypes = [ctypes.c_int, ctypes.c_void_p, ctypes.c_size_t]
D_NAME = 19  # offset of d_name in struct dirent64 (and in the kernel's linux_dirent64)


@pytest.fixture
def devices():
    devsim.i2c_adapter("/dev/i2c-3")
    devsim.gpio_chip("/dev/gpiochip0", 4)


def simulated(names):
    return sorted(n for n in names if n.startswith(("i2c-", "gpiochip")))


def listdir_fd(path):
    fd = os.open(path, os.O_RDONLY | os.O_DIRECTORY)
    try:
        return os.listdir(fd)  # fdopendir of a copy
    finally:
        os.close(fd)


def scandir_chr(path):
    return [e.name for e in os.scandir(path) if not e.is_dir() and stat.S_ISCHR(e.stat().st_mode)]


def readdir_entries(path, rewind=False):
    """(name, d_type) of each entry, through opendir and readdir64 (once more after rewinddir)."""
    d = libc.opendir(path.encode())
    assert d
    entries = []
    for _ in range(2 if rewind else 1):
        while True:
            entry = libc.readdir64(d)
            if not entry:
                break
            entries.append((ctypes.string_at(entry + D_NAME).decode(), ctypes.c_uint8.from_address(entry + 18).value))
        libc.rewinddir(d)
    assert libc.closedir(d) == 0
    return entries


def getdents_entries(path, size=4096):
    """(name, d_type) of each record, through getdents64 with a buffer of `size` bytes."""
    fd = os.open(path, os.O_RDONLY | os.O_DIRECTORY)
    buf = ctypes.create_string_buffer(size)
    entries = []
    try:
        while True:
            n = libc.getdents64(fd, buf, size)
            assert n >= 0, os.strerror(ctypes.get_errno())
            if n == 0:
                return entries
            at = 0
            while at < n:
                reclen, kind = struct.unpack_from("=HB", buf.raw, at + 16)
                entries.append((buf.raw[at + D_NAME:at + reclen].split(b"\0", 1)[0].decode(), kind))
                at += reclen
    finally:
        os.close(fd)


def names(entries):
    return [name for name, _ in entries]


def shell(command):
    return subprocess.run(["sh", "-c", command], capture_output=True, text=True, timeout=60).stdout.split()


@pytest.mark.parametrize("lister, expected", [
    (os.listdir, DEVICES),
    (listdir_fd, DEVICES),
    (scandir_chr, DEVICES),
    (lambda d: [os.path.basename(p) for p in glob.glob(d + "/i2c-*")], ["i2c-3"]),
    (lambda d: shell("ls " + d), DEVICES),
    (lambda d: [os.path.basename(p) for p in shell("echo %s/gpiochip*" % d)], ["gpiochip0"]),
    (lambda d: names(readdir_entries(d)), DEVICES),
    (lambda d: names(readdir_entries(d, rewind=True)), DEVICES * 2),
    (lambda d: names(getdents_entries(d)), DEVICES),
    (lambda d: names(getdents_entries(d, size=64)), DEVICES),  # a record or two a call
], ids=["listdir", "listdir-fd", "scandir", "glob", "ls", "sh-glob", "readdir", "rewinddir", "getdents64",
        "getdents64-small-buffer"])
def test_dev_lists_the_simulated_device_files(no_leak, devices, lister, expected):
    listed = lister("/dev")
    assert simulated(listed) == sorted(expected)
    if expected == DEVICES:
        assert "null" in listed  # the real entries stay


def test_ls_l_shows_them_as_the_kernels_device_files(no_leak, devices):
    # ls -l also asks for each file's security label and ACL (lgetxattr, getxattr).
    done = subprocess.run(["ls", "-l", "/dev"], capture_output=True, text=True, timeout=60)
    assert done.returncode == 0 and done.stderr == ""
    rows = {line.split()[-1]: line.split()[:6] for line in done.stdout.splitlines() if line.startswith("c")}
    assert rows["i2c-3"][0] == rows["gpiochip0"][0] == "crw-rw----"
    assert (rows["i2c-3"][4:6], rows["gpiochip0"][4:6]) == (["89,", "3"], ["254,", "0"])


@pytest.mark.parametrize("entries", [readdir_entries, getdents_entries])
def test_a_device_file_is_listed_as_a_character_device(no_leak, devices, entries):
    assert sorted(e for e in entries("/dev") if e[0] in DEVICES) == [(n, 2) for n in DEVICES]  # DT_CHR


def test_a_real_file_of_the_same_name_is_listed_once(no_leak, tmp_path):
    (tmp_path / "gpiochip0").write_text("")
    os.mkdir(tmp_path / "sub")
    devsim.gpio_chip(str(tmp_path / "gpiochip0"), 2)
    devsim.gpio_chip(str(tmp_path / "gpiochip1"), 2)
    for listed in (os.listdir(tmp_path), names(readdir_entries(str(tmp_path))),
                   names(getdents_entries(str(tmp_path)))):
        assert sorted(n for n in listed if n not in (".", "..")) == ["gpiochip0", "gpiochip1", "sub"]
    assert os.listdir(tmp_path / "sub") == []  # a directory without devices lists as it is


def test_a_buffer_too_small_for_a_record_is_refused(no_leak, tmp_path):
    devsim.gpio_chip(str(tmp_path / "gpiochip7"), 2)
    fd = os.open(tmp_path, os.O_RDONLY | os.O_DIRECTORY)
    buf = ctypes.create_string_buffer(4096)
    try:
        assert libc.getdents64(fd, buf, 4096) > 0  # "." and ".."
        # The kernel's answer for a buffer that holds not even one record.
        assert libc.getdents64(fd, buf, 16) == -1 and ctypes.get_errno() == errno.EINVAL
        n = libc.getdents64(fd, buf, 4096)
        assert n == 32 and buf.raw[D_NAME:D_NAME + 10] == b"gpiochip7\0"  # still to come
        assert libc.getdents64(fd, buf, 4096) == 0
    finally:
        os.close(fd)


def test_a_reused_descriptor_number_lists_from_the_start(no_leak, devices):
    # The listing of a closed descriptor does not stay with its number.
    assert simulated(names(getdents_entries("/dev"))) == DEVICES
    assert simulated(names(getdents_entries("/dev"))) == DEVICES
