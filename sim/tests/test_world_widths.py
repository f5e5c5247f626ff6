"""One world for processes of both word widths at once. The world file's
layout is the same on 32 and 64 bits, so a 64-bit process (this one) and a
32-bit one (an armv7l process under qemu-user, in the ARM root) share it: what
one does to a device, the other sees, and their requests meet in one log
under one lock.

The other process is started by the command in DEVSIM_OTHER_WIDTH, which runs
its arguments as a process of the other width in this process's world
(scripts/test-wheels sets it to its own `--in armv7l` for the x86_64 wheel's
run); without it, or where it cannot start a process of the other width
(no qemu-user, no ARM root), these tests skip."""

import json
import os
import shlex
import struct
import subprocess
import sys
import textwrap

import pytest

import devsim
import lorv

# The other width's processes run under qemu-user, each with its Python.
pytestmark = pytest.mark.timeout(900)

BUS = "/dev/i2c-7"
CHIP = "/dev/gpiochip3"
ADDRESS = 0x50
HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))  # where the test kit is


def other_width(code, **popen):
    """Starts `python3 -c code` as a process of the other width in this world."""
    command = shlex.split(os.environ["DEVSIM_OTHER_WIDTH"]) + ["python3", "-c", textwrap.dedent(code)]
    env = dict(os.environ, PYTHONPATH=HERE + os.pathsep + ROOT)
    return subprocess.Popen(command, stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                            text=True, env=env, **popen)


def finish(process, timeout=300):
    out, err = process.communicate(timeout=timeout)
    assert process.returncode == 0, err
    return out


@pytest.fixture(scope="module")
def bits():
    """The other process's word width, after a probe that it starts at all."""
    if not os.environ.get("DEVSIM_OTHER_WIDTH"):
        pytest.skip("no command for a process of the other word width (DEVSIM_OTHER_WIDTH; "
                    "scripts/test-wheels sets it where qemu-user and the ARM root are)")
    probe = other_width("import struct, devsim; print(struct.calcsize('P') * 8, devsim.world_path())")
    try:
        out, err = probe.communicate(timeout=300)
    except subprocess.TimeoutExpired:
        probe.kill()
        pytest.skip("the other word width's process did not start")
    if probe.returncode != 0:
        pytest.skip("no process of the other word width: " + err.strip()[-300:])
    other, world = out.split()
    assert world == devsim.world_path(), "the other process is in a world of its own"
    assert int(other) != struct.calcsize("P") * 8, "the other process has this one's word width"
    return int(other)


@pytest.fixture
def devices(bits):
    device = devsim.i2c_adapter(BUS).device(ADDRESS, memory=256)
    chip = devsim.gpio_chip(CHIP, 8)
    devsim.clear_log()
    yield device, chip
    devsim.reset()


def test_what_the_other_width_does_is_seen_here(devices):
    device, chip = devices
    child = other_width("""
        import os, sys, lorv
        lorv.I2CBus(%d, %r).write([0x10, 0xDE, 0xAD, 0xBE, 0xEF])
        led = lorv.GPIO(%r, 3, "in", "low")  # an output, driven low at first
        led.set_state("high")
        print(os.getpid(), flush=True)
        sys.stdin.readline()  # holds the line until told
        led.set_state("low")
        print("low", flush=True)
        sys.stdin.readline()
    """ % (ADDRESS, BUS, CHIP))
    pid = int(child.stdout.readline())
    assert device.memory[0x10:0x14] == b"\xde\xad\xbe\xef"
    assert chip.level(3) == 1 and chip.line(3)["requested"]
    child.stdin.write("\n")
    child.stdin.flush()
    assert child.stdout.readline() == "low\n"
    assert chip.level(3) == 0
    child.stdin.write("\n")
    finish(child)

    theirs = [e for e in devsim.log() if e["pid"] == pid]
    assert {e["path"] for e in theirs} == {BUS, CHIP}
    write = [e for e in theirs if e["path"] == BUS and e["request"] == "I2C_RDWR"]
    assert [(m["addr"], m["buf"]) for m in write[0]["msgs"]] == [
        (ADDRESS, b"\x10\xde\xad\xbe\xef")]


def test_what_this_width_does_is_seen_by_the_other(devices):
    device, chip = devices
    lorv.I2CBus(ADDRESS, BUS).write([0x20, 1, 2, 3])
    chip.drive_input(5, 1)
    led = lorv.GPIO(CHIP, 2, "in", "low")
    led.set_state("high")
    child = other_width("""
        import fcntl, json, os, devsim, lorv
        from testkit.uapi import *
        device = devsim.I2cDevice(%r, %d)
        bus = lorv.I2CBus(%d, %r)
        bus.write([0x20])
        chip = os.open(%r, os.O_RDONLY)
        req = GpiohandleRequest(lines=1, flags=REQ_INPUT)
        req.lineoffsets[0] = 5
        req.consumer_label = b"other width"
        fcntl.ioctl(chip, GPIO_GET_LINEHANDLE_IOCTL, req)
        data = GpiohandleData()
        fcntl.ioctl(req.fd, GPIOHANDLE_GET_LINE_VALUES_IOCTL, data)
        os.close(req.fd)
        os.close(chip)
        print(json.dumps({"memory": device.memory[0x20:0x23].hex(), "read": bytes(bus.read(3)).hex(),
                          "button": data.values[0], "led": devsim.GpioChip(%r).level(2),
                          "log": [[e["pid"], e["path"], e["request"]] for e in devsim.log()]}))
    """ % (BUS, ADDRESS, ADDRESS, BUS, CHIP, CHIP))
    seen = json.loads(finish(child))
    del led  # gives the line back
    assert (seen["memory"], seen["read"], seen["button"], seen["led"]) == ("010203", "010203", 1, 1)
    ours = [(path, request) for pid, path, request in seen["log"] if pid == os.getpid()]
    assert (BUS, "I2C_RDWR") in ours and (CHIP, "GPIO_GET_LINEHANDLE_IOCTL") in ours


# Both widths at once on one bus: every request takes the world's lock, so
# neither may lose the other's write, see a half-made log entry or wait for
# ever on a lock the other has let go. Both start when told, and this width
# (the faster, not emulated) goes on as long as the other does.
HAMMER = """
import sys, lorv
register, count = int(sys.argv[1], 0), int(sys.argv[2])
bus = lorv.I2CBus(%d, %r)
print("ready", flush=True)
sys.stdin.readline()
for i in range(count):
    bus.write([register, i & 0xFF, (i >> 8) & 0xFF])
print("done", flush=True)
""" % (ADDRESS, BUS)


def test_both_widths_at_once_share_the_lock_and_the_log(devices):
    device, _ = devices
    counts = {0x40: 5000, 0x80: 60000}
    env = dict(os.environ, PYTHONPATH=HERE + os.pathsep + ROOT)
    pipes = dict(stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, env=env)
    procs = [subprocess.Popen(shlex.split(os.environ["DEVSIM_OTHER_WIDTH"]) + [
                 "python3", "-c", HAMMER, "0x40", str(counts[0x40])], **pipes),
             subprocess.Popen([sys.executable, "-c", HAMMER, "0x80", str(counts[0x80])], **pipes)]
    try:
        assert [p.stdout.readline() for p in procs] == ["ready\n"] * 2
        for p in procs:
            p.stdin.write("\n")
            p.stdin.flush()
        outs = [p.communicate(timeout=300) for p in procs]
    finally:
        for p in procs:
            p.kill()
    assert [(p.returncode, out) for p, (out, _) in zip(procs, outs)] == [(0, "done\n")] * 2, outs
    writes = [e["msgs"][0]["buf"] for e in devsim.log(BUS) if e["request"] == "I2C_RDWR"]
    assert len(writes) == sum(counts.values())
    for register, count in counts.items():
        assert device.memory[register:register + 2] == (count - 1).to_bytes(2, "little")
        assert [w for w in writes if w[0] == register] == [
            bytes([register]) + i.to_bytes(2, "little") for i in range(count)]
