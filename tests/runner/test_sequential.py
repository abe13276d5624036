"""Sessions that add rounds until the answer is clear: the gate's looks and
their levels, the bisect step, the prediction --until-interval stops on,
disturbed runs measured again; and the error rates of bench/verdicts'
simulations, on small seeded runs of them."""
import math
import os
import random
import statistics
from importlib.machinery import SourceFileLoader

import pytest

from fillratelib.machine import state
from fillratelib.record import results
from fillratelib.verdict import gate, sequential, stats, verdicts
from fillratelib.run.execute import Finished
from fillratelib.base.programs import PIXEL_RATE
from fillratelib.run.schedule import StopRule
from helpers import PIXEL_REPORT
from test_session import Runner, session

BENCH = SourceFileLoader("bench_verdicts", os.path.join(
    os.path.dirname(__file__), "..", "..", "bench", "verdicts")).load_module()


def report(factor):
    """PIXEL_REPORT of a run `factor` times as fast."""
    return PIXEL_REPORT.replace("used time: 3.02919", "used time: %.6f" % (3.02919 / factor)) \
        .replace("3.12713GPixels", "%.6fGPixels" % (3.12713 * factor))


def test_every_look_can_decide_and_all_cover_at_once():
    looks = sequential.Looks(8, 32)
    assert looks.rounds() == [8, 12, 16, 20, 24, 28, 32]
    alphas = [looks.alpha(n) for n in looks.rounds()]
    assert all(stats.rounds_needed(a) <= n for a, n in zip(alphas, looks.rounds())), \
        "the first look too can decide"
    # The true ratio inside every look's interval at once, 95% of the time:
    # the fitted levels' witness, a small seeded simulation of noise that
    # is no normal's (the law is the ranks', whatever the noise).
    rng, covered = random.Random(8), 0
    for _ in range(1500):
        logs = [rng.choice((-1, 1)) * rng.expovariate(1.0) for _ in range(32)]
        pairs = [(1.0, math.exp(x)) for x in logs]
        covered += all(c.low <= 1.0 <= c.high for c in (
            stats.compare_paired(pairs[:n], looks.alpha(n)) for n in looks.rounds()))
    assert covered >= 0.935 * 1500
    assert looks.alpha(10) == looks.alpha(12), "between looks: the next look's level"
    assert sequential.Looks(8, 8).alpha(8) == stats.ALPHA, "one look: a fixed session"
    unfitted = sequential.Looks(6, 30, 6)   # no fitted levels: the union bound
    assert sum(unfitted.alpha(n) for n in unfitted.rounds()) == pytest.approx(stats.ALPHA)
    # A file's looks keep the levels its session used.
    recorded = dict(looks.to_json(), alphas=[0.004] * 6 + [0.025])
    assert sequential.Looks.from_json(recorded).alpha(8) == 0.004
    assert sequential.Looks.from_json(looks.to_json()).alpha(32) == looks.alpha(32)
    assert sequential.Looks.from_json({"first": 0, "most": 3, "every": 1}) is None


def test_a_comparison_at_a_looks_level_says_it():
    rng = random.Random(2)
    pairs = [(1.0, 0.9 * math.exp(rng.gauss(0, 0.02))) for _ in range(12)]
    wide, plain = stats.compare_paired(pairs, 0.004), stats.compare_paired(pairs)
    assert wide.low < plain.low and wide.high > plain.high
    found = gate.check("pixel_rate", "b", "a", wide, 5.0)
    assert found.outcome == gate.SLOWER and "its 99.6% interval" in found.why


@pytest.mark.parametrize("k", range(9))
def test_log_ratios_equal_but_for_their_last_bits_are_ties(k):
    """k rounds b faster by x, the rest a faster by x, the ratio computed
    from scores that round differently: the test is symmetric in k."""
    x = 0.03
    pairs = [(1.0, math.exp(x))] * k + [(math.exp(x) * 1.37, 1.37)] * (8 - k)
    mirrored = [(1.0, math.exp(x))] * (8 - k) + [(math.exp(x) * 1.37, 1.37)] * k
    assert stats.compare_paired(pairs).p_value == stats.compare_paired(mirrored).p_value


def test_the_prediction_is_of_the_exact_interval():
    """The predicted width is the typical width of the interval printed,
    at 8 rounds as at 24: about half the intervals are wider."""
    for n in (8, 24):
        rng = random.Random(n)
        ratios = []
        for _ in range(300):
            rounds = [(math.exp(rng.gauss(0, 0.047)), math.exp(rng.gauss(0, 0.047)))
                      for _ in range(n)]
            c = stats.compare_paired(rounds)
            ratios.append(stats.width_percent(c.low, c.high, c.ratio)
                          / stats.predicted_width_percent(rounds))
        assert 0.85 < statistics.median(ratios) < 1.15, n


def test_the_prediction_of_several_configurations_is_blind_to_their_order():
    """Three configurations: swapping two within a round changes nothing."""
    rng = random.Random(5)
    rounds = [tuple(math.exp(rng.gauss(0, 0.05)) for _ in range(3)) for _ in range(8)]
    swapped = [(a, c, b) if i % 2 else (b, a, c) for i, (a, b, c) in enumerate(rounds)]
    assert stats.predicted_width_percent(rounds) == pytest.approx(
        stats.predicted_width_percent(swapped))


@pytest.mark.parametrize("ratio, level", [(1.0, sequential.GOOD), (0.88, sequential.BAD)])
def test_the_bisect_step_tells_the_levels_apart(ratio, level):
    rng = random.Random(int(ratio * 100))
    pairs = [(math.exp(rng.gauss(0, 0.047)), ratio * math.exp(rng.gauss(0, 0.047)))
             for _ in range(32)]
    for n in range(sequential.STEP_FIRST, 33):
        found = sequential.step(pairs[:n], 0.88, 0.066)
        if found.level:
            break
    assert found.level == level and n < 20, found.why


def test_simulated_gates_meet_their_goals():
    """At 4.7% noise, threshold 5, one program: an unchanged build passes,
    one 12% slower is called slower; small seeded runs of the bench's."""
    rng = random.Random(1)
    same = [BENCH.gated_session(rng, s, 1.0)[0] for s in range(60)]
    slower = [BENCH.gated_session(rng, s, 0.88)[0] for s in range(60)]
    assert same.count(gate.PASS) >= 54 and gate.SLOWER not in same
    assert slower.count(gate.SLOWER) >= 57 and gate.PASS not in slower


def test_simulated_disturbed_runs_measured_again_find_what_they_hid():
    rng = random.Random(3)
    kept = sum(stats.compare_paired(BENCH.interleaved(rng, s, 1.1, "heavy tails", 8, False)[0])
               .verdict == stats.FASTER for s in range(100))
    again = sum(stats.compare_paired(BENCH.interleaved(rng, s, 1.1, "heavy tails", 8)[0])
                .verdict == stats.FASTER for s in range(100))
    assert again >= 85 and again > kept


def test_an_unchanged_build_is_seldom_told_its_threshold_is_out_of_reach():
    """At llvmpipe's noise, an unchanged build against a 5% gate: the
    warning comes only where even the low end of the first rounds' noise
    puts the threshold out of reach (it came for 1 session in 10)."""
    rng = random.Random(3)
    warned = sum(sequential.undecidable_warning(sequential.round_noise(BENCH.interleaved(
        rng, s, 1.0, "quiet", 8, False)[0]), 5.0, 8, 32) is not None for s in range(400))
    assert warned <= 4


def test_a_run_is_measured_again_only_for_what_came_before_it():
    """What the state before a run shows disturbed it from outside; what
    came while it drew may be the candidate's own doing, and is counted."""
    from fillratelib.base.warning import Kind
    from fillratelib.verdict import checks
    from test_warnings import run

    busy = run(warnings=[Kind.BUSY.warning("other processes kept 3.0 cores busy before this "
                                           "run: its score may be low", figure=3.0)])
    stolen_before = run(state_before={"steal_cores": 2.0, "quiet_s": 3.0})
    throttled = run(state_during={"throttle_reasons": ["thermal"]})
    stolen_during = run(state_after={"steal_cores": 2.0})
    assert [checks.disturbed(r) for r in (busy, stolen_before, throttled, stolen_during)] == [
        ["busy"], ["steal"], [], []]
    assert [checks.during_run(r) for r in (throttled, stolen_during)] == [["throttling"],
                                                                          ["steal"]]


def test_simulated_throttling_of_the_candidates_own_is_not_measured_away():
    """A build that throttles half its runs at -15% (-7.5% in use): a 5%
    gate passes it no more often than counted as it is, while measuring
    its throttled rounds again passes it nearly half the time."""
    outcomes = {}
    for again in (True, False):
        rng = random.Random(41)
        outcomes[again] = [BENCH.gated_session(rng, s, 1.0, own=(0.5, 0.85),
                                               again_for_own=again)[0] for s in range(200)]
    assert outcomes[False].count(gate.PASS) <= 2 < 60 <= outcomes[True].count(gate.PASS)


ROUND_NOISE = sequential.LLVMPIPE_ROUND_NOISE


@pytest.mark.parametrize("ratio, asked, most, refused", [
    (0.88, None, 32, None),                  # a step that errs far less within 32 rounds
    (0.96, None, 128, None),                 # given the rounds that keep it under 0.5%
    (0.96, 32, None, "would err 6.0% (a good build called bad) and 5.5% (a bad one called "
     "good) within 32 rounds, more than 0.5%: --max-runs 128 or more"),
    (0.995, None, None, "more than 0.5%: the bad end is too close to the reference for its "
     "noise"),
])
def test_a_bisect_step_keeps_its_stated_error(ratio, asked, most, refused):
    from fillratelib import commands

    bad_end = verdicts.BadEnd("bad.json", {"pixel_rate": verdicts.Level(ratio, ROUND_NOISE)},
                              32, "box", None)
    stop = StopRule(4, max_rounds=asked or 32, looks=sequential.Looks(4, asked or 32, 1))
    if refused:
        with pytest.raises(commands.UserError) as error:
            commands.step_rounds(stop, bad_end, ["pixel_rate"], asked)
        assert refused in str(error.value)
        return
    stop, bad_end = commands.step_rounds(stop, bad_end, ["pixel_rate"], asked)
    assert stop.max_rounds == stop.looks.most == bad_end.most == most
    assert max(bad_end.errors["pixel_rate"]) <= sequential.STEP_ERROR


def test_one_slow_run_cannot_decide_a_step():
    """Four rounds at the levels' midpoint, which tell nothing, then one
    run at half speed that no state flagged: clipped, its term is that of
    a round CLIP noises from the midpoint, and decides nothing alone (taken
    as it is, it would call the build bad)."""
    midpoint = [(1.0, math.sqrt(0.88))] * 4
    found = sequential.step(midpoint + [(1.0, 0.5)], 0.88, ROUND_NOISE)
    assert found.level is None
    assert found.llr == pytest.approx(math.log(0.88) * -sequential.CLIP / ROUND_NOISE)


def test_simulated_whole_bisects_name_the_culprit_through_unflagged_tails():
    """64 commits, a -12% step at c32, one run in 10 at -30% that no state
    shows: through the project's own step, the culprit is named at least
    95% of the time, another commit at most 2%."""
    named, other, _ = BENCH.bisect_in_process({32: 0.88}, "unflagged tails", 300, seed=11)
    assert named >= 0.95 * 300 and other <= 0.02 * 300


def test_a_whole_bisect_names_the_slow_commit():
    row = BENCH.bisect_history(("-12% at c64", 2))
    assert row[1:6] == ["2", "0", "0", "0", "0"], row


# In a session ------------------------------------------------------------------

def noisy(rng, ratio, n=64):
    return [report(ratio * math.exp(rng.gauss(0, 0.047))) for _ in range(n)]


@pytest.mark.parametrize("ratio, outcome", [(1.0, gate.PASS), (0.88, gate.SLOWER)])
def test_a_gated_session_adds_rounds_until_it_decides(tmp_path, capsys, ratio, outcome):
    rng = random.Random(int(ratio * 10))
    runner = Runner({("a", "pixel_rate"): noisy(rng, 1.0), ("b", "pixel_rate"): noisy(rng, ratio)})
    stop = StopRule(8, max_rounds=32, looks=sequential.Looks(8, 32))
    _, data = session(tmp_path, runner, programs=(PIXEL_RATE,), stop=stop,
                      fail_if_slower=5.0)
    gate_record = data.verdicts["gate"]
    assert gate_record["outcome"] == outcome
    done = len(data.schedule["rounds"])
    assert done in stop.looks.rounds() and data.stop_rule["reason"] == \
        "the gate decided after %d rounds" % done
    out = capsys.readouterr().out
    assert "an unchanged build needs about" in out
    level = "%.4g%%" % (100 * (1 - stop.looks.alpha(done)))
    assert "b against a: ratio" in out and "%s interval" % level in out
    assert "Gate (--fail-if-slower 5): %s, exit status %d; the gate decided after %d rounds" % (
        outcome, gate.STATUS[outcome], done) in out


@pytest.mark.parametrize("bisect, status", [(False, 1), (True, gate.BISECT_FAILED)])
def test_a_reference_that_dies_mid_session_is_the_gates_failure(tmp_path, bisect, status):
    """The reference's runs crash from its fifth round on: no candidate can
    be held against it, and a bisect stops rather than skip the commit."""
    rng = random.Random(5)
    crashed = Finished(-11, "", "Segmentation fault\n", 1.0)
    runner = Runner({("a", "pixel_rate"): noisy(rng, 1.0, 4) + [crashed] * 200,
                     ("b", "pixel_rate"): noisy(rng, 1.0)})
    stop = StopRule(8, max_rounds=32, looks=sequential.Looks(8, 32))
    running, data = session(tmp_path, runner, programs=(PIXEL_RATE,), stop=stop,
                            fail_if_slower=5.0, bisect=bisect, returning=True)
    (check,) = data.verdicts["gate"]["checks"]
    assert (check["outcome"], check["why"]) == (
        gate.REFERENCE_FAILED, "a, the reference, failed in 4 rounds (5, 6, 7, 8)")
    assert running.gate_status() == status
    assert data.stop_rule["reason"] == "the gate can decide nothing after 8 rounds: pixel_rate: " \
        "a, the reference, failed in 4 rounds (5, 6, 7, 8)", "it decided nothing"


def test_disturbed_runs_are_measured_again_with_their_round(tmp_path, capsys, monkeypatch):
    """The third run's state says other processes kept 12 cores busy."""
    calls = []
    real = state.before_run

    def busy_third(machine, quiet_seconds):
        found = real(machine, quiet_seconds)
        calls.append(1)
        if len(calls) == 3:
            found["others_cores"] = 12.0
        return found

    monkeypatch.setattr(state, "before_run", busy_third)
    runner = Runner({("a", "pixel_rate"): [PIXEL_REPORT], ("b", "pixel_rate"): [PIXEL_REPORT]})
    _, data = session(tmp_path, runner, programs=(PIXEL_RATE,), stop=StopRule(2))
    second = [(r.configuration, r.attempt) for r in data.runs if r.round == 2]
    assert sorted(second) == [("a", 1), ("a", 2), ("b", 1), ("b", 2)]
    assert len(data.paired_scores("pixel_rate", "a", "b")) == 2
    out = capsys.readouterr().out
    assert "again, attempt 2, as pixel_rate round 2 in" in out and "was disturbed (busy)" in out
    assert "Runs disturbed and measured again with their round's: 1 (busy 1)" in out
    assert results.load(str(tmp_path / "r.json")).runs == data.runs
    # The file keeps every attempt; a round's last counts, everywhere.
    assert [data.summary["pixel_rate"][name]["runs"] for name in ("a", "b")] == [2, 2]
    assert "pixel_rate in b: median 3.127 GPixels/s, min 3.127, max 3.127, spread 0.0% (2 runs)" \
        in out
    from fillratelib.verdict import verdicts
    path = str(tmp_path / "r.json")
    unpaired = verdicts.build([data, data], [path, path]).program("pixel_rate")
    assert [row.runs for row in unpaired.rows] == [2, 2, 2, 2]


def test_compare_names_files_that_stopped_on_their_own_spread(tmp_path):
    from fillratelib.verdict import verdicts

    runner = Runner({("a", "pixel_rate"): [PIXEL_REPORT, report(0.97)]})
    paths = []
    for name in ("one", "two"):
        _, data = session(tmp_path, runner, configurations=("a",), programs=(PIXEL_RATE,),
                          stop=StopRule(4, 5.0, 8), output=name + ".json")
        paths.append(str(tmp_path / (name + ".json")))
    record = verdicts.build([results.load(p) for p in paths], paths)
    assert "%s, %s stopped on their own spread (--until-interval)" % tuple(paths) in \
        record.across_files


# A report's history of builds -------------------------------------------------

@pytest.mark.parametrize("builds, noise, walk, where", [
    (15, BENCH.NOISE, False, "middle"),
    (50, 0.005, True, "newest"),      # a quiet GPU whose machine walks 0.6% a session
    (15, 0.005, False, "oldest"),
])
def test_a_history_calls_real_changes_only_whatever_the_drift(builds, noise, walk, where):
    # The old test of adjacent files took 2.9 false steps a history at 0.6%
    # drift: the runs of a session are no independent samples of its build;
    # a test of whole sides took a walk's 4% over 50 sessions for a change.
    false, _, _ = BENCH.history_cell(200, builds, 0.006, 1.0, 7, walk=walk, noise=noise)
    assert false < 0.05
    false, found, other = BENCH.history_cell(200, builds, 0.006, 0.88, 8, where, walk, noise)
    assert found >= 0.95 and false < 0.05 and other < 0.02


def test_the_t_quantile_is_students():
    from scipy import stats as scipy_stats

    for p, df in ((0.9975, 4), (0.9975, 13), (0.975, 1), (0.999, 48), (0.0025, 3)):
        assert stats.t_quantile(p, df) == pytest.approx(scipy_stats.t.ppf(p, df), rel=1e-7)


def test_a_change_needs_the_builds_after_it_to_agree():
    from fillratelib.verdict import history

    flat = [0.0, 0.004, -0.003, 0.002, -0.001, 0.003]
    assert history.find(flat) == []
    spike = flat[:3] + [-0.2] + flat[3:]
    assert history.find(spike) == [], "one odd session is no change"
    step = flat + [v - 0.13 for v in flat]
    (change,) = history.find(step)
    assert change.at == len(flat) and change.ratio == pytest.approx(math.exp(-0.13), rel=0.01)
    small = [v / 10 for v in flat] + [v / 10 - 0.015 for v in flat]
    assert history.find(small) == [], "sure, but smaller than the minimum effect"
    assert len(history.find(small, min_effect=0.005)) == 1
    (newest,) = history.find(flat + [-0.2])
    assert newest.at == len(flat) and not newest.confirmed, "the newest alone: to confirm"
    assert newest.ratio == pytest.approx(math.exp(-0.2 - 0.0008), rel=0.01)
    (oldest,) = history.find([0.13] + flat)
    assert oldest.at == 1 and not oldest.confirmed, "after the oldest alone: to confirm"
    assert (change.first, change.last) == (change.at, change.at), "its place is sure"
    # A session halfway down: the change is at it or after it, and its span
    # (the bisect range) holds both.
    (between,) = history.find(flat + [-0.065] + [v - 0.13 for v in flat])
    assert between.first == len(flat) and between.last == len(flat) + 1
