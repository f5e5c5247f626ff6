"""Devices with behaviour: Python models played by the model process, and the
stock register map and wire."""

import errno
import json
import os
import subprocess
import sys
import textwrap

import pytest

from devsim.models import RegisterMap

from launch import RUN, run_program, write_model
from model_timeouts import TIMEOUTS


# The program under test: evaluates its arguments with an I2CBus `dev` at
# 0x48 on /dev/i2c-1 (and a plain descriptor `fd` bound to it), printing
# every value or error.
PROGRAM = textwrap.dedent("""
    import fcntl, os, sys
    import devsim, lorv
    dev = lorv.I2CBus(0x48, "/dev/i2c-1")
    fd = os.open("/dev/i2c-1", os.O_RDWR)
    fcntl.ioctl(fd, 0x0703, 0x48)  # I2C_SLAVE
    for line in sys.argv[1:]:
        try:
            value = eval(line)
        except Exception as e:
            value = "%s: %s" % (type(e).__name__, e)
        print(value.hex() if isinstance(value, bytes) else value, flush=True)
""")


def run(tmp_path, *args, **options):
    return run_program(tmp_path, PROGRAM, args, **options)


@pytest.mark.parametrize("settings, messages, expected", [
    # A 16-bit register, most significant byte first, and the next one after it.
    ({"registers": {0: 0x60A0, 1: 0x1234}, "width": 16}, [(b"\x00", 4)], b"\x60\xa0\x12\x34"),
    ({"registers": {0: 0x60A0}, "width": 16, "byteorder": "little"}, [(b"\x00", 2)], b"\xa0\x60"),
    # A write of two bytes into a 16-bit register, read back.
    ({"registers": {2: 0}, "width": 16}, [(b"\x02\xbe\xef", 0), (b"\x02", 2)], b"\xbe\xef"),
    # Read-only: the write is dropped. Write-only: reads as zero.
    ({"registers": {3: {"value": 7, "access": "ro"}}}, [(b"\x03\x09", 0), (b"\x03", 1)], b"\x07"),
    ({"registers": {3: {"value": 7, "access": "wo"}}}, [(b"\x03", 1)], b"\x00"),
    # Clear-on-read: the second read finds zero.
    ({"registers": {4: {"value": 0x80, "clear_on_read": True}}}, [(b"\x04", 1), (b"\x04", 1)], b"\x80\x00"),
    # A fixed pointer: every byte comes from the same register.
    ({"registers": {5: 0x11, 6: 0x22}, "auto_increment": False}, [(b"\x05", 3)], b"\x11\x11\x11"),
    ({"registers": {5: 0x11, 6: 0x22}}, [(b"\x05", 3)], b"\x11\x22\x00"),
])
def test_register_map(settings, messages, expected):
    model = RegisterMap(**settings)
    got = b""
    for written, count in messages:
        model.write(written)
        got += model.read(count) if count else b""
    assert got == expected


@pytest.mark.parametrize("settings, message", [
    ({"registers": {0: 0x1FF}}, "must fit in 8 bits"),
    ({"registers": {}, "width": 12}, "width must be 8 or 16"),
    ({"registers": {0: {"value": 1, "access": "r"}}}, "access must be"),
])
def test_register_map_refuses_what_no_part_has(settings, message):
    with pytest.raises(ValueError, match=message):
        RegisterMap(**settings)


def test_a_model_register_follows_the_advanced_clock_and_a_16_bit_register_reads_whole(tmp_path):
    path = write_model(tmp_path, "sensors.py", """
        import devsim
        from devsim.models import RegisterMap

        class TempSensor(RegisterMap):
            # TMP102-like: register 0 the temperature, 16 bits; register 1 the configuration.
            def __init__(self):
                super().__init__({0: {"value": 0x1900, "access": "ro"}, 1: 0x60A0}, width=16)

            def value(self, register):
                if register == 0:  # 25 C, warming by 1 C a second; 1/16 C a count in bits 15..4
                    return 0x1900 + (int(devsim.clock() * 16) << 4)
                return super().value(register)
    """)
    done = run(tmp_path, "dev.write([1])", "bytes(dev.read(2))", "dev.write([0])", "bytes(dev.read(2))",
               "devsim.advance(2.5)", "dev.write([0])", "bytes(dev.read(2))",
               models=[path + ":TempSensor@/dev/i2c-1:0x48"])
    assert done.returncode == 0, done.stderr
    assert done.stdout.split() == ["None", "60a0", "None", "1900", "2.5", "None", "1b80"]


def test_a_wire_drives_inputs_in_another_process_from_the_program_output(tmp_path):
    config = tmp_path / "devices.json"
    config.write_text(json.dumps({
        "gpio": [{"path": "/dev/gpiochip0", "lines": 8, "pulls": {"5": "pull-up"}}],
        "models": [{"at": "/dev/gpiochip0:1", "wire": ["/dev/gpiochip0:4", "/dev/gpiochip0:5"]}]}))
    reader = "import devsim; c = devsim.GpioChip('/dev/gpiochip0'); print(c.level(4), c.level(5))"
    program = textwrap.dedent("""
        import subprocess, sys, lorv
        out = lorv.GPIO("/dev/gpiochip0", 1, "in", "low")  # an output, at low
        for state in ("high", "low", "high"):
            out.set_state(state)
            subprocess.run([sys.executable, "-c", %r], check=True)
        del out  # let go, the output drives nothing: its inputs float to their pulls
        subprocess.run([sys.executable, "-c", %r], check=True)
    """) % (reader, reader)
    done = subprocess.run([RUN, "--config", str(config), "--", sys.executable, "-c", program], capture_output=True,
                          text=True, timeout=120)
    assert done.returncode == 0, done.stderr
    assert done.stdout.splitlines() == ["1 1", "0 0", "1 1", "0 1"]


@pytest.mark.parametrize("body, errno_name, message", [
    ("raise RuntimeError('bus fault')", None, "failed in read(): RuntimeError: bus fault"),
    ("return b'xyz'", None, "returned 3 bytes from read(2), not 2 bytes"),
    ("return 7", "EREMOTEIO", "returned int from read(2), not 2 bytes"),
])
def test_a_faulty_model_fails_the_request_and_the_run_goes_on(tmp_path, body, errno_name, message):
    path = write_model(tmp_path, "sensors.py", """
        class Flaky:
            reads = 0
            def write(self, data):
                pass
            def read(self, count):
                Flaky.reads += 1
                if Flaky.reads == 1:
                    %s
                return b"ok"
    """ % body)
    entry = {"at": "/dev/i2c-1:0x48", "class": path + ":Flaky"}
    if errno_name:
        entry["errno"] = errno_name
    count = "len(os.listdir('/proc/self/fd'))"
    done = run(tmp_path, count, "os.read(fd, 2)", "os.read(fd, 2)", count, config={"models": [entry]},
               env={"DEVSIM_MODEL_TIMEOUT": "2"})
    assert done.returncode == 0, done.stderr
    before, first, second, after = done.stdout.splitlines()
    assert before == after  # no descriptor of the hop stays behind, whatever the model did
    assert os.strerror(getattr(errno, errno_name or "EIO")) in first
    assert second == "6f6b", done.stderr
    assert message in done.stderr
    assert "Flaky at /dev/i2c-1:0x48" in done.stderr


def test_the_library_reads_the_model_timeout_as_the_launcher_does(tmp_path):
    # One run: the program sets each value in turn and asks the model; the
    # library asks it exactly when the launcher would have taken the value,
    # and refuses each other request saying why; unset, 2 s again.
    path = write_model(tmp_path, "sensors.py", """
        class Steady:
            def write(self, data):
                pass
            def read(self, count):
                return b"ok"
    """)
    steps = [s for value, _ in TIMEOUTS for s in ("os.environ.__setitem__('DEVSIM_MODEL_TIMEOUT', %r)" % value,
                                                   "os.read(fd, 2)")]
    done = run(tmp_path, *steps, "os.environ.__delitem__('DEVSIM_MODEL_TIMEOUT')", "os.read(fd, 2)",
               config={"models": [{"at": "/dev/i2c-1:0x48", "class": path + ":Steady"}]})
    assert done.returncode == 0, done.stderr
    reads = done.stdout.splitlines()[1::2]
    assert reads == ["6f6b" if taken else "OSError: [Errno %d] %s" % (errno.EIO, os.strerror(errno.EIO))
                     for _, taken in TIMEOUTS] + ["6f6b"], done.stderr
    refusals = [line for line in done.stderr.splitlines() if "was not asked" in line]
    assert refusals == ["devsim: the model of /dev/i2c-1:0x48 was not asked: DEVSIM_MODEL_TIMEOUT=%s is no number "
                        "of seconds above 0 (2 when it is not set)" % value for value, taken in TIMEOUTS
                        if not taken], done.stderr


CHIP8 = {"gpio": [{"path": "/dev/gpiochip0", "lines": 8}]}
SENSOR = """
    class Reader:  # no write(): no I2C device's model
        def read(self, count):
            return bytes(count)
"""


@pytest.mark.parametrize("models, config, where, message", [
    (["sensors.py:X@/dev/i2c-1:0x80"], None, "--model sensors.py:X@/dev/i2c-1:0x80", "the target must be"),
    (["sensors.py:X@/dev/gpiochip0"], None, "--model sensors.py:X@/dev/gpiochip0", "the target must be"),
    ([], {"models": [{"at": "/dev/i2c-1:0x48"}]}, "models[0]", "one of class, register_map, wire"),
    ([], {"models": [{"at": "/dev/i2c-1:0x48", "register_map": {"registers": {0: 300}}}]}, "models[0]",
     "must fit in 8 bits"),
    # A typo in the adapter's path makes no adapter of its own.
    ([], {"models": [{"at": "/dev/i2c1:0x48", "register_map": {"registers": {}}}]}, "models[0]",
     "/dev/i2c1 is neither a configured adapter nor an adapter's path /dev/i2c-N"),
    # A wire sits on a configured chip and drives lines of configured chips.
    ([], {"models": [{"at": "/dev/i2c-1:0x48", "wire": ["/dev/gpiochip0:1"]}]}, "models[0]",
     "/dev/i2c-1 is not a configured chip: a wire sits on a line of a chip of the gpio list"),
    ([], dict(CHIP8, models=[{"at": "/dev/gpiochip0:1", "wire": ["/dev/gpiochip0:2", "/dev/gpiochip1:2"]}]),
     "models[0]", "wire: /dev/gpiochip1 is not a configured chip"),
    ([], dict(CHIP8, models=[{"at": "/dev/gpiochip0:1", "wire": ["/dev/gpiochip0:8"]}]), "models[0]",
     "wire: /dev/gpiochip0 has lines 0 to 7, not 8"),
    # A model that lacks the hooks of its kind of target.
    ([SENSOR], None, "--model", "/dev/i2c-1:0x48 is an I2C address: its model has read(count) and write(data)"),
    ([], dict(CHIP8, models=[{"at": "/dev/gpiochip0:3", "register_map": {"registers": {}}}]), "models[0]",
     "/dev/gpiochip0:3 is a line of a configured chip: its model has output_changed(level)"),
])
def test_bad_model_settings_are_refused_naming_the_entry(tmp_path, models, config, where, message):
    if models == [SENSOR]:
        models = [write_model(tmp_path, "sensors.py", SENSOR) + ":Reader@/dev/i2c-1:0x48"]
    done = run(tmp_path, config=config, models=models)
    if config is not None:
        where = "devsim: %s: %s: " % (tmp_path / "devices.json", where)
    assert done.returncode == 2 and message in done.stderr and where in done.stderr, done.stderr


@pytest.mark.parametrize("config, where, message", [
    ({"models": [{"at": "/dev/i2c-1:0x48", "class": 5}]}, "models[0]", "class: must be FILE.py:CLASS"),
    ({"models": [{"at": "/dev/i2c-1:0x48", "register_map": {"registers": []}}]}, "models[0]",
     "registers: must map register numbers to values"),
    ({"models": [{"at": "/dev/i2c-1:0x48", "register_map": {"registers": {"zz": 1}}}]}, "models[0]",
     "register 'zz': must be a register number"),
    (dict(CHIP8, models=[{"at": "/dev/gpiochip0:1", "wire": [5]}]), "models[0]",
     "wire: must be a line CHIP:OFFSET, or a list of them"),
    (dict(CHIP8, models=[{"at": "/dev/gpiochip0:1", "wire": None}]), "models[0]",
     "wire: must be a line CHIP:OFFSET, or a list of them"),
    ({"serial": [{"name": "m", "model": 5}]}, "serial[0]", "model: must be FILE.py:CLASS"),
    ({"serial": [{"name": "m", "script": 5}]}, "serial[0]", "script: must be a list of rules"),
    ({"serial": [{"name": "m", "script": [5]}]}, "serial[0]", "script[0]: must be an object"),
    ({"serial": [{"name": "m", "script": [{"delay": "x"}]}]}, "serial[0]",
     "script[0].delay: must be a number of seconds"),
])
def test_malformed_entries_are_refused_without_a_crash(tmp_path, config, where, message):
    done = run(tmp_path, config=config)
    assert done.returncode == 2 and "Traceback" not in done.stderr, done.stderr
    assert done.stderr.startswith("devsim: %s: %s: %s" % (tmp_path / "devices.json", where, message))


@pytest.mark.parametrize("value", ["abc", "0", "-1", "nan", "inf"])
def test_a_model_timeout_that_is_no_number_of_seconds_is_refused(tmp_path, value):
    done = run(tmp_path, env={"DEVSIM_MODEL_TIMEOUT": value})
    assert done.returncode == 2, done.stderr
    assert done.stderr.startswith("sim/run: DEVSIM_MODEL_TIMEOUT=%s: give the seconds a model may take" % value)
    assert "Traceback" not in done.stderr


def test_a_model_file_that_does_not_load_names_its_line(tmp_path):
    path = write_model(tmp_path, "sensors.py", "class Sensor:\n    def read(self, count)\n        return b''\n")
    done = run(tmp_path, "dev.read(1)", models=[path + ":Sensor@/dev/i2c-1:0x48"])
    assert done.returncode == 2 and "devsim: %s:2: SyntaxError" % path in done.stderr


def test_reset_puts_the_clock_back_to_zero():
    import devsim
    devsim.advance(1.25)
    assert devsim.clock() == 1.25
    devsim.reset()
    assert devsim.clock() == 0
    with pytest.raises(ValueError):
        devsim.advance(-1)
