"""I2CBus end to end under the device simulator. The request log shows
what reached the "kernel", not just what came back."""

import errno
import gc
import os

import pytest

import lorv
from conftest import open_fds

devsim = pytest.importorskip("devsim", reason="needs the device simulator (run under sim/run)")
if not devsim.loaded():  # installed with lorv, but this process is in no simulated world
    pytest.skip("needs the device simulator (run under sim/run)", allow_module_level=True)

PATH = "/dev/i2c-7"
I2C_M_RD = 0x0001


class Adapter:
    def __init__(self):
        self.adapter = devsim.i2c_adapter(PATH)
        self.eeprom = self.adapter.device(0x50, memory=bytes(range(256)))
        self.adapter.nack(0x51)
        self.adapter.busy(0x52)


@pytest.fixture
def adapter(no_fd_leak):
    devsim.reset()
    yield Adapter()
    gc.collect()
    assert devsim.open_descriptors() == []


def requests(path=PATH):
    return [e["request"] for e in devsim.log(path)]


def rdwr_messages():
    return [e["msgs"] for e in devsim.log(PATH) if e["request"] == "I2C_RDWR"]


def test_constructor_opens_the_adapter_at_address_zero(adapter):
    bus = lorv.I2CBus(0x50, PATH)
    log = devsim.log(PATH)
    assert [e["request"] for e in log] == ["open", "I2C_SLAVE", "I2C_PEC"]
    assert log[1]["arg"] == 0 and log[2]["arg"] == 0
    del bus
    assert requests()[-1] == "close"


def test_first_transfer_rebinds_then_goes_straight_to_the_request(adapter):
    bus = lorv.I2CBus(0x50, PATH)
    devsim.clear_log()
    assert bus.read(4) == [0, 1, 2, 3]
    log = devsim.log(PATH)
    assert [e["request"] for e in log] == ["open", "I2C_SLAVE", "I2C_PEC", "close", "I2C_RDWR"]
    assert log[1]["arg"] == 0x50
    devsim.clear_log()
    assert bus.read(2) == [4, 5]
    bus.write([0x10, 0xAB])
    assert requests() == ["I2C_RDWR", "I2C_RDWR"]


def test_read_sends_one_read_message(adapter):
    bus = lorv.I2CBus(0x50, PATH)
    bus.write([0x20])
    devsim.clear_log()
    assert bus.read(16) == list(range(0x20, 0x30))
    (msgs,) = rdwr_messages()
    assert len(msgs) == 1
    assert (msgs[0]["addr"], msgs[0]["flags"], msgs[0]["len"]) == (0x50, I2C_M_RD, 16)


@pytest.mark.parametrize("data", [[0x05, 1, 2], (0x05, 1, 2), bytes([5, 1, 2]), bytearray([5, 1, 2]), range(5, 6)])
def test_write_sends_the_bytes_given_in_one_message(adapter, data):
    bus = lorv.I2CBus(0x50, PATH)
    bus.write(data)
    (msgs,) = rdwr_messages()
    assert len(msgs) == 1
    assert (msgs[0]["addr"], msgs[0]["flags"]) == (0x50, 0)
    assert bytes(msgs[0]["buf"]) == bytes(data)
    assert msgs[0]["len"] == len(bytes(data))


def test_eeprom_round_trip(adapter):
    bus = lorv.I2CBus(0x50, PATH)
    bus.write([0x80, 0xDE, 0xAD, 0xBE, 0xEF])
    bus.write([0x80])
    assert bus.read(4) == [0xDE, 0xAD, 0xBE, 0xEF]
    assert bytes(adapter.eeprom.memory)[0x80:0x84] == b"\xde\xad\xbe\xef"


def test_zero_length_transfers_send_len_zero(adapter):
    bus = lorv.I2CBus(0x50, PATH)
    assert bus.read(0) == []
    bus.write([])
    msgs = rdwr_messages()
    assert [(m[0]["flags"], m[0]["len"]) for m in msgs] == [(I2C_M_RD, 0), (0, 0)]


@pytest.mark.parametrize("address", [0x51, 0x30])  # does not acknowledge; nobody there
def test_peripheral_that_does_not_acknowledge(adapter, address):
    bus = lorv.I2CBus(address, PATH)
    for _ in range(2):  # usable after each failure
        with pytest.raises(ValueError) as info:
            bus.read(1)
        assert info.value.args == ("Failed to read from I2C bus",)
        with pytest.raises(ValueError) as info:
            bus.write([1])
        assert info.value.args == ("Failed to write to I2C bus",)


@pytest.mark.parametrize("address", [0x80, 0xFF, 0x52])  # no ten-bit mode; held by a kernel driver
def test_refused_binding_fails_every_call_and_is_retried(adapter, address):
    bus = lorv.I2CBus(address, PATH)
    before = open_fds()
    for _ in range(3):
        with pytest.raises(ValueError, match="^Failed to read from I2C bus$"):
            bus.read(1)
        with pytest.raises(ValueError, match="^Failed to write to I2C bus$"):
            bus.write([1])
    assert open_fds() == before
    slaves = [e for e in devsim.log(PATH) if e["request"] == "I2C_SLAVE"]
    assert [e["arg"] for e in slaves] == [0] + [address] * 6
    assert "I2C_RDWR" not in requests()


def test_failed_rebinding_keeps_the_old_descriptor_and_retries(adapter):
    bus = lorv.I2CBus(0x50, PATH)
    devsim.fail(PATH, "open", errno.ENOENT)  # the device file vanished
    with pytest.raises(ValueError, match="^Failed to write to I2C bus$"):
        bus.write([0])
    assert "close" not in requests()
    bus.write([0])  # the next call binds
    assert bus.read(1) == [0]


@pytest.mark.parametrize("request_name", ["I2C_SLAVE", "I2C_PEC"])
def test_failed_rebinding_step_closes_the_new_descriptor(adapter, request_name):
    bus = lorv.I2CBus(0x50, PATH)
    before = open_fds()
    devsim.fail(PATH, request_name, errno.EIO)
    with pytest.raises(ValueError, match="^Failed to read from I2C bus$"):
        bus.read(1)
    assert open_fds() == before
    assert bus.read(1) == [0]


def test_transfer_is_not_retried_on_eintr(adapter):
    bus = lorv.I2CBus(0x50, PATH)
    bus.read(1)
    devsim.fail(PATH, "I2C_RDWR", errno.EINTR)
    with pytest.raises(ValueError, match="^Failed to read from I2C bus$"):
        bus.read(1)
    assert requests().count("I2C_RDWR") == 2


def test_adapter_open_is_retried_while_interrupted(adapter):
    devsim.fail(PATH, "open", errno.EINTR, times=3)
    bus = lorv.I2CBus(0x50, PATH)
    assert requests().count("open") == 4
    assert bus.read(1) == [0]


def test_constructor_failures_name_the_path_and_leave_nothing_open(adapter, tmp_path):
    regular = tmp_path / "not-an-adapter"
    regular.write_bytes(b"")
    cases = [str(tmp_path / "missing"), str(regular), "/dev/null", "bad\0path"]
    for path in cases:
        with pytest.raises(ValueError) as info:
            lorv.I2CBus(0x50, path)
        assert info.value.args == ("Failed to open I2C bus at " + path,)
    for request_name in ("I2C_SLAVE", "I2C_PEC"):
        devsim.fail(PATH, request_name, errno.ENOTTY)
        with pytest.raises(ValueError) as info:
            lorv.I2CBus(0x50, PATH)
        assert info.value.args == ("Failed to open I2C bus at " + PATH,)
    assert devsim.open_descriptors() == []


ARGUMENT_ERRORS = [
    (lambda bus: bus.read(65536), OverflowError),
    (lambda bus: bus.read(-1), OverflowError),
    (lambda bus: bus.read("4"), TypeError),
    (lambda bus: bus.write("ab"), TypeError),
    (lambda bus: bus.write([256]), OverflowError),
    (lambda bus: bus.write(None), TypeError),
]


@pytest.mark.parametrize("call,exc", ARGUMENT_ERRORS)
def test_argument_errors_reach_nothing(adapter, call, exc):
    bus = lorv.I2CBus(0x50, PATH)
    devsim.clear_log()
    with pytest.raises(exc):
        call(bus)
    assert requests() == []


def test_write_longer_than_one_message_is_refused_without_sending(adapter):
    bus = lorv.I2CBus(0x50, PATH)
    bus.read(1)
    devsim.clear_log()
    with pytest.raises(ValueError) as info:
        bus.write(bytes(65536))
    assert info.value.args == ("Failed to write to I2C bus",)
    assert requests() == []


def test_two_instances_keep_their_own_binding(adapter):
    adapter.adapter.device(0x57, memory=bytes([0xEE] * 16))
    a, b = lorv.I2CBus(0x50, PATH), lorv.I2CBus(0x57, PATH)
    for _ in range(2):
        assert a.read(1) != [0xEE]
        assert b.read(1) == [0xEE]
    addrs = {m[0]["addr"] for m in rdwr_messages()}
    assert addrs == {0x50, 0x57}


def test_constructor_arguments_by_keyword(adapter):
    bus = lorv.I2CBus(path=PATH, address=0x50)
    assert bus.read(length=1) == [0]
    bus.write(data=[0])


def test_creating_and_freeing_many_instances_keeps_no_descriptor(adapter):
    before = open_fds()
    for _ in range(500):
        bus = lorv.I2CBus(0x50, PATH)
        bus.read(1)
        del bus
    assert open_fds() == before
    assert devsim.open_descriptors() == []


def test_reentry_during_write_conversion_is_refused(adapter):
    bus = lorv.I2CBus(0x50, PATH)
    seen = []

    class Item:
        def __index__(self):
            try:
                bus.read(1)
            except RuntimeError as e:
                seen.append(str(e))
            return 7

    bus.write([0, Item()])
    assert seen == ["Already borrowed"]
    assert bus.read(1) == [1]  # pointer after the write of two bytes at 0


class Mutating:
    """An item whose __index__ changes the list being written, as user code may."""

    def __init__(self, value, change):
        self.value, self.change = value, change

    def __index__(self):
        self.change()
        return self.value


def mutated_while_read():
    """(data, bytes a list's own iterator hands out) for lists that an item changes."""
    grows = [1]
    grows.append(Mutating(2, lambda: grows.append(3)))
    shrinks = [1, 0, 9, 9]
    shrinks[1] = Mutating(2, lambda: shrinks.__delitem__(slice(2, None)))
    # The item drops itself (the last reference but the one held while it converts).
    drops = [1, None, 4]
    drops[1] = Mutating(2, lambda: drops.__setitem__(1, 7))
    return [(grows, [1, 2, 3]), (shrinks, [1, 2]), (drops, [1, 2, 4])]


class ReversedList(list):
    def __iter__(self):
        return reversed(list(super().__iter__()))


class ReversedTuple(tuple):
    def __iter__(self):
        return reversed(list(super().__iter__()))


class LyingLength:
    """A sequence whose __len__ claims far fewer items than it has."""

    def __len__(self):
        return 1

    def __getitem__(self, i):
        if i >= 100:
            raise IndexError
        return i


WRITTEN_AS_ITERATED = [
    # (data, expected bytes): lengths around the transfer buffer kept inline,
    # every kind of sequence, subclasses that iterate their own way.
    *[(kind(range(n)), list(range(n))) for n in (0, 1, 63, 64, 65, 255)
      for kind in (list, tuple, bytes, bytearray, lambda r: r)],
    ([i & 0xFF for i in range(1000)], [i & 0xFF for i in range(1000)]),
    (ReversedList([1, 2, 3]), [3, 2, 1]),
    (ReversedTuple(range(70)), list(reversed(range(70)))),
    (LyingLength(), list(range(100))),  # the buffer outgrows what the length hint reserved
    ([True, False, Mutating(255, lambda: None)], [1, 0, 255]),
]


@pytest.mark.parametrize("data,expected", WRITTEN_AS_ITERATED + mutated_while_read(),
                         ids=lambda v: type(v).__name__ if not isinstance(v, list) or len(v) < 5 else "long")
def test_write_sends_the_items_as_the_sequence_iterates_them(adapter, data, expected):
    bus = lorv.I2CBus(0x50, PATH)
    bus.write([0])
    devsim.clear_log()
    bus.write(data)
    (msgs,) = rdwr_messages()
    assert msgs[0]["len"] == len(expected)
    assert list(msgs[0]["buf"])[:len(expected)] == expected


@pytest.mark.parametrize("data,message,exc", [
    ([1] * 70 + [256], "out of range integral type conversion attempted", OverflowError),
    # Short lists and tuples are read inline first: an item out of range there
    # is refused as on the general path, never wrapped into a byte.
    ([1] * 63 + [256], "out of range integral type conversion attempted", OverflowError),
    ((7, -1), "out of range integral type conversion attempted", OverflowError),
    ([2**64], "Python int too large to convert to C long", OverflowError),
    ((1, 2, "a"), "argument 'data': 'str' object cannot be interpreted as an integer", TypeError),
    ([Mutating(1, lambda: None), None], "argument 'data': 'NoneType' object cannot be interpreted as an integer",
     TypeError),
])
def test_a_bad_item_of_a_list_or_tuple_sends_nothing(adapter, data, message, exc):
    bus = lorv.I2CBus(0x50, PATH)
    bus.write([0])
    devsim.clear_log()
    with pytest.raises(exc) as info:
        bus.write(data)
    assert type(info.value) is exc
    assert info.value.args == (message,)
    assert requests() == []


@pytest.mark.parametrize("length", [1, 63, 64, 65, 256, 1000])
def test_reads_around_the_inline_buffer_return_every_byte(adapter, length):
    bus = lorv.I2CBus(0x50, PATH)
    bus.write([0])
    assert bus.read(length) == [i & 0xFF for i in range(length)]
