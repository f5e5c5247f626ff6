"""Every way a program reaches a simulated device besides open and ioctl:
copies of its descriptor, stat and access of its path, the sysfs beside
/dev, stdio streams; and the programs the simulator cannot reach."""

import ctypes
import errno
import fcntl
import os
import select
import shutil
import stat
import subprocess

import pytest

import devsim
from testkit.uapi import GPIO_GET_CHIPINFO_IOCTL, GPIOLINE_FLAG_KERNEL, I2C_SLAVE, REQ_OUTPUT, GpiochipInfo
from test_gpio import errno_of, line_info, request, set_values
from test_clients import RUN

ADAPTER, CHIP = "/dev/i2c-3", "/dev/gpiochip0"


@pytest.fixture
def devices():
    memory = devsim.i2c_adapter(ADAPTER).device(0x50, memory=16)
    chip = devsim.gpio_chip(CHIP, 8, label="sim")
    return memory, chip


def chip_name(fd):
    info = GpiochipInfo()
    fcntl.ioctl(fd, GPIO_GET_CHIPINFO_IOCTL, info)
    return info.label


@pytest.mark.parametrize("copy", [
    os.dup,
    lambda fd: os.dup2(fd, 200),
    lambda fd: os.dup2(fd, 201, inheritable=False),  # dup3 with O_CLOEXEC
    lambda fd: fcntl.fcntl(fd, fcntl.F_DUPFD, 300),
    lambda fd: fcntl.fcntl(fd, fcntl.F_DUPFD_CLOEXEC, 300),
])
def test_a_copy_of_a_descriptor_is_the_same_open_file(no_leak, devices, copy):
    memory, _ = devices
    fd = os.open(ADAPTER, os.O_RDWR)
    fcntl.ioctl(fd, I2C_SLAVE, 0x50)
    other = copy(fd)
    os.close(fd)
    # The I2C_SLAVE binding belongs to the open file, which the copy still holds.
    assert os.write(other, b"\x04\xaa") == 2
    assert memory.memory[4] == 0xAA
    os.close(other)


def test_a_line_handle_is_held_until_its_last_copy_is_closed(no_leak, devices):
    chip_fd = os.open(CHIP, os.O_RDONLY)
    handle = request(chip_fd, [1], REQ_OUTPUT)
    copy = os.dup(handle)
    os.close(handle)
    set_values(copy, 1)
    assert devices[1].level(1) == 1
    assert errno_of(request, chip_fd, [1], REQ_OUTPUT) == errno.EBUSY
    os.close(copy)
    assert line_info(chip_fd, 1).flags & GPIOLINE_FLAG_KERNEL == 0  # it stays an output
    os.close(chip_fd)


@pytest.mark.kernel_ioctl_answer
def test_dup2_over_a_simulated_descriptor_closes_it(no_leak, devices):
    chip_fd = os.open(CHIP, os.O_RDONLY)
    handle = request(chip_fd, [2], REQ_OUTPUT)
    null = os.open(os.devnull, os.O_RDONLY)
    os.dup2(null, handle)  # the kernel closes the handle: its line is free again
    os.close(null)
    assert line_info(chip_fd, 2).flags & GPIOLINE_FLAG_KERNEL == 0  # it stays an output
    assert errno_of(fcntl.ioctl, handle, GPIO_GET_CHIPINFO_IOCTL, GpiochipInfo()) == errno.ENOTTY
    os.close(handle)
    os.close(chip_fd)


def test_a_stream_on_a_copy_reaches_the_device(no_leak, devices):
    fd = os.open(CHIP, os.O_RDONLY)
    with os.fdopen(os.dup(fd), "rb", buffering=0) as f:
        assert chip_name(f.fileno()) == b"sim"
        # A chip's read() waits for line-info changes: non-blocking, the copy
        # says there is none yet (None) instead of reading /dev/null's end (b"").
        os.set_blocking(f.fileno(), False)
        assert f.read(4096) is None
    os.close(fd)


@pytest.mark.parametrize("path, major, minor", [(ADAPTER, 89, 3), (CHIP, 254, 0)])
def test_a_device_file_is_a_character_device(no_leak, devices, path, major, minor):
    fd, dev = os.open(path, os.O_RDONLY), os.open("/dev", os.O_RDONLY)
    for st in (os.stat(path), os.lstat(path), os.fstat(fd), os.stat(os.path.basename(path), dir_fd=dev)):
        assert stat.S_ISCHR(st.st_mode)
        assert (os.major(st.st_rdev), os.minor(st.st_rdev)) == (major, minor)
    os.close(fd)
    os.close(dev)
    assert os.access(path, os.R_OK | os.W_OK) and not os.access(path, os.X_OK)
    assert errno_of(os.readlink, path) == errno.EINVAL
    # statx, as coreutils asks (major and minor in hex)
    done = subprocess.run(["stat", "-c", "%F %t %T", path], capture_output=True, text=True)
    assert done.stdout == "character special file %x %x\n" % (major, minor)


def test_paths_that_are_not_simulated_stay_real(devices):
    assert not os.path.exists("/dev/i2c-9")
    assert os.stat("/dev/null").st_rdev == os.makedev(1, 3)


def test_sysfs_shows_the_simulated_adapters_and_chips(devices):
    devsim.gpio_chip("/dev/gpiochip4", 2)
    assert sorted(os.listdir("/sys/bus/gpio/devices")) == ["gpiochip0", "gpiochip4"]
    with open("/sys/bus/gpio/devices/gpiochip4/dev") as f:
        assert f.read() == "254:4\n"
    assert os.listdir("/sys/class/i2c-dev") == ["i2c-3"]
    with open("/sys/class/i2c-dev/i2c-3/dev") as f:
        assert f.read() == "89:3\n"
    devsim.i2c_adapter("/dev/i2c-5", name="x" * 47)
    for sysfs in ("/sys/class/i2c-dev/i2c-%d/name", "/sys/bus/i2c/devices/i2c-%d/name"):
        with open(sysfs % 3) as f:
            assert f.read() == "devsim I2C adapter\n"
        with open(sysfs % 5) as f:
            assert f.read() == "x" * 47 + "\n"
    devsim.reset()
    # What the world no longer has is left to the real sysfs (none here).
    assert not os.path.exists("/sys/bus/gpio/devices/gpiochip4")


def test_fopen_of_a_device_goes_through_the_simulator(no_leak, devices):
    libc = ctypes.CDLL(None, use_errno=True)
    libc.fopen.restype = ctypes.c_void_p
    libc.fopen.argtypes = [ctypes.c_char_p, ctypes.c_char_p]
    libc.fread.argtypes = [ctypes.c_void_p, ctypes.c_size_t, ctypes.c_size_t, ctypes.c_void_p]
    libc.fclose.argtypes = [ctypes.c_void_p]
    f = libc.fopen(ADAPTER.encode(), b"r")
    assert f
    buf = ctypes.create_string_buffer(4)
    # No client address bound: the read goes to address 0, where nobody answers.
    assert libc.fread(buf, 1, 4, f) == 0 and ctypes.get_errno() == errno.ENXIO
    assert libc.fclose(f) == 0
    requests = [(e["path"], e["request"]) for e in devsim.log()]
    assert requests == [(ADAPTER, "open"), (ADAPTER, "read"), (ADAPTER, "close")]
    f = libc.fopen(b"/sys/bus/gpio/devices/gpiochip0/dev", b"r")
    assert f and libc.fread(buf, 1, 4, f) == 4 and buf.raw == b"254:"
    libc.fclose(f)


def test_a_statically_linked_program_is_refused_at_start(tmp_path):
    source = tmp_path / "static.c"
    source.write_text('#include <fcntl.h>\nint main(void) { return open("/dev/i2c-3", O_RDWR) < 0; }\n')
    program = tmp_path / "static"
    if shutil.which("cc") is None:
        pytest.skip("no C compiler (cc) to build a static program with")
    if subprocess.run(["cc", "-static", "-o", str(program), str(source)], capture_output=True).returncode:
        pytest.skip("no static C library to link with")
    done = subprocess.run([RUN, "--", str(program)], capture_output=True, text=True, timeout=120)
    assert done.returncode == 2 and "statically linked" in done.stderr


def test_poll_and_epoll_answer_as_the_kernel_files_do(no_leak, devices):
    chip_fd = os.open(CHIP, os.O_RDONLY | os.O_NONBLOCK)
    adapter_fd = os.open(ADAPTER, os.O_RDWR)
    # A chip is polled for line-info events (none here): never ready, and epoll takes it.
    ep = select.epoll()
    ep.register(chip_fd, select.EPOLLIN | select.EPOLLOUT)
    assert ep.poll(0) == []
    ep.close()
    assert select.select([chip_fd], [chip_fd], [], 0) == ([], [], [])
    # i2c-dev has no poll of its own: always ready, and epoll refuses it.
    assert select.select([adapter_fd], [adapter_fd], [], 0) == ([adapter_fd], [adapter_fd], [])
    ep = select.epoll()
    assert errno_of(ep.register, adapter_fd, select.EPOLLIN) == errno.EPERM
    ep.close()
    # The access mode is the one it was opened with, whatever stands for it.
    assert fcntl.fcntl(chip_fd, fcntl.F_GETFL) & (os.O_ACCMODE | os.O_NONBLOCK) == os.O_RDONLY | os.O_NONBLOCK
    os.close(chip_fd)
    os.close(adapter_fd)
