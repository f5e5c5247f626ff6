"""The outcome recorder of conftest.py and scripts/outcomes end to end: two
"stages" run one small suite, each skipping different tests, and the
collector names exactly the tests that ran in neither, less those listed."""

import os
import subprocess
import sys
import textwrap

import pytest

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)

SUITE = '''
import os
import pytest

STAGE = os.environ["LORV_STAGE"]

def test_passes():
    pass

def test_runs_in_one_stage_only():
    if STAGE != "one":
        pytest.skip("not in " + STAGE)

@pytest.mark.parametrize("n", [1, 2])
def test_skipped_in_both(n):
    pytest.skip("never here")

def test_listed():
    pytest.skip("no such machine")

@pytest.mark.xfail(reason="known")
def test_xfails():
    assert False

@pytest.fixture
def broken():
    pytest.skip("fixture says no")

def test_skipped_by_a_fixture(broken):
    pass
'''


@pytest.fixture
def suite(tmp_path):
    (tmp_path / "test_sample.py").write_text(SUITE)
    # The checkout's conftest.py, as the suites of the checkout see it.
    (tmp_path / "conftest.py").write_text(textwrap.dedent('''
        import importlib.util
        found = importlib.util.spec_from_file_location("lorv_root_conftest", %r)
        module = importlib.util.module_from_spec(found)
        found.loader.exec_module(module)
        pytest_configure = module.pytest_configure
    ''' % os.path.join(ROOT, "conftest.py")))
    return tmp_path


def run_stage(suite, folder, stage):
    env = dict(os.environ, LORV_OUTCOMES=str(folder), LORV_STAGE=stage)
    done = subprocess.run([sys.executable, "-m", "pytest", "-q", "-p", "no:cacheprovider", "--rootdir", str(suite),
                           "-c", os.devnull, str(suite)], cwd=suite, env=env, capture_output=True, text=True,
                          timeout=120)
    assert done.returncode == 0, done.stdout + done.stderr


def collect(folder, listing):
    return subprocess.run([sys.executable, os.path.join(HERE, "outcomes"), str(folder), str(listing)],
                          capture_output=True, text=True, timeout=60)


def test_names_the_tests_that_ran_in_no_stage(suite, tmp_path):
    folder = tmp_path / "outcomes"
    run_stage(suite, folder, "one")
    run_stage(suite, folder, "two")
    listing = tmp_path / "list.txt"
    listing.write_text("# comment\ntest_sample.py::test_listed  # no such machine here\n")
    done = collect(folder, listing)
    assert done.returncode == 1, done.stdout
    nowhere = sorted(line.split()[-1] for line in done.stdout.splitlines() if "RAN IN NO STAGE" in line)
    assert nowhere == ["test_sample.py::test_skipped_by_a_fixture", "test_sample.py::test_skipped_in_both[1]",
                       "test_sample.py::test_skipped_in_both[2]"]
    assert "skipped everywhere, as listed: test_sample.py::test_listed" in done.stdout
    # Each with the reason every stage gave.
    assert "one: Skipped: never here" in done.stdout and "two: Skipped: fixture says no" in done.stdout

    listing.write_text("".join("test_sample.py::%s  # why\n" % name for name in (
        "test_listed", "test_skipped_by_a_fixture", "test_skipped_in_both[1]", "test_skipped_in_both[2]")))
    done = collect(folder, listing)
    assert done.returncode == 0, done.stdout


@pytest.mark.parametrize("listing, complaint", [
    ("test_sample.py::test_listed\n", "not NODEID  # REASON"),   # no reason
    ("test_sample.py::test_listed  #   \n", "not NODEID  # REASON"),
])
def test_a_list_entry_without_its_reason_fails(suite, tmp_path, listing, complaint):
    folder = tmp_path / "outcomes"
    run_stage(suite, folder, "one")
    (tmp_path / "list.txt").write_text(listing)
    done = collect(folder, tmp_path / "list.txt")
    assert done.returncode == 1 and complaint in done.stdout, done.stdout


@pytest.mark.parametrize("content", [None, "", "{not json\n", '{"stage": "one"}\n'])
def test_missing_or_broken_outcomes_fail(tmp_path, content):
    folder = tmp_path / "outcomes"
    if content is not None:
        folder.mkdir()
        (folder / "one.1.1.jsonl").write_text(content)
    (tmp_path / "list.txt").write_text("")
    done = collect(folder, tmp_path / "list.txt")
    assert done.returncode == 1, done.stdout
