"""The gate (--fail-if-slower, --bisect) on seeded paired rounds, and the
verdicts record that compare prints as text, JSON and Markdown."""
import json
import math
import os
import random

import pytest

from fillratelib.record import results
from fillratelib.show import compare
from fillratelib.verdict import checks, gate, stats, verdicts, wording

FIXTURES = os.path.join(os.path.dirname(__file__), "..", "fixtures")
SESSION = os.path.join(FIXTURES, "results-v2.json")
VERDICTS_SCHEMA = os.path.join(os.path.dirname(__file__), "..", "..", "runner",
                               "verdicts-schema.json")


def rounds(ratio, n=8, noise=0.01, seed=1):
    rng = random.Random(seed)
    return [(math.exp(rng.gauss(0, noise)), ratio * math.exp(rng.gauss(0, noise)))
            for _ in range(n)]


@pytest.mark.parametrize("pairs, lost, same, outcome", [
    (rounds(0.85), 0, False, gate.SLOWER),                   # a clear slowdown
    (rounds(0.98), 0, False, gate.PASS),                     # slower, within the threshold
    (rounds(0.95, noise=0.03), 0, False, gate.INCONCLUSIVE),  # noise straddling it
    (rounds(1.2), 0, False, gate.PASS),                      # a speedup
    (rounds(0.8, n=5), 0, False, gate.INCONCLUSIVE),         # too few rounds
    (rounds(0.85), 1, False, gate.INCONCLUSIVE),             # a round lost to a failed run
    (rounds(1.0), 0, True, gate.DID_NOT_TAKE),               # the same driver builds
    (None, 0, False, gate.INCONCLUSIVE),                     # nothing to compare
])
def test_the_gate_on_paired_rounds(pairs, lost, same, outcome):
    c = stats.compare_paired(pairs) if pairs else None
    found = gate.check("pixel_rate", "new", "old", c, 5.0, lost, same)
    assert found.outcome == outcome, found.why
    record = gate.record([found], 5.0, bisect=False)
    assert record.status == {gate.PASS: 0, gate.SLOWER: 3}.get(outcome, 4)
    assert gate.record([found], 5.0, bisect=True).status == \
        {gate.PASS: 0, gate.SLOWER: 1}.get(outcome, 125)


def test_the_gate_as_a_file_keeps_it():
    found = gate.record([gate.Check("pixel_rate", "new", "old", gate.SLOWER, "6% slower", 0.94,
                                    0.92, 0.96, confidence=0.95)], 5.0, bisect=True,
                        stopped="the gate decided after 8 rounds")
    kept = json.loads(json.dumps(found.to_json()))
    assert gate.Gate.from_json(kept) == found
    assert gate.lines(gate.Gate.from_json(kept))[0] == \
        "Gate (--fail-if-slower 5, --bisect): slower, exit status 1; the gate decided after 8 rounds"
    # An older file's, before checks were open or had their confidence.
    older = dict(kept, checks=[{k: v for k, v in kept["checks"][0].items()
                                if k not in ("open", "confidence")}])
    del older["stopped"], older["bad_end"]
    assert gate.Gate.from_json(older).checks[0].outcome == gate.SLOWER
    for broken in (None, [], {"checks": 3}, dict(kept, checks=[{"program": "pixel_rate"}])):
        assert gate.Gate.from_json(broken) is None


def test_the_gate_over_several_checks():
    def one(outcome):
        return gate.Check("pixel_rate", "new", "old", outcome, "")

    assert gate.outcome([one(gate.PASS), one(gate.INCONCLUSIVE)]) == gate.INCONCLUSIVE
    assert gate.outcome([one(gate.INCONCLUSIVE), one(gate.SLOWER)]) == gate.SLOWER
    assert gate.outcome([one(gate.SLOWER), one(gate.DID_NOT_TAKE)]) == gate.DID_NOT_TAKE, \
        "nothing a build that did not take measured is the candidate's"
    assert gate.outcome([one(gate.PASS)] * 3) == gate.PASS


BAD_END = verdicts.BadEnd("bad.json", {"texel_rate": verdicts.Level(0.88, 0.01)}, 32, "box",
                          "llvmpipe (LLVM 15.0.6, 256 bits)")


@pytest.mark.parametrize("programs, host, refused", [
    (["pixel_rate", "texel_rate"], "box", None),
    (["pixel_rate", "texel_rate"], "other", "--bad-end bad.json was measured on box, not on this "
     "machine (other): a step tells a build by levels of its own machine"),
    (["pixel_rate"], "box", "--bad-end bad.json is slower only in texel_rate, which this session "
     "does not run"),
])
def test_a_bad_end_of_another_machine_or_programs_is_refused(programs, host, refused):
    if refused is None:
        verdicts.check_bad_end(BAD_END, programs, host)
        return
    with pytest.raises(verdicts.VerdictsError) as error:
        verdicts.check_bad_end(BAD_END, programs, host)
    assert str(error.value) == refused


def test_a_bad_end_of_another_renderer_differs():
    assert verdicts.bad_end_differs(BAD_END, BAD_END.renderer) is None
    assert verdicts.bad_end_differs(None, "AMD Radeon RX 6800") is None
    assert verdicts.bad_end_differs(BAD_END, "AMD Radeon RX 6800") == (
        "--bad-end bad.json: its reference drew with llvmpipe (LLVM 15.0.6, 256 bits), this "
        "session's with AMD Radeon RX 6800: a step tells a build by levels of the same GPU and "
        "driver")


def test_the_statuses_collide_with_none_in_use():
    """A gate's verdict is no error's status; a reference that failed is
    fillrate's failure, an error's status, and stops a bisect."""
    verdicts = {k: v for k, v in gate.STATUS.items() if k != gate.REFERENCE_FAILED}
    assert set(verdicts.values()).isdisjoint({1, 2}) and max(gate.STATUS.values()) < 128
    assert gate.STATUS[gate.REFERENCE_FAILED] == 1
    assert gate.BISECT[gate.INCONCLUSIVE] == gate.BISECT[gate.BROKEN] == 125
    assert gate.BISECT[gate.REFERENCE_FAILED] == gate.BISECT_FAILED > 127


def recorded(threshold=None, data=None):
    return verdicts.build([data or results.load(SESSION)], ["results-v2.json"], threshold)


def test_the_json_record_is_what_the_text_says():
    import jsonschema

    record = recorded(threshold=50.0)
    with open(VERDICTS_SCHEMA) as f:
        jsonschema.validate(json.loads(json.dumps(record.to_json())), json.load(f))
    text = "\n".join(compare.text_lines(record))
    for program in record.programs:
        for row in program.rows:
            if row.comparison:
                v = wording.verdict(row.comparison)
                assert "%s  %s  %s  %s  %s" % (v.ratio, v.change, v.interval, v.p,
                                                v.verdict) in text
    assert [c.outcome for c in record.gate.checks] == [gate.PASS, gate.PASS]
    assert "Gate (--fail-if-slower 50): pass, exit status 0" in text


def test_markdown_cells_hold_what_would_break_the_table():
    data = results.load(SESSION)
    data.configurations[0].gl["renderer"] = "llvmpipe | (LLVM)"
    data.configurations[0].name = "a|b"
    lines = compare.markdown_lines(recorded(data=data))
    table_row = next(line for line in lines if line.startswith("| a\\|b |"))
    assert table_row.replace("\\|", "").count("|") == 9, "eight cells"
    assert any("llvmpipe \\| \\(LLVM\\)" in line for line in lines)
    assert lines[0].startswith("**fillrate compare**")


def test_the_words_of_a_record():
    """p never 0; a kind of run warning once, its worst figure with the
    count, in text and Markdown; a run a file calls sound and is not,
    named on reading."""
    assert [wording.p_text(p) for p in (0.0001, 0.0004999, 0.0005, 0.031)] == [
        "< 0.001", "< 0.001", "0.001", "0.031"]
    c = stats.compare_paired([(1.0, 2.0 + i / 100) for i in range(16)])
    assert c.p_value < 0.0005 and "p < 0.001 (16 rounds): faster" in wording.verdict_line(c)
    data = results.load(SESSION)
    eight = [r for r in data.runs if r.configuration == "eight" and r.program == "pixel_rate"]
    for run, cores in zip(eight, (1.2, 13.6, 12.0)):
        run.warnings = [checks.busy_warning(cores, "this run")]
    record = recorded(data=data)
    text = "\n".join(compare.text_lines(record))
    assert "warning (eight): other processes kept 13.6 cores busy before this run: its score " \
        "may be low (the worst of 3 runs)" in text
    assert "13.6 cores busy before this run: its score may be low \\(the worst of 3 runs\\)" in \
        "\n".join(compare.markdown_lines(record))
    raw = json.loads(open(SESSION).read())
    raw["runs"][0]["report"]["score"] = -1
    back = results.from_json(raw)
    assert back.notes == ["runs[0] (pixel_rate run 1 in eight) counts as failed: it printed a "
                          "malformed report"]


def test_the_rate_per_watt_is_a_column_where_every_side_has_it():
    data = results.load(SESSION)
    for run in data.runs:
        run.state_during = {"card": "card0", "driver": "amdgpu",
                            "power_w": {"median": 100.0 if run.configuration == "eight" else 80.0}}
    record = recorded(data=data)
    text = "\n".join(compare.text_lines(record))
    header = next(line for line in text.splitlines() if line.strip().startswith("side"))
    assert header.split()[-2:] == ["per", "W"]
    assert [row.watts for p in record.programs for row in p.rows] == [100.0, 80.0] * 2
    assert any(line.strip().startswith("all ") and line.rstrip().endswith("%.4g" % (2.785 / 80))
               for line in text.splitlines())
