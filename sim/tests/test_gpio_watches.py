"""Watches of GPIO line information through uAPI v1, a line given back by a
holder that died, and the descriptor a chip stands on: a FIFO only once
something may wait on it."""

import ctypes
import errno
import fcntl
import os
import select
import signal
import stat
import subprocess
import sys
import threading
import time

import pytest

import devsim
from testkit.uapi import (
    CHANGED_RELEASED, CHANGED_REQUESTED, GPIO_GET_LINEINFO_UNWATCH_IOCTL, GPIOHANDLE_SET_CONFIG_IOCTL, REQ_INPUT,
    REQ_OUTPUT, REQ_PULL_UP, V2_INPUT, V2_USED, GpiohandleConfig,
)
from testkit import gpio_v1_checks
from testkit.gpio_v1_checks import watch_v1
import test_gpio
from test_gpio_v2 import changes, errno_of, info
from thread_waits import sleeping

CHIP = "/dev/gpiochip0"


@pytest.fixture
def chip():
    return devsim.gpio_chip(CHIP, 8, label="sim", names=["LED"])


@pytest.fixture
def chip_fd(chip):
    fd = os.open(CHIP, os.O_RDONLY | os.O_CLOEXEC)
    yield fd
    os.close(fd)


def test_v1_reconfiguration_and_watches(no_leak, chip):
    """The checks the kernel lane makes of gpio-sim (testkit/gpio_v1_checks.py)."""
    gpio_v1_checks.check_v1_reconfiguration_and_watches(CHIP)


def test_the_log_of_v1_reconfiguration_and_watches(chip_fd):
    watch_v1(chip_fd, 0)
    handle = test_gpio.request(chip_fd, [0], REQ_OUTPUT)
    fcntl.ioctl(handle, GPIOHANDLE_SET_CONFIG_IOCTL, GpiohandleConfig(flags=REQ_INPUT | REQ_PULL_UP))
    os.close(handle)
    logged = {e["request"]: e for e in devsim.log(CHIP)}
    watch = logged["GPIO_GET_LINEINFO_WATCH_IOCTL"]
    assert (watch["line_offset"], watch["flags"], watch["name"], watch["consumer"]) == (0, 0, "LED", "")
    reconfig = logged["GPIOHANDLE_SET_CONFIG_IOCTL"]
    assert (reconfig["flags"], reconfig["default_values"], reconfig["result"]) == (
        REQ_INPUT | REQ_PULL_UP, [0] * 64, 0)


def test_a_v2_watcher_refuses_a_v1_watch(no_leak, chip_fd):
    info(chip_fd, 1, watch=True)
    assert errno_of(watch_v1, chip_fd, 2) == errno.EPERM
    # Unwatching is the same request for both.
    fcntl.ioctl(chip_fd, GPIO_GET_LINEINFO_UNWATCH_IOCTL, ctypes.c_uint32(1))


def test_a_line_whose_holder_was_killed_is_released_to_its_watchers(no_leak, chip_fd, chip):
    info(chip_fd, 2, watch=True)
    holder = subprocess.Popen([sys.executable, "-c", """if 1:
        import os, sys, time
        sys.path.insert(0, %r)
        from test_gpio_v2 import request, V2_INPUT
        fd = os.open(%r, os.O_RDONLY)
        request(fd, [2], V2_INPUT, consumer=b"doomed")
        print("held", flush=True)
        time.sleep(60)
        """ % (os.path.dirname(__file__), CHIP)], stdout=subprocess.PIPE, text=True)
    try:
        assert holder.stdout.readline() == "held\n"
    finally:
        holder.send_signal(signal.SIGKILL)
        holder.wait(timeout=60)
        holder.stdout.close()
    # The line is found free when it is next looked at, and the watcher hears it then;
    # a watch begun after the death does not.
    late = os.open(CHIP, os.O_RDONLY | os.O_NONBLOCK)
    try:
        assert info(late, 2, watch=True).flags == V2_INPUT
        assert errno_of(os.read, late, 4096) == errno.EAGAIN
    finally:
        os.close(late)
    got = changes(chip_fd)
    assert [(c.event_type, c.info.flags, c.info.consumer) for c in got] == [
        (CHANGED_REQUESTED, V2_USED | V2_INPUT, b"doomed"), (CHANGED_RELEASED, V2_INPUT, b"")]
    os.set_blocking(chip_fd, False)
    assert errno_of(os.read, chip_fd, 4096) == errno.EAGAIN


def stands_on(fd):
    """The kind and identity of the real file behind a descriptor (its
    /proc/self/fd link shows the device path, as the kernel's does)."""
    st = os.stat("/proc/self/fd/%d" % fd)
    return stat.S_IFMT(st.st_mode), st.st_dev, st.st_ino


def events_dir_entries():
    folder = os.environ["DEVSIM_WORLD"] + ".events"
    return sorted(os.listdir(folder)) if os.path.isdir(folder) else []


def by_poll(fd):
    p = select.poll()
    p.register(fd, select.POLLIN)
    assert p.poll(0) == []


def by_select(fd):
    assert select.select([fd], [fd], [], 0) == ([], [], [])


def by_epoll(fd):
    with select.epoll() as ep:
        ep.register(fd, select.EPOLLIN | select.EPOLLOUT)
        assert ep.poll(0) == []


def by_watch(fd):
    info(fd, 3, watch=True)


@pytest.mark.parametrize("needs_waking", [by_poll, by_select, by_epoll, by_watch])
def test_a_chip_stands_on_a_fifo_once_something_may_wait_on_it(no_leak, chip, needs_waking):
    before = events_dir_entries()
    fd = os.open(CHIP, os.O_RDONLY | os.O_NONBLOCK | os.O_CLOEXEC)
    copy = os.dup2(fd, 100, inheritable=True)
    try:
        # Opening and asking for information makes nothing on disk.
        assert stands_on(fd) == stands_on(copy) and not stat.S_ISFIFO(stands_on(fd)[0])
        assert os.readlink("/proc/self/fd/%d" % fd) == os.readlink("/proc/self/fd/100") == CHIP
        assert info(fd, 1).flags == V2_INPUT and events_dir_entries() == before
        needs_waking(fd)
        # Both copies stand on the one FIFO, each keeping its close-on-exec,
        # the open file its O_NONBLOCK.
        made = sorted(set(events_dir_entries()) - set(before))
        assert len(made) == 1 and len(events_dir_entries()) == len(before) + 1
        fifo = os.stat(os.path.join(os.environ["DEVSIM_WORLD"] + ".events", made[0]))
        assert stands_on(fd) == stands_on(copy) == (stat.S_IFIFO, fifo.st_dev, fifo.st_ino)
        assert (os.get_inheritable(fd), os.get_inheritable(copy)) == (False, True)
        assert not os.get_blocking(fd) and fcntl.fcntl(fd, fcntl.F_GETFL) & os.O_ACCMODE == os.O_RDONLY
        assert errno_of(os.read, copy, 4096) == errno.EAGAIN
    finally:
        os.close(copy)
        os.close(fd)
    assert events_dir_entries() == before


def another_process_requests(line):
    done = subprocess.run([sys.executable, "-c", """if 1:
        import os, sys
        sys.path.insert(0, %r)
        from test_gpio_v2 import request, V2_INPUT
        os.close(request(os.open(%r, os.O_RDONLY), [%d], V2_INPUT))
        """ % (os.path.dirname(__file__), CHIP, line)], capture_output=True, text=True, timeout=60)
    assert done.returncode == 0, done.stderr


@pytest.mark.parametrize("wait", ["select", "epoll"])
def test_a_wait_begun_before_the_first_watch_wakes_for_its_changes(no_leak, chip_fd, wait):
    woke, started = [], threading.Event()
    ep = select.epoll()
    ep.register(chip_fd, select.EPOLLIN)

    def waiter():
        start = time.monotonic()
        started.set()
        ready = select.select([chip_fd], [], [], 20)[0] if wait == "select" else ep.poll(20)
        woke.append((bool(ready), time.monotonic() - start))

    thread = threading.Thread(target=waiter)
    thread.start()
    try:
        assert sleeping(thread, started)  # in its wait
        info(chip_fd, 5, watch=True)
        another_process_requests(5)
    finally:
        thread.join(timeout=30)
        ep.close()
    assert woke and woke[0][0] and woke[0][1] < 10
    assert [c.event_type for c in changes(chip_fd)] == [CHANGED_REQUESTED, CHANGED_RELEASED]
