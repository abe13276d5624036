"""Summaries, comparisons (unpaired across files, paired by round within
one), the order of the rounds and the rule that stops a session."""
import pytest

from fillratelib import stats
from fillratelib.schedule import Schedule, StopRule


def test_summary():
    s = stats.summarize([3.0, 3.3, 3.1])
    assert (s.runs, s.median, s.minimum, s.maximum) == (3, 3.1, 3.0, 3.3)
    assert s.spread_percent == pytest.approx(100 * 0.3 / 3.1)
    assert stats.summarize([]) is None


def test_runs_and_rounds_a_verdict_needs():
    assert [stats.enough_runs(n, n) for n in (3, 4, 5)] == [False, True, True]
    assert stats.runs_needed() == 4
    assert stats.rounds_needed() == 6   # 2 / 2^5 = 0.0625, 2 / 2^6 = 0.031


@pytest.mark.parametrize("a, b, verdict", [
    ([3.0, 3.1, 3.05, 2.98], [3.3, 3.4, 3.35, 3.38], stats.FASTER),
    ([3.3, 3.4, 3.35, 3.38], [3.0, 3.1, 3.05, 2.98], stats.SLOWER),
    ([3.0, 3.2, 3.1, 3.05, 3.15], [3.02, 3.18, 3.12, 3.06, 3.11], stats.NO_DIFFERENCE),
    ([3.0, 3.0, 3.0, 3.0], [3.0, 3.0, 3.0, 3.0], stats.NO_DIFFERENCE),
    ([3.0, 3.1], [3.6, 3.7], stats.TOO_FEW),
    ([1.0], [1.1], stats.TOO_FEW),
])
def test_unpaired_comparison(a, b, verdict):
    c = stats.compare_unpaired(a, b)
    assert c.verdict == verdict and not c.paired
    assert c.ratio == pytest.approx(stats.summarize(b).median / stats.summarize(a).median)
    assert (c.low, c.high) == (None, None), "fewer than 6 runs support no interval"
    if verdict in (stats.FASTER, stats.SLOWER):
        assert c.p_value < stats.ALPHA


def test_unpaired_interval_from_six_runs():
    a = [1.0, 1.02, 0.98, 1.01, 0.99, 1.0]
    c = stats.compare_unpaired(a, [x * 1.1 for x in a])
    assert c.verdict == stats.FASTER and 1 < c.low <= c.ratio <= c.high
    assert stats.compare_unpaired(a, [x * 1.1 for x in a]) == c, "the same runs, the same interval"


@pytest.mark.parametrize("values, p", [
    ([0.1] * 6, 2 / 64),
    ([0.1] * 5, 2 / 32),
    ([-0.1] * 7, 2 / 128),
    ([0.1, 0.1, 0.1, 0.1, 0.1, -0.1], 14 / 64),   # one inversion of equal size
    ([0.1, 0.1, 0.1, 0.1, 0.1, -0.01], 4 / 64),   # ... of a small one
    ([0.0] * 6, 1.0),
])
def test_sign_flip_test_is_exact(values, p):
    assert stats.sign_flip_p_value(values) == pytest.approx(p)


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
    assert paired.p_value == pytest.approx(2 / 64)
    unpaired = stats.compare_unpaired([a for a, _ in pairs], [b for _, b in pairs])
    assert unpaired.verdict == stats.NO_DIFFERENCE, "the drift hides it from an unpaired test"


@pytest.mark.parametrize("pairs, verdict, interval", [
    (drifting(5, 1.1), stats.TOO_FEW_ROUNDS, False),
    (drifting(6, 1.0, noise=0.02), stats.NO_DIFFERENCE, True),
    (drifting(8, 0.9), stats.SLOWER, True),
    (drifting(20, 1.02, noise=0.005), stats.FASTER, True),   # sampled flips beyond 16 rounds
])
def test_paired_verdicts(pairs, verdict, interval):
    c = stats.compare_paired(pairs)
    assert c.verdict == verdict
    assert (c.low is not None) is interval
    if verdict == stats.NO_DIFFERENCE:
        assert c.low <= 1 <= c.high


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
    assert rule.why_stop(5, [[1.0] * 5]) is None
    assert rule.why_stop(6, [[1.0] * 6]) == "made its 6 rounds"


def test_rounds_until_the_spread_is_small():
    rule = StopRule(3, spread_percent=2.0, max_rounds=5)
    assert rule.why_stop(2, [[1.0, 1.0]]) is None, "never before the first rounds"
    assert rule.why_stop(3, [[1.0, 1.1, 1.05], [2.0, 2.0, 2.0]]) is None
    assert "at most 2%" in rule.why_stop(4, [[1.0, 1.01, 1.005, 1.0], [2.0] * 4])
    assert "reached its 5 rounds with a spread of 10.0%" in rule.why_stop(
        5, [[1.0, 1.1, 1.0, 1.0, 1.0]])
    assert "a configuration without a sound run goes on" and rule.why_stop(3, [[]]) is None
    assert rule.describe() == ("at least 3 rounds, then until every spread is at most 2%, at "
                               "most 5 rounds")
