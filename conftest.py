"""What every suite of the checkout shares, wherever it runs (here, in the
interpreters' venvs, in the ARM roots, in the kernel lanes' guests):

- every test has a time limit (pytest-timeout, its default in pyproject.toml):
  a session without the plugin refuses to start, so a hung test always ends
  named, never as a stage that stops answering;
- with LORV_OUTCOMES set to a folder, each session writes the outcome of
  every test it collected there, one JSON line per test, for scripts/outcomes
  to tell at the end of scripts/test which tests ran in no stage.
"""

import json
import os
import platform

import pytest


def pytest_configure(config):
    if not config.pluginmanager.hasplugin("timeout"):
        raise pytest.UsageError("pytest-timeout is not installed: every test here runs with a time limit "
                                "(pip install pytest-timeout; scripts/prepare installs it into .venv)")
    folder = os.environ.get("LORV_OUTCOMES")
    if folder and not hasattr(config, "workerinput"):
        config.pluginmanager.register(OutcomeRecorder(folder), "lorv-outcomes")


class OutcomeRecorder:
    """nodeid -> "passed", "failed", "skipped" (with its reason) or "xfailed";
    a test that ran in any phase counts as run, whatever a later phase says."""

    RANK = {"skipped": 0, "xfailed": 1, "passed": 2, "failed": 3}

    def __init__(self, folder):
        self.folder = folder
        self.outcomes = {}

    def pytest_runtest_logreport(self, report):
        if report.when != "call" and report.outcome == "passed":
            return
        if hasattr(report, "wasxfail"):
            outcome = "xfailed"
        else:
            outcome = report.outcome
        reason = ""
        if outcome == "skipped" and isinstance(report.longrepr, tuple):
            reason = str(report.longrepr[2])
        elif outcome == "xfailed":
            reason = str(report.wasxfail)
        old = self.outcomes.get(report.nodeid)
        if old is None or self.RANK[outcome] > self.RANK[old[0]]:
            self.outcomes[report.nodeid] = (outcome, reason)

    def pytest_sessionfinish(self, session):
        os.makedirs(self.folder, exist_ok=True)
        stage = os.environ.get("LORV_STAGE") or platform.machine()
        name = "%s.%d.%d.jsonl" % (stage.replace("/", "-"), os.getpid(), id(self))
        with open(os.path.join(self.folder, name), "w") as f:
            for nodeid, (outcome, reason) in sorted(self.outcomes.items()):
                f.write(json.dumps({"stage": stage, "test": nodeid, "outcome": outcome, "reason": reason}) + "\n")
