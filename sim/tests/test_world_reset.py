"""reset() goes back to the launcher's configuration every time: after any
number of resets, with devices added and memories changed in between, and
after the configuration has been applied a second time, every configured
adapter, device and chip is there as configured, and nothing added later is.
One launcher run plays all the rounds."""

import json

from launch import run_program

CONFIG = {
    "i2c": [{"path": "/dev/i2c-3", "devices": [{"address": 0x50, "memory": "a1b2c3d4"},
                                               {"address": 0x51, "memory": 64}]},
            {"path": "/dev/i2c-7", "name": "second", "devices": [{"address": 0x20, "memory": "0102"}]}],
    "gpio": [{"path": "/dev/gpiochip2", "lines": 4, "names": ["A", "B"], "inputs": {"1": 1}}],
}

# Looks at the world through the program's own system calls (a lost device is
# a path that cannot be opened) and through devsim, changes it in every way a
# test does, and resets; one JSON view a round. The first round's change is
# applying the configuration again, so that the view after it shows whether
# a second application, or naming a configured adapter again, keeps every
# device.
PROGRAM = r"""
import json, os, sys
import devsim

config = json.loads(sys.argv[1])

def view():
    out = {}
    for adapter in config["i2c"]:
        path = adapter["path"]
        try:
            os.close(os.open(path, os.O_RDWR))
            reach = "open"
        except OSError as e:
            reach = e.strerror
        memories = {}
        for device in adapter["devices"]:
            try:
                memories[device["address"]] = devsim.I2cDevice(path, device["address"]).memory.hex()
            except LookupError:
                memories[device["address"]] = None
        out[path] = [reach, memories]
    chip = devsim.GpioChip("/dev/gpiochip2")
    try:
        out["chip"] = [[chip.line(i)["name"], chip.level(i)] for i in range(4)]
    except LookupError:
        out["chip"] = None
    try:
        devsim.I2cDevice("/dev/i2c-9", 0x10).memory
        out["added"] = True
    except LookupError:
        out["added"] = False
    return out

def change(round):
    if round == 0:
        devsim.configure(config)
        devsim.i2c_adapter("/dev/i2c-7", name="second")  # "created when new": it has one
        print(json.dumps(view()), flush=True)
    devsim.I2cDevice("/dev/i2c-3", 0x50).store(0, b"\xff\xee")
    devsim.I2cDevice("/dev/i2c-7", 0x20).memory = b"\x00\x00"
    devsim.GpioChip("/dev/gpiochip2").drive_input(1, 0)
    # Devices added after the launch take room behind what reset() keeps.
    devsim.i2c_adapter("/dev/i2c-9").device(0x10, 4096)
    devsim.gpio_chip("/dev/gpiochip5", 64)
    devsim.i2c_adapter("/dev/i2c-3").device(0x52, 2048)

print(json.dumps(view()), flush=True)
for round in range(3):
    change(round)
    devsim.reset()
    print(json.dumps(view()), flush=True)
"""

AS_CONFIGURED = {
    "/dev/i2c-3": ["open", {"80": "a1b2c3d4", "81": "00" * 64}],
    "/dev/i2c-7": ["open", {"32": "0102"}],
    "chip": [["A", 0], ["B", 1], ["", 0], ["", 0]],
    "added": False,
}


def test_every_reset_and_a_second_application_keep_every_configured_device(tmp_path):
    done = run_program(tmp_path, PROGRAM, [json.dumps(CONFIG)], config=CONFIG)
    assert done.returncode == 0, done.stderr
    views = [json.loads(line) for line in done.stdout.splitlines()]
    # Before any reset; after applying the configuration again; after each of three resets.
    assert len(views) == 5, done.stdout
    for number, seen in enumerate(views):
        assert seen == AS_CONFIGURED, "view %d" % number
