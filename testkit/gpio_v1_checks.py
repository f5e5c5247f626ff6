"""Checks of uAPI v1's reconfiguration of a line handle and its line-info
watches, made of the simulator's chip (sim/tests/test_gpio_watches.py) and, in the
kernel lane, of gpio-sim (kernel-lane/tests/test_lane_gpio_v1.py) alike, so
that the simulator's answers are held to a real kernel's. `path` is a chip
of 8 lines whose line 0 is named "LED" and free."""

import ctypes
import errno
import fcntl
import os
import select
import time

from .uapi import (
    CHANGED_CONFIG, CHANGED_RELEASED, CHANGED_REQUESTED,
    GPIO_GET_LINEHANDLE_IOCTL, GPIO_GET_LINEINFO_WATCH_IOCTL, GPIO_V2_GET_LINEINFO_WATCH_IOCTL,
    GPIOHANDLE_GET_LINE_VALUES_IOCTL, GPIOHANDLE_SET_CONFIG_IOCTL, GPIOLINE_FLAG_ACTIVE_LOW,
    GPIOLINE_FLAG_BIAS_PULL_UP, GPIOLINE_FLAG_IS_OUT, GPIOLINE_FLAG_KERNEL, REQ_ACTIVE_LOW, REQ_INPUT, REQ_OUTPUT,
    REQ_PULL_UP, GpiohandleConfig, GpiohandleData, GpiohandleRequest, GpiolineInfo, GpiolineInfoChanged,
    GpioV2LineInfo,
)

V1_CHANGE = ctypes.sizeof(GpiolineInfoChanged)


def errno_of(call, *args):
    try:
        call(*args)
    except OSError as e:
        return e.errno
    raise AssertionError("%s did not fail" % call.__name__)


def watch_v1(fd, offset):
    info = GpiolineInfo(line_offset=offset)
    fcntl.ioctl(fd, GPIO_GET_LINEINFO_WATCH_IOCTL, info)
    return info


def watch_v2(fd, offset):
    fcntl.ioctl(fd, GPIO_V2_GET_LINEINFO_WATCH_IOCTL, GpioV2LineInfo(offset=offset))


def changes_v1(fd):
    data = os.read(fd, 8 * V1_CHANGE)
    return [GpiolineInfoChanged.from_buffer_copy(data, i) for i in range(0, len(data), V1_CHANGE)]


def check_v1_reconfiguration_and_watches(path):
    fd = os.open(path, os.O_RDONLY | os.O_CLOEXEC)
    try:
        first = watch_v1(fd, 0)
        assert (first.line_offset, first.flags, first.name, first.consumer) == (0, 0, b"LED", b"")
        assert errno_of(watch_v1, fd, 0) == errno.EBUSY
        assert errno_of(watch_v1, fd, 8) == errno.EINVAL
        # The first watch fixes what the descriptor's reads are: v2 is refused now.
        assert errno_of(watch_v2, fd, 1) == errno.EPERM
        before = time.monotonic_ns()
        req = GpiohandleRequest(flags=REQ_OUTPUT | REQ_ACTIVE_LOW, lines=1, consumer_label=b"v1")
        fcntl.ioctl(fd, GPIO_GET_LINEHANDLE_IOCTL, req)
        try:
            fcntl.ioctl(req.fd, GPIOHANDLE_SET_CONFIG_IOCTL, GpiohandleConfig(flags=REQ_INPUT | REQ_PULL_UP))
            values = GpiohandleData()
            fcntl.ioctl(req.fd, GPIOHANDLE_GET_LINE_VALUES_IOCTL, values)
            assert values.values[0] == 1  # pulled up; ACTIVE_LOW cleared as the configuration asks
            assert errno_of(fcntl.ioctl, req.fd, GPIOHANDLE_SET_CONFIG_IOCTL,
                            GpiohandleConfig(flags=REQ_INPUT | REQ_OUTPUT)) == errno.EINVAL
        finally:
            os.close(req.fd)
        assert select.select([fd], [], [], 5)[0] == [fd]
        assert errno_of(os.read, fd, V1_CHANGE - 1) == errno.EINVAL
        got = changes_v1(fd)
        assert [(c.event_type, c.info.line_offset, c.info.flags, c.info.consumer) for c in got] == [
            (CHANGED_REQUESTED, 0, GPIOLINE_FLAG_KERNEL | GPIOLINE_FLAG_IS_OUT | GPIOLINE_FLAG_ACTIVE_LOW, b"v1"),
            (CHANGED_CONFIG, 0, GPIOLINE_FLAG_KERNEL | GPIOLINE_FLAG_BIAS_PULL_UP, b"v1"),
            (CHANGED_RELEASED, 0, 0, b"")]
        assert before <= got[0].timestamp <= got[2].timestamp <= time.monotonic_ns()
        assert [list(c.padding) for c in got] == [[0] * 5] * 3
    finally:
        os.close(fd)
