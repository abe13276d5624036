"""Outputs held while a session writes them."""
import os

import pytest

from fillratelib.base import output
from fillratelib.base.output import OutputError


def test_default_names_are_taken_once(tmp_path, monkeypatch):
    """Held by a lock file beside them, not written before a save; a name
    that a killed session held is taken again, its lock file cleaned."""
    import datetime

    monkeypatch.chdir(tmp_path)
    now = datetime.datetime(2026, 12, 18, 20, 44, 17)
    taken = [output.reserve("fillrate-%Y%m%d-%H%M%S", now) for _ in range(3)]
    assert [name for name, _ in taken] == ["fillrate-20261218-204417.json",
                                          "fillrate-20261218-204417-2.json",
                                          "fillrate-20261218-204417-3.json"]
    assert set(os.listdir(tmp_path)) == {".fillrate-20261218-204417%s.json.lock" % n
                                         for n in ("", "-2", "-3")}
    with pytest.raises(OutputError, match="being written by another fillrate session"):
        output.hold("fillrate-20261218-204417-2.json")
    taken[0][1].release()
    (tmp_path / "fillrate-20261218-204417-3.json").write_text("{}")
    # The holder of -2 is killed: its lock file stays, and lets go.
    os.close(taken[1][1].handle)
    name, held = output.reserve("fillrate-%Y%m%d-%H%M%S", now)
    assert name == "fillrate-20261218-204417.json"
    assert set(os.listdir(tmp_path)) == {".fillrate-20261218-204417.json.lock",
                                         ".fillrate-20261218-204417-3.json.lock",
                                         "fillrate-20261218-204417-3.json"}
    held.release()
    taken[2][1].release()
    assert os.listdir(tmp_path) == ["fillrate-20261218-204417-3.json"]
