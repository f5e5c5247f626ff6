"""Programs built with 64-bit time on a 32-bit glibc (2.34 on) call entry
points of their own: __ioctl_time64, __fcntl_time64, __stat64_time64 and
its kin, __ppoll64 (and __ppoll64_chk), __select64, __pselect64,
__epoll_pwait2_time64. They see the simulated devices as any other program
does. The machine's own programs (Debian 12's armhf coreutils and findutils
are built so) run in every stage, where they call whichever entry points
their C library gives them; the twins are also called by name where the C
library has them."""

import json
import os
import shutil
import subprocess
import sys
import textwrap

import pytest

from launch import RUN

POLLIN = 1
REPO = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
CONFIG = {
    "gpio": [{"path": "/dev/gpiochip7", "lines": 4, "label": "pinctrl-t64"}],
    "i2c": [{"path": "/dev/i2c-3"}],
    "serial": [{"name": "meter", "path": "/dev/ttyUSB0", "script": [{"expect": "ping", "send": "pong"}]}],
}

# name: the program and its arguments; what it answers (exit status, standard output).
PROGRAMS = {
    "stty size": (["stty", "-F", "/dev/ttyUSB0", "size"], [0, "0 0"]),
    "test -c chip": (["test", "-c", "/dev/gpiochip7"], [0, ""]),
    "test -c adapter": (["test", "-c", "/dev/i2c-3"], [0, ""]),
    "test -c no chip": (["test", "-c", "/dev/gpiochip9"], [1, ""]),
    "find devices": (["find", "/dev/gpiochip7", "/dev/i2c-3", "-printf", "%y %m %p\\n"],
                     [0, "c 660 /dev/gpiochip7\nc 660 /dev/i2c-3"]),
}

# Runs in the world of CONFIG: the programs of PROGRAMS, then the twins by
# name where the C library has them. Prints one JSON object.
PROGRAM = textwrap.dedent("""
    import ctypes, errno, json, os, select, struct, sys
    sys.path.insert(0, sys.argv[1])
    import subprocess
    import devsim
    from testkit.uapi import GPIO_GET_CHIPINFO_IOCTL, GpiochipInfo
    out = {"programs": {}}
    for name, argv in json.loads(sys.argv[2]).items():
        done = subprocess.run(argv, capture_output=True, text=True)
        out["programs"][name] = [done.returncode, done.stdout.strip(), done.stderr]
    out["stty"] = sorted({e["request"] for e in devsim.log()
                          if e.get("path") == "/dev/ttyUSB0" and e["pid"] != os.getpid()})
    # Called as the program's own calls are (this library's stand-ins
    # first), where the C library itself has them.
    libc = ctypes.CDLL(None, use_errno=True)
    has = lambda name: hasattr(ctypes.CDLL("libc.so.6"), name)
    out["twins"] = None
    if has("__ioctl_time64"):
        twin = lambda name: getattr(libc, name)
        def answer(r):
            return r if r >= 0 else errno.errorcode[ctypes.get_errno()]
        fds_before = len(os.listdir("/proc/self/fd"))
        chip = os.open("/dev/gpiochip7", os.O_RDWR)
        adapter = os.open("/dev/i2c-3", os.O_RDWR)
        port = os.open("/dev/ttyUSB0", os.O_RDWR | os.O_NOCTTY)
        dev = os.open("/dev", os.O_RDONLY | os.O_DIRECTORY)
        t = out["twins"] = {}
        # The requests of the simulated devices, through __ioctl_time64.
        info = GpiochipInfo()
        r = twin("__ioctl_time64")(chip, ctypes.c_ulong(GPIO_GET_CHIPINFO_IOCTL), ctypes.byref(info))
        t["chip info"] = [answer(r), info.name.decode(), info.label.decode(), info.lines]
        funcs = ctypes.c_ulong(0)
        r = twin("__ioctl_time64")(adapter, ctypes.c_ulong(0x0705), ctypes.byref(funcs))  # I2C_FUNCS
        t["adapter funcs"] = [answer(r), funcs.value != 0]
        lines = ctypes.c_int(0)
        r = twin("__ioctl_time64")(port, ctypes.c_ulong(0x5415), ctypes.byref(lines))  # TIOCMGET
        t["port lines"] = [answer(r)]
        t["chip F_GETFL"] = [answer(twin("__fcntl_time64")(chip, 3)) & 3]  # F_GETFL, O_ACCMODE
        # The stat family: a simulated device is a character device of its
        # number with the times of /dev/null, in the 64-bit-time layout
        # (st_mode at 16, st_rdev at 32, st_mtim at 80).
        def status(r, buf):
            if r != 0:
                return [answer(r)]
            mode, = struct.unpack_from("=I", buf, 16)
            rdev, = struct.unpack_from("=Q", buf, 32)
            mtime = list(struct.unpack_from("=qi", buf, 80))
            return [r, "%o" % (mode >> 12), rdev, mtime]
        calls = {"stat": lambda b: twin("__stat64_time64")(b"/dev/gpiochip7", b),
                 "lstat": lambda b: twin("__lstat64_time64")(b"/dev/i2c-3", b),
                 "fstat": lambda b: twin("__fstat64_time64")(chip, b),
                 "fstatat": lambda b: twin("__fstatat64_time64")(dev, b"i2c-3", b, 0),
                 "fstatat empty": lambda b: twin("__fstatat64_time64")(chip, b"", b, 0x1000),  # AT_EMPTY_PATH
                 "stat no chip": lambda b: twin("__stat64_time64")(b"/dev/gpiochip9", b)}
        for name, call in calls.items():
            buf = ctypes.create_string_buffer(256)
            t[name] = status(call(buf), buf)
        null = os.stat("/dev/null")
        t["expected"] = {"chip": os.stat("/dev/gpiochip7").st_rdev, "adapter": os.stat("/dev/i2c-3").st_rdev,
                         "mtime": list(divmod(null.st_mtime_ns, 10**9))}
        # Waits: the peer's answer makes the port readable; the chip, with
        # no event queued, is never ready. A time's tv_nsec is 32 bits
        # beside 32 of padding that the caller may leave unset.
        def ts(sec, nsec=0, padding=0):
            return ctypes.create_string_buffer(struct.pack("=qiI", sec, nsec, padding), 16)
        def tv(sec, usec=0):
            return ctypes.create_string_buffer(struct.pack("=qq", sec, usec), 16)
        def polled(fd, timeout):
            fds = ctypes.create_string_buffer(struct.pack("=ihh", fd, select.POLLIN, 0), 8)
            r = twin("__ppoll64")(fds, 1, timeout, None)
            return [answer(r), struct.unpack_from("=ihh", fds)[2]]
        def selected(call, fd, timeout, *mask):
            readable = ctypes.create_string_buffer(128)  # fd_set
            readable[fd // 8] = 1 << (fd % 8)
            r = twin(call)(fd + 1, readable, None, None, timeout, *mask)
            return [answer(r), readable.raw[fd // 8] >> (fd % 8) & 1]
        def waited(fd, timeout):
            ep = select.epoll()
            try:
                ep.register(fd, select.EPOLLIN)
                events = ctypes.create_string_buffer(16)
                r = twin("__epoll_pwait2_time64")(ep.fileno(), events, 1, timeout, None)
                return [answer(r), struct.unpack_from("=I", events)[0] if r > 0 else 0]
            finally:
                ep.close()
        # qemu-user (the ARM wheels' suites) has no epoll_pwait2: ENOSYS.
        ep = select.epoll()
        pwait2 = answer(twin("__epoll_pwait2_time64")(ep.fileno(), ctypes.create_string_buffer(16), 1, ts(0), None))
        ep.close()
        os.write(port, b"ping")
        t["ppoll port"] = polled(port, ts(60))
        t["select port"] = selected("__select64", port, tv(60))
        t["pselect port"] = selected("__pselect64", port, ts(60), None)
        t["epoll_pwait2 port"] = waited(port, ts(60)) if pwait2 != "ENOSYS" else None
        if has("__ppoll64_chk"):
            fds = ctypes.create_string_buffer(struct.pack("=ihh", port, select.POLLIN, 0), 8)
            t["ppoll_chk port"] = [answer(twin("__ppoll64_chk")(fds, 1, ts(60), None, 8)),
                                   struct.unpack_from("=ihh", fds)[2]]
        t["read port"] = os.read(port, 4).decode()
        t["ppoll chip"] = polled(chip, ts(0, 0, 0xffffffff))
        t["select chip"] = selected("__select64", chip, tv(0))
        t["pselect chip"] = selected("__pselect64", chip, ts(0, 0, 0xffffffff), None)
        t["epoll_pwait2 chip"] = waited(chip, ts(0, 0, 0xffffffff)) if pwait2 != "ENOSYS" else None
        for fd in (chip, adapter, port, dev):
            os.close(fd)
        t["fds"] = [fds_before, len(os.listdir("/proc/self/fd"))]
        t["requests"] = {}
        for e in devsim.log():
            if e["pid"] == os.getpid() and e.get("path") in ("/dev/gpiochip7", "/dev/i2c-3", "/dev/ttyUSB0"):
                t["requests"].setdefault(e["path"], set()).add(e["request"])
        t["requests"] = {path: sorted(names) for path, names in t["requests"].items()}
    print(json.dumps(out))
""")


@pytest.fixture(scope="module")
def ran(tmp_path_factory):
    missing = [argv[0] for argv, _ in PROGRAMS.values() if shutil.which(argv[0]) is None]
    if missing:
        pytest.skip("this machine lacks %s" % " ".join(sorted(set(missing))))
    tmp = tmp_path_factory.mktemp("time64")
    (tmp / "devices.json").write_text(json.dumps(CONFIG))
    # By their paths: `test` would otherwise be a shell's own.
    programs = {name: [shutil.which(argv[0])] + argv[1:] for name, (argv, _) in PROGRAMS.items()}
    done = subprocess.run([RUN, "--config", str(tmp / "devices.json"), "--", sys.executable, "-c", PROGRAM,
                           REPO, json.dumps(programs)], capture_output=True, text=True, timeout=120)
    assert done.returncode == 0, done.stderr
    return json.loads(done.stdout)


def test_the_machines_own_programs_see_the_simulated_devices(ran):
    for name, (_, expected) in PROGRAMS.items():
        assert ran["programs"][name][:2] == expected, (name, ran["programs"][name][2])
    # stty's own requests reached the simulated port: the file status flags
    # (fcntl), the settings (tcgetattr) and the window size (ioctl).
    assert {"F_GETFL", "F_SETFL", "TCGETS", "TIOCGWINSZ"} <= set(ran["stty"])


@pytest.fixture
def twins(ran):
    if ran["twins"] is None:
        pytest.skip("this machine's C library has no 64-bit-time entry points (it is 64-bit, or a glibc "
                    "before 2.34)")
    return ran["twins"]


def test_the_devices_requests_reach_the_simulator_through_ioctl_time64_and_fcntl_time64(twins):
    assert twins["chip info"] == [0, "gpiochip7", "pinctrl-t64", 4]
    assert twins["adapter funcs"] == [0, True]
    assert twins["port lines"] == [0]  # a pty has no modem lines: ENOTTY there
    assert twins["chip F_GETFL"] == [os.O_RDWR]
    assert "GPIO_GET_CHIPINFO_IOCTL" in twins["requests"]["/dev/gpiochip7"]
    assert "F_GETFL" in twins["requests"]["/dev/gpiochip7"]
    assert "I2C_FUNCS" in twins["requests"]["/dev/i2c-3"]


def test_the_stat_twins_answer_in_the_64_bit_time_layout(twins):
    expected = twins["expected"]
    chip = [0, "2", expected["chip"], expected["mtime"]]  # S_IFCHR >> 12
    adapter = [0, "2", expected["adapter"], expected["mtime"]]
    assert {name: twins[name] for name in ("stat", "lstat", "fstat", "fstatat", "fstatat empty",
                                           "stat no chip")} == {
        "stat": chip, "lstat": adapter, "fstat": chip, "fstatat": adapter, "fstatat empty": chip,
        "stat no chip": ["ENOENT"]}


def test_the_wait_twins_see_a_ready_port_and_a_quiet_chip(twins):
    assert [twins[name] for name in ("ppoll port", "select port", "pselect port")] == [[1, POLLIN], [1, 1], [1, 1]]
    assert twins["read port"] == "pong"
    # A zero time with its padding set waits for nothing.
    assert [twins[name] for name in ("ppoll chip", "select chip", "pselect chip")] == [[0, 0], [0, 0], [0, 0]]
    # Both reached the simulator (which answers planned events, and logs them).
    for path in ("/dev/ttyUSB0", "/dev/gpiochip7"):
        assert {"ppoll", "select", "pselect6"} <= set(twins["requests"][path]), path
    assert twins["fds"][0] == twins["fds"][1]


def test_the_fortified_ppoll_twin_sees_a_ready_port(twins):
    if "ppoll_chk port" not in twins:
        pytest.skip("this machine's C library has no __ppoll64_chk (a glibc of 2.36 or older)")
    assert twins["ppoll_chk port"] == [1, POLLIN]


def test_epoll_pwait2_time64_sees_a_ready_port_and_a_quiet_chip(twins):
    if twins["epoll_pwait2 port"] is None:
        pytest.skip("epoll_pwait2 answers ENOSYS here (qemu-user does not implement it)")
    assert twins["epoll_pwait2 port"] == [1, POLLIN]
    assert twins["epoll_pwait2 chip"] == [0, 0]
