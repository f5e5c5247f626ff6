"""A forked child's copy of an open SerialBus and the parent's exclusive claim.

Exclusive mode is a flag of the tty, shared by every descriptor of it, and a
forked child holds a copy of the parent's descriptor. The child freeing its
copy, closing it or just exiting must not clear the flag while the parent's
port is open; when the parent has closed its port and claimed the device
again, the child's late release must not clear that new claim either.

Each case is a child interpreter that forks for real. The flag is read with
TIOCGEXCL through a third descriptor of the tty (as root, CAP_SYS_ADMIN lets
that open through exclusive mode; the flag is reported all the same).
"""

import pytest

from conftest import run_python

pytestmark = pytest.mark.kernel_tty  # the child opens a SerialBus on a pty

PROGRAM = """
import fcntl, os, struct, sys
import lorv

TIOCGEXCL = 0x80045440
order, release = sys.argv[1], sys.argv[2]

def exclusive(fd):
    return struct.unpack("i", fcntl.ioctl(fd, TIOCGEXCL, b"\\0" * 4))[0]

master, slave = os.openpty()
path = os.ttyname(slave)
os.close(slave)
bus = lorv.SerialBus(path, 9600, None, None, None)
bus.open()
third = os.open(path, os.O_RDWR | os.O_NOCTTY)
go_read, go_write = os.pipe()

child = os.fork()
if child == 0:
    if order == "parent first":
        os.read(go_read, 1)  # until the parent has closed and claimed again
    if release == "close":
        bus.close()
    elif release == "free":
        del bus
    if release != "exit":
        held = [fd for fd in os.listdir("/proc/self/fd") if os.path.realpath(f"/proc/self/fd/{fd}") == path]
        os._exit(0 if len(held) == 1 else 3)  # only `third` is left
    sys.exit(0)  # the copy goes with the interpreter's finalization

if order == "parent first":
    bus.close()
    print("after close", exclusive(third))
    bus = lorv.SerialBus(path, 9600, None, None, None)
    bus.open()
    os.write(go_write, b"x")
pid, status = os.waitpid(child, 0)
print("child status", status)
print("after child", exclusive(third))
bus.write([0x55])
print("port works", os.read(master, 1) == b"\\x55")
bus.close()
print("after close", exclusive(third))
"""


@pytest.mark.parametrize("order", ["child first", "parent first"])
@pytest.mark.parametrize("release", ["close", "free", "exit"])
def test_forked_copy_leaves_the_claim_to_its_opener(order, release):
    child = run_python(PROGRAM, order, release)
    assert child.returncode == 0, child.stderr
    expected = ["child status 0", "after child 1", "port works True", "after close 0"]
    if order == "parent first":
        expected.insert(0, "after close 0")
    assert child.stdout.splitlines() == expected
