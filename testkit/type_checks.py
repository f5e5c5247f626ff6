"""Running a user's type checkers on programs that use an installed package:
mypy and pyright (basedpyright) on a folder of programs, and the errors
they report, by file, as (line, code) counts. One program of a folder uses
the package correctly; `mistakes.py` announces in a comment on each line the
error codes each checker must report there (``# mypy: arg-type; pyright:
reportArgumentType``)."""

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

BIN = os.path.dirname(sys.executable)

needs_mypy = pytest.mark.skipif(importlib.util.find_spec("mypy") is None,
                                reason="mypy is not installed (scripts/prepare installs it)")
needs_pyright = pytest.mark.skipif(shutil.which("basedpyright", path=BIN) is None,
                                   reason="basedpyright is not installed (scripts/prepare installs it)")


def expected_errors(mistakes, checker):
    """(line, code) of every error that the comments of `mistakes` announce for `checker`."""
    expected = collections.Counter()
    for number, line in enumerate(Path(mistakes).read_text().splitlines(), start=1):
        match = re.search(r"#.*\b" + checker + r": ([\w\- ]+)", line)
        if match:
            for code in match.group(1).split():
                expected[(number, code)] += 1
    assert expected, "%s announces no %s errors" % (mistakes, checker)
    return expected


def run(command, folder, env):
    return subprocess.run(command, cwd=folder, env=env, capture_output=True, text=True, timeout=300)


def mypy_errors(folder, env, *options):
    """mypy's errors on the programs of `folder`, and its run."""
    programs = sorted(p.name for p in Path(folder).glob("*.py"))
    result = run([sys.executable, "-m", "mypy", "--no-incremental", *options, *programs], folder, env)
    errors = collections.defaultdict(collections.Counter)
    for line in result.stdout.splitlines():
        match = re.match(r"(\w+\.py):(\d+): error: .*  \[([\w-]+)\]$", line)
        if match:
            errors[match.group(1)][(int(match.group(2)), match.group(3))] += 1
        else:
            assert not re.match(r"\S+:\d+: error", line), line
    return errors, result


def pyright_errors(folder, env):
    """basedpyright's errors on the programs of `folder`, and its run."""
    programs = sorted(p.name for p in Path(folder).glob("*.py"))
    result = run([os.path.join(BIN, "basedpyright"), "--outputjson", *programs], folder, env)
    report = json.loads(result.stdout)
    errors = collections.defaultdict(collections.Counter)
    for diagnostic in report["generalDiagnostics"]:
        if diagnostic["severity"] == "error":
            key = (diagnostic["range"]["start"]["line"] + 1, diagnostic.get("rule", diagnostic["message"]))
            errors[os.path.basename(diagnostic["file"])][key] += 1
    return errors, result


def check_accepts_the_correct_program(found, *not_said):
    """A checker's run (from mypy_errors or pyright_errors) found the
    package's types, saying none of `not_said`, and no error in correct.py."""
    errors, result = found
    for words in not_said:
        assert words not in result.stdout, result.stdout
    assert errors["correct.py"] == {}, result.stdout


def check_reports_each_mistake(found, mistakes, checker):
    """A checker's run reported in mistakes.py exactly what `mistakes` announces for it."""
    errors, result = found
    assert errors["mistakes.py"] == expected_errors(mistakes, checker), result.stdout
