"""A GPIO chip taken away while lorv's GPIO holds one of its lines, as when a
USB GPIO expander is pulled out or its driver unbound: a gpio-sim device of
the test's own, made in configfs, is unbound from its driver or switched
off (its configfs "live" set to 0) with the line held."""

import gc
import os

import pytest

import lorv
from testkit.fault_table import FAULTS, outcome

pytestmark = pytest.mark.kernel_lane

CONFIGFS = "/sys/kernel/config/gpio-sim"
UNBIND = "/sys/bus/platform/drivers/gpio-sim/unbind"


def write(path, text):
    with open(path, "w") as f:
        f.write(text)


def read(path):
    with open(path) as f:
        return f.read().strip()


@pytest.fixture
def chip(devices):
    """A gpio-sim device of four lines, made for the test and removed after
    it: (its chip's /dev path, its configfs folder, its platform device)."""
    if not os.path.isdir(CONFIGFS):
        pytest.skip("no gpio-sim configfs in this guest")
    folder = f"{CONFIGFS}/lorv-gone-{os.getpid()}"
    os.mkdir(folder)
    os.mkdir(f"{folder}/bank0")
    write(f"{folder}/bank0/num_lines", "4")
    write(f"{folder}/bank0/label", "lorv-gone")
    write(f"{folder}/live", "1")
    yield f"/dev/{read(f'{folder}/bank0/chip_name')}", folder, read(f"{folder}/dev_name")
    if read(f"{folder}/live") == "1":
        write(f"{folder}/live", "0")
    os.rmdir(f"{folder}/bank0")
    os.rmdir(folder)


def open_fds():
    return sorted(os.listdir("/proc/self/fd"))


def unbind(folder, device):
    write(UNBIND, device)


def switch_off(folder, device):
    write(f"{folder}/live", "0")


@pytest.mark.parametrize("take_away", [unbind, switch_off], ids=["driver unbound", "configfs live 0"])
def test_chip_taken_away_with_lines_held(chip, take_away):
    path, folder, device = chip
    gc.collect()  # what earlier tests left for the collector goes first
    before = open_fds()
    output = lorv.GPIO(path, 2, "out", "high")
    input_ = lorv.GPIO(path, 1, "in", "low")
    output.set_state("low")
    assert input_.get_state() == "low"
    take_away(folder, device)
    assert not os.path.exists(path)
    answers = {"gpio-gone-set": outcome(lambda: output.set_state("high")),
               "gpio-gone-get": outcome(input_.get_state)}
    # Freeing the instances gives the line handles and the chip back to the
    # kernel, which frees what is left of the chip then.
    del output, input_
    gc.collect()
    assert set(open_fds()) - set(before) == set()
    assert answers == {row: FAULTS[row].answer for row in answers}
