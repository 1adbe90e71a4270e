"""The process-level fixtures of tests/integration (the program, the
loopback service, the storage folder), for the tests on the virtual KWin
of tests/harness/desktop --kwin."""
import importlib.util
import os
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
INTEGRATION = os.path.join(HERE, "..", "integration")
sys.path.insert(0, INTEGRATION)

_spec = importlib.util.spec_from_file_location("integration_conftest", os.path.join(INTEGRATION, "conftest.py"))
_shared = importlib.util.module_from_spec(_spec)
_spec.loader.exec_module(_shared)
# The fixtures, under their own names (pytest finds them in this module).
globals().update({k: v for k, v in vars(_shared).items() if not k.startswith("_")})
