"""Summaries of repeated runs, and comparisons of two sets of them, as
benchstat gives them: the ratio of the medians with a bootstrap confidence
interval and a verdict from an exact test. Runs of two configurations
interleaved in one session are paired by round; runs from two files are
not."""
import itertools
import math
import statistics
from typing import NamedTuple, Optional

ALPHA = 0.05
CONFIDENCE = 0.95
INTERVAL_RUNS = 6          # the fewest runs (or rounds) an interval is given for
BOOTSTRAP_RESAMPLES = 10000
SEED = 1                   # the same runs always give the same interval
EXACT_ROUNDS = 16          # sign flips enumerated up to this many rounds, sampled beyond

FASTER = "faster"
SLOWER = "slower"
NO_DIFFERENCE = "no difference beyond the noise"
TOO_FEW = "too few runs for a verdict"
TOO_FEW_ROUNDS = "too few rounds for a verdict"


class Summary(NamedTuple):
    runs: int
    median: float
    minimum: float
    maximum: float
    spread_percent: float  # (max - min) / median


def summarize(scores) -> Optional[Summary]:
    if not scores:
        return None
    median = statistics.median(scores)
    spread = 100.0 * (max(scores) - min(scores)) / median if median else math.inf
    return Summary(len(scores), median, min(scores), max(scores), spread)


def smallest_p_value(n1, n2) -> float:
    """The smallest two-sided p-value the exact U test can give for these
    sample sizes: both orders of complete separation."""
    if n1 < 1 or n2 < 1:
        return 1.0
    return min(1.0, 2.0 / math.comb(n1 + n2, n1))


def enough_runs(n1, n2) -> bool:
    return smallest_p_value(n1, n2) <= ALPHA


def runs_needed() -> int:
    """The fewest runs in each of two files that can give a verdict."""
    n = 1
    while not enough_runs(n, n):
        n += 1
    return n


def rounds_needed() -> int:
    """The fewest rounds that can give a paired verdict: the exact sign-flip
    test's smallest two-sided p-value with n rounds is 2 / 2^n."""
    n = 1
    while 2.0 / 2 ** n > ALPHA:
        n += 1
    return n


class Comparison(NamedTuple):
    ratio: float            # b over a, higher is faster
    low: Optional[float]    # its confidence interval; None with too few runs
    high: Optional[float]
    p_value: Optional[float]
    verdict: str
    paired: bool
    samples: tuple          # (runs of a, runs of b), or (rounds,) when paired


def _percentiles(values):
    import numpy

    tail = 100 * (1 - CONFIDENCE) / 2
    low, high = numpy.percentile(values, [tail, 100 - tail])
    return float(low), float(high)


def bootstrap_ratio_interval(a, b, resamples=BOOTSTRAP_RESAMPLES, seed=SEED):
    """Percentile bootstrap of median(b) / median(a), resampling each set's
    runs with replacement."""
    import numpy

    rng = numpy.random.default_rng(seed)
    a_medians = numpy.median(rng.choice(numpy.asarray(a, float), (resamples, len(a))), axis=1)
    b_medians = numpy.median(rng.choice(numpy.asarray(b, float), (resamples, len(b))), axis=1)
    return _percentiles(b_medians / a_medians)


def bootstrap_paired_interval(logs, resamples=BOOTSTRAP_RESAMPLES, seed=SEED):
    """Percentile bootstrap over rounds of exp(median of the per-round log
    ratios)."""
    import numpy

    rng = numpy.random.default_rng(seed)
    medians = numpy.median(rng.choice(numpy.asarray(logs, float), (resamples, len(logs))), axis=1)
    low, high = _percentiles(medians)
    return math.exp(low), math.exp(high)


def u_test_p_value(a, b) -> float:
    from scipy.stats import mannwhitneyu

    if len(set(a) | set(b)) == 1:
        return 1.0  # every run the same: nothing to tell apart
    return float(mannwhitneyu(b, a, alternative="two-sided", method="auto").pvalue)


def sign_flip_p_value(values, seed=SEED) -> float:
    """Two-sided p-value of the paired sign-flip permutation test of the
    mean: the share of the 2^n ways to flip the signs of the per-round
    differences whose sum is at least as far from 0 as the one observed.
    Exact up to EXACT_ROUNDS rounds, from 2^16 random flips beyond."""
    observed = abs(sum(values)) - 1e-12 * sum(abs(v) for v in values)
    if not any(values):
        return 1.0
    import numpy

    if len(values) <= EXACT_ROUNDS:
        flips = numpy.array(list(itertools.product((1, -1), repeat=len(values))))
    else:
        flips = numpy.random.default_rng(seed).choice((1, -1), (2 ** 16, len(values)))
    sums = numpy.abs(flips @ numpy.asarray(values, float))
    return float(numpy.count_nonzero(sums >= observed)) / len(flips)


def _verdict(p, ratio):
    if p >= ALPHA:
        return NO_DIFFERENCE
    return FASTER if ratio > 1 else SLOWER


def compare_unpaired(a, b) -> Comparison:
    """How the scores b compare with the scores a, run apart (two files)."""
    ratio = statistics.median(b) / statistics.median(a)
    low = high = None
    if min(len(a), len(b)) >= INTERVAL_RUNS:
        low, high = bootstrap_ratio_interval(a, b)
    if not enough_runs(len(a), len(b)):
        return Comparison(ratio, low, high, None, TOO_FEW, False, (len(a), len(b)))
    p = u_test_p_value(a, b)
    return Comparison(ratio, low, high, p, _verdict(p, ratio), False, (len(a), len(b)))


def compare_paired(pairs) -> Comparison:
    """How b compares with a from (a, b) scores of the same rounds: the
    ratio from the median per-round log ratio, its interval by a bootstrap
    over rounds, the verdict from the exact sign-flip test."""
    logs = [math.log(b / a) for a, b in pairs]
    ratio = math.exp(statistics.median(logs))
    low = high = None
    if len(logs) >= INTERVAL_RUNS:
        low, high = bootstrap_paired_interval(logs)
    if len(logs) < rounds_needed():
        return Comparison(ratio, low, high, None, TOO_FEW_ROUNDS, True, (len(logs),))
    p = sign_flip_p_value(logs)
    return Comparison(ratio, low, high, p, _verdict(p, ratio), True, (len(logs),))
