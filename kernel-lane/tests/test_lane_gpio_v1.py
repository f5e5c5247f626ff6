"""uAPI v1's handle reconfiguration and line-info watches on gpio-sim: the
checks that the simulator's tests make of a simulated chip
(testkit/gpio_v1_checks.py), held to a real kernel."""

import pytest

from testkit import gpio_v1_checks

pytestmark = pytest.mark.kernel_lane


def test_v1_reconfiguration_and_watches(devices):
    gpio_v1_checks.check_v1_reconfiguration_and_watches(devices["gpio"]["sim"]["path"])
