"""The installed types, as a user's type checker finds them: mypy and pyright
(basedpyright) run on two programs in a folder of their own, with no
configuration and no search path given, only the environment lorv is
installed in. One program uses lorv correctly and must pass; the other makes
known mistakes, each of which must be reported where it is made. mypy's
stubtest compares the types with the module itself."""

import os
import shutil
import sys
from pathlib import Path

import pytest

from testkit.type_checks import (BIN, check_accepts_the_correct_program, check_reports_each_mistake, mypy_errors,
                                 needs_mypy, needs_pyright, pyright_errors, run)

# A type checker's first run, its caches cold, takes a while on a small machine.
pytestmark = pytest.mark.timeout(600)

PROGRAMS = Path(__file__).parent / "typed_programs"
MISTAKES = PROGRAMS / "mistakes.py"


@pytest.fixture(scope="module")
def programs(tmp_path_factory):
    """A folder outside the checkout holding only the two programs, and an
    environment like a shell with the venv activated, minus the simulator."""
    folder = tmp_path_factory.mktemp("typed")
    for program in PROGRAMS.glob("*.py"):
        shutil.copy(program, folder)
    env = {name: value for name, value in os.environ.items()
           if name not in ("LD_PRELOAD", "PYTHONPATH", "MYPYPATH") and not name.startswith("DEVSIM")}
    env["PATH"] = BIN + os.pathsep + env.get("PATH", "")
    return folder, env


@pytest.fixture(scope="module")
def mypy_found(programs):
    return mypy_errors(*programs)


@pytest.fixture(scope="module")
def pyright_found(programs):
    return pyright_errors(*programs)


@needs_mypy
def test_mypy_finds_the_types_and_accepts_a_correct_program(mypy_found):
    check_accepts_the_correct_program(mypy_found, "Cannot find implementation or library stub")


@needs_mypy
def test_mypy_reports_each_mistake_where_it_is_made(mypy_found):
    check_reports_each_mistake(mypy_found, MISTAKES, "mypy")


@needs_pyright
def test_pyright_finds_the_types_and_accepts_a_correct_program(pyright_found):
    check_accepts_the_correct_program(pyright_found, "reportMissingImports", "reportMissingModuleSource")


@needs_pyright
def test_pyright_reports_each_mistake_where_it_is_made(pyright_found):
    check_reports_each_mistake(pyright_found, MISTAKES, "pyright")


@needs_mypy
def test_the_types_match_the_module(programs):
    # Names, parameters and what can be subclassed, checked against the
    # imported module itself.
    result = run([sys.executable, "-m", "mypy.stubtest", "lorv"], *programs)
    assert result.returncode == 0, result.stdout + result.stderr
