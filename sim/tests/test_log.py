"""What the request log keeps: everything by default, nothing, a filter by
path and request, the newest N; and the log file of a run."""

import contextlib
import ctypes
import errno
import fcntl
import json
import os
import pickle
import select
import subprocess
import sys
import termios

import pytest

import devsim
from testkit.uapi import (GPIO_GET_CHIPINFO_IOCTL, GPIO_GET_LINEHANDLE_IOCTL, GPIO_GET_LINEINFO_IOCTL,
                        GPIOHANDLE_GET_LINE_VALUES_IOCTL, GPIOHANDLE_SET_LINE_VALUES_IOCTL, GPIOLINE_FLAG_KERNEL,
                        I2C_FUNCS, I2C_M_RD, I2C_RDWR, I2C_SLAVE, I2C_SMBUS, REQ_OUTPUT, GpiochipInfo, GpiohandleData,
                        GpiohandleRequest, GpiolineInfo, I2cMsg, I2cRdwrData, I2cSmbusData)
from test_clients import RUN

ADAPTER = "/dev/i2c-3"


@pytest.fixture
def log_choice():
    yield devsim.log_options
    devsim.log_options()  # reset() keeps the choice: back to everything


@pytest.fixture
def adapter():
    devsim.i2c_adapter(ADAPTER).device(0x50, memory=16)
    fd = os.open(ADAPTER, os.O_RDWR)
    fcntl.ioctl(fd, I2C_SLAVE, 0x50)
    yield fd
    os.close(fd)


def requests():
    return [e["request"] for e in devsim.log()]


def test_log_off_keeps_nothing_and_faults_still_work(log_choice, adapter):
    log_choice(enabled=False)
    devsim.clear_log()  # the open and I2C_SLAVE of the fixture
    os.write(adapter, b"\x00\x01")
    devsim.fail(ADAPTER, "write", errno.EIO)
    with pytest.raises(OSError) as info:
        os.write(adapter, b"\x00\x02")
    assert info.value.errno == errno.EIO
    assert devsim.log() == []
    log_choice()
    os.write(adapter, b"\x00\x03")
    assert requests() == ["write"] and devsim.log()[0]["buf"] == b"\x00\x03"


@pytest.mark.parametrize("choice, expected", [
    ({"keep": 2}, [("write", b"\x02"), ("write", b"\x03")]),
    ({"request": "write", "path": ADAPTER}, [("write", b"\x01"), ("write", b"\x02"), ("write", b"\x03")]),
    ({"path": "/dev/i2c-9"}, []),
    ({"request": "close"}, []),
])
def test_log_keeps_what_was_chosen(log_choice, adapter, choice, expected):
    log_choice(**choice)
    devsim.clear_log()
    for value in (1, 2, 3):
        os.write(adapter, bytes([value]))
    assert [(e["request"], e["buf"]) for e in devsim.log()] == expected


@pytest.mark.parametrize("bad", [{"keep": 0}, {"request": "WRITE"}])
def test_bad_log_choice_is_refused(log_choice, bad):
    with pytest.raises(ValueError):
        log_choice(**bad)


def test_sim_run_writes_the_log_file(tmp_path):
    config = tmp_path / "devices.json"
    config.write_text(json.dumps({"gpio": [{"path": "/dev/gpiochip0", "lines": 4}]}))
    log = tmp_path / "log.jsonl"
    code = "import os; os.close(os.open('/dev/gpiochip0', os.O_RDONLY))"
    for choice, expected in ((["--log", "request=open"], ["open"]), (["--log", "off"], []),
                             ([], ["open", "close"])):
        done = subprocess.run([RUN, "--config", str(config), "--log-file", str(log)] + choice +
                              ["--", "python3", "-c", code], capture_output=True, text=True, timeout=120)
        assert done.returncode == 0, done.stderr
        entries = [json.loads(line) for line in log.read_text().splitlines()]
        assert [e["request"] for e in entries] == expected
        assert all(e["path"] == "/dev/gpiochip0" for e in entries)
    done = subprocess.run([RUN, "--log", "keep=x", "--", "true"], capture_output=True, text=True, timeout=120)
    assert done.returncode == 2 and "--log keep=x" in done.stderr


def test_the_log_file_has_every_field_and_bytes_as_hex_text(tmp_path):
    config = tmp_path / "devices.json"
    config.write_text(json.dumps({"i2c": [{"path": ADAPTER, "devices": [{"address": 0x50, "memory": 4}]}]}))
    log = tmp_path / "log.jsonl"
    code = ("import fcntl, os; fd = os.open(%r, os.O_RDWR); fcntl.ioctl(fd, %d, 0x50); "
            "os.write(fd, b'\\x00\\xab\\n'); os.close(fd)" % (ADAPTER, I2C_SLAVE))
    done = subprocess.run([RUN, "--config", str(config), "--log-file", str(log), "--", sys.executable, "-c", code],
                          capture_output=True, text=True, timeout=120)
    assert done.returncode == 0, done.stderr
    entries = [json.loads(line) for line in log.read_text().splitlines()]
    assert len({e.pop("pid") for e in entries}) == 1 and all(e.pop("time_ns") > 0 for e in entries)
    fd = entries[0]["result"]
    assert entries == [
        {"path": ADAPTER, "request": "open", "result": fd, "flags": os.O_RDWR | os.O_CLOEXEC, "major": 89,
         "minor": 3},
        {"path": ADAPTER, "request": "I2C_SLAVE", "descriptor": fd, "result": 0, "arg": 0x50},
        {"path": ADAPTER, "request": "write", "descriptor": fd, "result": 3, "count": 3, "buf": "00ab0a"},
        {"path": ADAPTER, "request": "close", "descriptor": fd, "result": 0}]


# --- What each kind of request leaves in the log, decoded when fetched.

CHIP = "/dev/gpiochip0"


def entries(path=None):
    """The log without what changes from run to run (pid, time_ns), which is checked on its own."""
    out = []
    for e in devsim.log(path):
        assert isinstance(e.pop("pid"), int) and e.pop("time_ns") > 0
        out.append(e)
    return out


def i2c_requests():
    devsim.i2c_adapter(ADAPTER).device(0x50, memory=bytes(range(16)))
    devsim.i2c_adapter(ADAPTER).nack(0x51)
    fd = os.open(ADAPTER, os.O_RDWR)
    fcntl.ioctl(fd, I2C_SLAVE, 0x50)
    fcntl.ioctl(fd, I2C_FUNCS, ctypes.c_ulong())
    os.write(fd, b"\x02\x09")
    os.read(fd, 3)
    out, back = (ctypes.c_uint8 * 1)(0), (ctypes.c_uint8 * 2)()
    for address in (0x50, 0x51):
        msgs = (I2cMsg * 2)(I2cMsg(address, 0, 1, out), I2cMsg(address, I2C_M_RD, 2, back))
        with contextlib.suppress(OSError):
            fcntl.ioctl(fd, I2C_RDWR, I2cRdwrData(msgs, 2))
    block = (ctypes.c_uint8 * 34)()
    fcntl.ioctl(fd, I2C_SMBUS, I2cSmbusData(1, 5, 2, ctypes.cast(block, ctypes.c_void_p)))
    devsim.fail(ADAPTER, "write", errno.EIO)
    with contextlib.suppress(OSError):
        os.write(fd, b"\x07")
    with contextlib.suppress(OSError):
        fcntl.ioctl(fd, 0x1234, 0)
    flags = fcntl.fcntl(fd, fcntl.F_GETFL)
    os.close(fd)
    d = {"path": ADAPTER, "descriptor": fd}
    return [
        {"path": ADAPTER, "request": "open", "result": fd, "flags": os.O_RDWR | os.O_CLOEXEC, "major": 89,
         "minor": 3},
        dict(d, request="I2C_SLAVE", result=0, arg=0x50),
        dict(d, request="I2C_FUNCS", result=0, funcs=251592705),
        dict(d, request="write", result=2, count=2, buf=b"\x02\x09"),
        dict(d, request="read", result=3, count=3, buf=b"\x03\x04\x05"),  # the pointer moved on
        dict(d, request="I2C_RDWR", result=2, nmsgs=2, msgs=[
            {"addr": 0x50, "flags": 0, "len": 1, "buf": b"\x00"},
            {"addr": 0x50, "flags": I2C_M_RD, "len": 2, "buf": b"\x00\x01"}]),
        dict(d, request="I2C_RDWR", result=-errno.ENXIO, nmsgs=2, msgs=[
            {"addr": 0x51, "flags": 0, "len": 1, "buf": b"\x00"},
            {"addr": 0x51, "flags": I2C_M_RD, "len": 2, "buf": None}]),
        dict(d, request="I2C_SMBUS", result=0, read_write=1, command=5, size=2, reply=b"\x05"),
        dict(d, request="write", result=-errno.EIO, injected=True, count=1, buf=b"\x07"),
        dict(d, request="ioctl(0x1234)", result=-errno.ENOTTY),
        dict(d, request="F_GETFL", result=flags),
        dict(d, request="close", result=0),
    ]


def gpio_requests():
    devsim.gpio_chip(CHIP, 8, names=["LED", "BUTT\u00d6N"], used={6: "kern\u00e9l"})
    chip = os.open(CHIP, os.O_RDONLY)
    fcntl.ioctl(chip, GPIO_GET_CHIPINFO_IOCTL, GpiochipInfo())
    for offset in (1, 6, 9):
        with contextlib.suppress(OSError):
            fcntl.ioctl(chip, GPIO_GET_LINEINFO_IOCTL, GpiolineInfo(offset))
    req = GpiohandleRequest(lines=2, flags=REQ_OUTPUT, consumer_label=b"t\xc3\xa9st")
    req.lineoffsets[0], req.lineoffsets[1], req.default_values[1] = 2, 3, 1
    fcntl.ioctl(chip, GPIO_GET_LINEHANDLE_IOCTL, req)
    data = GpiohandleData()
    data.values[0] = 1
    fcntl.ioctl(req.fd, GPIOHANDLE_SET_LINE_VALUES_IOCTL, data)
    fcntl.ioctl(req.fd, GPIOHANDLE_GET_LINE_VALUES_IOCTL, data)
    os.close(req.fd)
    os.close(chip)
    d, h = {"path": CHIP, "descriptor": chip}, {"path": CHIP, "descriptor": req.fd}
    info = dict(d, request="GPIO_GET_LINEINFO_IOCTL")
    return [
        {"path": CHIP, "request": "open", "result": chip, "flags": os.O_RDONLY | os.O_CLOEXEC, "major": 254,
         "minor": 0},
        dict(d, request="GPIO_GET_CHIPINFO_IOCTL", result=0, name="gpiochip0", label="devsim", lines=8),
        dict(info, result=0, line_offset=1, flags=0, name="BUTT\u00d6N", consumer=""),
        dict(info, result=0, line_offset=6, flags=GPIOLINE_FLAG_KERNEL, name="", consumer="kern\u00e9l"),
        dict(info, result=-errno.EINVAL, line_offset=9),
        dict(d, request="GPIO_GET_LINEHANDLE_IOCTL", result=0, lineoffsets=[2, 3] + [0] * 62, flags=REQ_OUTPUT,
             default_values=[0, 1] + [0] * 62, consumer_label=b"t\xc3\xa9st".ljust(32, b"\0"), lines=2, fd=req.fd),
        dict(h, request="GPIOHANDLE_SET_LINE_VALUES_IOCTL", result=0, values=[1] + [0] * 63),
        dict(h, request="GPIOHANDLE_GET_LINE_VALUES_IOCTL", result=0, values=[1] + [0] * 63),
        dict(h, request="close", result=0),
        dict(d, request="close", result=0),
    ]


pty_rdev = {}  # a traced pty's device number, by path, taken before it was traced


@contextlib.contextmanager
def traced_pty():
    """A pty's far end, traced and open non-blocking: (master, its path, fd)."""
    master, slave = os.openpty()
    path = os.ttyname(slave)
    os.close(slave)
    pty_rdev[path] = os.stat(path).st_rdev  # what the open's entry says the device is
    devsim.trace(path)
    fd = os.open(path, os.O_RDWR | os.O_NOCTTY | os.O_NONBLOCK)
    try:
        yield master, path, fd
    finally:
        os.close(fd)
        os.close(master)


def tty_requests():
    """A traced pty: attributes, idle reads and polls (the idle ones fold), bytes both ways."""
    with traced_pty() as (master, path, fd):
        attrs = termios.tcgetattr(fd)
        termios.tcsetattr(fd, termios.TCSANOW, attrs)
        for _ in range(3):
            with contextlib.suppress(BlockingIOError):
                os.read(fd, 10)
        fds = (PollFd * 1)(PollFd(fd, select.POLLIN, 0))
        timeout = Timespec(0, 0)
        for _ in range(2):
            LIBC.ppoll(fds, 1, ctypes.byref(timeout), None)
        os.write(master, b"hi\n")
        LIBC.ppoll(fds, 1, None, None)
        got = os.read(fd, 10)
        os.write(fd, b"\x00\xff")
        os.read(master, 10)
    d = {"path": path, "descriptor": fd}
    termios_keys = {"c_iflag", "c_oflag", "c_cflag", "c_lflag", "c_line", "c_cc", "c_ispeed", "c_ospeed"}
    poll = dict(d, request="ppoll", events=select.POLLIN)
    return [
        {"path": path, "request": "open", "result": fd, "flags": os.O_RDWR | os.O_NOCTTY | os.O_NONBLOCK | os.O_CLOEXEC,
         "major": os.major(pty_rdev[path]), "minor": os.minor(pty_rdev[path])},
        (dict(d, request="TCGETS", result=0), termios_keys),
        (dict(d, request="TCGETS", result=0), termios_keys),  # tcsetattr() of Python's termios reads first
        (dict(d, request="TCSETS", result=0), termios_keys),
        dict(d, request="read", result=-errno.EAGAIN, count=10, repeats=3),
        dict(poll, result=0, revents=0, timeout_ns=0, repeats=2),
        dict(poll, result=1, revents=select.POLLIN, timeout_ns=None),
        dict(d, request="read", result=len(got), count=10, buf=got),
        dict(d, request="write", result=2, count=2, buf=b"\x00\xff"),
        dict(d, request="close", result=0),
    ]


class PollFd(ctypes.Structure):
    _fields_ = [("fd", ctypes.c_int), ("events", ctypes.c_short), ("revents", ctypes.c_short)]


class Timespec(ctypes.Structure):
    _fields_ = [("tv_sec", ctypes.c_long), ("tv_nsec", ctypes.c_long)]


LIBC = ctypes.CDLL(None, use_errno=True)


@pytest.mark.parametrize("make_requests", [i2c_requests, gpio_requests, tty_requests])
def test_each_kind_of_request_is_logged_with_its_fields(make_requests):
    devsim.clear_log()
    expected = make_requests()
    got = entries()
    assert len(got) == len(expected), got
    for entry, want in zip(got, expected):
        if isinstance(want, tuple):  # the values are the terminal's: only their names are fixed here
            want, more = want
            assert set(entry) == set(want) | more and all(entry[k] == v for k, v in want.items()), entry
        else:
            assert entry == want
    assert all(e["pid"] == os.getpid() for e in devsim.log())


def test_the_log_reads_as_a_list(adapter):
    devsim.clear_log()
    count = 2600  # several of the batches that are decoded together
    for i in range(count):
        os.write(adapter, i.to_bytes(2, "big"))
    log = devsim.log()
    whole = list(log)
    assert len(log) == len(whole) == count
    assert [e["buf"] for e in whole] == [i.to_bytes(2, "big") for i in range(count)]
    for i in (0, 1023, 1024, 2047, 2048, count - 1, -1, -count):
        assert log[i] == whole[i]
    for s in (slice(1020, 1030), slice(None, None, -700), slice(-3, None), slice(5, 2)):
        assert log[s] == whole[s]
    for bad in (count, -count - 1):
        with pytest.raises(IndexError):
            log[bad]
    assert log == whole and log == devsim.log() and not (log != whole)
    assert log != whole[:-1] and log != whole[:-1] + [dict(whole[-1], result=9)]
    assert repr(log) == repr(whole)
    assert [e["buf"] for e in devsim.log(ADAPTER)][-1] == (count - 1).to_bytes(2, "big")
    devsim.clear_log()
    assert len(log) == count and log[-1] == whole[-1]  # what was fetched stays as it was
    assert devsim.log() == [] and repr(devsim.log()) == "[]"


def test_the_ring_drops_the_oldest_when_it_wraps(tmp_path):
    """Writes of 1 MiB on a traced file fill the 64 MiB ring more than once:
    the newest entries stay, whole and in order, across its end."""
    target = tmp_path / "sink"
    target.touch()
    devsim.trace(str(target))
    fd = os.open(target, os.O_WRONLY)
    try:
        devsim.clear_log()
        for i in range(150):
            os.write(fd, bytes([i % 256]) * (1 << 20))
    finally:
        os.close(fd)
    log = devsim.log(str(target))
    assert [e["request"] for e in log] == ["write"] * (len(log) - 1) + ["close"]
    writes = log[:-1]
    assert 50 < len(writes) < 64  # as many as 64 MiB hold
    assert [e["buf"][:1] for e in writes] == [bytes([i]) for i in range(150 - len(writes), 150)]
    assert all(e["buf"] == e["buf"][:1] * (1 << 20) and e["count"] == e["result"] == 1 << 20 for e in writes)


@pytest.mark.parametrize("keep", [1, 5])
def test_keep_holds_the_newest_across_paths(log_choice, adapter, keep):
    log_choice(keep=keep)
    devsim.clear_log()
    devsim.gpio_chip(CHIP, 2)
    for i in range(4):
        os.write(adapter, bytes([i]))
        os.close(os.open(CHIP, os.O_RDONLY))
    expected = [("write", ADAPTER), ("open", CHIP), ("close", CHIP)] * 4
    assert [(e["request"], e["path"]) for e in devsim.log()] == expected[-keep:]


def test_only_identical_idle_answers_fold(adapter):
    with traced_pty() as (_, path, fd):
        devsim.clear_log()
        for count in (4, 4, 8, 4):  # another count is another request
            with contextlib.suppress(BlockingIOError):
                os.read(fd, count)
        os.write(adapter, b"\x00")  # another path between two idle reads
        for _ in range(2):
            with contextlib.suppress(BlockingIOError):
                os.read(fd, 4)
        devsim.fail(path, "read", errno.EAGAIN)  # a planned answer does not fold
        with contextlib.suppress(BlockingIOError):
            os.read(fd, 4)
    got = [(e["request"], e.get("count"), e.get("repeats", 1), e.get("injected", False)) for e in devsim.log()]
    assert got == [("read", 4, 2, False), ("read", 8, 1, False), ("read", 4, 1, False), ("write", 1, 1, False),
                   ("read", 4, 2, False), ("read", 4, 1, True), ("close", None, 1, False)]


def idle_read(fd):
    with contextlib.suppress(BlockingIOError):
        os.read(fd, 4)


def idle_poll(fd):
    fds = (PollFd * 1)(PollFd(fd, select.POLLIN, 0))
    LIBC.ppoll(fds, 1, ctypes.byref(Timespec(0, 0)), None)


@pytest.mark.parametrize("idle", [idle_read, idle_poll])
def test_idle_requests_of_two_descriptors_do_not_fold_together(idle):
    with traced_pty() as (_, path, fd):
        other = os.open(path, os.O_RDWR | os.O_NOCTTY | os.O_NONBLOCK)
        try:
            devsim.clear_log()
            for which in (fd, other, other, fd):
                idle(which)
        finally:
            os.close(other)
        got = [(e["descriptor"], e.get("repeats", 1)) for e in devsim.log() if e["request"] != "close"]
    assert got == [(fd, 1), (other, 2), (fd, 1)]


def test_a_forked_child_s_entries_carry_its_own_pid(adapter):
    devsim.clear_log()
    os.write(adapter, b"\x01")  # the parent's pid is known to the library before the fork
    child = os.fork()
    if child == 0:
        try:
            os.write(adapter, b"\x02")
        finally:
            os._exit(0)
    _, status = os.waitpid(child, 0)
    assert os.WIFEXITED(status) and os.WEXITSTATUS(status) == 0
    os.write(adapter, b"\x03")
    assert [(e["buf"], e["pid"]) for e in devsim.log()] == [
        (b"\x01", os.getpid()), (b"\x02", child), (b"\x03", os.getpid())]


def test_another_process_of_the_world_and_one_outside_it_read_the_same_log(tmp_path, adapter):
    devsim.clear_log()
    child = ("import fcntl, os, sys\n"
             "fd = os.open(sys.argv[1], os.O_RDWR)\n"
             "fcntl.ioctl(fd, %d, 0x50)\n" % I2C_SLAVE +
             "os.write(fd, b'from the child')\n"
             "os.close(fd)\n")
    done = subprocess.run([sys.executable, "-c", child, ADAPTER], capture_output=True, text=True, timeout=60)
    assert done.returncode == 0, done.stderr
    os.write(adapter, b"\x01")
    mine = devsim.log()
    assert [e["request"] for e in mine] == ["open", "I2C_SLAVE", "write", "close", "write"]
    assert len({e["pid"] for e in mine[:4]}) == 1 and mine[0]["pid"] != os.getpid() == mine[4]["pid"]
    assert mine[2]["buf"] == b"from the child"
    # A process outside the run attaches to the world file and fetches the same entries.
    reader = ("import devsim, pickle, sys\n"
              "devsim.attach(sys.argv[1])\n"
              "sys.stdout.buffer.write(pickle.dumps(list(devsim.log(sys.argv[2]))))\n")
    outside = {k: v for k, v in os.environ.items() if k not in ("LD_PRELOAD", "DEVSIM_WORLD")}
    done = subprocess.run([sys.executable, "-c", reader, os.environ["DEVSIM_WORLD"], ADAPTER], capture_output=True,
                          env=outside, timeout=60)
    assert done.returncode == 0, done.stderr
    assert pickle.loads(done.stdout) == mine


def test_an_open_file_keeps_its_path_in_the_log_after_a_clear(adapter):
    # The log's path table is emptied by a clear: an open descriptor must not
    # keep pointing at the slot its path had before.
    devsim.i2c_adapter("/dev/i2c-4").device(0x50, memory=16)
    other = os.open("/dev/i2c-4", os.O_RDWR)
    try:
        fcntl.ioctl(other, I2C_SLAVE, 0x50)
        os.write(adapter, b"\x01")
        devsim.clear_log()
        os.write(other, b"\x02")
        os.write(adapter, b"\x03")
        devsim.clear_log()
        os.write(adapter, b"\x04")
        os.write(other, b"\x05")
    finally:
        os.close(other)
    assert [(e["path"], e["request"], e["buf"]) for e in devsim.log() if e["request"] == "write"] == [
        (ADAPTER, "write", b"\x04"), ("/dev/i2c-4", "write", b"\x05")]
