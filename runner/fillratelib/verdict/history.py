"""Real changes in a history of sessions: a build's level is the
Hodges-Lehmann location of its session's log scores, and a change is
called between two builds only where the sessions on each side agree with
each other (no further change found inside either) and the two sides
differ by more than a minimum effect (MIN_EFFECT), at 99.5% confidence
(ALPHA), as Mesa's own performance alerts ask.

Each session is one sample of its build's level: between sessions a
machine drifts (its clocks, its load, the temperature), by an offset of
each session's own and by a walk that carries from one session to the
next. So a boundary is tested on the WINDOW sessions either side of it,
with Student's t on their levels: a variance pooled from how each side's
sessions scatter about its mean, plus what the walk adds between the two
windows' means, the walk's step estimated from how the differences
between sessions grow with their distance (LAGS) within the stretches
between the changes found. Changes are found by binary segmentation (the
boundary whose two sides differ most surely is a change, and each side
is searched again), then each is tested again between its neighbours and
dropped where it no longer holds, and the walk estimated anew, until
nothing changes. A boundary needs two sessions on each side, but at the
history's ends: a change after its oldest session or before its newest
alone is tested at 95% and stays to confirm (by the next build, or by
the oldest run again). Where a session's noise could have moved a change
by a build, its span holds the builds either way."""
import math
import statistics
from typing import NamedTuple

from . import stats

MIN_EFFECT = 0.02
ALPHA = 0.005
ALPHA_END = 0.05   # of a change with one session alone on one side, to confirm
MIN_SIDE = 2
WINDOW = 6         # sessions on each side of a boundary that test it, at the most
LAGS = 8           # distances between sessions the walk is estimated over
ROUNDS = 3         # of the walk estimated anew and the changes found again


def level(scores):
    """A session's level: the Hodges-Lehmann location of its log scores
    (the median of their Walsh averages), robust to an odd run."""
    logs = [math.log(s) for s in scores]
    walsh = sorted((logs[i] + logs[j]) / 2 for i in range(len(logs))
                   for j in range(i, len(logs)))
    n = len(walsh)
    return (walsh[(n - 1) // 2] + walsh[n // 2]) / 2


class Change(NamedTuple):
    """A change between two builds of a history."""
    at: int          # the index of the first session after it
    ratio: float     # of the level after to the level before
    low: float       # its interval (1 - ALPHA, or 1 - ALPHA_END where not confirmed)
    high: float
    before: int      # sessions on each side that it was tested with
    after: int
    confirmed: bool = True   # False: one session alone on a side, to confirm
    first: int = 0   # the boundaries about it that fit about as well (its place is
    last: int = 0    # somewhere from first to last, those included)


def robust_variance(values):
    """The variance of values about their mean, those further than 3.5
    robust standard deviations (from the median absolute deviation) from
    their median left out: a change the differences span is no noise."""
    middle = statistics.median(values)
    spread = 1.4826 * statistics.median(abs(v - middle) for v in values)
    kept = [v for v in values if abs(v - middle) <= 3.5 * spread] if spread > 0 else values
    mean = sum(kept) / len(kept)
    return sum((v - mean) ** 2 for v in kept) / max(1, len(kept) - 1)


def walk(values, changes):
    """The variance the walk adds from one session to the next: the slope
    of the differences' variance against their distance (a walk makes it
    grow, a session's own offset does not), over differences that span no
    change; 0 where it falls."""
    lags, variances, weights = [], [], []
    for lag in range(1, min(LAGS, len(values) // 3) + 1):
        found = [values[i + lag] - values[i] for i in range(len(values) - lag)
                 if not any(i < c <= i + lag for c in changes)]
        if len(found) >= 4:
            lags.append(lag)
            variances.append(robust_variance(found))
            weights.append(len(found))
    if len(lags) < 2:
        return 0.0
    total = sum(weights)
    mean_lag = sum(w * x for w, x in zip(weights, lags)) / total
    mean_variance = sum(w * y for w, y in zip(weights, variances)) / total
    spread = sum(w * (x - mean_lag) ** 2 for w, x in zip(weights, lags))
    slope = sum(w * (x - mean_lag) * (y - mean_variance)
                for w, x, y in zip(weights, lags, variances)) / spread
    # Less what its own noise could make of none: each variance as uncertain
    # as a chi-square of its differences says.
    error = math.sqrt(sum((w * (x - mean_lag)) ** 2 * 2 * y * y / max(1, w - 1)
                          for w, x, y in zip(weights, lags, variances))) / spread
    return max(0.0, slope - SHRINK * error)


SHRINK = 0.5   # standard errors the walk is shrunk by


def _test(values, lo, k, hi, min_effect, alpha, step):
    """The boundary before values[k] within values[lo:hi], on the WINDOW
    sessions either side (a walk of `step` between sessions): (|t|,
    Change), or None where it is not a change."""
    a, b = max(lo, k - WINDOW), min(hi, k + WINDOW)
    before, after = values[a:k], values[k:b]
    na, nb = len(before), len(after)
    df = na + nb - 2
    mb, ma = sum(before) / na, sum(after) / nb
    scatter = sum((v - mb) ** 2 for v in before) + sum((v - ma) ** 2 for v in after)
    # What the walk adds to the difference of the two means: each step
    # between sessions weighs by how many more of one window's sessions
    # than of the other's come after it.
    carried = sum(((1 - (k - j) / na) if j <= k else (b - j) / nb) ** 2 for j in range(a + 1, b))
    se = math.sqrt(max(scatter / df, 1e-12) * (1 / na + 1 / nb) + step * carried)
    d = ma - mb
    half = stats.t_quantile(1 - alpha / 2, df) * se
    floor = math.log(1 + min_effect)
    if not (d - half > floor or d + half < -floor):
        return None
    return abs(d) / se, Change(k, math.exp(d), math.exp(d - half), math.exp(d + half), na, nb,
                               na > 1 and nb > 1)


PLACE = 7.88   # chi-square of 1 degree at 99.5%: how much worse another boundary may fit


def _place(values, lo, change, hi, allowed):
    """A change with the span of boundaries about it that fit its window's
    sessions about as well as its own (by less than PLACE variances more
    squares about the two sides' means): where one session's noise could
    have moved it, the bisect range holds them all."""
    k = change.at
    a, b = max(lo, k - WINDOW), min(hi, k + WINDOW)

    def squares(j):
        return sum((v - sum(side) / len(side)) ** 2
                   for side in (values[a:j], values[j:b]) for v in side)

    best = squares(k)
    worse = PLACE * max(best / max(1, b - a - 2), 1e-12)
    def reach(boundaries):
        """The furthest of the boundaries, in their order, that fit as well."""
        found = k
        for j in boundaries:
            if j in allowed:
                if squares(j) - best >= worse:
                    break
                found = j
        return found

    return change._replace(first=reach(range(k - 1, a, -1)), last=reach(range(k + 1, b)))


def _segment(values, allowed, min_effect, alpha, step):
    n = len(values)

    def tested(lo, k, hi):
        na, nb = k - lo, hi - k
        if k not in allowed or not (na >= MIN_SIDE or lo == 0) or \
                not (nb >= MIN_SIDE or hi == n) or na + nb < 3:
            return None
        return _test(values, lo, k, hi, min_effect, alpha if na > 1 and nb > 1 else ALPHA_END,
                     step)

    found = []

    def search(lo, hi):
        called = [t for t in (tested(lo, k, hi) for k in range(lo + 1, hi)) if t]
        if called:
            at = max(called, key=lambda t: t[0])[1].at
            found.append(at)
            search(lo, at)
            search(at, hi)

    search(0, n)
    # Each change between its neighbours: dropped where it does not hold.
    while True:
        found.sort()
        limits = [0] + found + [n]
        again = [(limits[i], k, limits[i + 2]) for i, k in enumerate(found)]
        kept = [(k, tested(lo, k, hi)) for lo, k, hi in again]
        if all(t for _, t in kept):
            return [_place(values, lo, t[1], hi, allowed)
                    for (lo, _, hi), (_, t) in zip(again, kept)]
        found.remove(next(k for k, t in kept if not t))


def find(values, boundaries=None, min_effect=MIN_EFFECT, alpha=ALPHA):
    """The changes among sessions' levels in the history's order
    (`boundaries`: the indices before which a build or the machine
    changes; every one by default), first to last."""
    allowed = set(range(1, len(values))) if boundaries is None else set(boundaries)
    found = _segment(values, allowed, min_effect, alpha, 0.0)
    for _ in range(ROUNDS):
        again = _segment(values, allowed, min_effect, alpha, walk(values, [c.at for c in found]))
        if [c.at for c in again] == [c.at for c in found]:
            return again
        found = again
    return found
