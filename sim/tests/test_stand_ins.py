"""The one list of stand-ins (sim/src/libc/stand_ins.def) against what the
library is made of: every function on it is defined in stand_ins/ and
exported by the built library, no stand-in is defined off the list (the
version script would hide it, and its calls would silently go past the
simulator), and sim/README.md names exactly the list."""

import glob
import os
import re
import shutil
import subprocess

import pytest

SIM = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
LIBRARY = os.environ.get("DEVSIM_LIBRARY", os.path.join(SIM, "build", "libdevsim.so"))
LIST = os.path.join(SIM, "src", "libc", "stand_ins.def")


def listed(time64=True):
    """The symbols of the list, in its order; the 64-bit-time twins (its
    _TIME64 entries) only with `time64`."""
    with open(LIST) as f:
        text = "\n".join(line for line in f if not line.lstrip().startswith(("//", "#")))
    # DEVSIM_STAND_IN[_TIME64][_VARIADIC](ret, name, symbol, ...)
    entries = re.findall(r"DEVSIM_STAND_IN(_TIME64)?(?:_VARIADIC)?\(\s*[^,]+,\s*\w+,\s*(\w+),", text)
    return [symbol for twin, symbol in entries if time64 or not twin]


def has_time64_twins(path):
    """Whether the library is built for a 32-bit machine, whose glibc (the
    headers of every build of it: Debian 12's, zig's) has the 64-bit-time
    entry points the twins stand in for."""
    with open(path, "rb") as f:
        return f.read(5)[4] == 1  # EI_CLASS: ELFCLASS32


def defined_stand_ins():
    names = []
    for path in sorted(glob.glob(os.path.join(SIM, "src", "stand_ins", "*.cpp"))):
        with open(path) as f:
            names += re.findall(r"^DEVSIM_EXPORT\s+[^(;]*?\b(\w+)\s*\(", f.read(), re.M)
    return names


def exported(path):
    out = subprocess.run(["readelf", "--dyn-syms", "-W", path], capture_output=True, text=True, check=True,
                         timeout=60).stdout
    names = set()
    for line in out.splitlines():
        fields = line.split()
        if len(fields) >= 8 and fields[6] != "UND" and fields[4] in ("GLOBAL", "WEAK") and fields[3] == "FUNC":
            names.add(fields[7].split("@")[0])
    return names


def test_the_list_has_each_stand_in_once_and_every_definition_is_on_it():
    names = listed()
    assert names and len(names) == len(set(names)), sorted(n for n in names if names.count(n) > 1)
    defined = defined_stand_ins()
    assert len(defined) == len(set(defined)), sorted(n for n in defined if defined.count(n) > 1)
    assert set(defined) - set(names) == set(), "defined in stand_ins/ but not on the list"
    assert set(names) - set(defined) == set(), "on the list but not defined in stand_ins/"


@pytest.mark.skipif(shutil.which("readelf") is None, reason="binutils not installed")
def test_the_built_library_exports_every_listed_stand_in_and_nothing_else_but_its_control_functions():
    names = exported(LIBRARY)
    wanted = set(listed(time64=has_time64_twins(LIBRARY)))
    missing = wanted - names
    assert missing == set(), "listed but not exported: %s" % sorted(missing)
    assert {n for n in names - wanted if not n.startswith("devsim_")} == set()


def test_the_readme_names_exactly_the_listed_stand_ins_in_their_order():
    with open(os.path.join(SIM, "README.md")) as f:
        readme = f.read()
    start = readme.index("- Interposed symbols")
    bullet = readme[readme.index("):", start):readme.index("\n- ", start)]
    assert re.findall(r"`(\w+)`", bullet.split("Check with")[0]) == listed()
