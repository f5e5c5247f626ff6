"""What the Python side names of the library, the library holds too: the
kinds of request it sends the model process, and a chip's most lines."""

import pathlib
import re

import pytest

import devsim
from devsim import _native, config
from devsim.model_host import ModelRequest

SOURCES = pathlib.Path(__file__).resolve().parents[1] / "src"


def declaration(pattern):
    """The first match of `pattern` in the library's headers."""
    for header in sorted(SOURCES.rglob("*.hpp")):
        found = re.search(pattern, header.read_text())
        if found:
            return found
    pytest.fail("no header under %s declares %s" % (SOURCES, pattern))


def test_the_model_request_kinds_are_the_librarys():
    body = declaration(r"enum class ModelRequest\s*:\s*\w+\s*\{([^}]*)\}").group(1)
    kinds = {}
    for item in body.split(","):
        name, _, value = item.strip().partition("=")
        if name:
            # kI2cWrite -> I2C_WRITE
            words = re.findall(r"[A-Z][a-z0-9]*", name.strip()[1:])
            kinds["_".join(w.upper() for w in words)] = int(value.strip(), 0)
    assert kinds == {kind.name: kind.value for kind in ModelRequest}


def test_a_chip_may_have_the_lines_the_library_holds():
    limit = int(declaration(r"kMaxChipLines\s*=\s*(\d+)").group(1))
    lib = _native.world()
    assert config.max_lines(lib) == limit
    devsim.gpio_chip("/dev/gpiochip7", limit)
    assert devsim.GpioChip("/dev/gpiochip7").level(limit - 1) == 0
    with pytest.raises(ValueError, match=r"gpio\[0\]\.lines: must be from 0 to %d" % limit):
        devsim.gpio_chip("/dev/gpiochip7", limit + 1)
