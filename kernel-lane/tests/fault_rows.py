"""The project's fault table (tests/fault_table.py), which the simulator's
side runs too, loaded by its path: tests/ on sys.path would put the
project's conftest before the lane's."""

import importlib.util
import os

_PATH = os.path.join(os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__)))),
                     "tests", "fault_table.py")
_spec = importlib.util.spec_from_file_location("fault_table", _PATH)
fault_table = importlib.util.module_from_spec(_spec)
_spec.loader.exec_module(fault_table)

FAULTS = fault_table.FAULTS
outcome = fault_table.outcome
matches = fault_table.matches
