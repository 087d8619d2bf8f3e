"""Puts the built module on the path when the tests run outside scripts/test."""
import glob
import os
import sys

_build = os.path.join(os.path.dirname(__file__), "..", "..", "build", "python")
# A module already on the path (another build's, through PYTHONPATH) is the
# one under test; the default build's must not shadow it.
if os.path.isdir(_build) and not any(glob.glob(os.path.join(p or ".", "tavirel_native*"))
                                     for p in sys.path):
    sys.path.insert(0, os.path.abspath(_build))

# The stand-in for the DepthAI Python package (a test double, never installed).
_double = os.path.abspath(os.path.join(os.path.dirname(__file__), "depthai_test_double"))
if _double not in sys.path:
    sys.path.insert(0, _double)
