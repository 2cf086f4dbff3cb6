"""Long-running checks share the end-to-end harness (fake exporter, PHP runners)."""

import importlib.util
import sys
from pathlib import Path

_spec = importlib.util.spec_from_file_location(
    "e2e_harness", Path(__file__).resolve().parents[1] / "e2e" / "conftest.py")
harness = importlib.util.module_from_spec(_spec)
sys.modules["e2e_harness"] = harness
_spec.loader.exec_module(harness)

exporter = harness.exporter
_built_extension = harness._built_extension
