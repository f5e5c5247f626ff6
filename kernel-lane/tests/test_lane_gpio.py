"""The GPIO character device (uAPI v1) on gpio-mockup and gpio-sim."""

import errno
import os

import pytest

from testkit.uapi import (
    REQ_INPUT, REQ_OUTPUT, chip_info, line_value, request_line,
    set_line_value,
)

pytestmark = pytest.mark.kernel_lane

# How each simulator drives an input line from outside (the "drive" path).
DRIVE_HIGH = {"mockup": "1", "sim": "pull-up"}
DRIVE_LOW = {"mockup": "0", "sim": "pull-down"}


@pytest.fixture(params=["mockup", "sim"])
def chip(request, devices, open_fd):
    entry = devices["gpio"][request.param]
    return request.param, entry, open_fd(entry["path"])


def drive(entry, line, value):
    with open(entry["drive"].format(line=line), "w") as f:
        f.write(value)


def test_chip_info(chip):
    _, entry, fd = chip
    name, label, lines = chip_info(fd)
    assert name == os.path.basename(entry["path"])
    assert label == entry["label"]
    assert lines == entry["lines"] == 8


def test_output_value_reads_back(chip, open_fd):
    _, _, fd = chip
    handle = request_line(fd, 3, REQ_OUTPUT, default=1)
    try:
        assert line_value(handle) == 1
        set_line_value(handle, 0)
        assert line_value(handle) == 0
        set_line_value(handle, 1)
        assert line_value(handle) == 1
    finally:
        os.close(handle)


def test_second_request_of_a_held_line_is_busy(chip):
    _, _, fd = chip
    handle = request_line(fd, 5, REQ_OUTPUT)
    try:
        with pytest.raises(OSError) as e:
            request_line(fd, 5, REQ_OUTPUT)
        assert e.value.errno == errno.EBUSY
        # Only the held line is busy, not its neighbours.
        os.close(request_line(fd, 6, REQ_OUTPUT))
    finally:
        os.close(handle)
    # Closing the handle releases the line.
    os.close(request_line(fd, 5, REQ_OUTPUT))


def test_input_follows_the_outside_drive(chip):
    kind, entry, fd = chip
    handle = request_line(fd, 2, REQ_INPUT)
    try:
        drive(entry, 2, DRIVE_HIGH[kind])
        assert line_value(handle) == 1
        drive(entry, 2, DRIVE_LOW[kind])
        assert line_value(handle) == 0
    finally:
        os.close(handle)


def test_offset_beyond_the_chip_is_invalid(chip):
    _, _, fd = chip
    with pytest.raises(OSError) as e:
        request_line(fd, 8, REQ_INPUT)
    assert e.value.errno == errno.EINVAL
