"""kernel-lane/run: sets the lane up (cached) and runs a command in the
guest. The steps, each skipped when its result is in the cache:

  host tools     apt-get install of what the host lacks (host_tools)
  the kernel     which one (remembered), its packages and headers fetched
                 with scripts/debian-apt and unpacked with dpkg-deb
  sources        the simulators' sources out of linux-source, once per
                 kernel version for every architecture
  modules        built out of tree against the headers, in a folder named
                 by the hash of their inputs (so checkouts that differ
                 never rebuild each other's)
  initramfs      the same, named by its inputs' hash
  the guest root the host's own (x86-64) or scripts/arm-root's
and then boots the machine (machine.py) with the host's helper
(lanehost.py) beside it, and returns the guest command's status.
"""

import argparse
import contextlib
import fcntl
import hashlib
import inspect
import json
import os
import re
import select
import shlex
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import zipfile

from . import architectures, cache, initramfs, kernel, machine

LANE_FAILED = 125
LANE_DIR = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
REPO_DIR = os.path.dirname(LANE_DIR)
PACKAGE_DIR = os.path.join(LANE_DIR, "lane")

# irq_sim, gpio-mockup and gpio-sim are in none of Debian's builds, i2c-stub
# only in the x86-64 one; only their source files (and the gpiolib header
# they share) are taken from the tarball.
KERNEL_SOURCES = ("drivers/gpio/gpio-mockup.c", "drivers/gpio/gpio-sim.c", "drivers/gpio/gpiolib.h",
                  "kernel/irq/irq_sim.c", "drivers/i2c/i2c-stub.c")

# A build or initramfs not used for this long is deleted by the next setup.
STALE_SECONDS = 7 * 24 * 3600

USAGE = """\
kernel-lane/run [--arch amd64|arm64|armhf] [--wheel WHEEL] [--setup-only] [-- COMMAND...]

amd64 (the default) boots Debian's x86-64 kernel in the host's own root
filesystem, so the host's Python, the installed module and pytest run
unchanged. arm64 and armhf boot Debian's arm64 and armmp kernels on QEMU's
"virt" board, in a Debian root of that architecture (scripts/arm-root),
with the module from that architecture's wheel (default: the one in dist/).

Without COMMAND it runs kernel-lane/guest-tests.sh. The exit status is the
guest command's; 125 means the lane itself failed (setup, boot, timeout).

Everything downloaded or built is cached in the cache's kernel-lane folder
($LORV_LANE_CACHE, or $LORV_CACHE/kernel-lane; default
/var/cache/lorv/kernel-lane), one folder per kernel release. A warm run
touches no network. LORV_LANE_REFRESH=1 re-resolves the kernel package.
LORV_ARM_ROOT names an ARM root to use instead of scripts/arm-root's.
LORV_LANE_TIMEOUT (seconds, default 1800) bounds one guest run.
"""


class LaneError(Exception):
    pass


def note(text):
    print(f"kernel-lane: {text}", file=sys.stderr, flush=True)


def run(*command, log=None, **kwargs):
    """A setup step's command; its output goes to LOG (shown on failure)."""
    if log is None:
        result = subprocess.run(command, **kwargs)
    else:
        with open(log, "wb") as f:
            result = subprocess.run(command, stdout=f, stderr=subprocess.STDOUT, **kwargs)
    if result.returncode != 0:
        if log is not None:
            with open(log, errors="replace") as f:
                sys.stderr.write(f.read())
        raise LaneError(f"{command[0]} {command[1] if len(command) > 1 else ''} failed "
                        f"(status {result.returncode})")
    return result


def digest(*parts):
    h = hashlib.sha256()
    for part in parts:
        h.update(part if isinstance(part, bytes) else str(part).encode())
        h.update(b"\0")
    return h.hexdigest()[:16]


def file_contents(*paths):
    out = []
    for path in sorted(paths):
        with open(path, "rb") as f:
            out.append(os.path.basename(path).encode() + b"\0" + f.read())
    return b"\0".join(out)


def nonempty(path):
    return os.path.isfile(path) and os.path.getsize(path) > 0


def folder_files(folder):
    return [os.path.join(folder, name) for name in os.listdir(folder)
            if os.path.isfile(os.path.join(folder, name))]


@contextlib.contextmanager
def locked(path):
    with open(path, "a") as f:
        fcntl.flock(f, fcntl.LOCK_EX)
        yield


def prune(folder, prefix, keep):
    """Deletes the PREFIX* entries of FOLDER not used for a week, but KEEP."""
    now = time.time()
    for name in os.listdir(folder):
        path = os.path.join(folder, name)
        if name.startswith(prefix) and path != keep:
            try:
                if now - os.lstat(path).st_mtime > STALE_SECONDS:
                    shutil.rmtree(path) if os.path.isdir(path) else os.unlink(path)
            except OSError:
                pass


class Debian:
    """Debian's packages, fetched for one architecture with a private apt
    state (scripts/debian-apt), and unpacked with dpkg-deb."""

    def __init__(self, arch):
        self.arch = arch
        self.updated = False
        self.tool = os.path.join(REPO_DIR, "scripts", "debian-apt")

    def qualified(self, package, version=None):
        """PACKAGE[:ARCH][=VERSION], as apt names a package of the lane's
        architecture (foreign to the host, or the host's own)."""
        name = f"{package}:{self.arch.debian}" if self.arch.foreign else package
        return name if version is None else f"{name}={version}"

    def update_once(self):
        if not self.updated:
            note(f"apt-get update ({self.arch.debian}, a private apt state)")
            run(self.tool, self.arch.debian, "update")
            self.updated = True

    def _call(self, *args, **kwargs):
        self.update_once()
        return run(self.tool, self.arch.debian, *args, **kwargs)

    def query(self, verb, *args):
        return self._call(verb, *args, stdout=subprocess.PIPE, universal_newlines=True).stdout

    def download(self, folder, *packages):
        os.makedirs(folder, exist_ok=True)
        self._call("download", folder, *packages)

    @staticmethod
    def extract(deb, folder):
        run("dpkg-deb", "-x", deb, folder)


def host_tools(arch):
    """Installs on the host what the lane needs and it lacks (host packages
    of the host's architecture, with the host's own apt)."""
    board = arch.board
    # cpio reads an initramfs back (the runner's unit tests; the archive
    # itself is written here).
    wanted = [(shutil.which(board.qemu), board.qemu_package), (shutil.which("make"), "make"),
              (shutil.which("cpio"), "cpio"),
              (shutil.which("flock"), "util-linux"), (shutil.which(f"{arch.triplet}-gcc-12"), arch.gcc_package),
              (os.path.exists("/usr/lib/x86_64-linux-gnu/libelf.so.1"), "libelf1"),  # objtool
              (os.path.exists(arch.static_libc), arch.libc_package)]  # the static initramfs helper
    missing = [package for present, package in wanted if not present]
    if not missing:
        return
    with locked("/run/lock/lorv-apt.lock"):
        # Every apt call of the project's scripts takes one host-wide lock:
        # apt's own lock of its lists is not waited for.
        note("apt-get update")
        run("apt-get", "update", "-qq", stdout=subprocess.DEVNULL)
        note(f"apt-get install {' '.join(missing)}")
        run("apt-get", "-o", "DPkg::Lock::Timeout=300", "install", "-y", "-qq", "--no-install-recommends",
            *missing, stdout=subprocess.DEVNULL, env=dict(os.environ, DEBIAN_FRONTEND="noninteractive"))


def parse_depends(text, pattern):
    """The packages of apt-cache depends' Depends: lines matching PATTERN,
    without architecture qualifiers, in order, once each."""
    names = []
    for line in text.splitlines():
        words = line.split()
        if len(words) >= 2 and words[0] == "Depends:":
            name = words[1].strip("<>").split(":")[0]
            if re.match(pattern, name) and name not in names:
                names.append(name)
    return names


def parse_version(text):
    for line in text.splitlines():
        if line.startswith("Version:"):
            return line.split(None, 1)[1].strip()
    return None


def read_env(path):
    values = {}
    with open(path) as f:
        for word in shlex.split(f.read()):
            key, _, value = word.partition("=")
            values[key] = value
    return values


class Lane:
    def __init__(self, arch, environ):
        self.arch = arch
        self.environ = environ
        self.cache = cache.folder("kernel-lane", environ)
        self.debian = Debian(arch)

    # --- which kernel -------------------------------------------------------
    def resolve_kernel(self):
        """linux-image-amd64 (-arm64, -armmp) is a metapackage; the kernel is
        the package it depends on. The choice is remembered so that warm runs
        neither touch apt nor change kernel under a cache built for another
        one. The headers' own dependencies (the -common tree, linux-kbuild's
        host tools) are taken for the host: the -common tree is
        architecture-independent, kbuild's programs run on the build machine."""
        env = os.path.join(self.cache, self.arch.kernel_env)
        if nonempty(env) and not self.environ.get("LORV_LANE_REFRESH"):
            self.kernel = read_env(env)
            return
        meta = self.debian.qualified(self.arch.kernel_metapackage)
        found = parse_depends(self.debian.query("depends", meta), r"^linux-image-")
        if not found:
            raise LaneError(f"cannot resolve {meta}")
        kpkg = found[0]
        krel = kpkg[len("linux-image-"):]
        kver = parse_version(self.debian.query("show", "--no-all-versions", self.debian.qualified(kpkg)))
        headers = self.debian.query("depends", self.debian.qualified(f"linux-headers-{krel}"))
        hdeps = parse_depends(headers, r"^linux-(headers|kbuild)-")
        self.kernel = {"KPKG": kpkg, "KREL": krel, "KVER": kver, "KSERIES": ".".join(krel.split(".")[:2]),
                       "HEADER_DEPS": " ".join(hdeps) + " "}
        with open(env + ".tmp", "w") as f:
            f.writelines(f"{k}={shlex.quote(v)}\n" for k, v in self.kernel.items())
        os.replace(env + ".tmp", env)

    # --- packages, unpacked into the cache, nothing installed ----------------
    def fetch_and_unpack(self):
        k, krel, kver = self.k, self.kernel["KREL"], self.kernel["KVER"]
        if not os.path.exists(os.path.join(k, ".fetched")):
            self.debian.update_once()
            note(f"downloading {self.kernel['KPKG']} {kver} ({self.arch.debian}), its headers, busybox-static")
            self.debian.download(os.path.join(k, "debs"), self.debian.qualified(self.kernel["KPKG"], kver),
                                 self.debian.qualified(f"linux-headers-{krel}", kver),
                                 *self.kernel["HEADER_DEPS"].split(), self.debian.qualified("busybox-static"))
            open(os.path.join(k, ".fetched"), "w").close()
        if not os.path.exists(os.path.join(k, ".unpacked")):
            root = os.path.join(k, "root")
            shutil.rmtree(root, ignore_errors=True)
            os.makedirs(root)
            debs = sorted(os.listdir(os.path.join(k, "debs")))
            for prefix in ("linux-image-", "linux-headers-", "linux-kbuild-", "busybox-static_"):
                for deb in debs:
                    if deb.startswith(prefix) and deb.endswith(".deb"):
                        self.debian.extract(os.path.join(k, "debs", deb), root)
            # The headers' Makefile includes the common tree by its installed
            # path; point it at the unpacked copy.
            makefile = os.path.join(root, "usr/src", f"linux-headers-{krel}", "Makefile")
            with open(makefile) as f:
                text = f.read()
            with open(makefile, "w") as f:
                f.write(text.replace("/usr/src/", f"{root}/usr/src/"))
            open(os.path.join(k, ".unpacked"), "w").close()
        if self.arch.board.kernel_image == "vmlinux":
            # QEMU boots x86's ELF vmlinux through its PVH entry, skipping the
            # in-guest decompression (several seconds under TCG).
            vmlinux = os.path.join(k, "vmlinux")
            if not nonempty(vmlinux):
                note("extracting vmlinux")
                kernel.extract_vmlinux(os.path.join(k, "root/boot", f"vmlinuz-{krel}"), vmlinux)
            self.image = vmlinux
        else:
            # arm64's vmlinuz is an uncompressed Image; armmp's a zImage that
            # decompresses itself.
            self.image = os.path.join(k, "root/boot", f"vmlinuz-{krel}")

    def extract_sources(self):
        kver, series = self.kernel["KVER"], self.kernel["KSERIES"]
        self.sources = src = os.path.join(self.cache, f"source-{kver}")
        if os.path.exists(os.path.join(src, ".done")):
            return
        with locked(os.path.join(self.cache, ".source.lock")):
            if os.path.exists(os.path.join(src, ".done")):
                return
            note(f"extracting the simulators' sources from linux-source-{series}")
            shutil.rmtree(src, ignore_errors=True)
            os.makedirs(src)
            debs = os.path.join(src, "debs")
            self.debian.download(debs, f"linux-source-{series}={kver}")
            (deb,) = [os.path.join(debs, d) for d in os.listdir(debs) if d.endswith(".deb")]
            members = [f"linux-source-{series}/{f}" for f in KERNEL_SOURCES]
            run("sh", "-euc", 'deb=$1 series=$2 dest=$3; shift 3; dpkg-deb --fsys-tarfile "$deb" |'
                ' tar -xO "./usr/src/linux-source-$series.tar.xz" | tar -xJ -C "$dest" --strip-components=1 "$@"',
                "sh", deb, series, src, *members)
            shutil.rmtree(debs)  # 140 MB, and nothing else is needed from it
            open(os.path.join(src, ".done"), "w").close()

    def ships(self, module):
        tree = os.path.join(self.k, "root/lib/modules", self.kernel["KREL"])
        for _root, _dirs, files in os.walk(tree):
            if any(f.startswith(module + ".ko") for f in files):
                return True
        return False

    # --- out-of-tree modules ----------------------------------------------------
    def build_modules(self):
        krel = self.kernel["KREL"]
        modules_dir = os.path.join(LANE_DIR, "modules")
        # The inputs: the kernel, the lane's module sources, the kernel's
        # sources taken and this recipe itself.
        stamp = digest(krel, self.arch.debian, file_contents(*folder_files(modules_dir)), KERNEL_SOURCES,
                       inspect.getsource(Lane.build_modules))
        self.build = build = os.path.join(self.k, f"build-{stamp}")
        prune(self.k, "build-", build)
        if os.path.exists(os.path.join(build, ".done")):
            os.utime(build)
            return stamp
        note("building modules")
        work = tempfile.mkdtemp(prefix=f"build-{stamp}.", dir=self.k)
        try:
            for path in folder_files(modules_dir):
                shutil.copy(path, work)
            for f in KERNEL_SOURCES:
                shutil.copy(os.path.join(self.sources, f), work)
            if not self.ships("i2c-stub"):
                with open(os.path.join(work, "Kbuild"), "a") as f:
                    f.write("obj-m += i2c-stub.o\n")
            irq_sim = os.path.join(work, "irq_sim.c")
            with open(irq_sim) as f:
                text = f.read()
            # irq_to_desc() is not exported to modules; generic_handle_irq()
            # looks the descriptor up itself and runs the same flow handler.
            text = re.sub(r"handle_simple_irq\(irq_to_desc\(([a-z_]*)\)\)", r"generic_handle_irq(\1)", text)
            if "irq_to_desc" in text:
                raise LaneError("irq_sim.c: irq_to_desc fix did not apply")
            # Built into the kernel it needs no module licence; as a module it does.
            text += '\n#include <linux/module.h>\nMODULE_LICENSE("GPL");\n'
            with open(irq_sim, "w") as f:
                f.write(text)
            with open(os.path.join(self.k, "root/boot", f"config-{krel}")) as f:
                is_64bit = "CONFIG_64BIT=y" in f.read().splitlines()
            if not is_64bit:
                # Debian's linux-kbuild is built on and for amd64: its modpost
                # checks device tables against 64-bit struct sizes (of_device_id
                # is 200 bytes there, 196 on 32-bit ARM) and stops. A device
                # table only gives a module the aliases that let udev load it on
                # demand; the lane loads its modules by path.
                for name in os.listdir(work):
                    if name.endswith(".c"):
                        path = os.path.join(work, name)
                        with open(path) as f:
                            lines = [line for line in f if not line.startswith("MODULE_DEVICE_TABLE(")]
                        with open(path, "w") as f:
                            f.writelines(lines)
            make = ["make", "-s", "-C", os.path.join(self.k, "root/usr/src", f"linux-headers-{krel}"),
                    f"M={work}", f"-j{os.cpu_count()}", "modules"]
            if self.arch.foreign:
                make.append(f"CROSS_COMPILE={self.arch.triplet}-")
            try:
                run(*make, log=os.path.join(self.k, "build.log"))
            except LaneError:
                raise LaneError("module build failed")
            open(os.path.join(work, ".done"), "w").close()
            os.chmod(work, 0o755)
            try:
                os.rename(work, build)
            except OSError:  # another lane built the same at once
                pass
        finally:
            shutil.rmtree(work, ignore_errors=True)
        return stamp

    # --- the initramfs ------------------------------------------------------
    def usb_serial(self):
        """QEMU's FTDI adapter is there only where the kernel ships its
        drivers (a kernel without them runs the lane without the adapter,
        and its tests skip)."""
        return all(self.ships(m) for m in initramfs.USB_SERIAL_NEEDS)

    def build_initramfs(self, build_stamp):
        self.usb = self.usb_serial()
        config = machine.lane_config(self.arch, self.usb)
        inputs = folder_files(os.path.join(LANE_DIR, "initramfs")) + [
            os.path.join(PACKAGE_DIR, name) for name in ("initramfs.py", "kernel.py")]
        stamp = digest(build_stamp, file_contents(*inputs), config, inspect.getsource(Lane.build_initramfs))
        self.initrd = path = os.path.join(self.k, f"initramfs-{stamp}.cpio.gz")
        prune(self.k, "initramfs-", path)
        if os.path.exists(path):
            os.utime(path)
            return
        note("building the initramfs")
        krel = self.kernel["KREL"]
        modules = initramfs.order(self.arch, self.usb, [self.build, os.path.join(self.k, "root/lib/modules", krel)])
        with tempfile.TemporaryDirectory(dir=self.k) as tmp:
            uartclk = os.path.join(tmp, "uartclk")
            run(f"{self.arch.triplet}-gcc-12", "-static", "-Os", "-Wall", "-Wextra", "-Werror", "-o", uartclk,
                os.path.join(LANE_DIR, "initramfs", "uartclk.c"))
            initramfs.build(path, busybox=os.path.join(self.k, "root/bin/busybox"),
                            init=os.path.join(LANE_DIR, "initramfs", "init"), uartclk=uartclk,
                            modules=modules, config=config)

    # --- the guest's root ------------------------------------------------------
    def guest_root(self):
        """The host's own root (x86-64), or a Debian root of the guest's
        architecture with its own python3 and a test venv (scripts/arm-root)."""
        if not self.arch.board.root_overlay:
            self.root = "/"
            return
        self.root = self.environ.get("LORV_ARM_ROOT")
        if not self.root:
            maker = os.path.join(REPO_DIR, "scripts", "arm-root")
            if not os.access(maker, os.X_OK):
                raise LaneError(f"no scripts/arm-root in {REPO_DIR}, and LORV_ARM_ROOT is not set")
            result = subprocess.run([maker, self.arch.debian], stdout=subprocess.PIPE, universal_newlines=True)
            lines = result.stdout.splitlines()
            if result.returncode != 0 or not lines:
                raise LaneError(f"scripts/arm-root {self.arch.debian} failed")
            self.root = lines[-1]
        if not os.access(os.path.join(self.root, "opt/lorv-test/bin/python"), os.X_OK):
            raise LaneError(f"{self.root} has no /opt/lorv-test venv")

    def setup(self):
        t0 = time.monotonic()
        host_tools(self.arch)
        self.resolve_kernel()
        self.k = os.path.join(self.cache, self.kernel["KREL"])
        os.makedirs(self.k, exist_ok=True)
        self.fetch_and_unpack()
        self.extract_sources()
        self.build_initramfs(self.build_modules())
        self.guest_root()
        note(f"setup done in {time.monotonic() - t0:.1f} s ({self.kernel['KREL']})")


# --- the guest run -----------------------------------------------------------
# Variables that describe the host shell rather than the command's environment.
SKIPPED_VARIABLES = {"PWD", "OLDPWD", "SHLVL", "_", "SHELLOPTS", "BASHOPTS", "TMPDIR", "TERM", "COLUMNS", "LINES"}
PASSED_TO_ARM = re.compile(r"^(LORV_.*|CI|PYTEST_ADDOPTS)$")
NAME = re.compile(r"^[A-Za-z_][A-Za-z0-9_]*$")


def host_python_dir(executable, prefix, base_prefix):
    """The folder of the python3 that runs here, named first on the guest's
    PATH: version managers' shims (pyenv's are shell scripts that search
    several folders) cost seconds per call over 9p. Not resolved through
    symlinks in a virtual environment: there that folder is the venv's bin,
    whose python3 is a link to the base interpreter."""
    return os.path.dirname(executable if prefix != base_prefix else os.path.realpath(executable))


def guest_script(arch, environ, command, workdir, python_dir=None):
    """The guest's command script. On x86-64 the command runs in the host's
    own root with the caller's environment. An ARM guest has a root of its
    own, where the host's paths and tools mean nothing: it gets a plain
    environment, the test venv first on PATH, the wheel's contents on
    PYTHONPATH (unpacked into the result share), and of the caller's
    variables only LORV_*, CI and PYTEST_ADDOPTS."""
    q = shlex.quote
    lines = ["#!/bin/bash"]
    if not arch.board.root_overlay:
        for name in sorted(environ):
            if NAME.match(name) and name not in SKIPPED_VARIABLES:
                lines.append(f"export {name}={q(environ[name])}")
        if python_dir:
            lines.append(f'export PATH={q(python_dir)}:"$PATH"')
    else:
        lines.append("export PATH=/opt/lorv-test/bin:/usr/local/bin:/usr/bin:/bin:/usr/sbin:/sbin")
        lines.append("export HOME=/root LANG=C.UTF-8")
        lines.append("export PYTHONPATH=/run/lorv-lane/out/site")
        for name in sorted(environ):
            if PASSED_TO_ARM.match(name) and NAME.match(name):
                lines.append(f"export {name}={q(environ[name])}")
    lines.append("export TERM=dumb")
    lines.append("export LORV_KERNEL_LANE=/run/lorv-lane/devices.json")
    # The tests' outcomes (conftest.py) go to the result share, and from
    # there to the caller's LORV_OUTCOMES once the guest is down.
    if environ.get("LORV_OUTCOMES"):
        lines.append(f"export LORV_OUTCOMES=/run/lorv-lane/out/outcomes LORV_STAGE=kernel-lane-{arch.debian}")
    # The guest's root is read-only (or throw-away): no bytecode or pytest cache.
    lines.append("export PYTHONDONTWRITEBYTECODE=1")
    addopts = environ.get("PYTEST_ADDOPTS")
    lines.append(f"export PYTEST_ADDOPTS={q('-p no:cacheprovider' + (' ' + addopts if addopts else ''))}")
    lines.append(f"cd {q(workdir)} || exit 125")
    lines.append("exec " + " ".join(q(word) for word in command))
    return "\n".join(lines) + "\n"


def find_wheel(arch, wheel):
    """The wheel whose module the ARM guest imports: --wheel, or the newest
    one for the architecture in dist/."""
    if wheel:
        return os.path.realpath(wheel)
    dist = os.path.join(REPO_DIR, "dist")
    found = [os.path.join(dist, n) for n in os.listdir(dist) if n.startswith("lorv-") and "-abi3-" in n
             and n.endswith(f"{arch.machine}.whl")] if os.path.isdir(dist) else []
    if not found:
        raise LaneError(f"no lorv wheel for {arch.machine} in {dist} (scripts/wheels builds them; or --wheel)")
    return os.path.realpath(max(found, key=os.path.getmtime))


def working_folder(environ):
    pwd = environ.get("PWD")
    try:
        if pwd and os.path.samefile(pwd, "."):
            return pwd
    except OSError:
        pass
    return os.getcwd()


class Stopped(Exception):
    pass


def _stop(signum, frame):
    raise Stopped()


def boot(lane, command, wheel, timeout, environ):
    arch = lane.arch
    runs = os.path.join(lane.cache, "runs")
    os.makedirs(runs, exist_ok=True)
    # Left behind by a run that was killed outright.
    now = time.time()
    for name in os.listdir(runs):
        path = os.path.join(runs, name)
        with contextlib.suppress(OSError):
            if now - os.lstat(path).st_mtime > 180 * 60:
                shutil.rmtree(path) if os.path.isdir(path) and not os.path.islink(path) else os.unlink(path)
    out = tempfile.mkdtemp(prefix="run.", dir=runs)
    os.chmod(out, 0o755)
    line, host = out + ".uart", out + ".host"
    helper = qemu = None
    handlers = {s: signal.signal(s, _stop) for s in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP)}
    try:
        workdir = working_folder(environ)
        python_dir = host_python_dir(sys.executable, sys.prefix, sys.base_prefix)
        with open(os.path.join(out, "cmd.sh"), "w") as f:
            f.write(guest_script(arch, environ, command, workdir, python_dir))
        # The command's working folder is shared on its own and mounted at
        # the same path in the guest: it may lie under /tmp or /run (a CI
        # clone, say), which the guest covers with fresh tmpfs mounts.
        with open(os.path.join(out, "workdir"), "w") as f:
            f.write(workdir + "\n")
        if arch.board.root_overlay:
            try:
                with zipfile.ZipFile(wheel) as z:
                    z.extractall(os.path.join(out, "site"))
            except (OSError, zipfile.BadZipFile) as e:
                raise LaneError(f"cannot unpack {wheel}: {e}")
        os.mkdir(host)
        with open(os.path.join(host, "lane.json"), "w") as f:
            json.dump(machine.helper_devices(lane.usb), f)
        qemu_args = machine.qemu_command(arch, kernel=lane.image, initrd=lane.initrd, guest_root=lane.root,
                                         out=out, workdir=workdir, line=line, host=host, usb_serial=lane.usb)
        # The host's helper, listening before QEMU connects to it.
        helper = subprocess.Popen(["python3", os.path.join(PACKAGE_DIR, "lanehost.py"), host],
                                  stdout=subprocess.PIPE, universal_newlines=True)
        ready, _, _ = select.select([helper.stdout], [], [], 60)
        if not ready or helper.stdout.readline().strip() != "ready":
            raise LaneError("the host helper did not start")
        t0 = time.monotonic()
        # A session of its own: a terminal's ^C reaches the lane, which
        # stops the guest.
        qemu = subprocess.Popen(qemu_args, stdin=subprocess.DEVNULL, start_new_session=True)
        timed_out = False
        try:
            qemu_status = qemu.wait(timeout)
        except subprocess.TimeoutExpired:
            timed_out = True
            qemu.terminate()
            try:
                qemu.wait(10)
            except subprocess.TimeoutExpired:
                qemu.kill()
                qemu.wait()
            qemu_status = qemu.returncode
        ran = time.monotonic() - t0
        rc_path = os.path.join(out, "rc")
        rc_text = None
        if nonempty(rc_path):
            with open(rc_path) as f:
                rc_text = f.read()
        status, text = machine.guest_status(arch, qemu_status, rc_text, timed_out)
        if text:
            note(text + (f" after {timeout} s" if timed_out else ""))
        outcomes, wanted = os.path.join(out, "outcomes"), environ.get("LORV_OUTCOMES")
        if wanted and os.path.isdir(outcomes):
            os.makedirs(wanted, exist_ok=True)
            for name in os.listdir(outcomes):
                with contextlib.suppress(OSError):
                    shutil.copy(os.path.join(outcomes, name), wanted)
        # On success the guest's own closing lines (a pytest summary) stay
        # last unless asked for the timing.
        if status != 0 or environ.get("LORV_LANE_VERBOSE"):
            note(f"guest ({arch.debian}) ran for {ran:.1f} s, exit status {status}")
        return status
    except Stopped:
        return LANE_FAILED
    finally:
        for process in (qemu, helper):
            if process is not None and process.poll() is None:
                process.kill()
                process.wait()
        if helper is not None:
            helper.stdout.close()
        for path in (out, line, host):
            shutil.rmtree(path, ignore_errors=True)
        for s, h in handlers.items():
            signal.signal(s, h)


def main(argv, environ=None):
    environ = dict(os.environ if environ is None else environ)
    parser = argparse.ArgumentParser(prog="kernel-lane/run", usage=USAGE, add_help=False)
    parser.add_argument("--arch", default="amd64")
    parser.add_argument("--wheel")
    parser.add_argument("--setup-only", action="store_true")
    parser.add_argument("-h", "--help", action="store_true")
    if "--" in argv:
        i = argv.index("--")
        argv, command = argv[:i], argv[i + 1:]
    else:
        command = []
    try:
        args = parser.parse_args(argv)
        arch = architectures.lookup(args.arch)
    except (SystemExit, architectures.UnknownArchitecture):
        sys.stderr.write(USAGE)
        return 2
    if args.help:
        sys.stdout.write(USAGE)
        return 0
    command = command or ["bash", os.path.join(LANE_DIR, "guest-tests.sh")]
    try:
        if arch.board.root_overlay:
            if args.wheel and not os.path.isfile(args.wheel):
                raise LaneError(f"no such wheel: {args.wheel}")
        elif args.wheel:
            raise LaneError("--wheel is for the ARM lanes (amd64 uses the host's installed module)")
        if os.getuid() != 0:
            raise LaneError("needs root (apt-get, the guest's root filesystem)")
        lane = Lane(arch, environ)
        lane.setup()
        if args.setup_only:
            return 0
        wheel = find_wheel(arch, args.wheel) if arch.board.root_overlay else None
        timeout = float(environ.get("LORV_LANE_TIMEOUT") or 1800)
        return boot(lane, command, wheel, timeout, environ)
    except LaneError as e:
        note(f"error: {e}")
        return LANE_FAILED
