"""Planned readiness (devsim.poll_events) seen through epoll, as poll and
select see it: epoll_wait, epoll_pwait and epoll_pwait2 on simulated
descriptors, and the event loops built on them."""

import asyncio
import ctypes
import errno
import functools
import os
import platform
import select
import selectors
import subprocess
import sys

import pytest

import devsim
from test_gpio import errno_of

CHIP, OTHER, ADAPTER = "/dev/gpiochip0", "/dev/gpiochip1", "/dev/i2c-3"
libc = ctypes.CDLL(None, use_errno=True)
EPOLL_CTL_ADD = 1


class EpollEvent(ctypes.Structure):
    # x86 packs struct epoll_event (12 bytes); the other architectures align its data.
    _pack_ = 1 if platform.machine() in ("x86_64", "i386", "i686") else 0
    _fields_ = [("events", ctypes.c_uint32), ("data", ctypes.c_uint64)]


class Timespec(ctypes.Structure):
    _fields_ = [("tv_sec", ctypes.c_long), ("tv_nsec", ctypes.c_long)]


def epoll_ctl(epfd, op, fd, events, data):
    ev = EpollEvent(events, data)
    if libc.epoll_ctl(epfd, op, fd, ctypes.byref(ev)) != 0:
        raise OSError(ctypes.get_errno(), os.strerror(ctypes.get_errno()))


def wait_with(name):
    """A wait through the named C function: [(events, data)] or OSError."""
    def wait(epfd, max_events=8, timeout_ms=0):
        events = (EpollEvent * max_events)()
        if name == "epoll_wait":
            n = libc.epoll_wait(epfd, events, max_events, timeout_ms)
        elif name == "epoll_pwait":
            n = libc.epoll_pwait(epfd, events, max_events, timeout_ms, None)
        else:
            timeout = Timespec(timeout_ms // 1000, timeout_ms % 1000 * 1000000)
            n = libc.epoll_pwait2(epfd, events, max_events, ctypes.byref(timeout), None)
        if n < 0:
            raise OSError(ctypes.get_errno(), os.strerror(ctypes.get_errno()))
        return [(events[i].events, events[i].data) for i in range(n)]
    return wait


@functools.lru_cache(maxsize=None)
def pwait2_missing():
    """qemu-user (the ARM wheels' suites) has no epoll_pwait2 and answers ENOSYS."""
    epfd = libc.epoll_create1(0)
    events = (EpollEvent * 1)()
    r = libc.epoll_pwait2(epfd, events, 1, ctypes.byref(Timespec(0, 0)), None)
    missing = r < 0 and ctypes.get_errno() == errno.ENOSYS
    os.close(epfd)
    return missing


@pytest.fixture(params=["epoll_wait", "epoll_pwait", "epoll_pwait2"])
def name(request):
    if request.param == "epoll_pwait2" and pwait2_missing():
        pytest.skip("epoll_pwait2 answers ENOSYS here (qemu-user does not implement it)")
    return request.param


@pytest.fixture
def chips():
    devsim.gpio_chip(CHIP, 4)
    devsim.gpio_chip(OTHER, 4)
    devsim.i2c_adapter(ADAPTER)


@pytest.fixture
def chip_fd(no_leak, chips):
    fd = os.open(CHIP, os.O_RDONLY | os.O_NONBLOCK)
    yield fd
    os.close(fd)


@pytest.fixture
def epfd(no_leak):
    fd = libc.epoll_create1(os.O_CLOEXEC)
    assert fd >= 0
    yield fd
    os.close(fd)


@pytest.fixture
def ep(no_leak):
    with select.epoll() as ep:
        yield ep


def test_a_planned_event_is_reported_once_with_the_callers_data(chip_fd, epfd, name):
    wait = wait_with(name)
    epoll_ctl(epfd, EPOLL_CTL_ADD, chip_fd, select.EPOLLIN | select.EPOLLPRI, 0xC0FFEE0012345678)
    assert wait(epfd) == []
    devsim.poll_events(CHIP, select.POLLPRI | select.POLLERR)
    assert wait(epfd, timeout_ms=5000) == [(select.EPOLLPRI | select.EPOLLERR, 0xC0FFEE0012345678)]
    assert wait(epfd) == []
    log = [(e["request"], e["result"], e["revents"], e.get("injected", False)) for e in devsim.log()
           if e["request"] == name]
    assert log == [(name, 0, 0, False), (name, 1, select.EPOLLPRI | select.EPOLLERR, True), (name, 0, 0, False)]


def test_idle_waits_fold_into_one_entry(chip_fd, epfd, name):
    wait = wait_with(name)
    epoll_ctl(epfd, EPOLL_CTL_ADD, chip_fd, select.EPOLLIN, 7)
    devsim.clear_log()
    for _ in range(3):
        assert wait(epfd) == []
    assert wait(epfd, timeout_ms=1) == []  # another timeout is another request
    devsim.poll_events(CHIP, select.POLLIN)
    assert wait(epfd) == [(select.EPOLLIN, 7)]
    assert wait(epfd) == []
    devsim.fail(CHIP, name, errno.EINTR)
    devsim.fail(CHIP, name, errno.EINTR)
    for _ in range(2):  # planned answers do not fold
        assert errno_of(wait, epfd) == errno.EINTR
    got = [(e["result"], e["timeout_ns"], e.get("repeats", 1), e.get("injected", False)) for e in devsim.log()
           if e["request"] == name]
    assert got == [(0, 0, 3, False), (0, 1000000, 1, False), (1, 0, 1, True), (0, 0, 1, False),
                   (-errno.EINTR, 0, 1, True), (-errno.EINTR, 0, 1, True)]


def test_a_planned_failure_answers_the_wait(chip_fd, epfd, name):
    epoll_ctl(epfd, EPOLL_CTL_ADD, chip_fd, select.EPOLLIN, 1)
    devsim.fail(CHIP, name, errno.EINTR)
    assert errno_of(wait_with(name), epfd) == errno.EINTR
    assert wait_with(name)(epfd) == []


def test_events_beyond_the_callers_room_wait_for_the_next_call(no_leak, chips, epfd):
    fds = [os.open(path, os.O_RDONLY) for path in (CHIP, OTHER)]
    for data, fd in enumerate(fds):
        epoll_ctl(epfd, EPOLL_CTL_ADD, fd, select.EPOLLIN, data)
    devsim.poll_events(CHIP, select.POLLIN)
    devsim.poll_events(OTHER, select.POLLIN)
    wait = wait_with("epoll_wait")
    first, second = wait(epfd, max_events=1), wait(epfd, max_events=1)
    assert sorted(first + second) == [(select.EPOLLIN, 0), (select.EPOLLIN, 1)]
    assert wait(epfd) == []
    for fd in fds:
        os.close(fd)


def test_oneshot_is_disarmed_until_modified(chip_fd, ep):
    ep.register(chip_fd, select.EPOLLIN | select.EPOLLONESHOT)
    devsim.poll_events(CHIP, select.POLLIN, times=2)
    assert ep.poll(0) == [(chip_fd, select.EPOLLIN)]
    assert ep.poll(0) == []  # the second planned event waits for the next arming
    ep.modify(chip_fd, select.EPOLLIN | select.EPOLLONESHOT)
    assert ep.poll(0) == [(chip_fd, select.EPOLLIN)]


def test_the_interest_list_is_the_kernels(chip_fd, ep):
    adapter = os.open(ADAPTER, os.O_RDWR)
    # i2c-dev has no poll: the kernel refuses it, and nothing is remembered.
    assert errno_of(ep.register, adapter, select.EPOLLIN) == errno.EPERM
    assert errno_of(ep.modify, chip_fd, select.EPOLLIN) == errno.ENOENT
    ep.register(chip_fd, select.EPOLLIN)
    assert errno_of(ep.register, chip_fd, select.EPOLLIN) == errno.EEXIST
    ep.unregister(chip_fd)
    devsim.poll_events(CHIP, select.POLLIN)
    assert ep.poll(0) == []  # no longer a member
    # A copy of the epoll descriptor is the same set.
    ep.register(chip_fd, select.EPOLLIN)
    devsim.poll_events(CHIP, select.POLLIN)
    copy = select.epoll.fromfd(os.dup(ep.fileno()))
    assert copy.poll(0) == [(chip_fd, select.EPOLLIN)]
    copy.close()
    os.close(adapter)


def test_a_closed_member_is_no_longer_reported(chips, ep):
    fd = os.open(CHIP, os.O_RDONLY)
    ep.register(fd, select.EPOLLIN)
    os.close(fd)
    devsim.poll_events(CHIP, select.POLLIN)
    other = os.open(OTHER, os.O_RDONLY)  # likely the same number, another file
    assert ep.poll(0) == []
    os.close(other)


def test_an_event_planned_by_another_process(chip_fd, ep):
    ep.register(chip_fd, select.EPOLLIN)
    subprocess.run([sys.executable, "-c", "import devsim, select; devsim.poll_events(%r, select.POLLIN)" % CHIP],
                   check=True, timeout=60)
    assert ep.poll(5) == [(chip_fd, select.EPOLLIN)]


def test_a_forked_child_waits_on_the_same_set(chip_fd, ep):
    ep.register(chip_fd, select.EPOLLIN)
    devsim.poll_events(CHIP, select.POLLIN)
    pid = os.fork()
    if pid == 0:
        # The child's copy of the epoll descriptor is the same epoll file.
        os._exit(0 if ep.poll(5) == [(chip_fd, select.EPOLLIN)] else 1)
    _, status = os.waitpid(pid, 0)
    assert os.waitstatus_to_exitcode(status) == 0
    assert ep.poll(0) == []  # the child's wait took the event


def test_a_traced_real_file_keeps_its_real_readiness(no_leak):
    master, slave = os.openpty()
    name = os.ttyname(slave)
    devsim.trace(name)
    fd = os.open(name, os.O_RDWR | os.O_NOCTTY)
    ep = select.epoll()
    ep.register(fd, select.EPOLLIN)
    devsim.poll_events(name, select.POLLHUP)
    assert ep.poll(0) == [(fd, select.EPOLLHUP)]
    assert ep.poll(0) == []
    os.write(master, b"x\n")
    assert ep.poll(5) == [(fd, select.EPOLLIN)]
    ep.close()
    for each in (fd, slave, master):
        os.close(each)


def test_a_selectors_loop_wakes_for_the_planned_event(chip_fd):
    with selectors.DefaultSelector() as sel:
        assert isinstance(sel, selectors.EpollSelector)
        sel.register(chip_fd, selectors.EVENT_READ, data="chip")
        devsim.poll_events(CHIP, select.POLLIN)
        ready = sel.select(timeout=5)
        assert [(key.data, mask) for key, mask in ready] == [("chip", selectors.EVENT_READ)]
        assert sel.select(timeout=0) == []


def test_asyncio_add_reader_is_called_for_the_planned_event(chip_fd):
    async def main():
        loop = asyncio.get_running_loop()
        woke = asyncio.Event()
        loop.add_reader(chip_fd, woke.set)
        devsim.poll_events(CHIP, select.POLLIN)
        await asyncio.wait_for(woke.wait(), 5)
        loop.remove_reader(chip_fd)

    asyncio.run(main())
