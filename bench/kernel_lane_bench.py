"""The call-floor table on a real kernel: lorv against the same system calls
from a C loop and those plus the do-nothing call, on the kernel lane's
devices (its I2C EEPROM adapter, gpio-sim, its UART), as ratios in one run.
Software emulation slows everything alike; the ratios are what carry over,
but for what the ARM lanes' kernels cost the memory touched after each
system call (bench/kernel_lane_pages.py): the line under the table times
input_waiting() against its FIONREAD made from a do-nothing method, a floor
that pays that cost too.

Run by bench/kernel-lanes inside the lane's guest (it reads the lane's device
table from $LORV_KERNEL_LANE). bench/floor.c and bench/call_floor.c come
from $LORV_BENCH_BUILD (default bench/.build, which bench/run makes; an ARM
lane's are built for its architecture by bench/kernel-lanes), lorv from
there too on x86-64 and from the architecture's wheel in an ARM guest.
"""

import ctypes
import json
import os
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
BUILD = os.environ.get("LORV_BENCH_BUILD") or os.path.join(HERE, ".build")
sys.path[:0] = [BUILD, HERE]

import call_floor  # noqa: E402
import lorv  # noqa: E402

from devices import FloorLibrary  # noqa: E402
import harness  # noqa: E402
from harness import Contender, call_loop as loop  # noqa: E402

# The names of bench/operations.py, which needs the PyPI contenders that the
# guest's Python does not have.
LORV, FLOOR, NOTHING = "lorv", "C floor", "do-nothing call"
METHOD = "FIONREAD from a do-nothing method"
BAUD = 115200


def operations(devices, floor):
    nothing = call_floor.Nothing()
    chip = devices["gpio"]["sim"]["path"]
    eeprom = devices["i2c"]["eeprom"]
    uart = devices["serial"]["uart"]["path"]
    ops = []

    gpio_set = lorv.GPIO(chip, 2, "out", "low")
    gpio_get = lorv.GPIO(chip, 3, "in", "low")
    floor_set, _ = floor.gpio_request(chip, 6)
    floor_get, _ = floor.gpio_request(chip, 7)
    ops.append(('GPIO.set_state("high")', [
        Contender(LORV, loop(gpio_set.set_state, "high")),
        Contender(FLOOR, lambda n: floor.check(floor.floor_gpio_set(floor_set, 1, n), "set")),
        Contender(NOTHING, loop(nothing.set_state, "high"))]))
    ops.append(("GPIO.get_state()", [
        Contender(LORV, loop(gpio_get.get_state)),
        Contender(FLOOR, lambda n: floor.check(floor.floor_gpio_get(floor_get, n), "get")),
        Contender(NOTHING, loop(nothing.get_state))]))

    bus = lorv.I2CBus(eeprom["address"], eeprom["path"])
    bus.write([0x10])
    fd = floor.check(floor.floor_i2c_open(eeprom["path"].encode(), eeprom["address"], 1), "open")
    out = (ctypes.c_uint8 * 2)(0x10, 0xA5)
    into = (ctypes.c_uint8 * 16)()
    ops.append(("I2CBus.write(2 bytes)", [
        Contender(LORV, loop(bus.write, [0x10, 0xA5])),
        Contender(FLOOR, lambda n: floor.check(
            floor.floor_i2c_transfer(fd, eeprom["address"], 0, out, 2, n), "I2C_RDWR")),
        Contender(NOTHING, loop(nothing.write, [0x10, 0xA5]))]))
    ops.append(("I2CBus.read(16)", [
        Contender(LORV, loop(bus.read, 16)),
        Contender(FLOOR, lambda n: floor.check(
            floor.floor_i2c_transfer(fd, eeprom["address"], 1, into, 16, n), "I2C_RDWR")),
        Contender(NOTHING, loop(nothing.read, 16))]))

    port = lorv.SerialBus(uart, BAUD, 8, "None", 1)
    port.open()
    serial_fd = floor.check(floor.floor_serial_open(uart.encode(), BAUD), "open")
    ops.append(("SerialBus.input_waiting()", [
        Contender(LORV, loop(port.input_waiting)),
        Contender(FLOOR, lambda n: floor.check(floor.floor_serial_input_waiting(serial_fd, n), "FIONREAD")),
        Contender(NOTHING, loop(nothing.input_waiting))]))
    return ops


def waiting_from_a_method(devices, floor, rounds):
    """input_waiting() against the same FIONREAD made from a do-nothing method
    (bench/call_floor.c's waiting_on_fd): one line of text."""
    uart = devices["serial"]["uart"]["path"]
    port = lorv.SerialBus(uart, BAUD, 8, "None", 1)
    port.open()
    method = call_floor.Nothing()
    method.use_fd(floor.check(floor.floor_serial_open(uart.encode(), BAUD), "open"))
    samples = harness.measure([Contender(LORV, loop(port.input_waiting)),
                               Contender(METHOD, loop(method.waiting_on_fd))], rounds, 20e6)
    return ("SerialBus.input_waiting() against its FIONREAD made from a do-nothing method "
            "(bench/call_floor.c's waiting_on_fd), the floor of any Python method making it: "
            "%.2f µs against %.2f µs, %.2fx." % (samples.median(LORV) / 1e3, samples.median(METHOD) / 1e3,
                                                  samples.ratio(LORV, METHOD)))


def main():
    rounds = int(os.environ.get("LORV_BENCH_ROUNDS", "11"))
    with open(os.environ["LORV_KERNEL_LANE"]) as f:
        devices = json.load(f)
    floor = FloorLibrary(os.path.join(BUILD, "libfloor.so"))
    lines = ["Kernel %s (%s), %d rounds, batches of about 20 ms:" % (
                 devices.get("kernel", "?"), os.uname().machine, rounds), "",
             "| operation | lorv (µs) | C floor (µs) | do-nothing call (µs) | lorv ÷ C floor | "
             "lorv ÷ (C floor + do-nothing) |",
             "| --- | ---: | ---: | ---: | ---: | ---: |"]
    for title, contenders in operations(devices, floor):
        samples = harness.measure(contenders, rounds, 20e6)
        t = samples.times
        call_floor_ratio = sorted(a / (b + c) for a, b, c in zip(t[LORV], t[FLOOR], t[NOTHING]))
        lines.append("| %s | %.2f | %.2f | %.2f | %.2fx | %.2fx |" % (
            title, samples.median(LORV) / 1e3, samples.median(FLOOR) / 1e3, samples.median(NOTHING) / 1e3,
            samples.ratio(LORV, FLOOR), call_floor_ratio[len(call_floor_ratio) // 2]))
        print(lines[-1], flush=True)
    lines += ["", waiting_from_a_method(devices, floor, rounds)]
    print("\n".join(lines))
    return 0


if __name__ == "__main__":
    sys.exit(main())
