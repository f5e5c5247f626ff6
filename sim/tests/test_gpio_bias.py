"""The bias of GPIO inputs: a line that nothing drives reads what its holder's
pull gives, through uAPI v1 and v2; the outside's drive is stronger than any
pull until it is taken away (drive_input(offset, None)); a pull that moves a
line under an armed edge detector is an edge event, as with the kernel."""

import errno
import fcntl
import os

import pytest

import devsim
from testkit.uapi import (
    EVENT_FALLING, EVENT_RISING, GPIOHANDLE_SET_CONFIG_IOCTL, GPIOLINE_FLAG_IS_OUT,
    GPIOLINE_FLAG_KERNEL, GPIOLINE_FLAG_ACTIVE_LOW, GPIOLINE_FLAG_BIAS_PULL_UP, REQ_ACTIVE_LOW, REQ_BIAS_DISABLE,
    REQ_INPUT, REQ_OPEN_DRAIN, REQ_OUTPUT, REQ_PULL_DOWN, REQ_PULL_UP, V2_ACTIVE_LOW, V2_BIAS_DISABLED,
    V2_CLOCK_REALTIME, V2_EDGE_FALLING, V2_EDGE_RISING, V2_INPUT, V2_PULL_DOWN, V2_PULL_UP,
    GPIO_V2_LINE_SET_CONFIG_IOCTL, GpiohandleConfig,
)
import test_gpio
import test_gpio_v2
from test_gpio_v2 import config, errno_of, events, get_values

CHIP = "/dev/gpiochip0"
V1_BIAS = {"pull-up": REQ_PULL_UP, "pull-down": REQ_PULL_DOWN, "disabled": REQ_BIAS_DISABLE, "as-is": 0}
V2_BIAS = {"pull-up": V2_PULL_UP, "pull-down": V2_PULL_DOWN, "disabled": V2_BIAS_DISABLED, "as-is": 0}


@pytest.fixture
def chip():
    return devsim.gpio_chip(CHIP, 8, label="sim", inputs={5: 0})


@pytest.fixture
def chip_fd(chip):
    fd = os.open(CHIP, os.O_RDONLY | os.O_CLOEXEC)
    yield fd
    os.close(fd)


def read_v1(fd, offset, bias, active_low=False):
    handle = test_gpio.request(fd, [offset], REQ_INPUT | V1_BIAS[bias] | (REQ_ACTIVE_LOW if active_low else 0))
    try:
        return test_gpio.get_values(handle)[0]
    finally:
        os.close(handle)


def read_v2(fd, offset, bias, active_low=False):
    line = test_gpio_v2.request(fd, [offset], V2_INPUT | V2_BIAS[bias] | (V2_ACTIVE_LOW if active_low else 0))
    try:
        return get_values(line, 1)
    finally:
        os.close(line)


READERS = {"v1": read_v1, "v2": read_v2}


# (before: the bias of an earlier request of the line, or None; bias; active low; value read)
@pytest.mark.parametrize("version", ["v1", "v2"])
@pytest.mark.parametrize("before, bias, active_low, value", [
    (None, "pull-up", False, 1),
    (None, "pull-down", False, 0),
    (None, "as-is", False, 0),            # nothing put on it yet: 0
    (None, "disabled", False, 0),
    ("pull-up", "as-is", False, 1),       # where the last pull left it
    ("pull-up", "disabled", False, 1),
    ("pull-up", "pull-down", False, 0),
    (None, "pull-up", True, 0),           # the bias is physical, the value logical
    ("pull-up", "pull-down", True, 1),
])
def test_a_line_nothing_drives_reads_its_bias(no_leak, chip_fd, chip, version, before, bias, active_low, value):
    if before:
        READERS[version](chip_fd, 3, before)
    assert READERS[version](chip_fd, 3, bias, active_low) == value
    assert chip.level(3) == value ^ active_low
    assert not chip.line(3)["requested"]


@pytest.mark.parametrize("version", ["v1", "v2"])
def test_the_outside_drive_is_stronger_than_a_pull_until_taken_away(no_leak, chip_fd, chip, version):
    # Line 5 is configured as driven low.
    assert READERS[version](chip_fd, 5, "pull-up") == 0
    chip.drive_input(3, 1)
    assert READERS[version](chip_fd, 3, "pull-down") == 1
    chip.drive_input(3, None)
    assert chip.level(3) == 0  # nothing drives it: at its pull, the last request's
    assert READERS[version](chip_fd, 3, "pull-down") == 0
    chip.drive_input(5, None)
    assert READERS[version](chip_fd, 5, "pull-up") == 1


def test_a_line_let_go_floats_to_the_holder_s_pull_with_an_edge(no_leak, chip_fd, chip):
    line = test_gpio_v2.request(chip_fd, [3], V2_INPUT | V2_EDGE_RISING | V2_EDGE_FALLING | V2_PULL_UP)
    try:
        # The pull is set before the edges are armed: no event for it.
        assert get_values(line, 1) == 1
        os.set_blocking(line, False)
        assert errno_of(os.read, line, 4096) == errno.EAGAIN
        chip.drive_input(3, 0)
        chip.drive_input(3, None)
        assert [(e.offset, e.id) for e in events(line)] == [(3, EVENT_FALLING), (3, EVENT_RISING)]
        chip.drive_input(3, None)  # not driven: nothing changes
        assert errno_of(os.read, line, 4096) == errno.EAGAIN
    finally:
        os.close(line)


BOTH = V2_EDGE_RISING | V2_EDGE_FALLING


# A reconfiguration from pull-up to pull-down moves the line; it is an edge
# event only where the edge detector stays armed through it.
@pytest.mark.parametrize("first, then, attrs, edges", [
    (V2_INPUT | BOTH | V2_PULL_UP, V2_INPUT | BOTH | V2_PULL_DOWN, (), [EVENT_FALLING]),
    (V2_INPUT | V2_EDGE_FALLING | V2_PULL_UP, V2_INPUT | V2_EDGE_FALLING | V2_PULL_DOWN, (), [EVENT_FALLING]),
    (V2_INPUT | V2_EDGE_RISING | V2_PULL_UP, V2_INPUT | V2_EDGE_RISING | V2_PULL_DOWN, (), []),
    (V2_INPUT | BOTH | V2_PULL_UP, V2_INPUT | V2_EDGE_FALLING | V2_PULL_DOWN, (), []),  # edges re-armed
    (V2_INPUT | BOTH | V2_PULL_UP, V2_INPUT | BOTH | V2_PULL_DOWN | V2_CLOCK_REALTIME, (), []),
    (V2_INPUT | BOTH | V2_PULL_UP, V2_INPUT | BOTH | V2_PULL_DOWN, ((3, 10, 1),), []),  # a debounce period
    (V2_INPUT | BOTH | V2_PULL_UP, V2_INPUT | BOTH | V2_BIAS_DISABLED, (), []),  # stays high
])
def test_a_pull_moving_an_armed_line_is_an_edge(no_leak, chip_fd, chip, first, then, attrs, edges):
    line = test_gpio_v2.request(chip_fd, [3], first)
    try:
        os.set_blocking(line, False)
        fcntl.ioctl(line, GPIO_V2_LINE_SET_CONFIG_IOCTL, config(then, attrs))
        try:
            got = events(line)
        except BlockingIOError:
            got = []
        assert [(e.offset, e.id) for e in got] == [(3, edge) for edge in edges]
        assert chip.level(3) == (0 if then & V2_PULL_DOWN else 1)
    finally:
        os.close(line)


def set_config(handle, flags, defaults=()):
    c = GpiohandleConfig(flags=flags)
    for i, value in enumerate(defaults):
        c.default_values[i] = value
    fcntl.ioctl(handle, GPIOHANDLE_SET_CONFIG_IOCTL, c)


def test_v1_reconfiguring_a_handle_in_place(no_leak, chip_fd, chip):
    handle = test_gpio.request(chip_fd, [2, 3], REQ_OUTPUT, defaults=[1, 0])
    try:
        assert (chip.level(2), chip.level(3)) == (1, 0)
        set_config(handle, REQ_INPUT | REQ_PULL_UP)
        assert test_gpio.get_values(handle)[:2] == [1, 1]
        info = test_gpio.line_info(chip_fd, 2)
        assert info.flags == GPIOLINE_FLAG_KERNEL | GPIOLINE_FLAG_BIAS_PULL_UP and info.consumer == b"test"
        set_config(handle, REQ_OUTPUT | REQ_ACTIVE_LOW, defaults=[1, 0])
        assert (chip.level(2), chip.level(3)) == (0, 1)
        assert test_gpio.line_info(chip_fd, 3).flags == GPIOLINE_FLAG_KERNEL | GPIOLINE_FLAG_IS_OUT | \
            GPIOLINE_FLAG_ACTIVE_LOW
        # As-is keeps the direction and the level; ACTIVE_LOW is cleared as asked.
        set_config(handle, 0)
        assert (chip.level(2), chip.level(3)) == (0, 1)
        assert test_gpio.line_info(chip_fd, 3).flags == GPIOLINE_FLAG_KERNEL | GPIOLINE_FLAG_IS_OUT
        test_gpio.set_values(handle, 1, 1)
        assert (chip.level(2), chip.level(3)) == (1, 1)
    finally:
        os.close(handle)
    assert not chip.line(2)["requested"]


@pytest.mark.parametrize("flags", [
    REQ_INPUT | REQ_OUTPUT, REQ_INPUT | REQ_OPEN_DRAIN, REQ_PULL_UP, REQ_INPUT | REQ_PULL_UP | REQ_PULL_DOWN, 1 << 8,
])
def test_v1_reconfiguration_refusals_change_nothing(no_leak, chip_fd, chip, flags):
    handle = test_gpio.request(chip_fd, [2], REQ_OUTPUT, defaults=[1])
    try:
        assert errno_of(set_config, handle, flags) == errno.EINVAL
        assert chip.line(2)["output"] and chip.level(2) == 1
    finally:
        os.close(handle)
