"""The installed types, as a user's type checker finds them: mypy and pyright
(basedpyright) run on two programs in a folder of their own, with no
configuration and no search path given, only the environment lorv is
installed in. One program uses lorv correctly and must pass; the other makes
known mistakes, each of which must be reported where it is made. mypy's
stubtest compares the types with the module itself."""

import collections
import importlib.util
import json
import os
import re
import shutil
import subprocess
import sys
from pathlib import Path

import pytest

# A type checker's first run, its caches cold, takes a while on a small machine.
pytestmark = pytest.mark.timeout(600)

PROGRAMS = Path(__file__).parent / "typed_programs"
BIN = os.path.dirname(sys.executable)

needs_mypy = pytest.mark.skipif(importlib.util.find_spec("mypy") is None,
                                reason="mypy is not installed (scripts/prepare installs it)")
needs_pyright = pytest.mark.skipif(shutil.which("basedpyright", path=BIN) is None,
                                   reason="basedpyright is not installed (scripts/prepare installs it)")


def expected_errors(checker):
    """(line, code) of every error the comments in mistakes.py announce."""
    expected = collections.Counter()
    for number, line in enumerate((PROGRAMS / "mistakes.py").read_text().splitlines(), start=1):
        match = re.search(r"#.*\b" + checker + r": ([\w\- ]+)", line)
        if match:
            for code in match.group(1).split():
                expected[(number, code)] += 1
    assert expected, f"mistakes.py announces no {checker} errors"
    return expected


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


def run(command, programs):
    folder, env = programs
    return subprocess.run(command, cwd=folder, env=env, capture_output=True, text=True, timeout=300)


@pytest.fixture(scope="module")
def mypy_errors(programs):
    result = run([sys.executable, "-m", "mypy", "--no-incremental", "correct.py", "mistakes.py"], programs)
    errors = collections.defaultdict(collections.Counter)
    for line in result.stdout.splitlines():
        match = re.match(r"(\w+\.py):(\d+): error: .*  \[([\w-]+)\]$", line)
        if match:
            errors[match.group(1)][(int(match.group(2)), match.group(3))] += 1
        else:
            assert not re.match(r"\S+:\d+: error", line), line
    return errors, result


@pytest.fixture(scope="module")
def pyright_errors(programs):
    result = run([os.path.join(BIN, "basedpyright"), "--outputjson", "correct.py", "mistakes.py"], programs)
    report = json.loads(result.stdout)
    errors = collections.defaultdict(collections.Counter)
    for diagnostic in report["generalDiagnostics"]:
        if diagnostic["severity"] == "error":
            key = (diagnostic["range"]["start"]["line"] + 1, diagnostic.get("rule", diagnostic["message"]))
            errors[os.path.basename(diagnostic["file"])][key] += 1
    return errors, result


@needs_mypy
def test_mypy_finds_the_types_and_accepts_a_correct_program(mypy_errors):
    errors, result = mypy_errors
    assert "Cannot find implementation or library stub" not in result.stdout, result.stdout
    assert errors["correct.py"] == {}, result.stdout


@needs_mypy
def test_mypy_reports_each_mistake_where_it_is_made(mypy_errors):
    errors, result = mypy_errors
    assert errors["mistakes.py"] == expected_errors("mypy"), result.stdout


@needs_pyright
def test_pyright_finds_the_types_and_accepts_a_correct_program(pyright_errors):
    errors, result = pyright_errors
    assert "reportMissingImports" not in result.stdout and "reportMissingModuleSource" not in result.stdout
    assert errors["correct.py"] == {}, result.stdout


@needs_pyright
def test_pyright_reports_each_mistake_where_it_is_made(pyright_errors):
    errors, result = pyright_errors
    assert errors["mistakes.py"] == expected_errors("pyright"), result.stdout


@needs_mypy
def test_the_types_match_the_module(programs):
    # Names, parameters and what can be subclassed, checked against the
    # imported module itself.
    result = run([sys.executable, "-m", "mypy.stubtest", "lorv"], programs)
    assert result.returncode == 0, result.stdout + result.stderr
