"""What the request log keeps: everything by default, nothing, a filter by
path and request, the newest N; and the log file of a run."""

import errno
import fcntl
import json
import os
import subprocess

import pytest

import devsim
from kernel_abi import I2C_SLAVE
from test_clients import RUN

ADAPTER = "/dev/i2c-3"


@pytest.fixture
def log_choice():
    yield devsim.log_options
    devsim.log_options()  # reset() keeps the choice: back to everything


@pytest.fixture
def adapter():
    devsim.i2c_adapter(ADAPTER).device(0x50, memory=16)
    fd = os.open(ADAPTER, os.O_RDWR)
    fcntl.ioctl(fd, I2C_SLAVE, 0x50)
    yield fd
    os.close(fd)


def requests():
    return [e["request"] for e in devsim.log()]


def test_log_off_keeps_nothing_and_faults_still_work(log_choice, adapter):
    log_choice(enabled=False)
    devsim.clear_log()  # the open and I2C_SLAVE of the fixture
    os.write(adapter, b"\x00\x01")
    devsim.fail(ADAPTER, "write", errno.EIO)
    with pytest.raises(OSError) as info:
        os.write(adapter, b"\x00\x02")
    assert info.value.errno == errno.EIO
    assert devsim.log() == []
    log_choice()
    os.write(adapter, b"\x00\x03")
    assert requests() == ["write"] and devsim.log()[0]["buf"] == b"\x00\x03"


@pytest.mark.parametrize("choice, expected", [
    ({"keep": 2}, [("write", b"\x02"), ("write", b"\x03")]),
    ({"request": "write", "path": ADAPTER}, [("write", b"\x01"), ("write", b"\x02"), ("write", b"\x03")]),
    ({"path": "/dev/i2c-9"}, []),
    ({"request": "close"}, []),
])
def test_log_keeps_what_was_chosen(log_choice, adapter, choice, expected):
    log_choice(**choice)
    devsim.clear_log()
    for value in (1, 2, 3):
        os.write(adapter, bytes([value]))
    assert [(e["request"], e["buf"]) for e in devsim.log()] == expected


@pytest.mark.parametrize("bad", [{"keep": 0}, {"request": "WRITE"}])
def test_bad_log_choice_is_refused(log_choice, bad):
    with pytest.raises(ValueError):
        log_choice(**bad)


def test_sim_run_writes_the_log_file(tmp_path):
    config = tmp_path / "devices.json"
    config.write_text(json.dumps({"gpio": [{"path": "/dev/gpiochip0", "lines": 4}]}))
    log = tmp_path / "log.jsonl"
    code = "import os; os.close(os.open('/dev/gpiochip0', os.O_RDONLY))"
    for choice, expected in ((["--log", "request=open"], ["open"]), (["--log", "off"], []),
                             ([], ["open", "close"])):
        done = subprocess.run([RUN, "--config", str(config), "--log-file", str(log)] + choice +
                              ["--", "python3", "-c", code], capture_output=True, text=True, timeout=120)
        assert done.returncode == 0, done.stderr
        entries = [json.loads(line) for line in log.read_text().splitlines()]
        assert [e["request"] for e in entries] == expected
        assert all(e["path"] == "/dev/gpiochip0" for e in entries)
    done = subprocess.run([RUN, "--log", "keep=x", "--", "true"], capture_output=True, text=True, timeout=120)
    assert done.returncode == 2 and "--log keep=x" in done.stderr
