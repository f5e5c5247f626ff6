"""Recording a run's requests on device paths and playing them back: the
examples recorded against simulated devices (as a board's would be) replay
unchanged; a changed program is stopped at its first differing request, with
the report naming it; a dump becomes a device again."""

import json
import os
import re
import shutil
import subprocess
import sys

import pytest

import devsim
from devsim import recording

from launch import RUN, outside_env, sim_run

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
EXAMPLES = os.path.join(ROOT, "examples")


def python(source):
    return [sys.executable, "-c", source]


def entries_of(path):
    return [json.loads(line) for line in open(path)]


# --- the examples, recorded and played back ---------------------------------

EEPROM = os.path.join(EXAMPLES, "eeprom.json")
BLINK = os.path.join(EXAMPLES, "gpio_blink.json")


def serial_config(tmp_path):
    path = tmp_path / "echo.json"
    path.write_text(json.dumps({"serial": [{"name": "echo", "script": [{"expect": "ping", "send": "ping"}]}]}))
    return str(path)


def record_example(tmp_path, name):
    """Records one example against simulated devices; the recording and the
    command that replays it."""
    rec = str(tmp_path / (name + ".jsonl"))
    if name == "serial_echo":
        # The peer's pty is traced: the recording holds its path, which the
        # replay gives the program as the port to open.
        done = sim_run("--config", serial_config(tmp_path), "--record", rec, "--", "sh", "-c",
                       'exec "$0" "$1" "$DEVSIM_SERIAL_ECHO" --message ping', sys.executable,
                       os.path.join(EXAMPLES, "serial_echo.py"))
        port = entries_of(rec)[0]["path"]
        again = [sys.executable, os.path.join(EXAMPLES, "serial_echo.py"), port, "--message", "ping"]
    else:
        args = ["--period", "0"] if name == "gpio_blink" else []
        again = [sys.executable, os.path.join(EXAMPLES, name + ".py"), *args]
        done = sim_run("--config", EEPROM if name == "eeprom" else BLINK, "--record", rec, "--", *again)
    assert done.returncode == 0, done.stderr
    return rec, again, done.stdout


@pytest.mark.kernel_tty
@pytest.mark.parametrize("name", ["eeprom", "gpio_blink", "serial_echo"])
def test_a_recorded_example_replays_without_its_devices(tmp_path, name):
    rec, command, out = record_example(tmp_path, name)
    requests = {e["request"] for e in entries_of(rec)}
    assert {"open", "close"} <= requests
    replayed = sim_run("--replay", rec, "--", *command)
    assert replayed.returncode == 0, replayed.stderr
    assert replayed.stdout == out
    assert "devsim" not in replayed.stderr


def test_a_longer_blink_is_caught_where_it_goes_past_the_recording(tmp_path):
    rec, command, _ = record_example(tmp_path, "gpio_blink")
    done = sim_run("--replay", rec, "--", *command, "--count", "4")
    assert done.returncode == 1
    sets = [i for i, e in enumerate(entries_of(rec), 1) if e["request"] == "GPIOHANDLE_SET_LINE_VALUES_IOCTL"]
    gets = [i for i, e in enumerate(entries_of(rec), 1) if e["request"] == "GPIOHANDLE_GET_LINE_VALUES_IOCTL"]
    # Three blinks recorded, each a set and a get of the level, high then low.
    assert len(sets) == len(gets) == 6
    after_last = gets[-1] + 1
    assert re.search(r"/dev/gpiochip0: request %d differs from the recording \(pid \d+\), at entry %d of " % (
        after_last, after_last), done.stderr)
    assert '  came:     {"request": "GPIOHANDLE_SET_LINE_VALUES_IOCTL", "values": [1, 0' in done.stderr


# --- a changed program, caught at its first differing request ------------------

PROGRAM = """
import os, sys, lorv
register, value, reads, stop = (int(a, 0) for a in sys.argv[1:])
chip = lorv.I2CBus(0x50, "/dev/i2c-1")   # open, I2C_SLAVE, I2C_PEC (twice: see below)
chip.write([register, value])            # I2C_RDWR, one write message
if stop:
    os._exit(0)                          # leaves without closing the adapter
for _ in range(reads):
    chip.write([register])
    chip.read(1)
del chip                                 # close
"""


def transfer(*messages):
    msgs = [{"addr": 80, "flags": 1 if buf is None else 0, "len": length, "buf": buf} for buf, length in messages]
    return {"request": "I2C_RDWR", "nmsgs": len(msgs), "msgs": msgs}


def shown(view):
    return json.dumps(view, separators=(", ", ": "))


@pytest.fixture
def recorded_program(tmp_path):
    rec = str(tmp_path / "program.jsonl")
    done = sim_run("--config", EEPROM, "--record", rec, "--", *python(PROGRAM), "0x10", "0x42", "1", "0")
    assert done.returncode == 0, done.stderr
    # lorv checks the adapter with a descriptor of its own before it opens the one it keeps.
    assert [e["request"] for e in entries_of(rec)] == ["open", "I2C_SLAVE", "I2C_PEC"] * 2 + [
        "close", "I2C_RDWR", "I2C_RDWR", "I2C_RDWR", "close"]
    return rec


@pytest.mark.parametrize("args, index, expected, came", [
    # another register, another value: the write itself
    (("0x11", "0x42", "1", "0"), 8, transfer(("1042", 2)), transfer(("1142", 2))),
    (("0x10", "0x43", "1", "0"), 8, transfer(("1042", 2)), transfer(("1043", 2))),
    # one request fewer: the pointer write and read never come, the close does
    (("0x10", "0x42", "0", "0"), 9, transfer(("10", 1)), {"request": "close"}),
    # one request more: a second read where the close was recorded
    (("0x10", "0x42", "2", "0"), 11, {"request": "close"}, transfer(("10", 1))),
], ids=["register", "value", "one-fewer", "one-more"])
def test_a_changed_program_is_stopped_at_its_first_differing_request(recorded_program, args, index, expected,
                                                                      came):
    done = sim_run("--replay", recorded_program, "--", *python(PROGRAM), *args)
    assert done.returncode == 1  # the program may have done well: the run did not match
    report = done.stderr.splitlines()
    start = [i for i, line in enumerate(report) if line.startswith("devsim: replay: ")][0]
    assert re.fullmatch(r"devsim: replay: /dev/i2c-1: request %d differs from the recording \(pid \d+\), "
                        r"at entry %d of %s" % (index, index, re.escape(recorded_program)), report[start])
    assert report[start + 1] == "  expected: " + shown(expected)
    assert report[start + 2] == "  came:     " + shown(came)
    assert report[-1] == "sim/run: the run does not match the recording"


def test_requests_past_the_end_and_requests_never_made_fail_the_run(recorded_program):
    twice = sim_run("--replay", recorded_program, "--", *python(PROGRAM + PROGRAM), "0x10", "0x42", "1", "0")
    assert twice.returncode == 1
    assert re.search(r"request 12 differs from the recording \(pid \d+\), at the end of its 11 recorded requests "
                     r"in .*\n  expected: no more requests\n  came:     \{\"request\": \"open\", \"flags\": \d+\}",
                     twice.stderr)
    stopped = sim_run("--replay", recorded_program, "--", *python(PROGRAM), "0x10", "0x42", "1", "1")
    assert stopped.returncode == 1
    assert ("devsim: replay: /dev/i2c-1: 3 recorded request(s) were not made, from entry 9 of %s: %s" % (
        recorded_program, shown(transfer(("10", 1))))) in stopped.stderr.splitlines()


def test_a_failing_program_keeps_its_own_status(recorded_program):
    # The differing write fails (EIO): lorv raises, and the program ends with 7.
    failing = "import sys\ntry:\n    exec(%r)\nexcept ValueError:\n    sys.exit(7)" % PROGRAM
    done = sim_run("--replay", recorded_program, "--", *python(failing), "0x11", "0x42", "1", "0")
    assert done.returncode == 7 and "request 8 differs" in done.stderr


def test_a_replayed_device_file_is_the_boards_character_device(recorded_program):
    # Absent from this machine, /dev/i2c-1 looks as it did on the board (i2c-dev's major).
    looks = "\nimport stat\ns = os.stat('/dev/i2c-1')\nprint(stat.S_ISCHR(s.st_mode), os.major(s.st_rdev), os.minor(s.st_rdev))"
    done = sim_run("--replay", recorded_program, "--", *python(PROGRAM + looks), "0x10", "0x42", "1", "0")
    assert done.returncode == 0, done.stderr
    assert done.stdout == "True 89 1\n"


LEAKS = """
import errno, fcntl, os, sys
import devsim
GPIO_GET_LINEHANDLE_IOCTL = 0xc16cb403
def count():
    return len(os.listdir("/proc/self/fd"))
before = count()
how = sys.argv[1]
try:
    flags = int(sys.argv[2])  # as recorded, but for the open that is to differ
    fd = os.open(%(path)r, flags ^ os.O_NONBLOCK if how == "open" else flags)
except OSError as e:
    assert e.errno == errno.EIO, e
else:
    try:
        if how == "ioctl":
            fcntl.ioctl(fd, 0x0703, 0x51)
        else:
            request = bytearray(364)
            request[0] = 5  # line 5 where line 17 was recorded
            request[256] = 2  # GPIOHANDLE_REQUEST_OUTPUT
            request[356] = 1
            fcntl.ioctl(fd, GPIO_GET_LINEHANDLE_IOCTL, request)
    except OSError as e:
        assert e.errno == errno.EIO, e
    try:
        os.close(fd)
    except OSError as e:
        assert e.errno == errno.EIO, e
assert count() == before, (count(), before)
assert devsim.open_descriptors() == [], devsim.open_descriptors()
print("no leak")
"""


@pytest.mark.parametrize("how", ["open", "ioctl", "linehandle"])
def test_a_mismatch_leaves_no_descriptor_open(tmp_path, recorded_program, how):
    rec = recorded_program
    if how == "linehandle":
        rec = record_example(tmp_path, "gpio_blink")[0]
    path = "/dev/gpiochip0" if how == "linehandle" else "/dev/i2c-1"
    (flags,) = {e["flags"] for e in entries_of(rec) if e["request"] == "open"}
    done = sim_run("--replay", rec, "--", *python(LEAKS % {"path": path}), how, str(flags))
    assert done.stdout == "no leak\n", done.stderr
    assert done.returncode == 1 and "differs from the recording" in done.stderr


def test_requests_of_several_processes_are_played_in_the_order_they_come(tmp_path):
    # A parent and the child it waits for: the child's requests come first.
    program = """
import os, fcntl
def one(value):
    fd = os.open("/dev/i2c-1", os.O_RDWR)
    fcntl.ioctl(fd, 0x0703, 0x50)
    os.write(fd, bytes([0x20, value]))
    os.close(fd)
pid = os.fork()
if pid == 0:
    one(1)
    os._exit(0)
os.waitpid(pid, 0)
one(2)
"""
    rec = str(tmp_path / "two.jsonl")
    assert sim_run("--config", EEPROM, "--record", rec, "--", *python(program)).returncode == 0
    pids = [e["pid"] for e in entries_of(rec)]
    assert len(set(pids)) == 2 and pids[:4] == [pids[0]] * 4
    assert sim_run("--replay", rec, "--", *python(program)).returncode == 0
    swapped = sim_run("--replay", rec, "--", *python(program.replace("one(1)", "one(3)")))
    assert swapped.returncode == 1 and '"buf": "2003"' in swapped.stderr


@pytest.mark.parametrize("args, message", [
    (["--record", "r.jsonl", "--log", "off"], "--record keeps every request"),
    (["--record", "r.jsonl", "--replay", "r.jsonl"], "give --record or --replay, not both"),
    (["--record-path", "/dev/i2c-1"], "--record-path needs --record FILE"),
    (["--replay", "bad.jsonl"], "bad.jsonl:2: not a log entry"),
    (["--replay", "good.jsonl", "--config", EEPROM], "/dev/i2c-1 is simulated by the configuration too"),
])
def test_refused_combinations(tmp_path, args, message):
    (tmp_path / "bad.jsonl").write_text('{"path": "/dev/i2c-1", "request": "open", "result": 3}\n[1]\n')
    (tmp_path / "good.jsonl").write_text('{"path": "/dev/i2c-1", "request": "open", "result": 3}\n')
    done = subprocess.run([RUN, *args, "--", "true"], capture_output=True, text=True, env=outside_env(),
                          cwd=tmp_path, timeout=120)
    assert done.returncode == 2 and message in done.stderr, done.stderr


# --- a recording becomes a device -------------------------------------------

DUMP = """
import smbus2, lorv
chip = lorv.I2CBus(0x50, "/dev/i2c-1")
chip.write([0x10] + list(b"lorv!"))
chip.write([0x30])
chip.read(2)                      # two bytes the part had before: 0x30, 0x31
with smbus2.SMBus(1) as bus:
    bus.write_byte_data(0x50, 0x40, 0x7e)
    bus.read_word_data(0x50, 0x42)   # 0xbbaa: 0xaa at 0x42, 0xbb at 0x43
"""

READ_BACK = """
import lorv
chip = lorv.I2CBus(0x50, "/dev/i2c-1")
for register, count in ((0x10, 5), (0x30, 2), (0x40, 1), (0x42, 2)):
    chip.write([register])
    print(bytes(chip.read(count)).hex())
"""


def test_a_recording_becomes_a_register_map_that_answers_as_the_part_did(tmp_path):
    memory = bytearray(256)
    memory[0x30:0x32] = b"\x30\x31"
    memory[0x42:0x44] = b"\xaa\xbb"
    config = tmp_path / "board.json"
    config.write_text(json.dumps({"i2c": [{"path": "/dev/i2c-1", "devices": [
        {"address": 80, "memory": memory.hex()}]}]}))
    rec = str(tmp_path / "dump.jsonl")
    assert sim_run("--config", str(config), "--record", rec, "--", *python(DUMP)).returncode == 0
    done = subprocess.run([sys.executable, "-m", "devsim", "model-from-recording", rec], capture_output=True,
                          text=True, env=outside_env(), timeout=60)
    assert done.returncode == 0, done.stderr
    made = json.loads(done.stdout)
    assert made == devsim.model_from_recording(rec) == recording.model_from_recording(entries_of(rec))
    (registers,) = [m["register_map"]["registers"] for m in made["models"]]
    assert made["models"][0]["at"] == "/dev/i2c-1:0x50"
    assert registers == {"0x10": 0x6c, "0x11": 0x6f, "0x12": 0x72, "0x13": 0x76, "0x14": 0x21,
                         "0x30": 0x30, "0x31": 0x31, "0x40": 0x7e, "0x42": 0xaa, "0x43": 0xbb}
    devices = tmp_path / "devices.json"
    devices.write_text(done.stdout)
    again = sim_run("--config", str(devices), "--", *python(READ_BACK))
    assert again.returncode == 0, again.stderr
    assert again.stdout.split() == ["6c6f727621", "3031", "7e", "aabb"]


def test_a_recording_of_a_chip_becomes_a_chip_with_its_names(tmp_path):
    rec = str(tmp_path / "chip.jsonl")
    config = tmp_path / "chip.json"
    config.write_text(json.dumps({"gpio": [{"path": "/dev/gpiochip0", "lines": 8, "label": "pinctrl",
                                            "names": ["", "", "LED"]}]}))
    program = "import lorv; lorv.GPIO('/dev/gpiochip0', 2, 'in', 'low')"
    assert sim_run("--config", str(config), "--record", rec, "--", *python(program)).returncode == 0
    assert devsim.model_from_recording(rec) == {"gpio": [
        {"path": "/dev/gpiochip0", "lines": 8, "name": "gpiochip0", "label": "pinctrl", "names": {"2": "LED"}}]}


# Line information of a board's lines, v1 and v2, before and while the
# program holds line 2 itself.
LINE_INFO = """
import fcntl, os, sys
sys.path.insert(0, %r)
from testkit.uapi import (GPIO_GET_CHIPINFO_IOCTL, GPIO_GET_LINEHANDLE_IOCTL, GPIO_GET_LINEINFO_IOCTL,
                          GPIO_V2_GET_LINEINFO_IOCTL, REQ_OUTPUT, GpiochipInfo, GpiohandleRequest, GpiolineInfo,
                          GpioV2LineInfo)
fd = os.open("/dev/gpiochip0", os.O_RDONLY)
fcntl.ioctl(fd, GPIO_GET_CHIPINFO_IOCTL, GpiochipInfo())
for offset in (2, 4, 6):
    fcntl.ioctl(fd, GPIO_GET_LINEINFO_IOCTL, GpiolineInfo(line_offset=offset))
    fcntl.ioctl(fd, GPIO_V2_GET_LINEINFO_IOCTL, GpioV2LineInfo(offset=offset))
req = GpiohandleRequest(flags=REQ_OUTPUT, lines=1, consumer_label=b"mine")
req.lineoffsets[0] = 2
fcntl.ioctl(fd, GPIO_GET_LINEHANDLE_IOCTL, req)
fcntl.ioctl(fd, GPIO_V2_GET_LINEINFO_IOCTL, GpioV2LineInfo(offset=2))
os.close(req.fd)
os.close(fd)
""" % ROOT


def line_infos(rec):
    return [(e["request"], e.get("line_offset", e.get("offset")), e["flags"], e["consumer"])
            for e in entries_of(rec) if "LINEINFO" in e["request"]]


def test_lines_another_holds_become_hogs_that_show_as_on_the_board(tmp_path):
    """An output another consumer holds becomes an output hog, an input a
    line in `used`, each with its consumer and active-low flag; a line the
    program requested itself stays free. The chip made of the recording
    answers the same program's line information as the board did."""
    board = tmp_path / "board.json"
    board.write_text(json.dumps({"gpio": [{"path": "/dev/gpiochip0", "lines": 8, "active_low": [4, 6],
                                           "used": {"6": "reset-gpios"},
                                           "hogs": {"4": {"name": "led0", "direction": "output-high"}}}]}))
    rec, again = str(tmp_path / "board.jsonl"), str(tmp_path / "again.jsonl")
    done = sim_run("--config", str(board), "--record", rec, "--", *python(LINE_INFO))
    assert done.returncode == 0, done.stderr
    made = devsim.model_from_recording(rec)
    assert made == {"gpio": [{"path": "/dev/gpiochip0", "lines": 8, "name": "gpiochip0", "label": "devsim",
                              "used": {"6": "reset-gpios"},
                              "hogs": {"4": {"name": "led0", "direction": "output-low"}}, "active_low": [4, 6]}]}
    devices = tmp_path / "devices.json"
    devices.write_text(json.dumps(made))
    done = sim_run("--config", str(devices), "--record", again, "--", *python(LINE_INFO))
    assert done.returncode == 0, done.stderr
    assert line_infos(again) == line_infos(rec)


V2_INFO = {"request": "GPIO_V2_GET_LINEINFO_IOCTL", "path": "/dev/gpiochip0", "result": 0, "offset": 3,
           "name": "", "consumer": "led0", "flags": 1 | 8, "attrs": []}


@pytest.mark.parametrize("change, message", [
    ({"consumer": "x" * 32}, "field consumer is not a line's consumer of at most 31 bytes"),
    ({"name": "a\0b"}, "field name is not a line's name of at most 31 bytes"),
    ({"flags": 1 | 4 | 8}, "field flags has both INPUT and OUTPUT"),
    ({"offset": 8}, "field offset is 8, beyond the chip's 8 lines"),
    ({"request": "GPIO_GET_LINEINFO_IOCTL", "line_offset": 9, "flags": 1 | 2, "attrs": None},
     "field line_offset is 9, beyond the chip's 8 lines"),
])
@pytest.mark.arch_independent
def test_a_held_line_that_cannot_be_a_line_is_refused_with_its_entry(tmp_path, change, message):
    chip = {"request": "GPIO_GET_CHIPINFO_IOCTL", "path": "/dev/gpiochip0", "result": 0,
            "name": "gpiochip0", "label": "board", "lines": 8}
    info = {k: v for k, v in dict(V2_INFO, **change).items() if v is not None}
    rec = tmp_path / "bad.jsonl"
    rec.write_text(json.dumps(chip) + "\n" + json.dumps(info) + "\n")
    with pytest.raises(ValueError) as refused:
        recording.model_from_recording(str(rec))
    assert str(refused.value) == "%s:2: %s" % (rec, message)


@pytest.mark.parametrize("text, message", [("{", "x.jsonl:1: "), ('{"path": 1}', "x.jsonl:1: not a log entry")])
def test_a_broken_recording_is_refused_with_its_line(tmp_path, text, message):
    (tmp_path / "x.jsonl").write_text(text + "\n")
    done = subprocess.run([sys.executable, "-m", "devsim", "model-from-recording", "x.jsonl"], cwd=tmp_path,
                          capture_output=True, text=True, env=outside_env(), timeout=60)
    assert done.returncode == 2 and message in done.stderr


# --- GPIO uAPI v2 and v1 line events ------------------------------------------

CHIP = {"gpio": [{"path": "/dev/gpiochip0", "lines": 8, "label": "pinctrl-rp1", "names": ["", "", "", "BUTTON"]}]}

# libgpiod 2's Python bindings: chip and line info, a request with an output
# and an edge-detecting input, values, edges (driven from outside while
# recording: `drive`), a reconfiguration, and a line-info watch.
GPIOD = """
import sys, gpiod
from gpiod.line import Direction, Edge, Value
drive, first = sys.argv[1] == "1", Value(int(sys.argv[2]))
if drive:
    import devsim
    chip = devsim.GpioChip("/dev/gpiochip0")
with gpiod.Chip("/dev/gpiochip0") as c:
    info = c.get_info()
    print(info.name, info.label, info.num_lines)
    line = c.get_line_info(3)
    print(line.name, line.used, line.direction.name)
    print(c.watch_line_info(1).used)
    with c.request_lines(consumer="rec", config={
            0: gpiod.LineSettings(direction=Direction.OUTPUT, output_value=Value.ACTIVE),
            1: gpiod.LineSettings(direction=Direction.INPUT, edge_detection=Edge.BOTH)}) as req:
        print(req.get_values([0, 1]))
        req.set_values({0: first})
        if drive:
            chip.drive_input(1, 1)
            chip.drive_input(1, 0)
        print(req.wait_edge_events(5))
        got = []
        while req.wait_edge_events(0):
            got += req.read_edge_events()
        print([(e.line_offset, e.event_type.name, e.global_seqno, e.line_seqno) for e in got])
        req.reconfigure_lines({0: gpiod.LineSettings(direction=Direction.INPUT, bias=gpiod.line.Bias.PULL_UP),
                               1: gpiod.LineSettings(direction=Direction.INPUT)})
        print(c.get_line_info(0).bias.name)
    print(c.wait_info_event(5))
    event = c.read_info_event()
    print(event.event_type.name, event.line_info.offset, event.line_info.consumer)
"""


def record_gpiod(tmp_path):
    pytest.importorskip("gpiod")
    config = tmp_path / "chip.json"
    config.write_text(json.dumps(CHIP))
    rec = str(tmp_path / "gpiod.jsonl")
    done = sim_run("--config", str(config), "--record", rec, "--", *python(GPIOD), "1", "0")
    assert done.returncode == 0, done.stderr
    return rec, done.stdout


def test_libgpiod2_replays_requests_values_edges_and_watches(tmp_path):
    rec, out = record_gpiod(tmp_path)
    assert out.splitlines()[4:7] == ["True", "[(1, 'RISING_EDGE', 1, 1), (1, 'FALLING_EDGE', 2, 2)]", "PULL_UP"]
    requests = {e["request"] for e in entries_of(rec)}
    assert {"GPIO_V2_GET_LINEINFO_IOCTL", "GPIO_V2_GET_LINEINFO_WATCH_IOCTL", "GPIO_V2_GET_LINE_IOCTL",
            "GPIO_V2_LINE_GET_VALUES_IOCTL", "GPIO_V2_LINE_SET_VALUES_IOCTL", "GPIO_V2_LINE_SET_CONFIG_IOCTL",
            "read"} <= requests
    replayed = sim_run("--replay", rec, "--", *python(GPIOD), "0", "0")
    assert replayed.returncode == 0, replayed.stderr
    assert replayed.stdout == out
    assert "devsim" not in replayed.stderr


def test_libgpiod2_setting_another_value_is_caught_at_that_request(tmp_path):
    rec, _ = record_gpiod(tmp_path)
    (at,) = [i for i, e in enumerate(entries_of(rec), 1) if e["request"] == "GPIO_V2_LINE_SET_VALUES_IOCTL"]
    done = sim_run("--replay", rec, "--", *python(GPIOD), "0", "1")
    assert done.returncode != 0
    assert re.search(r"/dev/gpiochip0: request %d differs from the recording \(pid \d+\), at entry %d of " % (
        at, at), done.stderr), done.stderr
    assert '  expected: {"request": "GPIO_V2_LINE_SET_VALUES_IOCTL", "bits": 0, "mask": 1}' in done.stderr
    assert '  came:     {"request": "GPIO_V2_LINE_SET_VALUES_IOCTL", "bits": 1, "mask": 1}' in done.stderr


GPIOMON = 'exec gpiomon --num-events=2 --format="%e %o" gpiochip0 3'


def test_gpiomon_replays_the_edges_it_saw_on_the_board(tmp_path):
    # libgpiod 1.6's gpiomon: uAPI v1 line events, read as gpioevent_data.
    if shutil.which("gpiomon") is None:
        pytest.skip("gpiod (libgpiod 1.6's tools) is not installed")
    config = tmp_path / "chip.json"
    config.write_text(json.dumps(CHIP))
    rec = str(tmp_path / "gpiomon.jsonl")
    # The edges come once gpiomon watches the line; it reads them one by one
    # from the line's queue of events.
    drive = "import devsim, time\nc = devsim.GpioChip('/dev/gpiochip0')\nwhile not c.line(3)['requested']:\n" \
            "    time.sleep(0.01)\nc.drive_input(3, 1)\nc.drive_input(3, 0)\n"
    done = sim_run("--config", str(config), "--record", rec, "--", "sh", "-c",
                   '"$0" -c "$1" & %s' % GPIOMON, sys.executable, drive)
    assert done.returncode == 0, done.stderr
    assert done.stdout == "1 3\n0 3\n"
    requests = [e["request"] for e in entries_of(rec)]
    assert "GPIO_GET_LINEEVENT_IOCTL" in requests and requests.count("read") == 2
    replayed = sim_run("--replay", rec, "--", "sh", "-c", GPIOMON)
    assert replayed.returncode == 0, replayed.stderr
    assert replayed.stdout == done.stdout
    # Watching another line: caught where gpiomon first asks about it.
    other = sim_run("--replay", rec, "--", "sh", "-c", GPIOMON.replace(" 3", " 4"))
    at = requests.index("GPIO_GET_LINEINFO_IOCTL") + 1
    assert other.returncode != 0
    assert re.search(r"request %d differs from the recording \(pid \d+\), at entry %d of .*\n"
                     r'  expected: \{"request": "GPIO_GET_LINEINFO_IOCTL", "line_offset": 3\}\n'
                     r'  came:     \{"request": "GPIO_GET_LINEINFO_IOCTL", "line_offset": 4\}' % (at, at),
                     other.stderr), other.stderr


# --- a serial port: its device file, epoll, a poll set with other files -------

SERIAL = """
import os, select, stat, sys, tty
port = sys.argv[1]
s = os.stat(port)
fd = os.open(port, os.O_RDWR | os.O_NOCTTY)
f = os.fstat(fd)
print(stat.S_ISCHR(s.st_mode), os.major(s.st_rdev), os.minor(s.st_rdev), f.st_rdev == s.st_rdev)
tty.setraw(fd)
ep = select.epoll()
ep.register(fd, select.EPOLLIN)
os.write(fd, sys.argv[2].encode())
print([events for _, events in ep.poll(5)])
print(os.read(fd, 64))
# Nothing more comes on the port; a pipe of the program's own is ready.
r, w = os.pipe()
os.write(w, b"x")
p = select.poll()
p.register(fd, select.POLLIN)
p.register(r, select.POLLIN)
print(sorted("port" if ready == fd else "pipe" for ready, _ in p.poll(2000)))
print([events for _, events in ep.poll(0)])
os.close(fd)
"""


@pytest.mark.kernel_tty
def test_a_replayed_serial_port_is_its_character_device_and_polls_with_other_files(tmp_path):
    config = tmp_path / "echo.json"
    config.write_text(json.dumps({"serial": [{"name": "echo", "script": [{"expect": "ping", "send": "pong"}]}]}))
    rec = str(tmp_path / "serial.jsonl")
    done = sim_run("--config", str(config), "--record", rec, "--", "sh", "-c",
                   'exec "$0" -c "$1" "$DEVSIM_SERIAL_ECHO" ping', sys.executable, SERIAL)
    assert done.returncode == 0, done.stderr
    port = entries_of(rec)[0]["path"]
    # A pty's slave: the recording carries its device numbers.
    assert done.stdout.splitlines() == ["True 136 %s True" % port.rsplit("/", 1)[1], "[1]", "b'pong'",
                                        "['pipe']", "[]"]
    assert {"epoll_wait", "poll"} <= {e["request"] for e in entries_of(rec)}
    # Replayed where the pty is long gone: the same answers, and the pipe
    # polled for real beside the played port.
    replayed = sim_run("--replay", rec, "--", *python(SERIAL), port, "ping")
    assert replayed.returncode == 0, replayed.stderr
    assert replayed.stdout == done.stdout
    changed = sim_run("--replay", rec, "--", *python(SERIAL), port, "pong")
    assert changed.returncode != 0 and '"buf": "706f6e67"' in changed.stderr
