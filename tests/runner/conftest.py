"""Finds the fillrate runner laid out by the build: FILLRATE_RUNNER names
its folder (CTest sets it), else the source tree's runner/ is used."""
import glob
import os
import sys

import pytest

RUNNER = os.path.abspath(os.environ.get("FILLRATE_RUNNER") or os.path.join(
    os.path.dirname(__file__), "..", "..", "runner"))
sys.path.insert(0, RUNNER)


def processes_mentioning(text):
    """Live processes whose command line or environment holds `text`."""
    found = []
    for stat in glob.glob("/proc/[0-9]*/stat"):
        folder = os.path.dirname(stat)
        try:
            with open(stat) as f:
                if f.read().rsplit(")", 1)[1].split()[0] == "Z":
                    continue
            for name in ("cmdline", "environ"):
                with open(os.path.join(folder, name), "rb") as f:
                    if text.encode() in f.read():
                        found.append(int(os.path.basename(folder)))
                        break
        except (OSError, IndexError):
            continue
    return found


@pytest.fixture
def bench(tmp_path):
    """A folder of stand-ins for the probe and the programs that run soundly."""
    from helpers import stand_ins

    return stand_ins(tmp_path)


def pytest_configure(config):
    config.addinivalue_line("markers", "alone: runs with no other test beside it, as its "
                            "timing is the point (CTest's RUN_SERIAL)")
