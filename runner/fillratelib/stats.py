"""Summaries of repeated runs and the comparison of two sets of runs: the
ratio of their medians with a bootstrap confidence interval, and a verdict
from the Mann-Whitney U test, as benchstat gives them."""
import math
import statistics
from typing import NamedTuple, Optional

ALPHA = 0.05
CONFIDENCE = 0.95
BOOTSTRAP_RESAMPLES = 10000
BOOTSTRAP_SEED = 1  # the same files always give the same interval

FASTER = "faster"
SLOWER = "slower"
NO_DIFFERENCE = "no difference beyond the noise"
TOO_FEW = "too few runs for a verdict"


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
    """The fewest runs in each set that can give a verdict."""
    n = 1
    while not enough_runs(n, n):
        n += 1
    return n


class Comparison(NamedTuple):
    ratio: float           # median of b over median of a
    low: float             # confidence interval of the ratio
    high: float
    p_value: Optional[float]
    verdict: str


def bootstrap_ratio_interval(a, b, resamples=BOOTSTRAP_RESAMPLES, seed=BOOTSTRAP_SEED):
    """Percentile bootstrap of median(b) / median(a), resampling each set's
    runs with replacement."""
    import numpy

    rng = numpy.random.default_rng(seed)
    a_medians = numpy.median(rng.choice(numpy.asarray(a, float), (resamples, len(a))), axis=1)
    b_medians = numpy.median(rng.choice(numpy.asarray(b, float), (resamples, len(b))), axis=1)
    ratios = b_medians / a_medians
    tail = 100 * (1 - CONFIDENCE) / 2
    low, high = numpy.percentile(ratios, [tail, 100 - tail])
    return float(low), float(high)


def u_test_p_value(a, b) -> float:
    from scipy.stats import mannwhitneyu

    if len(set(a) | set(b)) == 1:
        return 1.0  # every run the same: nothing to tell apart
    return float(mannwhitneyu(b, a, alternative="two-sided", method="auto").pvalue)


def compare(a, b) -> Comparison:
    """How the scores b compare with the scores a (higher is faster)."""
    ratio = statistics.median(b) / statistics.median(a)
    low, high = bootstrap_ratio_interval(a, b)
    if not enough_runs(len(a), len(b)):
        return Comparison(ratio, low, high, None, TOO_FEW)
    p = u_test_p_value(a, b)
    if p >= ALPHA:
        verdict = NO_DIFFERENCE
    else:
        verdict = FASTER if ratio > 1 else SLOWER
    return Comparison(ratio, low, high, p, verdict)
