"""Summaries, comparisons (unpaired across files, paired by round within
one), the order of the rounds and the rule that stops a session; and
seeded simulated sessions through these same functions: how often they
are wrong, and what they detect."""
import importlib.machinery
import importlib.util
import math
import os
import random

import pytest

from fillratelib.run import schedule
from fillratelib.verdict import stats
from fillratelib.run.schedule import Schedule, StopRule


def test_summary():
    s = stats.summarize([3.0, 3.3, 3.1])
    assert (s.runs, s.median, s.minimum, s.maximum) == (3, 3.1, 3.0, 3.3)
    assert s.spread_percent == pytest.approx(100 * 0.3 / 3.1)
    assert stats.summarize([]) is None


def test_runs_and_rounds_a_verdict_needs():
    assert stats.runs_needed() == 4     # 2 / C(8, 4) = 0.029; 2 / C(6, 3) = 0.1
    assert stats.rounds_needed() == 6   # 2 / 2^6 = 0.031, 2 / 2^5 = 0.0625


def test_the_null_distributions_are_exact():
    assert stats.signed_rank_cdf(3) == pytest.approx([1 / 8, 2 / 8, 3 / 8, 5 / 8, 6 / 8, 7 / 8,
                                                      1.0])
    assert stats.rank_sum_cdf(2, 2) == pytest.approx([1 / 6, 2 / 6, 4 / 6, 5 / 6, 1.0])
    for cdf in (stats.signed_rank_cdf(20), stats.rank_sum_cdf(7, 11)):
        p = [b - a for a, b in zip((0.0,) + cdf, cdf)]
        assert cdf[-1] == pytest.approx(1.0) and p == pytest.approx(p[::-1]), "symmetric"


def logs_as_pairs(logs):
    return [(1.0, math.exp(d)) for d in logs]


@pytest.mark.parametrize("seed, n", [(1, 6), (2, 7), (3, 11), (4, 20), (5, 40)])
def test_paired_p_values_are_scipys_exact_ones(seed, n):
    from scipy.stats import wilcoxon

    rng = random.Random(seed)
    logs = [rng.gauss(0.02, 0.05) for _ in range(n)]
    c = stats.compare_paired(logs_as_pairs(logs))
    assert c.p_value == pytest.approx(wilcoxon(logs, method="exact").pvalue, rel=1e-9)
    assert c.p_value > 0, "never 0, however many rounds"


@pytest.mark.parametrize("seed, m, n", [(1, 4, 4), (2, 5, 5), (3, 5, 8), (4, 12, 9)])
def test_unpaired_p_values_are_scipys_exact_ones(seed, m, n):
    from scipy.stats import mannwhitneyu

    rng = random.Random(seed)
    a = [math.exp(rng.gauss(0, 0.05)) for _ in range(m)]
    b = [math.exp(rng.gauss(0.04, 0.05)) for _ in range(n)]
    c = stats.compare_unpaired(a, b)
    expected = mannwhitneyu([math.log(x) for x in b], [math.log(x) for x in a],
                            method="exact").pvalue
    assert c.p_value == pytest.approx(expected, rel=1e-9)


@pytest.mark.parametrize("logs, p, verdict", [
    ([0.1] * 6, 2 / 64, stats.FASTER),
    ([-0.1] * 7, 2 / 128, stats.SLOWER),
    ([0.0] * 6, 1.0, stats.NOT_DETECTED),
    ([0.1] * 5 + [0.0], 4 / 64, stats.NOT_DETECTED),   # a tie counts against the verdict
    ([0.1] * 5 + [-0.01], 4 / 64, stats.NOT_DETECTED),
    ([0.1] * 5, None, stats.TOO_FEW_ROUNDS),
])
def test_paired_verdicts_of_exact_cases(logs, p, verdict):
    c = stats.compare_paired(logs_as_pairs(logs))
    assert c.verdict == verdict
    assert c.p_value == (None if p is None else pytest.approx(p))


def test_the_estimate_and_interval_of_a_small_session():
    logs = [0.05, 0.02, 0.08, 0.04, 0.06, -0.01, 0.03]
    c = stats.compare_paired(logs_as_pairs(logs))
    walsh = sorted((x + y) / 2 for i, x in enumerate(logs) for y in logs[i:])
    assert math.log(c.ratio) == pytest.approx(walsh[len(walsh) // 2])   # their median
    # 7 rounds: 2 P(W <= 2) = 6/128 is below 0.05, 2 P(W <= 3) = 10/128 is not.
    assert (math.log(c.low), math.log(c.high)) == pytest.approx((walsh[2], walsh[-3]))
    assert c.verdict == stats.FASTER and c.p_value == pytest.approx(4 / 128)
    assert c.detectable_percent == pytest.approx(
        100 * (math.exp(stats.DETECTED_HALF_WIDTHS * (walsh[-3] - walsh[2]) / 2) - 1))


def drifting(n, factor, noise=0.01):
    """Rounds on a machine that speeds up by 15% a round: b is `factor`
    times a within each round, give or take the noise."""
    return [(1.15 ** i * (1 + noise * (-1) ** i), 1.15 ** i * factor * (1 - noise * (-1) ** i))
            for i in range(n)]


def test_pairing_by_round_sees_through_drift():
    pairs = drifting(6, 1.1)
    paired = stats.compare_paired(pairs)
    assert paired.verdict == stats.FASTER and paired.paired and paired.samples == (6,)
    assert paired.ratio == pytest.approx(1.1, rel=0.03)
    assert 1 < paired.low <= paired.ratio <= paired.high
    unpaired = stats.compare_unpaired([a for a, _ in pairs], [b for _, b in pairs])
    assert unpaired.verdict == stats.NOT_DETECTED, "the drift hides it from an unpaired test"


@pytest.mark.parametrize("a, b, verdict", [
    ([3.0, 3.1, 3.05, 2.98], [3.3, 3.4, 3.35, 3.38], stats.FASTER),
    ([3.3, 3.4, 3.35, 3.38], [3.0, 3.1, 3.05, 2.98], stats.SLOWER),
    ([3.0, 3.2, 3.1, 3.05, 3.15], [3.02, 3.18, 3.12, 3.06, 3.11], stats.NOT_DETECTED),
    ([3.0, 3.0, 3.0, 3.0], [3.0, 3.0, 3.0, 3.0], stats.NOT_DETECTED),
    ([3.0, 3.1], [3.6, 3.7], stats.TOO_FEW),
    ([3.0, 3.1, 3.05], [3.6, 3.7, 3.65], stats.TOO_FEW),
])
def test_unpaired_verdicts(a, b, verdict):
    c = stats.compare_unpaired(a, b)
    assert c.verdict == verdict and not c.paired
    assert (c.low is None) == (verdict == stats.TOO_FEW)


@pytest.mark.parametrize("scores, interval", [
    ([1.0, 1.1, 0.9, 1.05, 0.95], None),                        # 2 / 2^5: too few
    ([1.0, 1.1, 0.9, 1.05, 0.95, 1.02], (0.9, 1.1)),            # the extremes
    ([float(x) for x in range(1, 11)], (2.0, 9.0)),             # 2 P(B <= 1) = 22 / 1024
])
def test_the_medians_interval(scores, interval):
    assert stats.median_interval(scores) == interval


# Seeded simulated sessions, through bench/verdicts' model of a machine ------

def verdicts():
    path = os.path.join(os.path.dirname(__file__), "..", "..", "bench", "verdicts")
    loader = importlib.machinery.SourceFileLoader("verdicts", path)
    spec = importlib.util.spec_from_loader("verdicts", loader)
    module = importlib.util.module_from_spec(spec)
    loader.exec_module(module)
    return module


model = verdicts()
machine, paired_session = model.machine, model.paired_session


def coherent(c, truth=None):
    """The interval, the test and the verdict say one thing."""
    excludes = c.low > 1 or c.high < 1
    assert excludes == (c.p_value < stats.ALPHA)
    assert c.low <= c.ratio <= c.high
    assert c.verdict == (stats.FASTER if c.low > 1 else stats.SLOWER if c.high < 1
                         else stats.NOT_DETECTED)
    return truth is None or c.low <= truth <= c.high


@pytest.mark.parametrize("kind", ["quiet", "slow drift", "a step", "heavy tails"])
def test_a_and_a_sessions_rarely_find_a_difference(kind):
    rng = random.Random(11)
    found = covered = 0
    sessions = 1000
    for seed in range(sessions):
        c = stats.compare_paired(paired_session(rng, seed, schedule.ROUNDS, 1.0, kind))
        covered += coherent(c, 1.0)
        found += c.verdict != stats.NOT_DETECTED
    assert found / sessions <= 0.05
    assert covered / sessions >= 0.95


@pytest.mark.parametrize("kind, share", [
    ("quiet", 0.8), ("slow drift", 0.8),
    # A round that the step or a slow run falls in is an outlier, which
    # costs a default session its verdict half the time.
    ("a step", 0.45), ("heavy tails", 0.35),
])
def test_a_default_session_detects_a_tenth(kind, share):
    rng = random.Random(12)
    sessions = 500
    detected = covered = 0
    for seed in range(sessions):
        c = stats.compare_paired(paired_session(rng, seed, schedule.ROUNDS, 1.1, kind))
        covered += coherent(c, 1.1)
        detected += c.verdict == stats.FASTER
    assert detected / sessions >= share
    assert covered / sessions >= 0.95


def test_a_and_a_files_rarely_differ_without_drift():
    rng = random.Random(13)
    sessions = 1000
    found = 0
    for _ in range(sessions):
        a = machine("quiet", rng, schedule.RUNS)
        b = machine("quiet", rng, schedule.RUNS)
        c = stats.compare_unpaired(a, b)
        coherent(c)
        found += c.verdict != stats.NOT_DETECTED
    assert found / sessions <= 0.05


@pytest.mark.parametrize("noise, ratio, most, rounds", [
    (0.015, 1.0, 0.05, (8, 8)),          # the first 8 rounds are enough
    (model.NOISE, 1.0, 0.05, (10, 13)),  # about the rounds an 8% interval needs
    (model.NOISE, 1.1, None, (10, 13)),  # ... whatever the difference
])
def test_the_interval_rule_keeps_a_and_a_sessions_honest(noise, ratio, most, rounds):
    """Rounds added until the interval is at most 8% wide, as --until-interval
    8 does: stopping on the predicted width finds a difference where there
    is none no more often than the test allows, and takes no longer to
    settle where there is one."""
    rule = StopRule(schedule.ROUNDS, 8.0, 4 * schedule.ROUNDS)
    rng = random.Random(14)
    sessions, found, rounds_run = 1000, 0, []
    for seed in range(sessions):
        pairs = paired_session(rng, seed, rule.max_rounds, ratio, noise=noise)
        done = model.until_interval(pairs, rule)
        rounds_run.append(done)
        c = stats.compare_paired(pairs[:done])
        coherent(c)
        found += c.verdict != stats.NOT_DETECTED
    assert schedule.ROUNDS <= min(rounds_run) and max(rounds_run) <= rule.max_rounds
    if most is not None:
        assert found / sessions <= most
    else:
        assert found / sessions >= 0.9
    assert rounds[0] <= sum(rounds_run) / sessions <= rounds[1]


def test_the_tables_of_bench_verdicts():
    lines = model.tables(20)
    assert lines[0] == "20 simulated sessions a cell, at 4.7% noise a run unless a row says " \
                       "otherwise."
    assert "| 8 (default) |" in "\n".join(lines)
    assert "| unchanged |" in "\n".join(lines), "the gate's table"


# The order of the rounds, and when they stop ------------------------------------

@pytest.mark.parametrize("names", [["a", "b"], ["a", "b", "c"], ["x", "y", "z", "w"]])
def test_rounds_balance_positions_and_follow_the_seed(names):
    schedule = Schedule(names, seed=7)
    rounds = [schedule.next_round() for _ in range(3 * len(names))]
    for block in range(3):
        orders = rounds[block * len(names):(block + 1) * len(names)]
        for position in range(len(names)):
            assert sorted(order[position] for order in orders) == sorted(names)
    again = Schedule(names, seed=7)
    assert [again.next_round() for _ in rounds] == rounds
    others = [Schedule(names, seed=s) for s in range(8, 16)]
    assert any([o.next_round() for _ in rounds] != rounds for o in others)


def test_a_fixed_number_of_rounds():
    rule = StopRule(6)
    assert rule.why_stop(5, [None]) is None
    assert rule.why_stop(6, [None]) == "made its 6 rounds"
    assert StopRule(1).why_stop(1, []) == "made its 1 round"


def test_rounds_until_the_interval_is_narrow():
    rule = StopRule(3, width_percent=2.0, max_rounds=5)
    assert rule.why_stop(2, [1.0]) is None, "never before the first rounds"
    assert rule.why_stop(3, [None, 1.0]) is None, "nor before every interval is there"
    assert rule.why_stop(3, [3.0, 1.0]) is None
    assert rule.why_stop(4, [2.0, 1.0]) == "every interval's width was at most 2% after 4 rounds"
    assert rule.why_stop(5, [10.0, 1.0]) == ("reached its 5 rounds with an interval's width 10.0%, "
                                             "wider than 2%")
    assert rule.why_stop(5, [None]) == ("reached its 5 rounds with too few sound runs for an "
                                        "interval, wider than 2%")
    assert rule.describe() == ("at least 3 rounds, then until every 95% interval is at most 2% "
                               "wide, at most 5 rounds")
