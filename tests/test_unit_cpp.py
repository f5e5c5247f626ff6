"""Builds and runs the C++ unit tests of the Python-free core (tests/unit,
on GoogleTest).

They cover what Python cannot reach well: the errno catalogue, record
rendering, the duration conversion, the termios2 settings, the serial port
on a pseudo-terminal, and the i2c-dev and GPIO requests against stand-in
devices. The build goes to build/unit and is reused by later runs.
"""

import os
import pathlib
import re
import subprocess

import pytest

ROOT = pathlib.Path(__file__).resolve().parent.parent
SOURCE = ROOT / "tests" / "unit"
BUILD = ROOT / "build" / "unit"


def run(command, timeout, env=None):
    return subprocess.run(
        command, cwd=ROOT, capture_output=True, text=True, timeout=timeout, env=env
    )


# A first build of the unit tests with GoogleTest takes minutes on a small machine.
@pytest.mark.timeout(1200)
def test_cpp_unit_tests_pass():
    if not (BUILD / "CMakeCache.txt").exists():
        configured = run(
            ["cmake", "-S", str(SOURCE), "-B", str(BUILD), "-DCMAKE_BUILD_TYPE=Debug"],
            timeout=300,
        )
        assert configured.returncode == 0, configured.stdout + configured.stderr
    built = run(["cmake", "--build", str(BUILD), "--parallel"], timeout=600)
    assert built.returncode == 0, built.stdout + built.stderr

    # The executable brings its own stand-ins for the devices it lacks and
    # must otherwise meet the real kernel, not a preloaded simulator.
    env = {k: v for k, v in os.environ.items() if k != "LD_PRELOAD"}
    result = run([str(BUILD / "lorv_unit_tests")], timeout=120, env=env)
    report = result.stdout + result.stderr
    assert result.returncode == 0, report
    # GoogleTest's closing summary: the run reached its end and every test
    # that ran passed.
    assert re.search(r"^\[  PASSED  \] [1-9]\d* tests?\.$", result.stdout, re.MULTILINE), report
    assert "[  FAILED  ]" not in result.stdout, report
