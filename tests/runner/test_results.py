"""The results file: written whole, read back as typed values, version 1
files read too, and every field that is read checked."""
import json
import os
import stat

import pytest

from fillratelib.record import results, shape
from fillratelib.base.output import OutputError
from fillratelib.base.warning import Kind
from fillratelib.record.results import Configuration, Results, ResultsError, Run

FIXTURES = os.path.join(os.path.dirname(__file__), "..", "fixtures")
V1 = os.path.join(FIXTURES, "results-v1.json")
PIXEL = {"name": "PixelFillTest", "frame_count": 97, "draws_per_frame": 80,
         "used_time_s": 3.02919, "score": 3.12713, "unit": "GPixels/s"}


def session(runs=2):
    configurations = [Configuration(name, {"LP_NUM_THREADS": n} if n else {}, None,
                                    {"LP_NUM_THREADS": n}, {"renderer": "llvmpipe", "version": "4.5"})
                      for name, n in (("a", "4"), ("b", None))]
    data = Results("2026-12-19T03:00:00+00:00", {"name": "box"}, configurations,
                   schedule={"seed": 3, "rounds": [["a", "b"], ["b", "a"]][:runs]})
    for i in range(1, runs + 1):
        for name, factor in (("a", 1.0), ("b", 2.0)):
            report = dict(PIXEL, score=round(PIXEL["score"] * factor, 5),
                          draws_per_frame=80 * int(factor))
            data.runs.append(Run("pixel_rate", name, i, i, True, None, 0, 40.0, report, True,
                                 started="2026-12-19T03:00:0%d.000+00:00" % i,
                                 state_before={"cpu": {"governor": "performance"}, "gpus": []}))
    return data


def test_a_session_round_trips(tmp_path):
    path = str(tmp_path / "r.json")
    data = session()
    data.complete = True
    results.write_json(path, data)
    back = results.load(path)
    assert back == data
    assert back.scores("pixel_rate", "b") == [6.25426, 6.25426]
    assert back.paired_scores("pixel_rate", "a", "b") == [(3.12713, 6.25426)] * 2
    assert [back.label(c) for c in back.configurations] == ["a", "b"]
    assert back.runs[0].frame_ms == pytest.approx(1000 * 3.02919 / 97)
    assert "frame_ms" in json.load(open(path))["runs"][0]


def test_version_1_files_are_read():
    data = results.load(V1)
    assert data.version == 1 and data.complete
    (c,) = data.configurations
    assert c.name == "default" and c.gl["renderer"].startswith("llvmpipe")
    assert c.environment["vblank_mode"] == "0"
    assert data.label() == "llvmpipe (LLVM 15.0.6, 256 bits) @ box"
    assert data.scores("pixel_rate") == [3.12713, 2.80474]
    assert data.scores("texel_rate") == [2.36179]
    assert [(r.program, r.round, r.ok) for r in data.runs] == [
        ("pixel_rate", 1, True), ("pixel_rate", 2, True), ("texel_rate", 1, False),
        ("texel_rate", 2, True)]


def v2(change):
    data = session().to_json()
    change(data)
    return data


def v1(change):
    with open(V1) as f:
        data = json.load(f)
    change(data)
    return data


def set_(path, value):
    """A change that sets data[...path...] to value."""
    def change(data):
        for key in path[:-1]:
            data = data[key]
        data[path[-1]] = value
    return change


def delete(path):
    def change(data):
        for key in path[:-1]:
            data = data[key]
        del data[path[-1]]
    return change


# Files that are refused, each with the words that name the field.
UNREADABLE = [
    (None, "No such file"),
    ("{not json", "not JSON"),
    (json.dumps([1, 2]), "not a fillrate results file"),
    (v2(set_(["schema"], "other")), "not a fillrate results file"),
    (v2(set_(["version"], 4)), "version 4; this fillrate reads versions 1, 2 and 3"),
    (v2(set_(["version"], 0)), "version 0"),
    (v2(set_(["version"], True)), "version true"),
    (v2(set_(["version"], 2.0)), "version 2.0"),
    (v1(set_(["environment"], [1, 2])), "environment is [1, 2]"),
    (v1(set_(["fillrate"], "0.1.0")), 'fillrate is "0.1.0"'),
    (v1(set_(["gl"], {})), "no gl.renderer"),
    (v1(set_(["host"], None)), "host is null"),
    (v2(set_(["configurations"], [])), "no configurations"),
    (v2(set_(["configurations", 0, "environment", "LP_NUM_THREADS"], 4)),
     "configurations[0].environment holds a value that is not text"),
    (v2(set_(["runs", 0, "configuration"], "c")), "runs[0].configuration 'c' is not one of"),
    (v2(delete(["runs", 1, "round"])), "no runs[1].round"),
    (v2(set_(["runs", 0, "program"], "fill_rate")), "runs[0].program is 'fill_rate'"),
    (v2(set_(["runs", 0, "ok"], 1)), "runs[0].ok is 1"),
    (v2(set_(["runs", 0, "report", "score"], True)), "runs[0].report.score is true"),
    (v2(set_(["runs", 0, "report", "score"], "3")), 'runs[0].report.score is "3"'),
    (v2(set_(["runs", 0, "report"], [])), "runs[0].report is []"),
    (v2(set_(["runs"], {})), "runs is {}"),
    # Hand-edited: each refused in a line naming the field.
    (v2(set_(["runs", 0, "state_before"], [1])), "runs[0].state_before is [1]"),
    (v2(set_(["runs", 0, "state_before", "gpus"], {})), "runs[0].state_before.gpus is {}"),
    (v2(set_(["runs", 0, "state_before", "gpus"], [{"card": "card1", "clock_mhz": "fast"}])),
     'runs[0].state_before.gpus[0].clock_mhz is "fast"'),
    (v2(set_(["runs", 0, "state_before", "cpu"], "fast")), 'runs[0].state_before.cpu is "fast"'),
    (v2(set_(["configurations", 0, "driver_files"], [1, 2])),
     "configurations[0].driver_files[0] is not an object"),
    (v2(set_(["configurations", 0, "warnings"], [1])),
     "configurations[0].warnings holds a value that is not text"),
    (v2(lambda d: d["configurations"].append(dict(d["configurations"][0]))),
     "configurations[2].name 'a' repeats configurations[0]'s"),
    (v2(lambda d: d["runs"].append(dict(d["runs"][0]))),
     "runs[4] repeats runs[0]: pixel_rate in a, round 1, attempt 1"),
    (v2(set_(["configurations", 0, "pin"], "standard")), 'configurations[0].pin is "standard"'),
    (v2(set_(["configurations", 0, "pin"], {"asked": "standard"})),
     "no configurations[0].pin.pinned"),
    (v2(set_(["configurations", 0, "pin"], {"asked": "peak", "pinned": True, "targets": [1]})),
     "configurations[0].pin.targets[0] is not an object"),
    (v2(set_(["configurations", 0, "pin"], {"asked": "peak", "pinned": True,
                                            "targets": [{"what": 3}]})),
     "configurations[0].pin.targets[0].what is 3"),
    (v2(set_(["configurations", 0, "pin"], {"asked": "peak", "pinned": True,
                                            "targets": [{"what": "card0", "set": [2]}]})),
     "configurations[0].pin.targets[0].set[0] is not an object"),
    (v2(set_(["configurations", 0, "pin"], {"asked": "peak", "pinned": True, "restored": [{}]})),
     "configurations[0].pin.restored holds a value that is not text"),
    ("[       " * 100000 + "]" * 100000, "nested too deeply"),   # spaced: no denser than a file
    ("[" * 100000 + "]" * 100000, "a value in every 2.0 bytes, denser than any"),
]


@pytest.mark.parametrize("content, problem", UNREADABLE)
def test_unreadable_results_files(tmp_path, content, problem):
    path = tmp_path / "r.json"
    if content is not None:
        path.write_text(content if isinstance(content, str) else json.dumps(content))
    with pytest.raises(ResultsError) as error:
        results.load(str(path))
    assert str(error.value).startswith(str(path) + ": ")
    assert problem in str(error.value)


def test_the_reader_checks_types_by_the_schema_and_needs_only_what_it_reads():
    jsonschema = pytest.importorskip("jsonschema")
    with open(shape.PATH) as f:
        validator = jsonschema.Draft202012Validator(json.load(f))
    # Every type the reader refuses in a file of this version, the schema
    # refuses too: the format is described once.
    refused = [c for c, _ in UNREADABLE if isinstance(c, dict) and c.get("version") == 3
               and shape.problem(c, 3)]
    assert len(refused) > 15
    for content in refused:
        assert not validator.is_valid(content), shape.problem(content, 3)
    # What it needs and no more: a file of the fields it reads, a warning
    # kind and a display it does not know.
    least = {"schema": "fillrate-results", "version": 3, "host": {"name": "box"},
             "display": {"server": "gamescope"},
             "configurations": [{"name": "a", "gl": {"renderer": "r"}, "warnings": [
                 {"kind": "from_a_newer_fillrate", "text": "new", "program": None,
                  "configuration": None}]}],
             "runs": [{"program": "pixel_rate", "configuration": "a", "ok": True, "round": 1,
                       "report": {"score": 1.5}}]}
    assert shape.problem(least, 3) is None
    data = results.from_json(least)
    assert data.scores("pixel_rate") == [1.5]
    assert data.configurations[0].warnings[0].kind is Kind.UNKNOWN
    for needed in ("host", "runs"):
        assert shape.problem(
            {k: v for k, v in least.items() if k != needed}, 3) == "no %s" % needed


@pytest.mark.parametrize("score, kept", [
    (float("inf"), None), (float("nan"), None), (None, None), (-1.0, -1.0), (0.0, 0.0),
    (5e-324, 5e-324), (1e300, 1e300)])
def test_a_score_that_is_no_rate_is_a_failed_run(tmp_path, score, kept):
    """As a program may print it (NaN and Infinity as fillrate 0.1.0 wrote
    them), the file is read, and the run counts as failed."""
    path = tmp_path / "r.json"
    path.write_text(json.dumps(v2(set_(["runs", 0, "report", "score"], score))))
    data = results.load(str(path))
    assert (data.runs[0].ok, data.runs[0].failure) == (False, "printed a malformed report")
    assert data.runs[0].report["score"] == kept


@pytest.mark.parametrize("field, value", [("frame_count", 10 ** 400), ("draws_per_frame", -1)])
def test_a_count_that_is_no_count_is_a_failed_run(tmp_path, field, value):
    path = tmp_path / "r.json"
    path.write_text(json.dumps(v2(set_(["runs", 0, "report", field], value))))
    data = results.load(str(path))
    assert (data.runs[0].ok, data.runs[0].failure) == (False, "printed a malformed report")


def test_a_score_that_does_not_follow_from_its_counts_is_a_failed_run(tmp_path):
    path = tmp_path / "r.json"
    path.write_text(json.dumps(v2(set_(["runs", 0, "report", "score"], 1e6))))
    data = results.load(str(path))
    assert not data.runs[0].ok
    assert data.runs[0].failure == "printed a score that does not follow from its counts"
    assert data.scores("pixel_rate", "a") == [3.12713]


def test_writing_keeps_modes_and_leaves_no_temporary_file(tmp_path):
    old = os.umask(0o022)
    try:
        path = tmp_path / "r.json"
        results.write_json(str(path), session())
        assert stat.S_IMODE(os.stat(path).st_mode) == 0o644
        os.chmod(path, 0o640)
        results.write_csv(str(path), session())
        assert stat.S_IMODE(os.stat(path).st_mode) == 0o640, "an existing file keeps its mode"
    finally:
        os.umask(old)
    assert os.listdir(tmp_path) == ["r.json"]


def test_a_failed_write_leaves_the_old_file(tmp_path, monkeypatch):
    path = tmp_path / "r.csv"
    path.write_text("the older file\n")

    def full(*args, **kwargs):
        raise OSError(28, "No space left on device")
    monkeypatch.setattr(os, "replace", full)
    with pytest.raises(OutputError, match="cannot write %s: No space left on device" % path):
        results.write_csv(str(path), session())
    assert path.read_text() == "the older file\n"
    assert os.listdir(tmp_path) == ["r.csv"]


def test_csv_of_a_session(tmp_path):
    text = session().csv_text()
    lines = text.splitlines()
    assert lines[0].split(",") == list(results.CSV_COLUMNS)
    assert lines[1].startswith("box,a,llvmpipe,pixel_rate,1,1,True,,True,0,")
    assert len(lines) == 5
