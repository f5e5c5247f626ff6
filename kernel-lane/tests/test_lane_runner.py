"""The lane's runner (kernel-lane/lane) on the host, without QEMU: the
architecture table as the scripts read it, the cache's folders, the QEMU
machine's wiring, the guest's initramfs and command script, the modules'
load order and the guest's exit status. They run in the host's tools stage
of scripts/test, not in the guest."""

import dataclasses
import gzip
import json
import os
import shutil
import stat
import subprocess
import sys
import time

import pytest

LANE_DIR = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, LANE_DIR)

from lane import architectures, cache, initramfs, kernel, machine, runner  # noqa: E402

ARCHES = architectures.ARCHITECTURES
ENV = dict(os.environ, PYTHONPATH=LANE_DIR)


def lane_cli(*args, **kwargs):
    return subprocess.run([sys.executable, "-m", "lane", *args], env=ENV, stdout=subprocess.PIPE,
                          stderr=subprocess.PIPE, universal_newlines=True, timeout=60, **kwargs)


def open_fds():
    return set(os.listdir("/proc/self/fd"))


# --- the table of architectures -------------------------------------------------

def test_every_name_finds_its_record_and_no_name_is_shared():
    seen = {}
    for arch in ARCHES:
        for name in arch.names:
            assert name not in seen, f"{name} names both {seen[name]} and {arch.debian}"
            seen[name] = arch.debian
            assert architectures.lookup(name) is arch
    with pytest.raises(architectures.UnknownArchitecture, match="'i386'.*amd64/x86_64"):
        architectures.lookup("i386")


def test_the_shell_form_reads_back_in_bash():
    # One bash evaluates every record's assignments; values with spaces and
    # parentheses (the PL011's description) and empty ones come back whole.
    script = "".join(f'eval "$(python3 -m lane arch {a.machine})"; '
                     f'printf "%s|%s|%s|%s|%s\\n" "$debian" "$triplet" "$board_uart_driver" '
                     f'"$board_uart_baud_base" "$board_root_overlay"; ' for a in ARCHES)
    out = subprocess.run(["bash", "-euc", script], env=dict(ENV, PATH=os.path.dirname(sys.executable) + ":" +
                                                          os.environ["PATH"]),
                         stdout=subprocess.PIPE, universal_newlines=True, timeout=60, check=True).stdout
    expected = [f"{a.debian}|{a.triplet}|{a.board.uart_driver}|{a.board.uart_baud_base or ''}|"
                f"{int(a.board.root_overlay)}" for a in ARCHES]
    assert out.splitlines() == expected


@pytest.mark.parametrize("args, status, out, err", [
    (["arch", "armv7l", "debian"], 0, "armhf\n", ""),
    (["arch", "arm-linux-gnueabihf", "board_uart_baud_base"], 0, "\n", ""),
    (["arch", "amd64", "board_uart_baud_base"], 0, "1500000\n", ""),
    (["arch", "arm64", "board_root_overlay"], 0, "1\n", ""),
    (["arch", "sparc64"], 2, "", "unknown architecture 'sparc64'"),
    (["arch", "arm64", "colour"], 2, "", "no field 'colour'"),
    (["cache", "nowhere"], 2, "", "no cache folder 'nowhere'"),
], ids=["debian name", "empty field", "number", "flag", "unknown architecture", "unknown field", "unknown cache"])
def test_the_cli_prints_one_field_or_names_the_fault(args, status, out, err):
    result = lane_cli(*args)
    assert (result.returncode, result.stdout) == (status, out)
    assert err in result.stderr


# --- the cache's folders -----------------------------------------------------------

@pytest.mark.parametrize("environ, part, expected", [
    ({}, "kernel-lane", "ROOT/kernel-lane"),
    ({}, "arm", "ROOT/arm"),
    ({"LORV_CACHE": "TMP/mine"}, "apt", "TMP/mine/apt"),
    ({"LORV_CACHE": "TMP/mine", "LORV_ARM_CACHE": "TMP/arm-here"}, "arm", "TMP/arm-here"),
    ({"LORV_CACHE": "TMP/mine", "LORV_ARM_CACHE": "TMP/arm-here"}, "kernel-lane", "TMP/mine/kernel-lane"),
    ({"LORV_LANE_CACHE": "TMP/lane-here"}, "kernel-lane", "TMP/lane-here"),
    ({"LORV_LANE_CACHE": ""}, "kernel-lane", "ROOT/kernel-lane"),
], ids=["lane default", "arm default", "one root", "arm's own variable", "others under the root",
        "lane's own variable", "empty variable"])
def test_cache_folders(tmp_path, environ, part, expected):
    root = str(tmp_path / "lorv")

    def place(text):
        return text.replace("ROOT", root).replace("TMP", str(tmp_path))

    path = cache.folder(part, {k: place(v) for k, v in environ.items()}, default_root=root)
    assert path == place(expected)
    assert os.path.isdir(path)


def test_a_cache_of_the_old_layout_is_adopted_not_moved(tmp_path):
    root = str(tmp_path / "lorv")
    old = tmp_path / "lorv-arm"
    (old / "arm64").mkdir(parents=True)
    path = cache.folder("arm", {}, default_root=root)
    assert path == str(old) and os.path.samefile(os.path.join(root, "arm"), old)
    assert os.path.islink(os.path.join(root, "arm"))
    assert (old / "arm64").is_dir()  # still there by its old name
    # A second caller finds the link; a root of one's own adopts nothing.
    assert cache.folder("arm", {}, default_root=root) == path
    own = tmp_path / "own"
    assert not os.path.islink(cache.folder("arm", {"LORV_CACHE": str(own)}, default_root=root))
    # Nothing old for the lane: a plain folder.
    assert not os.path.islink(cache.folder("kernel-lane", {}, default_root=root))


def test_an_unwritable_root_falls_back_to_the_users_cache(tmp_path):
    blocker = tmp_path / "file"
    blocker.write_text("")
    environ = {"LORV_CACHE": str(blocker / "lorv"), "HOME": str(tmp_path / "home")}
    assert cache.folder("arm", environ, fallback=True) == str(tmp_path / "home/.cache/lorv/arm")
    environ["XDG_CACHE_HOME"] = str(tmp_path / "xdg")
    assert cache.folder("arm", environ, fallback=True) == str(tmp_path / "xdg/lorv/arm")
    with pytest.raises(OSError):
        cache.folder("arm", environ)  # without the fallback: the fault, not another folder


def test_stale_builds_are_pruned_the_one_in_use_kept(tmp_path):
    old = time.time() - runner.STALE_SECONDS - 60
    for name in ("build-aaaa", "build-bbbb", "build-cccc", "initramfs-aaaa.cpio.gz"):
        (tmp_path / name).mkdir() if name.startswith("build") else (tmp_path / name).write_text("")
    (tmp_path / "build-bbbb" / "x.ko").write_text("")
    for name in ("build-aaaa", "build-bbbb", "initramfs-aaaa.cpio.gz"):
        os.utime(tmp_path / name, (old, old))
    runner.prune(str(tmp_path), "build-", str(tmp_path / "build-aaaa"))
    assert sorted(os.listdir(tmp_path)) == ["build-aaaa", "build-cccc", "initramfs-aaaa.cpio.gz"]


# --- the machine --------------------------------------------------------------

def qemu(arch, tmp_path, usb_serial=True):
    host = tmp_path / "host"
    host.mkdir()
    return machine.qemu_command(arch, kernel="K", initrd="I", guest_root="/r", out="/o", workdir="/w",
                                line=str(tmp_path / "line"), host=str(host), usb_serial=usb_serial)


def options(command, name):
    return [command[i + 1] for i, word in enumerate(command) if word == name]


def properties(text):
    words = text.split(",")
    return words[0], dict(w.split("=", 1) for w in words[1:])


# What each lane's QEMU runs: the binary, the board and its CPU, the
# console's wiring, the test UART and the end (the ARM lanes share the virt
# board's record; armhf keeps the PCI windows low, its kernel has no LPAE).
LANE_MACHINES = {
    "amd64": ("qemu-system-x86_64", "q35", "qemu64", "isa", "ttyS1", "socket", "debug-exit"),
    "arm64": ("qemu-system-aarch64", "virt", "cortex-a57", "pci", "ttyAMA0", "fifo", "poweroff"),
    "armhf": ("qemu-system-arm", "virt,highmem=off", "cortex-a15", "pci", "ttyAMA0", "fifo", "poweroff"),
}


@pytest.mark.parametrize("arch", ARCHES, ids=[a.debian for a in ARCHES])
def test_each_lane_runs_the_machine_it_needs(arch, tmp_path):
    command = qemu(arch, tmp_path)
    board = arch.board
    assert (command[0], *options(command, "-machine"), *options(command, "-cpu"), board.console, board.uart,
            board.uart_line, board.exit) == LANE_MACHINES[arch.debian]
    assert board.kernel_image == ("vmlinux" if arch.debian == "amd64" else "vmlinuz")
    assert board.root_overlay == (arch.debian != "amd64")


@pytest.mark.parametrize("arch", ARCHES, ids=[a.debian for a in ARCHES])
@pytest.mark.parametrize("usb_serial", [True, False], ids=["usb", "no usb"])
def test_every_backend_is_defined_once_and_used(arch, usb_serial, tmp_path):
    command = qemu(arch, tmp_path, usb_serial)
    assert command[0] == arch.board.qemu
    chardevs = [properties(c)[1]["id"] if "id" in properties(c)[1] else None for c in options(command, "-chardev")]
    assert None not in chardevs and len(set(chardevs)) == len(chardevs)
    used = [p["chardev"] for _, p in map(properties, options(command, "-device")) if "chardev" in p]
    used += [s.split(":", 1)[1] for s in options(command, "-serial")]
    used += [properties("mon," + m)[1]["chardev"] for m in options(command, "-mon")]
    assert sorted(used) == sorted(chardevs)
    slots = [p["addr"] for _, p in map(properties, options(command, "-device")) if "addr" in p]
    assert len(set(slots)) == len(slots)
    assert ("usb-serial" in [properties(d)[0] for d in options(command, "-device")]) == usb_serial
    assert ("isa-debug-exit" in " ".join(command)) == (arch.board.exit == "debug-exit")


@pytest.mark.parametrize("arch", ARCHES, ids=[a.debian for a in ARCHES])
def test_the_helper_adds_the_adapter_as_the_command_line_did(arch, tmp_path):
    command = qemu(arch, tmp_path)
    (device,) = [d for d in options(command, "-device") if d.startswith("usb-serial,")]
    driver, props = properties(device)
    (listed,) = machine.helper_devices(True)["devices"].items()
    device_id, wanted = listed
    # QMP's device_add takes the same properties, booleans as JSON's.
    assert props.pop("id") == device_id
    assert {"driver": driver, **props} == {k: ("on" if v is True else v) for k, v in wanted.items()}
    assert json.loads(json.dumps(machine.helper_devices(False))) == {"devices": {}}


def test_fifo_lines_cross_over(tmp_path):
    # Each end's input is the other's output: bytes QEMU writes to one
    # chardev are what the other reads.
    arch = architectures.lookup("arm64")
    qemu(arch, tmp_path)
    for folder, a, b in ((tmp_path / "line", "uart", "far"), (tmp_path / "host", "usb", "far")):
        assert stat.S_ISFIFO(os.stat(folder / f"{a}.in").st_mode)
        assert os.path.samefile(folder / f"{a}.in", folder / f"{b}.out")
        assert os.path.samefile(folder / f"{a}.out", folder / f"{b}.in")
        fd = os.open(folder / f"{b}.out", os.O_RDWR | os.O_NONBLOCK)
        try:
            os.write(fd, b"x")
            assert os.read(os.open(folder / f"{a}.in", os.O_RDONLY | os.O_NONBLOCK), 1) == b"x"
        finally:
            os.close(fd)


@pytest.mark.parametrize("arch", ARCHES, ids=[a.debian for a in ARCHES])
def test_the_init_reads_its_machine_from_lane_conf(arch, tmp_path):
    conf = tmp_path / "lane.conf"
    for usb_serial in (True, False):
        conf.write_text(machine.lane_config(arch, usb_serial))
        out = subprocess.run(["sh", "-euc", '. "$1"; echo "$ROOT_OVERLAY|$UART|$UART_DRIVER|$UART_BAUD_BASE|$EXIT|'
                              '$CONTROL_SLOT|$USB_FAR_SLOT|$USB_SERIAL|${USB_SERIAL_ID:-}"', "sh", str(conf)],
                             stdout=subprocess.PIPE, universal_newlines=True, timeout=60, check=True).stdout
        board = arch.board
        assert out.strip() == (f"{int(board.root_overlay)}|{board.uart}|{board.uart_driver}|"
                               f"{board.uart_baud_base or ''}|{board.exit}|11|12|{int(usb_serial)}|"
                               f"{'ftdi' if usb_serial else ''}")


AMD64, ARM64 = architectures.lookup("amd64"), architectures.lookup("arm64")


@pytest.mark.parametrize("arch, qemu_status, rc, timed_out, status, says", [
    (AMD64, 2 * 0 + 1, "0\n", False, 0, None),
    (AMD64, 2 * 3 + 1, "3\n", False, 3, None),
    (AMD64, 2 * 1 + 1, "2\n", False, 1, "debug-exit said 1, the guest wrote 2"),
    (AMD64, 2 * 127 + 1, "5\n", False, 127, None),
    (AMD64, 0, "0\n", False, 125, "without reporting a status (QEMU status 0)"),
    (AMD64, 1, None, False, 125, "without reporting a status (QEMU status 1)"),
    (AMD64, -9, None, True, 125, "timed out"),
    (ARM64, 0, "4\n", False, 4, None),
    (ARM64, 0, None, False, 125, "without reporting a status (QEMU status 0)"),
    (ARM64, 1, "0\n", False, 125, "(QEMU status 1)"),
    (ARM64, 0, "", False, 125, "without reporting"),
    (ARM64, 0, "0\n", True, 125, "timed out"),
], ids=["x86 pass", "x86 fail", "x86 disagree", "x86 init's own exit", "x86 plain exit", "x86 crash",
        "x86 timeout", "arm fail", "arm no rc", "arm qemu failed", "arm empty rc", "arm timeout"])
def test_guest_status(arch, qemu_status, rc, timed_out, status, says):
    got, text = machine.guest_status(arch, qemu_status, rc, timed_out)
    assert got == status
    assert (text is None) if says is None else (says in text)


# --- the guest's command script --------------------------------------------------

@pytest.mark.parametrize("arch", [AMD64, ARM64], ids=["host root", "root of its own"])
def test_the_command_script_carries_the_environment_it_should(arch, tmp_path):
    tricky = "it's \"two\"\nlines $HOME `x` \\"
    environ = {"PATH": "/usr/bin:/bin", "LORV_THING": tricky, "CI": "1", "OTHER": tricky, "PWD": "/nowhere",
               "SHLVL": "7", "PYTEST_ADDOPTS": "-x", "LORV_OUTCOMES": "/out", "BASH_FUNC_f%%": "() { :; }"}
    script = tmp_path / "cmd.sh"
    script.write_text(runner.guest_script(arch, environ, [sys.executable, "-c", "import json, os, sys; "
                                                          "print(json.dumps([os.getcwd(), sys.argv[1:], dict(os.environ)]))",
                                                          "a b", "'c'"],
                                          str(tmp_path), python_dir="/py dir"))
    out = subprocess.run(["bash", str(script)], env={}, stdout=subprocess.PIPE, universal_newlines=True,
                         timeout=60, check=True).stdout
    cwd, args, seen = json.loads(out)
    assert (cwd, args) == (str(tmp_path), ["a b", "'c'"])
    assert seen["LORV_THING"] == tricky and seen["CI"] == "1"
    assert seen["PYTEST_ADDOPTS"] == "-p no:cacheprovider -x"
    assert seen["LORV_OUTCOMES"] == "/run/lorv-lane/out/outcomes"
    assert seen["LORV_STAGE"] == f"kernel-lane-{arch.debian}"
    assert seen["LORV_KERNEL_LANE"] == "/run/lorv-lane/devices.json" and seen["TERM"] == "dumb"
    assert "SHLVL" not in seen or seen["SHLVL"] != "7"
    if arch.board.root_overlay:
        assert "OTHER" not in seen
        assert seen["PATH"].startswith("/opt/lorv-test/bin:") and seen["PYTHONPATH"] == "/run/lorv-lane/out/site"
    else:
        assert seen["OTHER"] == tricky
        assert seen["PATH"] == "/py dir:/usr/bin:/bin"


@pytest.mark.parametrize("executable, prefix, base, expected", [
    ("/venv/bin/python3", "/venv", "/usr", "/venv/bin"),
    ("LINK", "/usr", "/usr", "REAL"),
], ids=["venv keeps its bin", "interpreter through its link"])
def test_host_python_dir(tmp_path, executable, prefix, base, expected):
    (tmp_path / "real").mkdir()
    (tmp_path / "real/python3").write_text("")
    os.symlink(tmp_path / "real/python3", tmp_path / "python3")
    executable = executable.replace("LINK", str(tmp_path / "python3"))
    expected = expected.replace("REAL", str(tmp_path / "real"))
    assert runner.host_python_dir(executable, prefix, base) == expected


# --- modules and the initramfs ---------------------------------------------------

def compiler(triplet):
    for name in (f"{triplet}-gcc-12", f"{triplet}-gcc"):
        if shutil.which(name):
            return name
    return None


def fake_module(folder, name, depends, cc="gcc"):
    """A relocatable ELF object with a .modinfo section, as a .ko has."""
    src = folder / f"{name}.c"
    src.write_text(f'__attribute__((section(".modinfo"), used)) static const char info[] = '
                   f'"license=GPL\\0depends={depends}\\0name={name}";\n')
    subprocess.run([cc, "-c", "-o", str(folder / f"{name}.ko"), str(src)], check=True, timeout=60)
    src.unlink()


@pytest.mark.parametrize("triplet", ["x86_64-linux-gnu", "arm-linux-gnueabihf"], ids=["ELF64", "ELF32"])
def test_modules_come_after_what_they_depend_on(tmp_path, triplet):
    cc = compiler(triplet) if triplet != "x86_64-linux-gnu" else "gcc"
    if cc is None:
        pytest.skip(f"no {triplet} compiler (the ARM lanes install it)")
    ours, theirs = tmp_path / "build", tmp_path / "kernel/drivers"
    ours.mkdir()
    theirs.mkdir(parents=True)
    fake_module(ours, "gpio-sim", "configfs", cc)
    fake_module(theirs, "gpio-sim", "", cc)  # the first tree wins
    fake_module(theirs, "configfs", "", cc)
    fake_module(theirs, "ftdi_sio", "usbserial", cc)
    fake_module(theirs, "usbserial", "usbcore", cc)
    fake_module(theirs, "usbcore", "", cc)
    trees = [str(ours), str(tmp_path / "kernel")]
    order = kernel.module_order(trees, ["ftdi_sio", "gpio_sim", "usbserial"])
    assert order == [str(theirs / "usbcore.ko"), str(theirs / "usbserial.ko"), str(theirs / "ftdi_sio.ko"),
                     str(theirs / "configfs.ko"), str(ours / "gpio-sim.ko")]
    with pytest.raises(KeyError, match="module i2c-stub not found"):
        kernel.module_order(trees, ["i2c-stub"])
    fake_module(theirs, "usbcore", "ftdi_sio", cc)
    with pytest.raises(ValueError, match="dependency loop: ftdi_sio -> usbserial -> usbcore -> ftdi_sio"):
        kernel.module_order(trees, ["ftdi_sio"])


def test_not_an_elf_module_is_refused(tmp_path):
    (tmp_path / "bad.ko").write_bytes(b"#!/bin/sh\n")
    with pytest.raises(ValueError, match="not a little-endian ELF"):
        kernel.module_order([str(tmp_path)], ["bad"])


@pytest.mark.parametrize("arch, usb_serial, extra", [
    (AMD64, True, ["xhci-pci", "ftdi_sio"]),
    (ARM64, False, ["overlay"]),
    (ARM64, True, ["overlay", "xhci-pci", "ftdi_sio"]),
], ids=["x86 usb", "arm without usb", "arm usb"])
def test_guest_modules(arch, usb_serial, extra):
    assert initramfs.guest_modules(arch, usb_serial) == list(initramfs.GUEST_MODULES) + extra


@pytest.mark.skipif(shutil.which("cpio") is None, reason="no cpio(1) to read the archive back with")
def test_the_initramfs_unpacks_with_cpio(tmp_path):
    files = tmp_path / "in"
    files.mkdir()
    for name, data in (("busybox", b"\x7fELF busybox"), ("init", b"#!/bin/busybox sh\n"), ("uartclk", b"u" * 5),
                       ("i2c-stub.ko", b"k" * 4097), ("lorv_i2c_eeprom.ko", b"e")):
        (files / name).write_bytes(data)
    image = tmp_path / "initramfs.cpio.gz"
    initramfs.build(str(image), busybox=str(files / "busybox"), init=str(files / "init"),
                    uartclk=str(files / "uartclk"),
                    modules=[str(files / "i2c-stub.ko"), str(files / "lorv_i2c_eeprom.ko")], config="EXIT=poweroff\n")
    out = tmp_path / "out"
    out.mkdir()
    subprocess.run(["cpio", "-idm", "--quiet", "--no-absolute-filenames"], cwd=out,
                   input=gzip.decompress(image.read_bytes()), check=True, timeout=60)
    assert (out / "lib/modules/i2c-stub.ko").read_bytes() == b"k" * 4097
    assert (out / "bin/busybox").read_bytes() == b"\x7fELF busybox"
    assert stat.S_IMODE((out / "init").stat().st_mode) == 0o755
    assert (out / "etc/lane-modules").read_text() == "i2c-stub.ko chip_addr=0x50\nlorv_i2c_eeprom.ko \n"
    assert (out / "etc/lane.conf").read_text() == "EXIT=poweroff\n"
    console = (out / "dev/console").stat()
    assert stat.S_ISCHR(console.st_mode) and (os.major(console.st_rdev), os.minor(console.st_rdev)) == (5, 1)
    for folder in ("proc", "sys", "newroot"):
        assert (out / folder).is_dir()


def test_a_missing_input_leaves_no_archive_and_no_descriptor(tmp_path):
    (tmp_path / "f").write_bytes(b"x")
    image = tmp_path / "initramfs.cpio.gz"
    before = open_fds()
    with pytest.raises(FileNotFoundError):
        initramfs.build(str(image), busybox=str(tmp_path / "f"), init=str(tmp_path / "f"), uartclk=str(tmp_path / "f"),
                        modules=[str(tmp_path / "gone.ko")], config="")
    assert open_fds() == before
    assert os.listdir(tmp_path) == ["f"]


# --- apt's answers ----------------------------------------------------------------

def test_the_kernel_is_read_from_apt_cache():
    depends = ("linux-image-arm64:arm64\n  Depends: linux-image-6.1.0-59-arm64:arm64\n"
               "  Depends: <linux-image-6.1.0-59-arm64-unsigned:arm64>\n")
    assert runner.parse_depends(depends, r"^linux-image-") == ["linux-image-6.1.0-59-arm64",
                                                                 "linux-image-6.1.0-59-arm64-unsigned"]
    headers = ("linux-headers-6.1.0-59-arm64:arm64\n  Depends: libc6:arm64\n"
               "  Depends: linux-headers-6.1.0-59-common\n  Depends: linux-kbuild-6.1:arm64\n"
               "  Depends: linux-kbuild-6.1\n")
    assert runner.parse_depends(headers, r"^linux-(headers|kbuild)-") == ["linux-headers-6.1.0-59-common",
                                                                          "linux-kbuild-6.1"]
    assert runner.parse_version("Package: x\nVersion: 6.1.195-1\nVersion: 9\n") == "6.1.195-1"
    assert runner.parse_version("Package: x\n") is None


@pytest.mark.parametrize("arch, expected", [
    ("amd64", ["linux-image-6.1.0-59-amd64=6.1.195-1", "busybox-static"]),
    ("armv7l", ["linux-image-6.1.0-59-armmp:armhf=6.1.195-1", "busybox-static:armhf"]),
], ids=["host's own", "foreign"])
def test_packages_are_named_as_apt_takes_them(arch, expected):
    debian = runner.Debian(architectures.lookup(arch))
    kernel_package = "linux-image-6.1.0-59-" + ("amd64" if arch == "amd64" else "armmp")
    assert [debian.qualified(kernel_package, "6.1.195-1"), debian.qualified("busybox-static")] == expected


def test_the_remembered_kernel_reads_back(tmp_path):
    record = {"KPKG": "linux-image-6.1.0-59-armmp", "KREL": "6.1.0-59-armmp", "KVER": "6.1.195-1",
              "KSERIES": "6.1", "HEADER_DEPS": "linux-headers-6.1.0-59-common linux-kbuild-6.1 "}
    env = tmp_path / "kernel-armhf.env"
    # The form the shell runner wrote, which warm caches hold.
    env.write_text("".join(f'{k}="{v}"\n' if " " in v else f"{k}={v}\n" for k, v in record.items()))
    assert runner.read_env(str(env)) == record



# --- the boot, with a stand-in for QEMU ------------------------------------------

FAKE_QEMU = r"""#!/bin/bash
# Finds the result share on its command line, as the guest's init would.
for a; do case $a in local,path=*,mount_tag=laneout,*) out=${a#local,path=}; out=${out%%,mount_tag=*} ;; esac; done
echo $$ > "$FAKE_MARK.tmp" && mv "$FAKE_MARK.tmp" "$FAKE_MARK"
case $FAKE_QEMU in
  status) [ -f "$out/cmd.sh" ] && echo 3 > "$out/rc"; exit 7 ;;
  silent) exit 0 ;;
  hang) exec sleep 100000 ;;
esac
"""


def fake_lane(tmp_path, debian="amd64"):
    script = tmp_path / "qemu"
    script.write_text(FAKE_QEMU)
    script.chmod(0o755)
    arch = architectures.lookup(debian)
    arch = dataclasses.replace(arch, board=dataclasses.replace(arch.board, qemu=str(script)))

    class Lane:
        pass

    lane = Lane()
    lane.arch, lane.cache, lane.image, lane.initrd, lane.root, lane.usb = (
        arch, str(tmp_path / "cache"), "K", "I", "/", True)
    os.mkdir(lane.cache)
    return lane


def gone(pid):
    try:
        with open(f"/proc/{pid}/stat") as f:
            return f.read().split(") ", 1)[1].startswith("Z")
    except FileNotFoundError:
        return True


@pytest.mark.parametrize("mode, timeout, status", [
    ("status", 600, 3),
    ("silent", 600, 125),
    ("hang", 0.1, 125),
], ids=["guest status", "no status", "timed out"])
def test_boot_returns_the_guests_status_and_leaves_nothing(tmp_path, monkeypatch, mode, timeout, status):
    lane = fake_lane(tmp_path)
    mark = tmp_path / "pid"
    monkeypatch.setenv("FAKE_QEMU", mode)
    monkeypatch.setenv("FAKE_MARK", str(mark))
    before = open_fds()
    assert runner.boot(lane, ["true"], None, timeout, dict(os.environ)) == status
    assert open_fds() == before
    assert os.listdir(os.path.join(lane.cache, "runs")) == []
    # A timeout may come before the stand-in got as far as its mark (the
    # stopped lane's test below waits for it); whenever it did, it is gone.
    if mode != "hang" or mark.exists():
        assert gone(int(mark.read_text()))


def test_a_stopped_lane_stops_its_guest(tmp_path):
    # The lane in a process of its own, stopped with SIGTERM once its QEMU
    # runs (as run-arm stops both lanes).
    mark = tmp_path / "pid"
    code = ("import os, sys; sys.path.insert(0, sys.argv[1]); from lane import runner; import test_lane_runner as t; "
            "import pathlib; lane = t.fake_lane(pathlib.Path(sys.argv[2])); "
            "sys.exit(runner.boot(lane, ['true'], None, 100000, dict(os.environ)))")
    other = tmp_path / "other"
    other.mkdir()
    env = dict(os.environ, FAKE_QEMU="hang", FAKE_MARK=str(mark),
               PYTHONPATH=os.path.dirname(os.path.abspath(__file__)))
    process = subprocess.Popen([sys.executable, "-c", code, LANE_DIR, str(other)], env=env)
    try:
        while not mark.exists():  # QEMU has started
            assert process.poll() is None, "the lane ended before its guest started"
            time.sleep(0.01)
        process.terminate()
        assert process.wait(60) == runner.LANE_FAILED
    finally:
        process.kill()
        process.wait()
    qemu_pid = int(mark.read_text())
    assert gone(qemu_pid)
    assert os.listdir(other / "cache" / "runs") == []
