"""Summaries of repeated runs, and comparisons of two sets of them. A
comparison's ratio, its interval and its verdict come from one statistic,
so that they cannot disagree:

- two configurations of one session, paired by round: the Wilcoxon
  signed-rank test of the per-round log ratios, with the Hodges-Lehmann
  estimate (the median of their Walsh averages) and the interval that
  inverting the same test gives;
- runs of two files, unpaired: the Mann-Whitney U test of the runs' log
  scores, with the Hodges-Lehmann shift (the median of every difference
  between the two) and its interval likewise.

Both tests are exact: their null distributions are counted, never sampled
or approximated. An elementary estimate of exactly no difference counts
against a verdict on both sides, so ties make a test cautious, never bold.
The interval excludes 1 exactly when p is below ALPHA, and the verdict's
direction is the side of 1 the interval lies on."""
import functools
import math
import statistics
from typing import NamedTuple, Optional

ALPHA = 0.05
CONFIDENCE = 1 - ALPHA
Z = 1.959964               # the normal quantile of a two-sided 95%
# A difference this many half-widths of the 95% interval is found in 4
# sessions of 5 at the median interval: (z(0.975) + z(0.80)) / z(0.975).
# A session's own interval varies about it, so a session's own "could
# detect" is found in about 3 sessions of 4 (docs/verdicts.md).
DETECTED_HALF_WIDTHS = (Z + 0.841621) / Z
HL_EFFICIENCY = 3 / math.pi  # of the Hodges-Lehmann estimate, against the mean of normal noise

FASTER = "faster"
SLOWER = "slower"
NOT_DETECTED = "not detected"
TOO_FEW = "too few runs for a verdict"
TOO_FEW_ROUNDS = "too few rounds for a verdict"
PAIRED_STATISTIC = ("Wilcoxon signed-rank test of the per-round log ratios, Hodges-Lehmann "
                    "estimate and its exact interval")
UNPAIRED_STATISTIC = ("Mann-Whitney U test of the log scores, Hodges-Lehmann shift and its exact "
                      "interval")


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


# Exact null distributions ----------------------------------------------------

@functools.lru_cache(maxsize=None)
def signed_rank_cdf(n):
    """P(W <= w) for w = 0 .. n(n+1)/2, where W is the number of positive
    Walsh averages of n differences symmetric about 0 (the signed-rank
    statistic): each rank k joins the sum with probability 1/2."""
    p = [1.0]
    for k in range(1, n + 1):
        p = [((p[w] if w < len(p) else 0.0) + (p[w - k] if w >= k else 0.0)) / 2
             for w in range(len(p) + k)]
    return tuple(_cumulative(p))


@functools.lru_cache(maxsize=None)
def rank_sum_cdf(m, n):
    """P(U <= u) for u = 0 .. mn, where U counts the pairs in which the
    second sample's value is the higher, for samples of m and n values of
    one distribution: the ways to interleave them, counted by the largest
    value, which is either the first's (adding nothing) or the second's
    (adding the first's count)."""
    row = [[1.0] for _ in range(n + 1)]           # m = 0: U is 0 however many
    for i in range(1, m + 1):
        current = [[1.0]]                          # n = 0
        for j in range(1, n + 1):
            first, second = row[j], current[j - 1]
            current.append([(first[u] if u < len(first) else 0.0)
                            + (second[u - i] if 0 <= u - i < len(second) else 0.0)
                            for u in range(i * j + 1)])
        row = current
    ways = row[n]
    total = sum(ways)
    return tuple(_cumulative([w / total for w in ways]))


def _cumulative(p):
    total, found = 0.0, []
    for value in p:
        total += value
        found.append(total)
    return found


def critical(cdf, alpha=ALPHA):
    """The largest count c at which the two-sided test rejects, 2 P(<= c)
    below alpha; None when no count is that rare."""
    c = None
    for count, p in enumerate(cdf):
        if 2 * p >= alpha:
            break
        c = count
    return c


def binomial_two_sided(k, n, p) -> float:
    """The exact two-sided p of k successes in n trials of chance p: the
    probability of every count no likelier than k."""
    if n == 0:
        return 1.0
    probabilities = [math.comb(n, i) * p ** i * (1 - p) ** (n - i) for i in range(n + 1)]
    observed = probabilities[k] * (1 + 1e-9)
    return min(1.0, sum(q for q in probabilities if q <= observed))


def runs_needed() -> int:
    """The fewest runs in each of two files that can give a verdict."""
    n = 1
    while critical(rank_sum_cdf(n, n)) is None:
        n += 1
    return n


def rounds_needed(alpha=ALPHA) -> int:
    """The fewest rounds that can give a paired verdict at level `alpha`
    (2 / 2^n below it)."""
    n = 1
    while critical(signed_rank_cdf(n), alpha) is None:
        n += 1
    return n


# Comparisons -----------------------------------------------------------------

class Comparison(NamedTuple):
    ratio: float            # b over a, higher is faster
    low: Optional[float]    # its interval at CONFIDENCE; None with too few runs
    high: Optional[float]
    p_value: Optional[float]
    verdict: str
    paired: bool
    samples: tuple          # (runs of a, runs of b), or (rounds,) when paired
    detectable_percent: Optional[float] = None  # found about 3 times in 4, at this noise
    confidence: float = CONFIDENCE              # of the interval, and 1 - the test's level

    @property
    def statistic(self):
        return PAIRED_STATISTIC if self.paired else UNPAIRED_STATISTIC


# Log ratios this close to 0, relative to the largest, count as exactly no
# difference: a ratio built as b / a and one built as e^x differ in their
# last bits, and the exact test would take those bits for a sign.
TIE = 1e-12


def _compare(estimates, cdf, paired, samples, scale, alpha=ALPHA):
    """From the elementary estimates of the log ratio (Walsh averages, or
    every difference between the samples), the null distribution of how
    many of them lie above 0, and the largest log ratio or difference
    (`scale`, for ties)."""
    tie = TIE * scale
    estimates = sorted(0.0 if abs(e) <= tie else e for e in estimates)
    ratio = math.exp(statistics.median(estimates))
    c = critical(cdf, alpha)
    if c is None:
        return Comparison(ratio, None, None, None, TOO_FEW_ROUNDS if paired else TOO_FEW,
                          paired, samples, confidence=1 - alpha)
    low, high = estimates[c], estimates[len(estimates) - 1 - c]
    against = min(sum(1 for e in estimates if e <= 0), sum(1 for e in estimates if e >= 0))
    p = min(1.0, 2 * cdf[against])
    verdict = NOT_DETECTED if p >= alpha else (FASTER if low > 0 else SLOWER)
    detectable = 100.0 * (math.exp(DETECTED_HALF_WIDTHS * (high - low) / 2) - 1)
    return Comparison(ratio, math.exp(low), math.exp(high), p, verdict, paired, samples,
                      detectable, 1 - alpha)


def compare_paired(pairs, alpha=ALPHA) -> Comparison:
    """How b compares with a from (a, b) scores of the same rounds, with an
    interval at 1 - alpha (a sequential session's looks spend less than
    ALPHA each)."""
    logs = [math.log(b) - math.log(a) for a, b in pairs]
    walsh = [(logs[i] + logs[j]) / 2 for i in range(len(logs)) for j in range(i, len(logs))]
    return _compare(walsh, signed_rank_cdf(len(logs)), True, (len(logs),),
                    max(map(abs, logs), default=0.0), alpha)


def compare_unpaired(a, b) -> Comparison:
    """How the scores b compare with the scores a, run apart (two files)."""
    shifts = [math.log(y) - math.log(x) for x in a for y in b]
    return _compare(shifts, rank_sum_cdf(len(a), len(b)), False, (len(a), len(b)),
                    max(map(abs, shifts), default=0.0))


def median_interval(scores):
    """The interval of the median of one set of scores that inverting the
    sign test gives, (low, high); None with too few of them."""
    values = sorted(scores)
    n = len(values)
    cdf = _cumulative([math.comb(n, k) / 2 ** n for k in range(n + 1)])
    c = critical(cdf)
    return None if c is None else (values[c], values[n - 1 - c])


def width_percent(low, high, middle):
    """An interval's width as a share of the figure inside it."""
    return 100.0 * (high - low) / middle


@functools.lru_cache(maxsize=None)
def exact_width_factor(n):
    """The width of the exact paired interval of n rounds, in units of a
    round's log-ratio noise, for the typical sample of normal noise (its
    expected order statistics, Blom's): the same interval's construction,
    so that a prediction at any n is of the interval the session prints,
    not of normal theory's (32% narrower at 8 rounds). None below
    rounds_needed()."""
    c = critical(signed_rank_cdf(n))
    if c is None:
        return None
    z = statistics.NormalDist().inv_cdf
    logs = [z((i + 1 - 0.375) / (n + 0.25)) for i in range(n)]
    walsh = sorted((logs[i] + logs[j]) / 2 for i in range(n) for j in range(i, n))
    return walsh[len(walsh) - 1 - c] - walsh[c]


def predicted_width_percent(rounds):
    """The width in percent that the interval of a paired comparison of
    these rounds (each a tuple of the configurations' scores, two or more)
    can be expected to have, or None with too few rounds for one. It is
    predicted from the noise of the rounds' means over every configuration
    (their successive differences, which leave a slow drift out), never
    from the per-round ratios: a stop rule that looked at those would
    favour sessions whose rounds happen to agree, and find a difference
    where there is none more often than the test allows; and the round's
    mean over all configurations is what shuffling the configurations
    within a round leaves unchanged, so that the rule says nothing of how
    they differ. For k independent runs a ratio's log varies 2k times as
    much as their mean."""
    n = len(rounds)
    if n < rounds_needed():
        return None
    k = len(rounds[0])
    means = [sum(math.log(s) for s in scores) / k for scores in rounds]
    mssd = sum((y - x) ** 2 for x, y in zip(means, means[1:])) / (2 * (n - 1))
    width = exact_width_factor(n) * math.sqrt(2 * k * mssd)
    return 100.0 * (math.exp(width / 2) - math.exp(-width / 2))


# Student's t, for the tests of a history's sessions (changes) ------------------

def _incomplete_beta(a, b, x):
    """The regularised incomplete beta function I_x(a, b), by its
    continued fraction (Lentz's method)."""
    if x <= 0:
        return 0.0
    if x >= 1:
        return 1.0
    if x > (a + 1) / (a + b + 2):
        return 1.0 - _incomplete_beta(b, a, 1 - x)
    front = math.exp(math.lgamma(a + b) - math.lgamma(a) - math.lgamma(b) + a * math.log(x) +
                     b * math.log(1 - x)) / a
    tiny = 1e-300
    c, d = 1.0, 1.0 - (a + b) * x / (a + 1)
    d = 1.0 / (d if abs(d) > tiny else tiny)
    f = d
    for m in range(1, 300):
        for numerator in (m * (b - m) * x / ((a + 2 * m - 1) * (a + 2 * m)),
                          -(a + m) * (a + b + m) * x / ((a + 2 * m) * (a + 2 * m + 1))):
            d = 1.0 + numerator * d
            d = 1.0 / (d if abs(d) > tiny else tiny)
            c = 1.0 + numerator / c
            c = c if abs(c) > tiny else tiny
            f *= c * d
        if abs(c * d - 1.0) < 1e-15:
            break
    return front * f


def t_cdf(t, df):
    """Student's t distribution's cumulative probability."""
    tail = 0.5 * _incomplete_beta(df / 2.0, 0.5, df / (df + t * t))
    return 1.0 - tail if t >= 0 else tail


@functools.lru_cache(maxsize=None)
def t_quantile(p, df):
    """The t of Student's distribution with `df` degrees of freedom below
    which a share p lies, by bisection of t_cdf."""
    low, high = -1e3, 1e3
    for _ in range(200):
        middle = (low + high) / 2
        if t_cdf(middle, df) < p:
            low = middle
        else:
            high = middle
    return (low + high) / 2
