"""uAPI v1's handle reconfiguration and line-info watches on gpio-sim: the
checks that the simulator's tests make of a simulated chip
(sim/tests/gpio_v1_checks.py), held to a real kernel."""

import os
import sys

import pytest

pytestmark = pytest.mark.kernel_lane

sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__)))),
                                "sim", "tests"))
import gpio_v1_checks  # noqa: E402


def test_v1_reconfiguration_and_watches(devices):
    gpio_v1_checks.check_v1_reconfiguration_and_watches(devices["gpio"]["sim"]["path"])
