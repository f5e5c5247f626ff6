"""One world for every process of a run: what one process does to a device,
the others see, and a line one holds is busy for the others until it is
closed or its holder dies. Each test starts real processes."""

import errno
import fcntl
import os
import shutil
import signal
import subprocess
import sys
import textwrap
import time

import pytest

import devsim
from testkit.uapi import (GPIO_GET_LINEHANDLE_IOCTL, GPIO_GET_LINEINFO_IOCTL, GPIOLINE_FLAG_KERNEL, REQ_INPUT,
                        REQ_OUTPUT, GpiohandleRequest, GpiolineInfo)

HERE = os.path.dirname(os.path.abspath(__file__))
RUN = os.path.join(os.path.dirname(HERE), "run")
CHIP = "/dev/gpiochip0"
BUS = "/dev/i2c-3"

needs_i2c_tools = pytest.mark.skipif(shutil.which("i2cset") is None, reason="i2c-tools not installed")

# A child that requests line 2 of the chip (as input, or as output when
# asked), reports, and then does what the parent tells it on stdin.
HOLDER = textwrap.dedent("""
    import fcntl, os, sys
    from testkit.uapi import *
    chip = os.open(%r, os.O_RDONLY)
    req = GpiohandleRequest(lines=1, flags=REQ_OUTPUT if "out" in sys.argv else REQ_INPUT)
    req.lineoffsets[0] = 2
    req.consumer_label = b"holder"
    fcntl.ioctl(chip, GPIO_GET_LINEHANDLE_IOCTL, req)
    data = GpiohandleData()
    for line in sys.stdin:
        if line.strip() == "read":
            fcntl.ioctl(req.fd, GPIOHANDLE_GET_LINE_VALUES_IOCTL, data)
            print(data.values[0], flush=True)
        elif line.strip() == "close":
            os.close(req.fd)
            print("closed", flush=True)
        if line.strip() == "hello":
            print("held", flush=True)
""") % CHIP


def child_env(**extra):
    env = dict(os.environ, PYTHONPATH=HERE + os.pathsep + os.environ.get("PYTHONPATH", ""))
    env.update(extra)
    return env


def start(code, *args, env=None):
    return subprocess.Popen([sys.executable, "-c", code, *args], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                            text=True, env=env or child_env())


def ask(child, line):
    child.stdin.write(line + "\n")
    child.stdin.flush()
    return child.stdout.readline().strip()


def request_line(offset, flags=REQ_INPUT):
    """Requests one line here; returns (handle descriptor, chip descriptor)."""
    chip = os.open(CHIP, os.O_RDONLY)
    req = GpiohandleRequest(lines=1, flags=flags)
    req.lineoffsets[0] = offset
    req.consumer_label = b"parent"
    try:
        fcntl.ioctl(chip, GPIO_GET_LINEHANDLE_IOCTL, req)
    finally:
        os.close(chip)
    return req.fd


def line_flags(offset):
    chip = os.open(CHIP, os.O_RDONLY)
    try:
        info = GpiolineInfo(line_offset=offset)
        fcntl.ioctl(chip, GPIO_GET_LINEINFO_IOCTL, info)
        return info.flags, info.consumer
    finally:
        os.close(chip)


@pytest.fixture
def chip():
    return devsim.gpio_chip(CHIP, 8)


@needs_i2c_tools
def test_i2cset_then_i2cget_in_two_processes():
    device = devsim.i2c_adapter(BUS).device(0x50, memory=256)
    subprocess.run(["i2cset", "-y", "3", "0x50", "0x10", "0x42"], check=True, timeout=60)
    got = subprocess.run(["i2cget", "-y", "3", "0x50", "0x10"], check=True, capture_output=True, text=True,
                         timeout=60)
    assert got.stdout.strip() == "0x42"
    # ... and this process sees it too, with the register pointer the last tool left.
    assert device.memory[0x10] == 0x42
    assert device.pointer == 0x11
    # Both tools' requests are in the one log: a byte-data write, then a read.
    smbus = [(e["read_write"], e["command"]) for e in devsim.log(BUS) if e["request"] == "I2C_SMBUS"]
    assert smbus == [(0, 0x10), (1, 0x10)]


def test_harness_drives_an_input_that_another_process_reads(chip):
    child = start(HOLDER)
    try:
        assert ask(child, "hello") == "held"
        assert ask(child, "read") == "0"
        chip.drive_input(2, 1)
        assert ask(child, "read") == "1"
        chip.drive_input(2, 0)
        assert ask(child, "read") == "0"
    finally:
        child.kill()
        child.wait()


def test_an_output_set_by_another_process_is_seen_here(chip):
    child = start(HOLDER, "out")
    try:
        assert ask(child, "hello") == "held"
        flags, consumer = line_flags(2)
        assert flags & GPIOLINE_FLAG_KERNEL and consumer == b"holder"
        assert chip.line(2)["output"] is True
    finally:
        child.kill()
        child.wait()


@pytest.mark.parametrize("end", ["close", "exit", "SIGKILL"])
def test_a_line_held_elsewhere_is_busy_until_closed_or_its_holder_dies(chip, end):
    child = start(HOLDER)
    try:
        assert ask(child, "hello") == "held"
        with pytest.raises(OSError) as e:
            request_line(2)
        assert e.value.errno == errno.EBUSY
        if end == "close":
            assert ask(child, "close") == "closed"
        elif end == "exit":
            child.stdin.close()
            child.wait(timeout=60)
        else:
            child.send_signal(signal.SIGKILL)
            child.wait(timeout=60)
        fd = request_line(2)
        os.close(fd)
        assert chip.line(2)["requested"] is False
    finally:
        child.kill()
        child.wait()


def test_a_process_killed_in_the_middle_of_requests_leaves_the_world_usable(chip):
    # A busy child makes requests without pause; killed at any moment, it may
    # hold the world's lock, which the next process must take over.
    busy = textwrap.dedent("""
        import fcntl, os
        from testkit.uapi import *
        chip = os.open(%r, os.O_RDONLY)
        print("go", flush=True)
        info = GpiolineInfo(line_offset=1)
        while True:
            fcntl.ioctl(chip, GPIO_GET_LINEINFO_IOCTL, info)
    """) % CHIP
    for delay in (0.0, 0.01, 0.03):
        child = start(busy)
        assert child.stdout.readline().strip() == "go"
        time.sleep(delay)
        child.send_signal(signal.SIGKILL)
        child.wait(timeout=60)
        # Would hang here if the lock stayed with the dead process.
        assert chip.level(1) == 0
        fd = request_line(1)
        os.close(fd)
    devsim.clear_log()


def test_faults_planned_here_hit_a_child_and_the_log_holds_both():
    devsim.i2c_adapter(BUS).device(0x50, memory=16)
    devsim.fail(BUS, "I2C_SLAVE", errno.EBUSY)
    devsim.clear_log()
    code = ("import errno, fcntl, os\n"
            "fd = os.open(%r, os.O_RDWR)\n"
            "try:\n"
            "    fcntl.ioctl(fd, 0x0703, 0x50)\n"
            "except OSError as e:\n"
            "    print(errno.errorcode[e.errno])\n"
            "os.close(fd)\n") % BUS
    done = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=60)
    assert done.stdout.strip() == "EBUSY", done.stderr
    entries = [(e["request"], e["result"], e.get("injected", False)) for e in devsim.log(BUS)]
    assert entries[1] == ("I2C_SLAVE", -errno.EBUSY, True)
    assert [e[0] for e in entries] == ["open", "I2C_SLAVE", "close"]


def test_a_process_outside_the_run_attaches_to_its_world(tmp_path):
    world = str(tmp_path / "run.world")
    config = tmp_path / "devices.json"
    config.write_text('{"gpio": [{"path": "%s", "lines": 4}]}' % CHIP)
    outside = {k: v for k, v in child_env().items() if k not in ("LD_PRELOAD", "DEVSIM_WORLD")}
    program = subprocess.Popen([RUN, "--config", str(config), "--world", world, "--", sys.executable, "-c", HOLDER],
                               stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True, env=outside)
    try:
        assert ask(program, "hello") == "held"
        harness = ("import devsim, sys\n"
                   "devsim.attach(sys.argv[1])\n"
                   "chip = devsim.GpioChip(%r)\n"
                   "chip.drive_input(2, 1)\n"
                   "print(chip.line(2)['consumer'])\n") % CHIP
        done = subprocess.run([sys.executable, "-c", harness, world], capture_output=True, text=True,
                              env=outside, timeout=60)
        assert done.stdout.strip() == "holder", done.stderr
        assert ask(program, "read") == "1"
    finally:
        program.stdin.close()
        assert program.wait(timeout=60) == 0
    assert not os.path.exists(world)  # the launcher takes its world file away


def test_attaching_to_a_file_that_is_no_world_fails_cleanly(tmp_path):
    bogus = tmp_path / "not.world"
    bogus.write_bytes(b"x" * 4096)
    code = ("import os, devsim, sys\n"
            "before = len(os.listdir('/proc/self/fd'))\n"
            "for path in (sys.argv[1], sys.argv[1] + '.missing'):\n"
            "    try:\n"
            "        devsim.attach(path, timeout=0)\n"
            "    except OSError as e:\n"
            "        print(e)\n"
            "print(len(os.listdir('/proc/self/fd')) - before)\n")
    outside = {k: v for k, v in child_env().items() if k not in ("LD_PRELOAD", "DEVSIM_WORLD")}
    done = subprocess.run([sys.executable, "-c", code, str(bogus)], capture_output=True, text=True, env=outside,
                          timeout=60)
    lines = done.stdout.splitlines()
    assert "is not a world file" in lines[0], done.stderr
    assert "cannot open the world file" in lines[1]
    assert lines[2] == "0"


def test_a_forked_child_closing_its_copy_of_a_handle_leaves_the_line_to_the_parent(chip):
    fd = request_line(3, REQ_OUTPUT)
    try:
        pid = os.fork()
        if pid == 0:
            os.close(fd)
            os._exit(0)
        assert os.waitpid(pid, 0)[1] == 0
        assert chip.line(3)["requested"] is True
        with pytest.raises(OSError) as e:
            request_line(3)
        assert e.value.errno == errno.EBUSY
    finally:
        os.close(fd)
    assert chip.line(3)["requested"] is False
