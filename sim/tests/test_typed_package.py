"""devsim's types, as a user's type checker finds them: mypy (--strict) and
pyright (basedpyright) run on a model file and a harness (typed_models/) in
a folder of their own, with only devsim's folder on the path, the way an
installed package is found. One program uses devsim correctly and must
pass; the other makes known mistakes, each of which must be reported where
it is made. mypy --strict and basedpyright also check devsim's own files."""

import importlib.metadata
import json
import os
import shutil
import sys
from pathlib import Path

import pytest

import devsim
from testkit.type_checks import (BIN, check_accepts_the_correct_program, check_reports_each_mistake, mypy_errors,
                                 needs_mypy, needs_pyright, pyright_errors, run)

PROGRAMS = Path(__file__).parent / "typed_models"
MISTAKES = PROGRAMS / "mistakes.py"
PACKAGE = Path(devsim.__file__).parent
ROOT = Path(__file__).resolve().parents[2]



@pytest.fixture(scope="module")
def programs(tmp_path_factory):
    """A folder outside the checkout holding only the two programs, and an
    environment in which devsim is found as installed, outside any run."""
    folder = tmp_path_factory.mktemp("typed")
    for program in PROGRAMS.glob("*.py"):
        shutil.copy(program, folder)
    env = {name: value for name, value in os.environ.items()
           if name not in ("LD_PRELOAD", "MYPYPATH") and not name.startswith("DEVSIM")}
    env["PYTHONPATH"] = str(PACKAGE.parent)
    env["PATH"] = BIN + os.pathsep + env.get("PATH", "")
    return folder, env


def test_the_package_says_it_is_typed():
    assert (PACKAGE / "py.typed").is_file()


def test_the_installed_wheel_ships_the_marker():
    try:
        files = importlib.metadata.files("lorv") or []
    except importlib.metadata.PackageNotFoundError:
        pytest.skip("lorv is not installed from a wheel here")
    assert "devsim/py.typed" in {str(f) for f in files}


@pytest.fixture(scope="module")
def mypy_found(programs):
    return mypy_errors(*programs, "--strict")


@needs_mypy
def test_mypy_finds_the_types_and_accepts_a_correct_model_file(mypy_found):
    check_accepts_the_correct_program(mypy_found, "missing library stubs or py.typed marker")


@needs_mypy
def test_mypy_reports_each_mistake_where_it_is_made(mypy_found):
    check_reports_each_mistake(mypy_found, MISTAKES, "mypy")


@pytest.fixture(scope="module")
def pyright_found(programs):
    return pyright_errors(*programs)


@needs_pyright
def test_pyright_finds_the_types_and_accepts_a_correct_model_file(pyright_found):
    check_accepts_the_correct_program(pyright_found, "reportMissingImports", "reportMissingModuleSource",
                                      "reportMissingTypeStubs")


@needs_pyright
def test_pyright_reports_each_mistake_where_it_is_made(pyright_found):
    check_reports_each_mistake(pyright_found, MISTAKES, "pyright")


@needs_mypy
def test_devsims_own_files_pass_mypy_strict(programs):
    # The repository's mypy configuration (pyproject.toml) makes it --strict.
    result = run([sys.executable, "-m", "mypy", "--no-incremental", "--config-file", str(ROOT / "pyproject.toml"),
                  "-p", "devsim"], *programs)
    assert result.returncode == 0, result.stdout + result.stderr


@needs_pyright
def test_devsims_own_files_pass_pyright(programs):
    folder, env = programs
    files = sorted(str(p) for p in PACKAGE.glob("*.py"))
    result = run([os.path.join(BIN, "basedpyright"), "--outputjson", *files], folder, env)
    report = json.loads(result.stdout)
    errors = ["%s:%d: %s" % (d["file"], d["range"]["start"]["line"] + 1, d["message"])
              for d in report["generalDiagnostics"] if d["severity"] == "error"]
    assert report["summary"]["filesAnalyzed"] == len(files), result.stdout
    assert errors == [], "\n".join(errors)
