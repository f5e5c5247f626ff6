"""Playing recorded output fields back into a program's structures: each kind
of structure the kernel hands back gets its recorded fields at the kernel's
offsets, in the machine's byte order, and nothing else of the caller's memory
is touched; a recorded field that does not fit (a wrong type, out of range,
longer than the caller's buffer, missing) fails that request with EIO and
the run, with the entry and the field named, and leaves the caller's memory
as it was."""

import json
import os
import struct
import sys

import pytest

from launch import sim_run
from testkit import uapi as k

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
EEPROM = os.path.join(ROOT, "examples", "eeprom.json")
GARBAGE = 0xA5

FIONREAD, TIOCMGET, TCGETS = 0x541B, 0x5415, 0x5401
I2C_SMBUS_READ, I2C_SMBUS_WORD_DATA, I2C_SMBUS_BLOCK_DATA = 1, 3, 5


# The program played: opens the path, makes one request (or a read) on a
# buffer it filled with GARBAGE, and prints the result, the buffer after it
# and whether a descriptor stayed open.
PLAY = """
import ctypes, fcntl, json, os, sys
sys.path.insert(0, %(root)r)
import devsim
from testkit import uapi as k
case = json.loads(sys.argv[1])
before = len(os.listdir("/proc/self/fd"))
fd = os.open(case["path"], os.O_RDWR)
def ioctl(number, arg):
    try:
        return fcntl.ioctl(fd, number, arg, True)
    except OSError as e:
        return -e.errno
how = case["how"]
if how == "ioctl":
    buf = bytearray.fromhex(case["arg"])
    result = ioctl(case["number"], buf)
    out = buf.hex()
elif how == "read":
    try:
        out = os.read(fd, case["count"]).hex()
        result = len(out) // 2
    except OSError as e:
        result, out = -e.errno, ""
elif how == "rdwr":
    bufs = [(ctypes.c_uint8 * len(bytes.fromhex(data))).from_buffer_copy(bytes.fromhex(data))
            for _, data in case["msgs"]]
    msgs = (k.I2cMsg * len(bufs))(*[k.I2cMsg(0x50, flags, len(b), ctypes.cast(b, ctypes.POINTER(ctypes.c_uint8)))
                                    for (flags, _), b in zip(case["msgs"], bufs)])
    result = ioctl(k.I2C_RDWR, k.I2cRdwrData(msgs, len(bufs)))
    out = "".join(bytes(b).hex() for b in bufs)
else:  # smbus
    block = (ctypes.c_uint8 * 34).from_buffer_copy(bytes.fromhex(case["data"]))
    rw, command, size = case["smbus"]
    result = ioctl(k.I2C_SMBUS, k.I2cSmbusData(rw, command, size, ctypes.addressof(block)))
    out = bytes(block).hex()
os.close(fd)
print(json.dumps({"result": result, "out": out, "left_open": len(os.listdir("/proc/self/fd")) - before,
                  "simulated": devsim.open_descriptors()}))
""" % {"root": ROOT}


@pytest.fixture(scope="module")
def open_flags(tmp_path_factory):
    """The flags of the program's open as the log records them on this machine."""
    rec = str(tmp_path_factory.mktemp("probe") / "open.jsonl")
    done = sim_run("--config", EEPROM, "--record", rec, "--", sys.executable, "-c",
                   "import os; os.close(os.open('/dev/i2c-1', os.O_RDWR))")
    assert done.returncode == 0, done.stderr
    (flags,) = [json.loads(line)["flags"] for line in open(rec) if json.loads(line)["request"] == "open"]
    return flags


def play(tmp_path, open_flags, path, entry, case):
    """Replays open, `entry` (line 2 of the recording), close; the program's
    report and the run."""
    rec = tmp_path / "rec.jsonl"
    lines = [{"path": path, "request": "open", "flags": open_flags, "result": 3},
             dict(entry, path=path),
             {"path": path, "request": "close", "result": 0}]
    rec.write_text("".join(json.dumps(e) + "\n" for e in lines))
    done = sim_run("--replay", str(rec), "--", sys.executable, "-c", PLAY, json.dumps(dict(case, path=path)))
    assert done.stdout, done.stderr
    report = json.loads(done.stdout)
    assert report["left_open"] == 0 and report["simulated"] == [], report
    return report, done, str(rec)


def garbage(size):
    return bytes([GARBAGE]) * size


def text(s, size):
    return s.encode().ljust(size, b"\0")


def ioctl_case(name, number, arg, inputs, outputs, result, expected, path="/dev/gpiochip0"):
    return pytest.param(path, dict({"request": name, "result": result}, **inputs, **outputs),
                        {"how": "ioctl", "number": number, "arg": arg.hex()}, result, expected, id=name)


def lineinfo_arg():
    return struct.pack("=I", 5) + garbage(68)


def v2_info_arg():
    return garbage(64) + struct.pack("=I", 4) + garbage(188)


ATTRS = [{"id": 1, "flags": 0x0102030405060708}, {"id": 2, "values": 0x8000000000000001},
         {"id": 3, "debounce_period_us": 0xDEADBEEF}]
TERMIOS = {"c_iflag": 0x11223344, "c_oflag": 5, "c_cflag": 0o15 | 0o60 | 0o200, "c_lflag": 0x8A3B, "c_line": 7,
           "c_cc": bytes(range(1, 20)).hex()}
CC = bytes(range(1, 20))


def termios_bytes(t):
    return struct.pack("=4IB19s", t["c_iflag"], t["c_oflag"], t["c_cflag"], t["c_lflag"], t["c_line"], CC)


PLAYED = [
    ioctl_case("GPIO_GET_CHIPINFO_IOCTL", k.GPIO_GET_CHIPINFO_IOCTL, garbage(68), {},
               {"name": "gpiochip7", "label": "pinctrl-bcm2711", "lines": 0x01020304}, 0,
               text("gpiochip7", 32) + text("pinctrl-bcm2711", 32) + struct.pack("=I", 0x01020304)),
    # Text beyond ASCII: characters of two, three and four bytes (the last a
    # surrogate pair in the recording's JSON), and a byte that was not UTF-8.
    pytest.param("/dev/gpiochip0", {"request": "GPIO_GET_CHIPINFO_IOCTL", "result": 0,
                                    "name": "gpio\u00e9\u20ac\U0001F600", "label": "bad\udcff", "lines": 2},
                 {"how": "ioctl", "number": k.GPIO_GET_CHIPINFO_IOCTL, "arg": garbage(68).hex()}, 0,
                 text("gpio\u00e9\u20ac\U0001F600", 32) + b"bad\xff".ljust(32, b"\0") + struct.pack("=I", 2),
                 id="GPIO_GET_CHIPINFO_IOCTL-utf8"),
    # The offset asked for stays; the rest is the kernel's.
    ioctl_case("GPIO_GET_LINEINFO_IOCTL", k.GPIO_GET_LINEINFO_IOCTL, lineinfo_arg(), {"line_offset": 5},
               {"flags": 0x80000003, "name": "LED", "consumer": "blink"}, 0,
               struct.pack("=II", 5, 0x80000003) + text("LED", 32) + text("blink", 32)),
    ioctl_case("GPIO_V2_GET_LINEINFO_IOCTL", k.GPIO_V2_GET_LINEINFO_IOCTL, v2_info_arg(), {"offset": 4},
               {"name": "BUTTON", "consumer": "", "flags": 0x1_0000_0105, "attrs": ATTRS}, 0,
               text("BUTTON", 32) + bytes(32) + struct.pack("=IIQ", 4, 3, 0x1_0000_0105)
               + struct.pack("=IIQ", 1, 0, 0x0102030405060708) + struct.pack("=IIQ", 2, 0, 0x8000000000000001)
               + struct.pack("=IIQ", 3, 0, 0xDEADBEEF) + bytes(16 * 7 + 16)),
    # The mask is the caller's; the bits come back.
    ioctl_case("GPIO_V2_LINE_GET_VALUES_IOCTL", k.GPIO_V2_LINE_GET_VALUES_IOCTL,
               struct.pack("=QQ", 0xA5A5A5A5A5A5A5A5, 0x8000000000000003), {"mask": 0x8000000000000003},
               {"bits": 0x8000000000000001}, 0, struct.pack("=QQ", 0x8000000000000001, 0x8000000000000003)),
    ioctl_case("GPIOHANDLE_GET_LINE_VALUES_IOCTL", k.GPIOHANDLE_GET_LINE_VALUES_IOCTL, garbage(64), {},
               {"values": [1, 0, 1] + [0] * 61}, 0, bytes([1, 0, 1]) + bytes(61)),
    ioctl_case("TCGETS", TCGETS, garbage(36), {}, dict(TERMIOS, c_ispeed=9600, c_ospeed=9600), 0,
               termios_bytes(TERMIOS), path="/dev/ttyAMA0"),
    ioctl_case("TCGETS2", k.TCGETS2, garbage(44), {}, dict(TERMIOS, c_ispeed=250000, c_ospeed=0x01020304), 0,
               termios_bytes(TERMIOS) + struct.pack("=II", 250000, 0x01020304), path="/dev/ttyAMA0"),
    ioctl_case("FIONREAD", FIONREAD, garbage(4), {}, {"value": 0x01020304}, 0, struct.pack("=i", 0x01020304),
               path="/dev/ttyAMA0"),
    ioctl_case("TIOCMGET", TIOCMGET, garbage(4), {}, {"value": -2}, 0, struct.pack("=i", -2), path="/dev/ttyAMA0"),
    # unsigned long: as wide as the caller's
    ioctl_case("I2C_FUNCS", k.I2C_FUNCS, garbage(struct.calcsize("L")), {}, {"funcs": 0x0EFF0009}, 0,
               struct.pack("L", 0x0EFF0009), path="/dev/i2c-1"),
    # a write, then two reads: each read message gets its own bytes
    pytest.param("/dev/i2c-1", {"request": "I2C_RDWR", "nmsgs": 3, "result": 3, "msgs": [
        {"addr": 80, "flags": 0, "len": 1, "buf": "10"},
        {"addr": 80, "flags": 1, "len": 2, "buf": "abcd"},
        {"addr": 80, "flags": 1, "len": 3, "buf": "010203"}]},
        {"how": "rdwr", "msgs": [[0, "10"], [1, "a5a5"], [1, "a5a5a5"]]}, 3, bytes.fromhex("10abcd010203"),
        id="I2C_RDWR"),
    pytest.param("/dev/i2c-1", {"request": "I2C_SMBUS", "read_write": 1, "command": 0x42, "size": 3, "result": 0,
                                "reply": "aabb"},
                 {"how": "smbus", "smbus": [I2C_SMBUS_READ, 0x42, I2C_SMBUS_WORD_DATA], "data": garbage(34).hex()},
                 0, bytes.fromhex("aabb") + garbage(32), id="I2C_SMBUS-word"),
    pytest.param("/dev/i2c-1", {"request": "I2C_SMBUS", "read_write": 1, "command": 0x20, "size": 5, "result": 0,
                                "reply": "03616263" + "00" * 30},
                 {"how": "smbus", "smbus": [I2C_SMBUS_READ, 0x20, I2C_SMBUS_BLOCK_DATA], "data": garbage(34).hex()},
                 0, bytes.fromhex("03616263") + bytes(30), id="I2C_SMBUS-block"),
    pytest.param("/dev/gpiochip0", {"request": "read", "count": 48, "result": 16, "buf": "0102030405060708" * 2},
                 {"how": "read", "count": 48}, 16, bytes.fromhex("0102030405060708" * 2), id="read"),
]


@pytest.mark.parametrize("path, entry, case, result, expected", PLAYED)
def test_recorded_fields_come_back_at_the_kernels_offsets(tmp_path, open_flags, path, entry, case, result,
                                                         expected):
    report, done, _ = play(tmp_path, open_flags, path, entry, case)
    assert done.returncode == 0, done.stderr
    assert "devsim" not in done.stderr
    assert report["result"] == result
    assert bytes.fromhex(report["out"]) == expected


def refused(name, number, arg, inputs, outputs, field, why, path="/dev/gpiochip0", identity=None):
    return pytest.param(path, dict({"request": name, "result": 0}, **inputs, **outputs),
                        {"how": "ioctl", "number": number, "arg": arg.hex()}, field, why, id=identity or field)


def bad(field, value):
    return dict(TERMIOS, c_ispeed=9600, c_ospeed=9600) | {field: value}


# What fits the log but not the program's structure; what does not fit the
# log at all is refused before the command starts (test_replay_checks.py).
REFUSED = [
    refused("GPIO_GET_CHIPINFO_IOCTL", k.GPIO_GET_CHIPINFO_IOCTL, garbage(68), {},
            {"name": "n" * 32, "label": "", "lines": 8}, "name", "has 32 bytes, more than the 31 that fit"),
    refused("GPIO_GET_CHIPINFO_IOCTL", k.GPIO_GET_CHIPINFO_IOCTL, garbage(68), {},
            {"name": "chip", "label": "", "lines": 1 << 32}, "lines", "is 4294967296, out of 0..4294967295"),
    refused("GPIOHANDLE_GET_LINE_VALUES_IOCTL", k.GPIOHANDLE_GET_LINE_VALUES_IOCTL, garbage(64), {},
            {"values": [1, 256]}, "values[1]", "is 256, out of 0..255"),
    refused("GPIOHANDLE_GET_LINE_VALUES_IOCTL", k.GPIOHANDLE_GET_LINE_VALUES_IOCTL, garbage(64), {},
            {"values": [0] * 65}, "values", "has 65 entries, more than the 64 that fit", identity="values-65"),
    refused("GPIO_V2_GET_LINEINFO_IOCTL", k.GPIO_V2_GET_LINEINFO_IOCTL, v2_info_arg(), {"offset": 4},
            {"name": "", "consumer": "", "flags": 0, "attrs": [ATTRS[0], {"id": 9}]}, "attrs[1].id",
            "is 9, no attribute of a line"),
    refused("GPIO_V2_GET_LINEINFO_IOCTL", k.GPIO_V2_GET_LINEINFO_IOCTL, v2_info_arg(), {"offset": 4},
            {"name": "", "consumer": "", "flags": 0, "attrs": [{"id": 3, "debounce_period_us": 1 << 32}]},
            "attrs[0].debounce_period_us", "is 4294967296, out of 0..4294967295"),
    # the flag words are fine: none of them may be written before c_cc is refused
    refused("TCGETS", TCGETS, garbage(36), {}, bad("c_cc", CC[:18].hex()), "c_cc",
            "has 18 bytes where the structure holds 19", path="/dev/ttyAMA0"),
    refused("TCGETS2", k.TCGETS2, garbage(44), {}, bad("c_ospeed", None), "c_ospeed", "is null, not a number",
            path="/dev/ttyAMA0"),
    refused("FIONREAD", FIONREAD, garbage(4), {}, {"value": 1 << 31}, "value",
            "is 2147483648, out of -2147483648..2147483647", path="/dev/ttyAMA0"),
    pytest.param("/dev/i2c-1", {"request": "I2C_SMBUS", "read_write": 1, "command": 0x42, "size": 3, "result": 0,
                                "reply": "aabbcc"},
                 {"how": "smbus", "smbus": [I2C_SMBUS_READ, 0x42, I2C_SMBUS_WORD_DATA], "data": garbage(34).hex()},
                 "reply", "has 3 bytes where the transaction hands back 2", id="reply"),
]


@pytest.mark.parametrize("path, entry, case, field, why", REFUSED)
def test_a_recorded_field_that_does_not_fit_fails_the_request_and_the_run(tmp_path, open_flags, path, entry,
                                                                          case, field, why):
    report, done, rec = play(tmp_path, open_flags, path, entry, case)
    assert report["result"] == -5  # EIO
    # The caller's memory is as it was: not a byte of a partly good entry.
    before = case.get("arg") or case.get("data") or "".join(data for _, data in case.get("msgs", ()))
    assert report["out"] == before
    assert done.returncode == 1
    lines = done.stderr.splitlines()
    assert lines[0].startswith("devsim: replay: %s: entry 2 of %s cannot be played back (pid " % (path, rec)), lines
    assert lines[0].endswith("): its field %s %s" % (field, why)), lines
    assert lines[-1] == "sim/run: the run does not match the recording"
