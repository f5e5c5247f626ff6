"""README.md checked against the module: every row of its reference of
exceptions and messages is raised here, with exactly that exception and
text, and every snippet of its tour runs and prints what its comments say.

The tables are read out of the README itself. A row is keyed by its message
template; `<name>` marks an inserted value, which each trigger below gives.
A row without a trigger, a trigger without a row, or a message that differs
from its row fails, so the reference and the module cannot drift apart.
"""

import builtins
import contextlib
import errno
import io
import json
import os
import pathlib
import re
import select
import subprocess
import sys
import textwrap
import time

import pytest

import lorv
from ttyutil import CAP_DAC_OVERRIDE, CAP_DAC_READ_SEARCH, CAP_SYS_ADMIN, PtyPair, without_capabilities

devsim = pytest.importorskip("devsim", reason="needs the device simulator (run under sim/run)")
if not devsim.loaded():  # installed with lorv, but this process is in no simulated world
    pytest.skip("needs the device simulator (run under sim/run)", allow_module_level=True)

ROOT = pathlib.Path(__file__).resolve().parent.parent
README = (ROOT / "README.md").read_text()
PLACEHOLDER = re.compile(r"<([a-z_]+)>")

I2C = "/dev/i2c-9"
CHIP = "/dev/gpiochip9"
MISSING = "/dev/no-such-device"


def section(title):
    start = README.index("\n## " + title + "\n")
    end = README.find("\n## ", start + 1)
    return README[start:end if end >= 0 else len(README)]


def reference_rows():
    """(call, exception, template, when) for every table row of the reference."""
    rows, in_table = [], False
    for line in section("Reference: exceptions and messages").splitlines():
        cells = [c.strip() for c in line.strip().strip("|").split("|")] if line.startswith("|") else None
        if cells is None:
            in_table = False
        elif cells == ["call", "exception", "message", "when"]:
            in_table = True
        elif in_table and not set(line) <= set("|- "):
            assert len(cells) == 4, f"a reference row needs four cells: {line}"
            code = re.fullmatch(r"`([^`]+)`", cells[2])
            assert code, f"the message cell must be one code span: {line}"
            rows.append((cells[0], cells[1], code.group(1), cells[3]))
    return rows


ROWS = reference_rows()


def expected(template, values):
    used = PLACEHOLDER.findall(template)
    assert sorted(set(used)) == sorted(values), f"{template}: values for {sorted(set(used))}, given {sorted(values)}"
    return PLACEHOLDER.sub(lambda m: values[m.group(1)], template)


def exception_name(exc):
    kind = type(exc)
    return kind.__name__ if kind.__module__ == "builtins" else f"{kind.__module__}.{kind.__name__}"


class Devices:
    """What the triggers work on: simulated I2C and GPIO devices and real ptys."""

    def __init__(self, tmp_path):
        devsim.reset()
        adapter = devsim.i2c_adapter(I2C)
        adapter.device(0x50, memory=256)
        adapter.nack(0x51)
        adapter.busy(0x52)
        devsim.gpio_chip(CHIP, 8, used={6: "kernel"})
        self.tmp_path = tmp_path
        self.pty = PtyPair()
        devsim.trace(self.pty.path)
        self.serial = lorv.SerialBus(self.pty.path, 9600, None, None, None)
        self.serial.open()
        self.closed = lorv.SerialBus(self.pty.path, 9600, None, None, None)
        self.i2c = lorv.I2CBus(0x50, I2C)
        self.line = lorv.GPIO(CHIP, 0, "in", "low")
        self.spares = []

    def spare_pty(self):
        pair = PtyPair()
        devsim.trace(pair.path)
        self.spares.append(pair)
        return pair

    def hung_up_bus(self):
        pair = self.spare_pty()
        bus = lorv.SerialBus(pair.path, 9600, None, None, None)
        bus.open()
        pair.hang_up()
        return bus

    def serial_fault(self, request, err):
        devsim.fail(self.pty.path, request, err)
        return self.serial

    def unreadable_file(self):
        path = self.tmp_path / "unreadable"
        path.write_bytes(b"")
        path.chmod(0)
        return str(path)

    def close(self):
        self.serial.close()
        del self.serial, self.closed, self.i2c, self.line
        self.pty.close()
        for pair in self.spares:
            pair.close()
        devsim.reset()


@pytest.fixture
def devices(tmp_path, no_fd_leak):
    d = Devices(tmp_path)
    yield d
    d.close()


class RaisingIndex:
    def __init__(self, exc):
        self.exc = exc

    def __index__(self):
        raise self.exc


class Unprintable:
    def __str__(self):
        raise RuntimeError("no text")


def unprintable_type_error(d):
    hook, sys.unraisablehook = sys.unraisablehook, lambda unraisable: None
    try:
        d.closed.read(RaisingIndex(TypeError(Unprintable())), 0)
    finally:
        sys.unraisablehook = hook


def borrowed(call_outer, call_inner):
    """Raises the refusal that a call meets while the same instance is in a call."""
    refused = []

    class Index:
        def __index__(self):
            try:
                call_inner()
            except RuntimeError as e:
                refused.append(e)
            return 1

    with contextlib.suppress(ValueError):
        call_outer(Index())
    raise refused[0]


def raise_as_the_child(code):
    """Runs code in a fresh interpreter, where it prints the name and message
    of the exception it met, and raises the same here."""
    result = subprocess.run([sys.executable, "-c", textwrap.dedent(code)], capture_output=True, text=True,
                            timeout=120)
    name, message = result.stdout.splitlines()
    raise getattr(builtins, name)(message)


def second_import(d):
    raise_as_the_child("""
        import sys, lorv
        del sys.modules["lorv"]
        try:
            import lorv
        except Exception as e:
            print(type(e).__name__)
            print(e)
        """)


def unmade_call(class_name, call):
    """Raises what a method of an instance that skipped the constructor meets.
    Made in a child: the class keeps the replaced __new__ for good."""
    raise_as_the_child(f"""
        import sys
        sys.path.insert(0, {str(ROOT / "tests")!r})
        import lorv
        from unmade import unmade
        try:
            unmade(lorv.{class_name}).{call}
        except Exception as e:
            print(type(e).__name__)
            print(e)
        """)


def open_without(caps, bus):
    with without_capabilities(*caps):
        bus.open()


def second_open(d):
    open_without([CAP_SYS_ADMIN], lorv.SerialBus(d.pty.path, 9600, None, None, None))


def no_permission(d):
    pair = d.spare_pty()
    os.chmod(pair.path, 0)
    open_without([CAP_DAC_OVERRIDE, CAP_DAC_READ_SEARCH], lorv.SerialBus(pair.path, 9600, None, None, None))


def open_after_fault(request, err, **readback):
    def trigger(d):
        pair = d.spare_pty()
        if readback:
            devsim.tty_readback(pair.path, **readback)
        else:
            devsim.fail(pair.path, request, err)
        lorv.SerialBus(pair.path, 9600, None, None, None).open()
    return trigger


def queued_then_fault(request, err):
    def trigger(d):
        d.pty.send(b"x")
        bus = d.serial_fault(request, err)
        bus.read(1, 2)
    return trigger


def polled(revents, call):
    def trigger(d):
        devsim.poll_events(d.pty.path, revents)
        call(d)
    return trigger


def gpio_fault(request, err, call=lambda d: lorv.GPIO(CHIP, 2, "in", "low")):
    def trigger(d):
        devsim.fail(CHIP, request, err)
        call(d)
    return trigger


def i2c_fault(d):
    d.i2c.read(1)
    devsim.fail(I2C, "I2C_RDWR", errno.EIO)
    d.i2c.read(1)


def gpio_no_permission(d):
    with without_capabilities(CAP_DAC_OVERRIDE, CAP_DAC_READ_SEARCH):
        lorv.GPIO(d.unreadable_file(), 0, "in", "low")


def serial_open(path):
    return lambda d: lorv.SerialBus(path, 9600, None, None, None).open()


OPEN_HEAD = "Failed to open serial port: Error { kind: "
E = "errno_name"
D = "errno_description"

# template -> [(values for its placeholders, trigger)]
TRIGGERS = {
    # --- arguments
    "<class>.<function>() missing 1 required positional argument: '<parameter>'": [
        ({"class": "I2CBus", "function": "__new__", "parameter": "path"}, lambda d: lorv.I2CBus(1)),
        ({"class": "SerialBus", "function": "read", "parameter": "timeout"}, lambda d: d.closed.read(1)),
    ],
    "<class>.<function>() missing <count> required positional arguments: <parameters>": [
        ({"class": "I2CBus", "function": "__new__", "count": "2", "parameters": "'address' and 'path'"},
         lambda d: lorv.I2CBus()),
        ({"class": "SerialBus", "function": "__new__", "count": "3",
          "parameters": "'byte_size', 'parity', and 'stop_bits'"}, lambda d: lorv.SerialBus(d.pty.path, 9600)),
    ],
    "<class>.<function>() takes <count> positional arguments but <given> were given": [
        ({"class": "I2CBus", "function": "read", "count": "1", "given": "2"}, lambda d: d.i2c.read(1, 2)),
        ({"class": "GPIO", "function": "__new__", "count": "4", "given": "5"},
         lambda d: lorv.GPIO(CHIP, 0, "in", "low", 1)),
    ],
    "<class>.<function>() got multiple values for argument '<parameter>'": [
        ({"class": "I2CBus", "function": "__new__", "parameter": "address"}, lambda d: lorv.I2CBus(1, address=2)),
    ],
    "<class>.<function>() got an unexpected keyword argument '<keyword>'": [
        ({"class": "GPIO", "function": "set_state", "keyword": "value"}, lambda d: d.line.set_state(value="high")),
    ],
    "out of range integral type conversion attempted": [
        ({}, lambda d: lorv.I2CBus(256, I2C)),
        ({}, lambda d: d.closed.read(65536, 0)),
        ({}, lambda d: d.closed.write([1, 256])),
        ({}, lambda d: lorv.SerialBus(d.pty.path, 2**32, None, None, None)),
        ({}, lambda d: lorv.GPIO(CHIP, -1, "in", "low")),
    ],
    "argument '<parameter>': '<type>' object cannot be interpreted as an integer": [
        ({"parameter": "length", "type": "str"}, lambda d: d.i2c.read("4")),
        ({"parameter": "address", "type": "float"}, lambda d: lorv.I2CBus(1.0, I2C)),
        ({"parameter": "data", "type": "str"}, lambda d: d.i2c.write([1, "a"])),
    ],
    "argument 'timeout': must be real number, not <type>": [
        ({"type": "str"}, lambda d: d.closed.read(1, "0.5")),
    ],
    "argument '<parameter>': '<type>' object cannot be converted to 'PyString'": [
        ({"parameter": "path", "type": "int"}, lambda d: lorv.GPIO(1, 22, "in", "low")),
        ({"parameter": "parity", "type": "bytes"}, lambda d: lorv.SerialBus(d.pty.path, 9600, None, b"None", None)),
    ],
    "argument 'data': a str cannot be extracted into a byte list": [
        ({}, lambda d: d.i2c.write("ab")),
        ({}, lambda d: d.serial.write("AT\r")),
    ],
    "argument 'data': '<type>' object cannot be converted to 'Sequence'": [
        ({"type": "dict"}, lambda d: d.serial.write({1: 2})),
        ({"type": "generator"}, lambda d: d.i2c.write(b for b in [1])),
    ],
    "argument '<parameter>': <message>": [
        ({"parameter": "address", "message": "not an index"},
         lambda d: lorv.I2CBus(RaisingIndex(TypeError("not an index")), I2C)),
    ],
    "argument '<parameter>': <unprintable TypeError object>": [
        ({"parameter": "length"}, unprintable_type_error),
    ],
    "'utf-8' codec can't encode character '<character>' in position <position>: surrogates not allowed": [
        ({"character": "\\udc80", "position": "8"}, lambda d: lorv.SerialBus("/dev/tty\udc80", 9600, None, None, None)),
    ],
    "Already borrowed": [
        ({}, lambda d: borrowed(lambda i: d.closed.read(i, 0), d.closed.input_waiting)),
        ({}, lambda d: borrowed(lambda i: d.i2c.write([i]), lambda: d.i2c.read(1))),
    ],
    "Instance not initialized by the constructor of <class>": [
        ({"class": "GPIO"}, lambda d: unmade_call("GPIO", 'set_state("high")')),
        ({"class": "SerialBus"}, lambda d: unmade_call("SerialBus", "close()")),
    ],
    # --- import
    "lorv is already initialized in this process: modules compiled for CPython 3.8 or older may only be "
    "initialized once per interpreter process": [({}, second_import)],
    # --- SerialBus
    "Invalid byte size value: <byte_size>": [
        ({"byte_size": "4"}, lambda d: lorv.SerialBus(d.pty.path, 9600, 4, None, None)),
        ({"byte_size": "9"}, lambda d: lorv.SerialBus(d.pty.path, 9600, 9, "bad", 3)),
    ],
    "Invalid parity value: <parity>": [
        ({"parity": "ODD"}, lambda d: lorv.SerialBus(d.pty.path, 9600, 8, "ODD", 3)),
        ({"parity": ""}, lambda d: lorv.SerialBus(d.pty.path, 9600, None, "", None)),
    ],
    "Invalid stop bits value: <stop_bits>": [
        ({"stop_bits": "0"}, lambda d: lorv.SerialBus(d.pty.path, 9600, None, "Even", 0)),
    ],
    OPEN_HEAD + 'Io(NotFound), description: "No such file or directory" }': [({}, serial_open(MISSING))],
    OPEN_HEAD + 'Io(PermissionDenied), description: "Permission denied" }': [({}, no_permission)],
    OPEN_HEAD + 'Unknown, description: "Device or resource busy" }': [({}, second_open)],
    OPEN_HEAD + 'Unknown, description: "Not a typewriter" }': [({}, serial_open("/dev/null"))],
    OPEN_HEAD + 'Unknown, description: "Invalid argument" }': [
        ({}, serial_open("/dev/tty\0S0")),
        ({}, open_after_fault("TCSETS2", errno.EINVAL)),
    ],
    OPEN_HEAD + 'Unknown, description: "Settings did not apply correctly" }': [
        ({}, open_after_fault(None, None, c_lflag=1)),
    ],
    OPEN_HEAD + '<kind>, description: "<description>" }': [
        ({"kind": "Unknown", "description": "I/O error"}, open_after_fault("TIOCEXCL", errno.EIO)),
        ({"kind": "Unknown", "description": "Is a directory"}, serial_open("/")),
        ({"kind": "Io(PermissionDenied)", "description": "Permission denied"},
         open_after_fault("TCGETS", errno.EACCES)),
    ],
    "Port not open": [
        ({}, lambda d: d.closed.read(1, 0)),
        ({}, lambda d: d.closed.write([1])),
        ({}, lambda d: d.closed.flush()),
        ({}, lambda d: d.closed.input_waiting()),
    ],
    "Failed to read data: SerialError { err: <kind> }": [
        ({"kind": "BrokenPipe"}, lambda d: d.hung_up_bus().read(1, 1)),
        ({"kind": "ConnectionReset"}, queued_then_fault("read", errno.ECONNRESET)),
        ({"kind": "Other"}, polled(select.POLLERR, lambda d: d.serial.read(1, 1))),
    ],
    "cannot convert float seconds to Duration: value is negative": [
        ({}, lambda d: d.serial.read(1, -1)),
        ({}, lambda d: d.closed.read(1, -1e-30)),
    ],
    "cannot convert float seconds to Duration: value is either too big or NaN": [
        ({}, lambda d: d.serial.read(1, float("nan"))),
        ({}, lambda d: d.closed.read(1, 2.0**64)),
        ({}, lambda d: d.closed.read(1, 1e39)),
    ],
    "Failed to write data: SerialError { err: Other }": [
        ({}, lambda d: d.serial_fault("write", errno.EIO).write([1])),
    ],
    "Failed to write data: SerialError { err: <kind> }": [
        ({"kind": "BrokenPipe"}, lambda d: d.hung_up_bus().write([1])),
        ({"kind": "NotConnected"}, lambda d: d.serial_fault("write", errno.ENOTCONN).write([1])),
    ],
    "Failed to flush data: SerialError { err: Other }": [
        ({}, lambda d: d.serial_fault("TCSBRK", errno.EIO).flush()),
        ({}, lambda d: d.serial_fault("TCSBRK", errno.EINTR).flush()),
    ],
    'Failed to get bytes in input buffer: Error { kind: <kind>, description: "<description>" }': [
        ({"kind": "Unknown", "description": "I/O error"}, lambda d: d.hung_up_bus().input_waiting()),
        ({"kind": "Io(PermissionDenied)", "description": "Permission denied"},
         lambda d: d.serial_fault("FIONREAD", errno.EACCES).input_waiting()),
    ],
    # --- I2CBus
    "Failed to open I2C bus at <path>": [
        ({"path": MISSING}, lambda d: lorv.I2CBus(0x50, MISSING)),
        ({"path": "/dev/null"}, lambda d: lorv.I2CBus(0x50, "/dev/null")),
    ],
    "Failed to read from I2C bus": [
        ({}, lambda d: lorv.I2CBus(0x51, I2C).read(1)),
        ({}, lambda d: lorv.I2CBus(0x80, I2C).read(1)),
        ({}, lambda d: lorv.I2CBus(0x52, I2C).read(1)),
        ({}, lambda d: d.i2c.read(8193)),
        ({}, i2c_fault),
    ],
    "Failed to write to I2C bus": [
        ({}, lambda d: lorv.I2CBus(0x51, I2C).write([0])),
        ({}, lambda d: d.i2c.write(bytes(65536))),
    ],
    # --- GPIO
    "Invalid direction value: <direction>": [
        ({"direction": "IN"}, lambda d: lorv.GPIO(CHIP, 1, "IN", "low")),
        ({"direction": "input"}, lambda d: lorv.GPIO(CHIP, 1, "input", "bad")),
    ],
    "Invalid state value: <state>": [
        ({"state": "Low"}, lambda d: lorv.GPIO(CHIP, 1, "in", "Low")),
        ({"state": "HIGH"}, lambda d: d.line.set_state("HIGH")),
    ],
    "<reason> (os error <errno>)": [
        ({"reason": os.strerror(errno.ENOENT), "errno": "2"}, lambda d: lorv.GPIO(MISSING, 0, "in", "low")),
        ({"reason": os.strerror(errno.EACCES), "errno": "13"}, gpio_no_permission),
    ],
    "file name contained an unexpected NUL byte": [({}, lambda d: lorv.GPIO("/dev/gpio\0chip0", 0, "in", "low"))],
    "Ioctl to get chip info failed: <errno_name>: <errno_description>": [
        ({E: "ENOTTY", D: "Not a typewriter"}, lambda d: lorv.GPIO("/dev/null", 0, "in", "low")),
        ({E: "EIO", D: "I/O error"}, gpio_fault("GPIO_GET_CHIPINFO_IOCTL", errno.EIO)),
    ],
    "Offset <pin> is out of range": [({"pin": "8"}, lambda d: lorv.GPIO(CHIP, 8, "in", "low"))],
    "Ioctl to get line handle failed: <errno_name>: <errno_description>": [
        ({E: "EBUSY", D: "Device or resource busy"}, lambda d: lorv.GPIO(CHIP, 6, "out", "low")),
        ({E: "EBUSY", D: "Device or resource busy"}, lambda d: lorv.GPIO(CHIP, 0, "in", "low")),
        ({E: "EINVAL", D: "Invalid argument"}, gpio_fault("GPIO_GET_LINEHANDLE_IOCTL", errno.EINVAL)),
    ],
    "Ioctl to get line info failed: <errno_name>: <errno_description>": [
        ({E: "ENODEV", D: "No such device"}, gpio_fault("GPIO_GET_LINEINFO_IOCTL", errno.ENODEV)),
    ],
    "Ioctl to set line value failed: <errno_name>: <errno_description>": [
        ({E: "EIO", D: "I/O error"},
         gpio_fault("GPIOHANDLE_SET_LINE_VALUES_IOCTL", errno.EIO, lambda d: d.line.set_state("high"))),
        ({E: "UnknownErrno", D: "Unknown errno"},
         gpio_fault("GPIOHANDLE_SET_LINE_VALUES_IOCTL", 200, lambda d: d.line.set_state("low"))),
    ],
    "Cannot get the state of a GPIO with direction out": [
        ({}, lambda d: lorv.GPIO(CHIP, 1, "out", "low").get_state()),
    ],
    "Ioctl to get line value failed: <errno_name>: <errno_description>": [
        ({E: "EAGAIN", D: "Try again"},
         gpio_fault("GPIOHANDLE_GET_LINE_VALUES_IOCTL", errno.EAGAIN, lambda d: d.line.get_state())),
    ],
}


def test_the_reference_has_rows():
    assert len(ROWS) >= 40
    assert len({template for _, _, template, _ in ROWS}) == len(ROWS), "two rows with the same message"


def test_every_row_has_a_trigger_and_every_trigger_a_row():
    templates = {template for _, _, template, _ in ROWS}
    assert sorted(templates - set(TRIGGERS)) == [], "rows of the README that no trigger raises"
    assert sorted(set(TRIGGERS) - templates) == [], "triggers for messages that the README does not list"


@pytest.mark.parametrize("call,exception,template", [row[:3] for row in ROWS], ids=[row[2][:60] for row in ROWS])
def test_each_row_is_raised_as_written(devices, call, exception, template):
    for values, trigger in TRIGGERS.get(template, []):
        with pytest.raises(BaseException) as info:
            trigger(devices)
        assert exception_name(info.value) == exception, f"{call}: {info.value!r}"
        assert str(info.value) == expected(template, values)


def module_message_literals():
    literals = set()
    for source in list((ROOT / "src").rglob("*.cpp")) + list((ROOT / "src").rglob("*.hpp")):
        literals.update(re.findall(r'(?:value_error|runtime_error|type_error)\("((?:[^"\\]|\\.)*)"', source.read_text()))
    return literals


def test_every_message_of_the_classes_is_in_the_reference():
    literals = module_message_literals()
    assert "Port not open" in literals  # the scan itself works
    templates = [template for _, _, template, _ in ROWS]
    missing = sorted(text for text in literals if not any(text in template for template in templates))
    assert missing == [], "messages of the module that the README's reference does not list"


# --- the tour ---------------------------------------------------------------------

def tour_snippets():
    return re.findall(r"```python\n(.*?)```", section("A tour"), re.DOTALL)


@pytest.mark.kernel_tty  # the serial snippet opens a pty
def test_tour_snippets_run_and_print_what_they_say(no_fd_leak):
    snippets = tour_snippets()
    assert len(snippets) == 3
    for snippet in snippets:
        devsim.reset()
        for config in ("eeprom.json", "gpio_blink.json"):
            devsim.configure(json.loads((ROOT / "examples" / config).read_text()))
        promised = [m.group(1).strip() for m in re.finditer(r"print\(.*#\s*->\s*(.*)$", snippet, re.MULTILINE)]
        assert promised, "a tour snippet that shows nothing"
        out = io.StringIO()
        with contextlib.redirect_stdout(out):
            exec(compile(snippet, "README.md", "exec"), {"__name__": "tour"})
        assert out.getvalue().splitlines() == promised
    devsim.reset()


@pytest.mark.kernel_tty  # the tour's snippet, which defines read_exactly, opens a pty
def test_the_tours_read_exactly_waits_for_pieces_and_stops_at_its_deadline(no_fd_leak):
    namespace = {"__name__": "tour"}
    with contextlib.redirect_stdout(io.StringIO()):
        exec(compile(tour_snippets()[0], "README.md", "exec"), namespace)
    read_exactly = namespace["read_exactly"]
    # A child process answers in three pieces with pauses between them, then
    # stays silent until its standard input closes.
    answer = "import os, sys, time\nfor piece in (b'O', b'K', b'\\r\\n'):\n    os.write(1, piece)\n    time.sleep(0.1)\n" \
             "sys.stdin.read()\n"
    reader, writer = os.pipe()
    try:
        with subprocess.Popen([sys.executable, "-c", answer], stdin=subprocess.PIPE, stdout=writer) as child:
            os.close(writer)
            assert read_exactly(reader, 4, 30.0) == b"OK\r\n"
            start = time.monotonic()
            assert read_exactly(reader, 1, 0.3) == b""
            assert time.monotonic() - start >= 0.3
            child.stdin.close()
            assert read_exactly(reader, 1, 30.0) == b""  # the end of the pipe ends the wait
            assert time.monotonic() - start < 20
    finally:
        os.close(reader)
