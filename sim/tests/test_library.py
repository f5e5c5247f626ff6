"""The preload library as a user's system meets it, and the launcher that an
installed lorv offers (devsim-run, python -m devsim)."""

import ast
import json
import os
import re
import shutil
import subprocess
import sys
import sysconfig

import pytest

SIM = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
LIBRARY = os.environ.get("DEVSIM_LIBRARY", os.path.join(SIM, "build", "libdevsim.so"))
INSTALLED_RUN = os.path.join(os.path.dirname(sys.executable), "devsim-run")

needs_readelf = pytest.mark.skipif(shutil.which("readelf") is None, reason="binutils not installed")


def exported_symbols(path):
    out = subprocess.run(["readelf", "--dyn-syms", "-W", path], capture_output=True, text=True, check=True).stdout
    names = set()
    for line in out.splitlines():
        fields = line.split()
        if len(fields) >= 8 and fields[6] != "UND" and fields[4] in ("GLOBAL", "WEAK"):
            names.add(fields[7].split("@")[0])
    return names


@needs_readelf
def test_library_needs_only_the_c_library():
    # A C++ runtime of its own would have to match every program it is preloaded into.
    # GCC's unwinder libgcc_s is no C++ runtime: every glibc system has it, and
    # the portable wheels' zig build links it so that unwinding goes through the
    # one glibc itself uses.
    out = subprocess.run(["readelf", "-d", LIBRARY], capture_output=True, text=True, check=True).stdout
    needed = re.findall(r"\(NEEDED\)\s+Shared library: \[(.+)\]", out)
    assert needed and all(re.match(r"(libc|libm|libdl|libpthread|libgcc_s|ld-linux.*)\.so", n) for n in needed), needed


@needs_readelf
def test_library_exports_only_the_calls_it_stands_in_for_and_its_control_functions():
    names = exported_symbols(LIBRARY)
    calls = {"open", "open64", "openat", "openat64", "__open_2", "__open64_2", "__openat_2", "__openat64_2",
             "close", "ioctl", "fcntl", "fcntl64", "read", "__read_chk", "write", "ppoll", "__ppoll_chk",
             "tcgetattr", "tcsetattr", "tcdrain", "tcsendbreak", "dup", "dup2", "dup3", "poll", "__poll_chk", "select",
             "pselect", "stat", "lstat", "fstat", "fstatat", "stat64", "lstat64", "fstat64", "fstatat64",
             "__xstat", "__lxstat", "__fxstat", "__fxstatat", "__xstat64", "__lxstat64", "__fxstat64",
             "__fxstatat64", "statx", "fstatfs", "fstatfs64", "access", "faccessat", "readlink", "readlinkat", "fopen", "fopen64", "opendir",
             "scandir", "scandir64", "fdopendir", "readdir", "readdir64", "rewinddir", "closedir",
             "getdents64", "realpath", "__realpath_chk", "epoll_create", "epoll_create1", "epoll_ctl", "epoll_wait", "epoll_pwait",
             "epoll_pwait2", "getxattr", "lgetxattr", "listxattr", "llistxattr"}
    with open(LIBRARY, "rb") as f:
        if f.read(5)[4] == 1:  # ELFCLASS32: 32-bit glibc's 64-bit-time entry points too
            calls |= {"__ioctl_time64", "__fcntl_time64", "__select64", "__pselect64", "__ppoll64",
                      "__ppoll64_chk", "__epoll_pwait2_time64", "__stat64_time64", "__lstat64_time64", "__fstat64_time64",
                      "__fstatat64_time64"}
    assert calls <= names
    # Nothing of the static C++ runtime (operator new, std::...) may interpose a program's own.
    assert {n for n in names - calls if not n.startswith("devsim_")} == set()


@pytest.mark.skipif(not os.path.exists(INSTALLED_RUN), reason="lorv is not installed beside this interpreter")
@pytest.mark.parametrize("launcher", [[INSTALLED_RUN], [sys.executable, "-m", "devsim"]])
def test_installed_launcher_runs_a_command_in_a_configured_world(tmp_path, launcher):
    config = tmp_path / "devices.json"
    config.write_text(json.dumps({"i2c": [{"path": "/dev/i2c-7", "devices": [{"address": 0x20, "memory": "5a"}]}]}))
    # Only what the installed package brings: not the repository's devsim, not this run's world.
    env = {k: v for k, v in os.environ.items()
           if k not in ("PYTHONPATH", "LD_PRELOAD", "DEVSIM_WORLD", "DEVSIM_LIBRARY", "DEVSIM_PROG")}
    code = ("import devsim, os\n"
            "print(os.path.dirname(devsim.__file__) == os.path.dirname(os.environ['DEVSIM_LIBRARY']))\n"
            "print(devsim.I2cDevice('/dev/i2c-7', 0x20).memory.hex())\n")
    # The installed command is the native launcher: it makes this run itself,
    # with no Python to hand it to.
    native = env
    if launcher == [INSTALLED_RUN]:
        with open(INSTALLED_RUN, "rb") as program:
            assert program.read(4) == b"\x7fELF"
        native = dict(env, DEVSIM_PYTHON=str(tmp_path / "no-python"))
    done = subprocess.run(launcher + ["--config", str(config), "--", sys.executable, "-c", code],
                          capture_output=True, text=True, env=native, cwd=str(tmp_path), timeout=120)
    assert done.returncode == 0, done.stderr
    assert done.stdout.split() == ["True", "5a"]
    refused = subprocess.run(launcher + ["--config", str(tmp_path / "missing.json"), "--", "true"],
                             capture_output=True, text=True, env=env, cwd=str(tmp_path), timeout=120)
    assert refused.returncode == 2 and "cannot read the configuration file" in refused.stderr
    # A run with a model goes to the Python launcher: the installed package's,
    # on the interpreter it was installed for.
    (tmp_path / "m.py").write_text(
        "import os, sys\nclass M:\n    def __init__(self):\n"
        "        open('seen', 'w').write(repr([sys.executable, sys.modules['devsim'].__file__]))\n"
        "    def read(self, n):\n        return bytes(n)\n    def write(self, data):\n        pass\n")
    config.write_text(json.dumps({"models": [{"at": "/dev/i2c-1:0x48", "class": "m.py:M"}]}))
    handed = subprocess.run(launcher + ["--config", str(config), "--", "true"],
                            capture_output=True, text=True, env=env, cwd=str(tmp_path), timeout=120)
    assert handed.returncode == 0, handed.stderr
    python, package = ast.literal_eval((tmp_path / "seen").read_text())
    site = sysconfig.get_paths()["platlib"]
    assert os.path.dirname(python) == os.path.dirname(sys.executable), python
    assert os.path.realpath(os.path.dirname(package)) == os.path.realpath(os.path.join(site, "devsim")), package
