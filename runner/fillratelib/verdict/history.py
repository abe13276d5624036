"""Real changes in a history of sessions: a build's level is the
Hodges-Lehmann location of its session's log scores, and a change is
called between two builds only where the builds after it agree with each
other and differ from the builds before by more than a minimum effect
(MIN_EFFECT), at 99.5% confidence (ALPHA), as Mesa's own performance
alerts ask.

Each session is one sample of its build's level: between sessions a
machine drifts (its clocks, its load, the temperature), and the runs of one
session share that. So the test is Student's t on the sessions' levels,
with a variance pooled from how the sessions of each side scatter about
their side's mean, which holds the drift and the runs' noise together; a
test of the runs as if independent takes every drift for a change.
Changes are found by binary segmentation: the boundary whose two sides
differ most surely (the largest t among those called) is a change, and
each side is searched again on its own. A boundary needs at least
MIN_SIDE sessions on each side, so a single odd session is no change, and
the last build of a history cannot be one yet."""
import math
from typing import NamedTuple

from . import stats

MIN_EFFECT = 0.02
ALPHA = 0.005
MIN_SIDE = 2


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
    low: float       # its (1 - ALPHA) interval
    high: float
    before: int      # sessions on each side that it was tested with
    after: int


def _test(values, lo, k, hi, min_effect, alpha):
    """The boundary before values[k] within values[lo:hi]: (|t|, Change),
    or None where it is not a change."""
    before, after = values[lo:k], values[k:hi]
    na, nb = len(before), len(after)
    mb, ma = sum(before) / na, sum(after) / nb
    df = na + nb - 2
    scatter = sum((v - mb) ** 2 for v in before) + sum((v - ma) ** 2 for v in after)
    se = math.sqrt(max(scatter / df, 1e-12) * (1 / na + 1 / nb))
    d = ma - mb
    half = stats.t_quantile(1 - alpha / 2, df) * se
    floor = math.log(1 + min_effect)
    if not (d - half > floor or d + half < -floor):
        return None
    return abs(d) / se, Change(k, math.exp(d), math.exp(d - half), math.exp(d + half), na, nb)


def newest(values, min_effect=MIN_EFFECT, alpha=ALPHA):
    """The newest session against those before it, where it alone differs
    from them by more than the minimum effect (the test of a boundary with
    it alone after, its variance the others' scatter): a Change to confirm
    with the next build, or None."""
    if len(values) - 1 < MIN_SIDE:
        return None
    found = _test(values, 0, len(values) - 1, len(values), min_effect, alpha)
    return found and found[1]


def find(values, boundaries=None, min_effect=MIN_EFFECT, alpha=ALPHA):
    """The changes among sessions' levels in the history's order
    (`boundaries`: the indices before which a new build starts; every one
    by default), first to last."""
    allowed = set(range(1, len(values))) if boundaries is None else set(boundaries)
    found = []

    def search(lo, hi):
        tested = [_test(values, lo, k, hi, min_effect, alpha)
                  for k in range(lo + MIN_SIDE, hi - MIN_SIDE + 1) if k in allowed]
        tested = [t for t in tested if t]
        if not tested:
            return
        _, change = max(tested, key=lambda t: t[0])
        found.append(change)
        search(lo, change.at)
        search(change.at, hi)

    search(0, len(values))
    return sorted(found)
