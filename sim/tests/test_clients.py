"""Clients that nobody here wrote, and the sim/run command itself."""

import errno
import json
import os
import shutil
import signal
import subprocess
import sys

import pytest

import devsim

SIM = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
RUN = os.path.join(SIM, "run")

CONFIG = {
    "i2c": [{"path": "/dev/i2c-3", "devices": [{"address": 80, "memory": 256},
                                               {"address": 87, "memory": "a1b2c3d4"}],
             "nack": [81], "busy": [82]}],
    "gpio": [{"path": "/dev/gpiochip0", "lines": 8, "name": "gpiochip0", "label": "sim",
              "active_low": [3], "used": {"6": "kernel"}}],
}


@pytest.fixture
def config_file(tmp_path):
    path = tmp_path / "devices.json"
    path.write_text(json.dumps(CONFIG))
    return str(path)


def sim_run(config, *command):
    args = [RUN] + (["--config", config] if config else []) + ["--"] + list(command)
    return subprocess.run(args, capture_output=True, text=True, timeout=120)


needs_i2ctransfer = pytest.mark.skipif(shutil.which("i2ctransfer") is None, reason="i2c-tools not installed")


@needs_i2ctransfer
def test_i2ctransfer_reads_back_what_it_wrote(config_file):
    # Write and read-back in one run of the tool (test_world.py has them in two).
    done = sim_run(config_file, "i2ctransfer", "-y", "3", "w3@0x50", "0x10", "0x42", "0x43",
                   "w1@0x50", "0x10", "r2@0x50")
    assert done.returncode == 0, done.stderr
    assert done.stdout.split() == ["0x42", "0x43"]


@needs_i2ctransfer
def test_i2ctransfer_sees_configured_contents_and_refusals(config_file):
    done = sim_run(config_file, "i2ctransfer", "-y", "3", "w1@0x57", "0x01", "r3@0x57")
    assert done.stdout.split() == ["0xb2", "0xc3", "0xd4"]
    done = sim_run(config_file, "i2ctransfer", "-y", "3", "w1@0x51", "0x00")
    assert done.returncode != 0 and os.strerror(errno.ENXIO) in done.stderr


def test_smbus2_i2c_rdwr():
    smbus2 = pytest.importorskip("smbus2")
    device = devsim.i2c_adapter("/dev/i2c-3").device(0x50, memory=256)
    bus = smbus2.SMBus(3)
    try:
        bus.i2c_rdwr(smbus2.i2c_msg.write(0x50, [0x20, 1, 2, 3]))
        write, read = smbus2.i2c_msg.write(0x50, [0x21]), smbus2.i2c_msg.read(0x50, 2)
        bus.i2c_rdwr(write, read)
        assert list(read) == [2, 3]
        assert bus.read_byte_data(0x50, 0x20) == 1  # SMBus, carried as I2C messages
    finally:
        bus.close()
    assert device.memory[0x20:0x24] == b"\x01\x02\x03\x00"
    assert devsim.open_descriptors() == []


def test_child_process_sees_the_configured_devices(config_file):
    script = ("import os, fcntl, devsim\n"
              "fd = os.open('/dev/gpiochip0', os.O_RDONLY)\n"
              "info = bytearray(68)\n"
              "fcntl.ioctl(fd, 0x8044B401, info)\n"
              "print(bytes(info[:9]).decode(), int.from_bytes(info[64:], 'little'))\n"
              "os.close(fd)\n"
              "print(devsim.i2c_adapter('/dev/i2c-3').device.__name__)\n")
    done = sim_run(config_file, sys.executable, "-c", script)
    assert done.returncode == 0, done.stderr
    assert done.stdout.split() == ["gpiochip0", "8", "device"]


def test_preload_order_keeps_sanitizers_first(tmp_path):
    env = dict(os.environ, LD_PRELOAD="/nonexistent/libasan.so.8:/nonexistent/libother.so")
    done = subprocess.run([RUN, "--", "sh", "-c", "echo $LD_PRELOAD"], capture_output=True, text=True,
                          env=env, timeout=120)
    entries = done.stdout.strip().split(":")
    assert entries == ["/nonexistent/libasan.so.8", os.path.join(SIM, "build", "libdevsim.so"),
                       "/nonexistent/libother.so"]


def test_devsim_outside_any_world_is_a_clear_error():
    env = {k: v for k, v in os.environ.items() if k not in ("LD_PRELOAD", "DEVSIM_WORLD")}
    env["PYTHONPATH"] = os.path.join(SIM, "python")
    code = "import devsim\nprint(devsim.loaded())\ndevsim.reset()"
    done = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, env=env)
    assert done.stdout == "False\n"
    assert done.returncode != 0 and "SimulatorNotLoaded" in done.stderr
    assert "run the program under sim/run" in done.stderr


@pytest.mark.parametrize("config, message", [
    ({"i2c": [{"path": "/dev/i2c-1", "devices": [{"address": 128, "memory": 8}]}]}, "address"),
    ({"gpio": [{"path": "/dev/gpiochip1", "lines": 4, "activelow": [1]}]}, "unknown key \"activelow\""),
    ({"i2c": [{"path": "/dev/i2c-1", "devices": [{"address": 80, "memory": "abc"}]}]}, "even number"),
    ({"i2c": [{"path": "/dev/i2c-1", "name": "x" * 48}]}, ".name: is longer than 47 bytes"),
    ({"i2c": [{"path": "/dev/i2c-1", "name": "two\nlines"}]}, ".name: must be one line"),
    ({"i2c": [{"path": "/dev/i2c-1", "name": ""}]}, ".name: must be one line"),
    ({"i2c": [{"path": "/dev/i2c-1", "name": 7}]}, ".name: must be a string"),
])
def test_bad_configuration_is_refused_with_its_place(tmp_path, config, message):
    path = tmp_path / "bad.json"
    path.write_text(json.dumps(config))
    done = sim_run(str(path), "true")
    assert done.returncode == 2 and message in done.stderr
    with pytest.raises(ValueError, match=message):
        devsim.configure(config)


def test_unknown_fault_request_name_is_refused():
    with pytest.raises(ValueError):
        devsim.fail("/dev/ttyS0", "TCSET2", errno.EIO)


@pytest.mark.parametrize("command, status", [
    (["sh", "-c", "exit 3"], 3),
    (["sh", "-c", "kill -9 $$"], -9),  # the launcher dies of the command's signal
    (["/nonexistent/command"], 127),
])
def test_sim_run_ends_as_its_command_ends(command, status):
    done = subprocess.run([RUN, "--"] + command, capture_output=True, text=True, timeout=120)
    assert done.returncode == status, done.stderr


def test_the_command_gets_the_terminal_signals_the_launcher_sits_out():
    # An interrupt from the terminal must stop the command, not be ignored by
    # it. The launcher starts as from a terminal, with SIGINT at its default
    # (a background job of a script inherits it ignored, and hands that on).
    done = subprocess.run([RUN, "--", sys.executable, "-c",
                           "import signal; print(signal.getsignal(signal.SIGINT) is signal.default_int_handler)"],
                          capture_output=True, text=True, timeout=120,
                          preexec_fn=lambda: signal.signal(signal.SIGINT, signal.SIG_DFL))
    assert done.stdout.strip() == "True", done.stderr


needs_libgpiod_tools = pytest.mark.skipif(shutil.which("gpioget") is None, reason="gpiod (libgpiod tools) not installed")


@needs_libgpiod_tools
@pytest.mark.parametrize("command, expected", [
    (["gpiodetect"], "gpiochip0 [sim] (8 lines)\n"),
    (["gpioinfo", "gpiochip0"], None),
    (["gpioget", "gpiochip0", "3"], "1\n"),  # active low, nothing driving it
    (["gpioset", "gpiochip0", "6=1"], None),
], ids=["gpiodetect", "gpioinfo", "gpioget", "gpioset-held-line"])
def test_libgpiod_tools(config_file, command, expected):
    done = sim_run(config_file, *command)
    if command[0] == "gpioinfo":
        assert done.returncode == 0, done.stderr
        lines = done.stdout.splitlines()
        assert lines[0] == "gpiochip0 - 8 lines:"
        assert "active-low" in lines[4] and '"kernel"' in lines[7] and "[used]" in lines[7]
    elif command[0] == "gpioset":
        assert done.returncode != 0 and os.strerror(errno.EBUSY) in done.stderr
    else:
        assert done.returncode == 0, done.stderr
        assert done.stdout == expected


@needs_libgpiod_tools
def test_libgpiod_tools_in_the_test_world(no_leak_world):
    chip = devsim.gpio_chip("/dev/gpiochip2", 4, label="here")
    assert subprocess.run(["gpioset", "gpiochip2", "1=1", "2=0"]).returncode == 0
    # Released when gpioset ends, its outputs stay outputs at their pulls, as gpio-sim's.
    assert [(chip.line(n)["output"], chip.level(n)) for n in (1, 2)] == [(True, 0), (True, 0)]
    chip.drive_input(3, 1)
    done = subprocess.run(["gpioget", "/dev/gpiochip2", "3", "0"], capture_output=True, text=True)
    assert done.stdout == "1 0\n", done.stderr
    assert not chip.line(1)["requested"]  # gpioset's handle went with it


@pytest.fixture
def no_leak_world():
    yield
    assert devsim.open_descriptors() == []


@needs_i2ctransfer
def test_i2cdetect_lists_and_scans_the_adapter(config_file):
    done = sim_run(config_file, "i2cdetect", "-l")
    assert done.returncode == 0, done.stderr
    assert done.stdout.split("\t")[:2] == ["i2c-3", "i2c       "]
    done = sim_run(config_file, "i2cdetect", "-y", "3")
    assert done.returncode == 0, done.stderr
    row = next(line for line in done.stdout.splitlines() if line.startswith("50:"))
    assert row.split()[1:9] == ["50", "--", "UU", "--", "--", "--", "--", "57"]
