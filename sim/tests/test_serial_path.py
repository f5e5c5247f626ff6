"""A serial peer at the device path the program opens, found by its USB
identity as pyserial finds an adapter; symbolic links to simulated devices
resolve as the kernel resolves them."""

import json
import os
import stat
import subprocess
import sys
import textwrap

import pytest

from devsim import config as _config
from launch import RUN

USB_FTDI = {"vendor": "0403", "product": "6001", "serial": "A1B2C3", "manufacturer": "FTDI",
            "product_name": "FT232R USB UART"}
USB_ACM = {"vendor": "2341", "product": "0043", "interface": "CDC Abstract Control Model"}
CONFIG = {
    "gpio": [{"path": "/dev/gpiochip7", "lines": 4}],
    "i2c": [{"path": "/dev/i2c-3"}],
    "serial": [
        {"name": "meter", "path": "/dev/ttyUSB0", "usb": USB_FTDI,
         "script": [{"expect": "ping", "send": "pong"}]},
        {"name": "board", "path": "/dev/ttyACM0", "usb": USB_ACM,
         "script": [{"expect": "?", "send": "!"}]},
        {"name": "console", "path": "/dev/serial/by-id/usb-devsim_console-if00-port0",
         "script": [{"expect": "hi", "send": "ho"}]},
    ],
}

# Runs in the world of CONFIG; LINKS is a folder of the test's. Prints one
# JSON object of what it found.
PROGRAM = textwrap.dedent("""
    import errno, json, os, sys
    import serial
    from serial.tools import list_ports
    import devsim
    links = sys.argv[1]
    out = {}
    ports = {p.device: p for p in list_ports.comports()}
    out["ports"] = {d: [p.vid, p.pid, p.serial_number, p.manufacturer, p.product, p.interface,
                        p.location, p.subsystem] for d, p in ports.items() if p.vid}
    # The program's own code: its port by vendor and product id.
    found = [p.device for p in ports.values() if (p.vid, p.pid) == (0x0403, 0x6001)]
    with serial.Serial(found[0], 9600, timeout=10) as s:
        s.write(b"ping")
        out["answer"] = s.read(4).decode()
        out["fd_link"] = os.readlink("/proc/self/fd/%d" % s.fileno())
        out["fd_link_pid"] = os.readlink("/proc/%d/fd/%d" % (os.getpid(), s.fileno()))
    with open("/dev/serial/by-id/usb-devsim_console-if00-port0", "r+b", buffering=0) as f:
        f.write(b"hi")
        out["console"] = f.read(2).decode()
    pty = os.stat(devsim.serial_path("meter"))
    st = os.stat("/dev/ttyUSB0")
    out["stat_is_pty"] = (st.st_rdev, st.st_mode) == (pty.st_rdev, pty.st_mode)
    out["dev_uevent"] = open("/sys/class/tty/ttyUSB0/uevent").read()
    out["tty_dev"] = open("/sys/class/tty/ttyUSB0/dev").read()
    out["pty_rdev"] = "%d:%d\\n" % (os.major(pty.st_rdev), os.minor(pty.st_rdev))
    out["i2c_uevent"] = open("/sys/class/i2c-dev/i2c-3/uevent").read()
    out["chip_uevent"] = open("/sys/bus/gpio/devices/gpiochip7/uevent").read()
    out["listed"] = sorted(n for n in os.listdir("/dev") if n.startswith("tty") and n[3:6] in ("USB", "ACM"))
    out["sys_realpath"] = os.path.realpath("/sys/class/tty/ttyACM0/device")
    out["log_paths"] = sorted({e["path"] for e in devsim.log() if e["request"] == "open"
                               and e["path"].startswith("/dev/tty")})
    # Links, as a test, udev or a by-id name make them: each resolves.
    for name, target in (("chip", "/dev/gpiochip7"), ("rel", "../" + os.path.basename(links) + "/chip"),
                         ("port", "/dev/ttyUSB0"), ("hop", "port"), ("none", "/dev/gpiochip9"),
                         ("dev", "/dev")):
        os.symlink(target, os.path.join(links, name))
    out["links"] = {}
    out["fds_before"] = len(os.listdir("/proc/self/fd"))
    # The folders on the way to the by-id port, which this machine lacks.
    import ctypes, glob, stat, struct, subprocess
    by_id = "/dev/serial/by-id"
    fd = os.open(by_id, os.O_RDONLY | os.O_DIRECTORY)
    out["by_id"] = [sorted(os.listdir(by_id)), glob.glob(by_id + "/*"), os.listdir(fd),
                    [(e.name, e.is_dir(), e.is_symlink()) for e in os.scandir("/dev/serial")],
                    [(e.name, e.is_dir(), e.is_symlink(), stat.S_ISCHR(e.stat().st_mode))
                     for e in os.scandir(by_id)],
                    stat.S_ISDIR(os.stat(by_id).st_mode), stat.S_ISDIR(os.lstat("/dev/serial").st_mode),
                    os.access(by_id, os.R_OK | os.X_OK), os.path.realpath(by_id),
                    {"serial", "null"} <= set(os.listdir("/dev"))]
    os.close(fd)
    ls = subprocess.run(["ls", "-l", by_id], capture_output=True, text=True)
    out["by_id_ls"] = [ls.returncode, ls.stderr, [line.split()[-1] for line in ls.stdout.splitlines()[1:]]]
    out["by_path"] = []
    for call in (os.listdir, os.stat, lambda p: os.open(p, os.O_RDONLY | os.O_DIRECTORY)):
        try:
            call("/dev/serial/by-path")
            out["by_path"].append("found")
        except OSError as e:
            out["by_path"].append(errno.errorcode[e.errno])
    # Names relative to a folder's descriptor, as os.fwalk, find and udev's
    # walkers ask: each call answers as for the full path.
    def opened(path, fd):
        f = os.open(path, os.O_RDONLY | os.O_NONBLOCK, dir_fd=fd)
        try:
            return os.readlink("/proc/self/fd/%d" % f)
        finally:
            os.close(f)
    def attempt(call):
        try:
            return call()
        except OSError as e:
            return errno.errorcode[e.errno]
    def status(st):
        return [stat.filemode(st.st_mode), st.st_rdev, st.st_ino, st.st_dev]
    libc = ctypes.CDLL(None, use_errno=True)
    def statx(path, fd):
        buf = ctypes.create_string_buffer(256)  # struct statx
        if libc.statx(-100 if fd is None else fd, path.encode(), 0, 0x7ff, buf) < 0:  # AT_FDCWD, STATX_BASIC_STATS
            raise OSError(ctypes.get_errno(), path)
        mode, = struct.unpack_from("=H", buf, 28)
        return [stat.filemode(mode), os.makedev(*struct.unpack_from("=II", buf, 128))]
    at_calls = {"stat": lambda p, fd: status(os.stat(p, dir_fd=fd)), "statx": statx,
                "lstat": lambda p, fd: status(os.stat(p, dir_fd=fd, follow_symlinks=False)),
                "access": lambda p, fd: [os.access(p, m, dir_fd=fd) for m in (os.F_OK, os.R_OK, os.X_OK)],
                "readlink": lambda p, fd: os.readlink(p, dir_fd=fd), "open": opened}
    out["at"], out["scandir"] = {}, {}
    for folder, name in (("/dev/serial/by-id", "usb-devsim_console-if00-port0"), ("/dev", "gpiochip7"),
                         ("/dev", "i2c-3"), ("/dev", "ttyUSB0"), ("/dev", "serial"), ("/dev/serial", "by-id"),
                         ("/dev/serial", "by-id/usb-devsim_console-if00-port0"), ("/sys/class/tty", "ttyUSB0"),
                         ("/sys/class/tty", "ttyUSB0/dev"), ("/dev", "null"), ("/dev/serial/by-id", "none")):
        fd = os.open(folder, os.O_RDONLY | os.O_DIRECTORY)
        for call, at in at_calls.items():
            row = []
            for path, dir_fd in ((name, fd), (folder + "/" + name, None)):
                row.append(attempt(lambda: at(path, dir_fd)))
            out["at"]["%s %s %s" % (call, folder, name)] = row
        out["scandir"][folder] = sorted((e.name, attempt(lambda: status(e.stat()))) for e in os.scandir(fd)
                                        if e.name in ("usb-devsim_console-if00-port0", "by-id", "gpiochip7"))
        os.close(fd)
    out["fwalk"] = [(top, dirs, files) for top, dirs, files, _ in os.fwalk("/dev/serial")]
    found = subprocess.run(["find", "/dev/serial", "-printf", "%y %m %p\\n"], capture_output=True, text=True)
    out["perms"] = {p: "%o" % stat.S_IMODE(os.stat(p).st_mode)
                    for p in ("/dev/serial", by_id, by_id + "/usb-devsim_console-if00-port0")}
    out["find"] = [found.returncode, found.stderr, found.stdout.splitlines()]
    for name in ("chip", "rel", "port", "hop", "none", "dev/gpiochip7"):
        path = os.path.join(links, name)
        row = [os.path.realpath(path), os.path.islink(path)]
        try:
            row.append(os.major(os.stat(path).st_rdev))
            fd = os.open(path, os.O_RDWR)
            row.append(os.readlink("/proc/self/fd/%d" % fd))
            os.close(fd)
        except OSError as e:
            row.append(errno.errorcode[e.errno])
        row.append(os.access(path, os.R_OK))
        out["links"][name] = row
    out["fds"] = len(os.listdir("/proc/self/fd"))
    # Unplugged, the port's made-up folders go with it; plugged back, they come back.
    devsim.unplug("console")
    out["unplugged"] = [os.path.exists(by_id), "serial" in os.listdir("/dev")]
    devsim.plug("console")
    out["unplugged"].append(os.listdir(by_id))
    print(json.dumps(out))
""")


@pytest.fixture(scope="module")
def found(tmp_path_factory):
    pytest.importorskip("serial", reason="pyserial is not installed (scripts/requirements.txt)")
    tmp = tmp_path_factory.mktemp("serial_path")
    (tmp / "devices.json").write_text(json.dumps(CONFIG))
    links = tmp / "links"
    links.mkdir()
    done = subprocess.run([RUN, "--config", str(tmp / "devices.json"), "--", sys.executable, "-c",
                           PROGRAM, str(links)], capture_output=True, text=True, timeout=100)
    assert done.returncode == 0, done.stderr
    return json.loads(done.stdout), str(links)


def test_the_program_finds_its_adapter_by_usb_id_and_talks_to_the_peer_at_its_device_path(found):
    out, _ = found
    assert out["ports"] == {
        "/dev/ttyUSB0": [0x0403, 0x6001, "A1B2C3", "FTDI", "FT232R USB UART", None, "1-1", "usb-serial"],
        "/dev/ttyACM0": [0x2341, 0x0043, None, None, None, "CDC Abstract Control Model", "1-2", "usb"],
    }
    assert out["answer"] == "pong" and out["console"] == "ho"
    assert out["fd_link"] == out["fd_link_pid"] == "/dev/ttyUSB0"
    assert out["stat_is_pty"] and out["tty_dev"] == out["pty_rdev"]
    assert out["listed"] == ["ttyACM0", "ttyUSB0"]
    assert out["sys_realpath"] == "/sys/devices/platform/dummy_hcd.0/usb1/1-2/1-2:1.0"
    # The log names the path the program opened, not the pty.
    assert out["log_paths"] == ["/dev/ttyUSB0"]


def test_every_simulated_device_has_the_kernels_uevent(found):
    out, _ = found
    major, minor = out["pty_rdev"].strip().split(":")
    assert out["dev_uevent"] == "MAJOR=%s\nMINOR=%s\nDEVNAME=ttyUSB0\n" % (major, minor)
    assert out["i2c_uevent"] == "MAJOR=89\nMINOR=3\nDEVNAME=i2c-3\n"
    assert out["chip_uevent"] == "MAJOR=254\nMINOR=7\nDEVNAME=gpiochip7\n"


def test_links_to_simulated_devices_resolve_as_the_kernel_resolves_them(found):
    out, _ = found
    assert out["links"] == {
        "chip": ["/dev/gpiochip7", True, 254, "/dev/gpiochip7", True],
        "rel": ["/dev/gpiochip7", True, 254, "/dev/gpiochip7", True],
        "port": ["/dev/ttyUSB0", True, out["links"]["port"][2], "/dev/ttyUSB0", True],
        "hop": ["/dev/ttyUSB0", True, out["links"]["hop"][2], "/dev/ttyUSB0", True],
        # A link to nothing simulated dangles, as it does on the machine.
        "none": ["/dev/gpiochip9", True, "ENOENT", False],
        # Through a link to a folder: the device itself is no link.
        "dev/gpiochip7": ["/dev/gpiochip7", False, 254, "/dev/gpiochip7", True],
    }
    # The failed open through the dangling link (and those of a folder on
    # the way to nothing) left no descriptor behind.
    assert out["fds"] == out["fds_before"]
    assert out["links"]["port"][2] == int(out["pty_rdev"].split(":")[0])


@pytest.mark.arch_independent
@pytest.mark.parametrize("entry, where, what", [
    ({"path": "dev/ttyUSB0"}, "s.path", "absolute path"),
    ({"path": "/dev/../dev/ttyUSB0"}, "s.path", "give '/dev/ttyUSB0'"),
    ({"path": "/dev/" + "x" * 300}, "s.path", "longer than"),
    ({"path": "/dev/ttyS0", "usb": USB_FTDI}, "s.usb", "(/dev/ttyUSBn, /dev/ttyACMn)"),
    ({"usb": USB_FTDI}, "s.usb", "needs a path"),
    ({"path": "/dev/ttyUSB0", "usb": dict(USB_FTDI, vendor="403")}, "s.usb.vendor", "4 hex digits"),
    ({"path": "/dev/ttyUSB0", "usb": dict(USB_FTDI, product=0x6001)}, "s.usb.product", "4 hex digits"),
    ({"path": "/dev/ttyUSB0", "usb": dict(USB_FTDI, serial="a\nb")}, "s.usb.serial", "one line"),
    ({"path": "/dev/ttyUSB0", "usb": dict(USB_FTDI, manufacturer="m" * 127)}, "s.usb.manufacturer",
     "126 bytes"),
    ({"path": "/dev/ttyUSB0", "usb": dict(USB_FTDI, interface_number=256)}, "s.usb.interface_number",
     "from 0 to 255"),
    ({"path": "/dev/ttyUSB0", "usb": dict(USB_FTDI, speed=12)}, "s.usb", 'unknown key "speed"'),
])
def test_a_bad_path_or_usb_identity_is_refused_naming_its_field(entry, where, what):
    with pytest.raises(_config.ConfigError) as e:
        _config.serial_device(entry, "s")
    assert str(e.value).startswith(where + ": ") and what in str(e.value)


@pytest.mark.arch_independent
def test_a_peer_at_a_configured_devices_path_or_another_peers_is_refused(tmp_path):
    script = [{"expect": "a", "send": "b"}]
    cases = [
        ({"i2c": [{"path": "/dev/ttyUSB0"}], "serial": [{"name": "a", "path": "/dev/ttyUSB0", "script": script}]},
         "serial[0].path: a simulated device of the configuration is at that path"),
        ({"serial": [{"name": "a", "path": "/dev/ttyUSB0", "script": script},
                     {"name": "b", "path": "/dev/ttyUSB0", "script": script}]},
         "serial[1].path: another serial peer is at /dev/ttyUSB0"),
    ]
    for config, message in cases:
        (tmp_path / "c.json").write_text(json.dumps(config))
        done = subprocess.run([RUN, "--config", str(tmp_path / "c.json"), "--", "true"],
                              capture_output=True, text=True, timeout=60)
        assert done.returncode == 2 and message in done.stderr, (message, done.stderr)


def test_a_recording_names_the_device_path_the_program_opened(tmp_path):
    config = {"serial": [dict(CONFIG["serial"][0])]}
    (tmp_path / "c.json").write_text(json.dumps(config))
    program = ("import os\nfd = os.open('/dev/ttyUSB0', os.O_RDWR | os.O_NOCTTY)\nos.write(fd, b'ping')\n"
               "assert os.read(fd, 4) == b'pong'\nos.close(fd)\n")
    done = subprocess.run([RUN, "--config", str(tmp_path / "c.json"), "--record", str(tmp_path / "r.jsonl"), "--",
                           sys.executable, "-c", program], capture_output=True, text=True, timeout=60)
    assert done.returncode == 0, done.stderr
    with open(str(tmp_path / "r.jsonl")) as f:
        entries = [json.loads(line) for line in f]
    assert [(e["path"], e["request"]) for e in entries if e["request"] in ("open", "write", "read", "close")] == [
        ("/dev/ttyUSB0", "open"), ("/dev/ttyUSB0", "write"), ("/dev/ttyUSB0", "read"), ("/dev/ttyUSB0", "close")]


def test_sysfs_records_that_would_leave_the_tree_are_left_out(tmp_path):
    # What the library takes from the world: a record climbing out of the
    # sysfs tree (a world file written by something other than the
    # launcher) must make nothing outside it.
    import devsim
    escape = tmp_path / "escaped"
    climb = "/.." * 40 + str(escape)
    blob = (b"F/class/tty/ttyUSB9/dev\x001:2\n\x00"
            b"F" + climb.encode() + b"\x00x\x00"
            b"L/class/tty/ttyUSB9/device\x00" + b"../" * 12 + b"etc\x00"
            b"L/class/tty/ttyUSB9/subsystem\x00/etc\x00"
            b"F/class/tty/ttyUSB9/../../../../../oops\x00x\x00")
    lib = devsim._native.world()
    assert lib.devsim_serial_path(b"/dev/ttyUSB9", b"/dev/null", blob, len(blob)) == 0
    with open("/sys/class/tty/ttyUSB9/dev") as f:
        assert f.read() == "1:2\n"
    assert not os.path.lexists(str(escape))
    assert not os.path.lexists("/sys/class/tty/ttyUSB9/device")
    assert not os.path.lexists("/sys/class/tty/ttyUSB9/subsystem")


def test_names_relative_to_a_folders_descriptor_answer_as_their_full_paths(found):
    out, _ = found
    port = "usb-devsim_console-if00-port0"
    for case, (relative, full) in out["at"].items():
        assert relative == full, case
    answers = {case: relative for case, (relative, _) in out["at"].items()}
    # The simulated entries, in a made-up folder and in /dev and /sys.
    for folder, name, mode in (("/dev/serial/by-id", port, "c"), ("/dev", "gpiochip7", "c"), ("/dev", "i2c-3", "c"),
                               ("/dev", "serial", "d"), ("/dev/serial", "by-id/" + port, "c"),
                               ("/sys/class/tty", "ttyUSB0", "l")):
        assert answers["lstat %s %s" % (folder, name)][0][0] == mode, (folder, name)
        if mode != "l":
            assert answers["statx %s %s" % (folder, name)] == answers["stat %s %s" % (folder, name)][:2]
        assert answers["access %s %s" % (folder, name)][:2] == [True, True], (folder, name)
        if mode != "l":
            assert answers["readlink %s %s" % (folder, name)] == "EINVAL", (folder, name)
            assert answers["open %s %s" % (folder, name)] == folder + "/" + name, (folder, name)
    assert answers["stat /sys/class/tty ttyUSB0/dev"][0][0] == "-"
    assert out["scandir"]["/dev/serial/by-id"] == [[port, answers["stat /dev/serial/by-id " + port]]]
    assert out["scandir"]["/dev/serial"] == [["by-id", answers["stat /dev/serial by-id"]]]
    assert out["scandir"]["/dev"] == [["gpiochip7", answers["stat /dev gpiochip7"]]]
    # The machine's own entries, and a name that is nowhere.
    real = os.stat("/dev/null")
    assert answers["stat /dev null"] == [stat.filemode(real.st_mode), real.st_rdev, real.st_ino, real.st_dev]
    for call in ("stat", "statx", "lstat", "readlink", "open"):
        assert answers["%s /dev/serial/by-id none" % call] == "ENOENT"
    assert out["fwalk"] == [["/dev/serial", ["by-id"], []], ["/dev/serial/by-id", [], [port]]]


def test_find_walks_the_made_up_folders(found):
    out, _ = found
    port = "usb-devsim_console-if00-port0"
    assert out["find"] == [0, "", ["%s %s %s" % (kind, out["perms"][path], path) for kind, path in (
        ("d", "/dev/serial"), ("d", "/dev/serial/by-id"), ("c", "/dev/serial/by-id/" + port))]]


def test_the_folders_on_the_way_to_a_by_id_port_are_listed(found):
    out, _ = found
    port = "usb-devsim_console-if00-port0"
    assert out["by_id"] == [[port], ["/dev/serial/by-id/" + port], [port], [["by-id", True, False]],
                            [[port, False, False, True]], True, True, True, "/dev/serial/by-id", True]
    assert out["by_id_ls"] == [0, "", [port]]
    # A folder that leads to no simulated path is not made up.
    assert out["by_path"] == ["ENOENT"] * 3
    assert out["unplugged"] == [False, False, [port]]
