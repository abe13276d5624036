"""Sessions that add rounds until their answer is clear.

The gate (--fail-if-slower P) looks at its intervals after the first K
rounds and every LOOK_EVERY rounds after, up to its most. Each look's
interval is the exact one at a level common to every look, fitted
(FITTED, by bench/verdicts --fit-looks) so that the true ratio lies
inside every look's interval at once 95% of the time: the looks' nested
signed-rank statistics have a joint law under the true ratio that
depends on their signs and ranks alone, whatever the symmetric noise, so
a seeded simulation of it holds for any machine. The session may stop at
whichever look decides, and the interval it stops on holds what it says;
every look that has enough rounds for its level can decide. Looks the
table does not hold spend ALPHA by the union bound instead: half at the
last, the rest in equal parts before it. A program whose every check is
decided runs no more rounds, and none runs once the gate's outcome is
fixed.

The bisect step (--bad-end FILE) asks another question: is this build at
the reference's level, or at the bad end's, measured once beforehand? A
sequential probability ratio test of the per-round log ratios between the
two levels answers it in a few rounds, and at the most rounds says which
level is the nearer. Each round's term is clipped at CLIP noises either
side of the levels' midpoint (a Huber-type test), so that one slow run no
state flagged cannot decide a step alone. What the step errs each way at
the bad end's ratio and noise, the most rounds included, is simulated
before its first round (step_errors), and a session whose step would err
more than STEP_ERROR is given more rounds, or refused."""
import math
import statistics
from typing import NamedTuple, Optional

from . import stats
from ..base.warning import Kind, Warning
from .wording import count

LOOK_EVERY = 4
MOST_ROUNDS = 32
LAST_SHARE = 0.5          # of ALPHA, spent at the last look, where no level is fitted
# The level of every look, by (first, most, every): the largest level
# common to the looks at which bench/verdicts --fit-looks (a seeded
# simulation of SESSIONS sessions of the looks' joint null law) finds some
# look's exact test rejecting the true ratio at most 5% of the time, two
# standard errors under. The gate's default looks, and the bisect step's.
FITTED = {(8, 32, 4): 0.015625, (4, 32, 1): 0.009765625}
STEP_ERROR = 0.005        # of a bisect step, each way: a bisect of 7 steps errs at most 7%
STEP_FIRST = 4            # rounds before a bisect step looks
CLIP = 1.0                # a round's term at most this many noises from the levels' midpoint
STEP_TRIALS = 2000        # simulated steps each way, for step_errors
# A round's log-ratio noise on llvmpipe here: two runs of 4.7% each.
LLVMPIPE_ROUND_NOISE = 0.047 * math.sqrt(2)


class Looks(NamedTuple):
    """A gate's looks: after `first` rounds, then every `every`, and after
    `most`; `levels`, each look's level as a file recorded them (none: as
    this fillrate sets them)."""
    first: int
    most: int
    every: int = LOOK_EVERY
    levels: tuple = ()

    def rounds(self):
        return list(range(self.first, self.most, self.every)) + [self.most]

    def alpha(self, done):
        """The level of the look at `done` rounds (of the first look at or
        after it, where a session stopped between looks)."""
        looks = self.rounds()
        index = next((i for i, n in enumerate(looks) if n >= done), len(looks) - 1)
        if self.levels:
            return self.levels[index]
        if len(looks) == 1:
            return stats.ALPHA
        fitted = FITTED.get((self.first, self.most, self.every))
        if fitted:
            return fitted
        if index == len(looks) - 1:
            return stats.ALPHA * LAST_SHARE
        return stats.ALPHA * (1 - LAST_SHARE) / (len(looks) - 1)

    def describe(self):
        if self.first >= self.most:
            return count(self.most, "round")
        return ("%s, then every %d until the gate decides, at most %s" % (
            count(self.first, "round"), self.every, count(self.most, "round")))

    def to_json(self):
        return {"first": self.first, "every": self.every, "most": self.most,
                "alphas": [self.alpha(n) for n in self.rounds()]}

    @classmethod
    def from_json(cls, data):
        """The looks a file recorded, with the levels its session used."""
        if not isinstance(data, dict):
            return None
        try:
            found = cls(int(data["first"]), int(data["most"]), int(data["every"]))
        except (KeyError, TypeError, ValueError):
            return None
        if not (0 < found.first <= found.most and found.every > 0):
            return None
        levels = data.get("alphas")
        if isinstance(levels, list) and len(levels) == len(found.rounds()) and all(
                isinstance(a, (int, float)) and 0 < a < 1 for a in levels):
            found = found._replace(levels=tuple(levels))
        return found


def round_noise(pairs):
    """The noise of a round's log ratio (its standard deviation, from the
    median absolute deviation, which a disturbed round moves little), or
    None with fewer than 3 rounds."""
    logs = [math.log(b) - math.log(a) for a, b in pairs]
    if len(logs) < 3:
        return None
    middle = statistics.median(logs)
    return 1.4826 * statistics.median(abs(x - middle) for x in logs)


def rounds_to_decide(noise, threshold_percent, alpha=FITTED[8, MOST_ROUNDS, LOOK_EVERY],
                     power=0.8):
    """About how many rounds an unchanged build needs for its interval to
    lie above 1 - P/100 (power of the time), at a round's log-ratio noise
    `noise`: the normal approximation of the Hodges-Lehmann interval."""
    distance = -math.log(1 - threshold_percent / 100.0)
    z = statistics.NormalDist().inv_cdf
    return math.ceil((z(1 - alpha / 2) + z(power)) ** 2 * noise ** 2
                     / (stats.HL_EFFICIENCY * distance ** 2))


# The bisect step -------------------------------------------------------------

GOOD = "good"
BAD = "bad"


class Step(NamedTuple):
    """Where a program's rounds put a build: GOOD (the reference's level),
    BAD (the bad end's) or None (not yet), with the log-likelihood ratio,
    why, and the rounds' mean ratio."""
    level: Optional[str]
    llr: float
    why: str
    ratio: float


def _term(x, m, sigma):
    """A round's log ratio x as its term of the log-likelihood ratio of the
    bad end's level m (a log ratio) against the reference's, at noise
    sigma, clipped at CLIP noises either side of the midpoint."""
    bound = CLIP * sigma
    return m * min(max(x - m / 2, -bound), bound) / (sigma * sigma)


def _bounds(error):
    """The log-likelihood ratio's bounds: (bad at or above, good at or below)."""
    return math.log((1 - error) / error), math.log(error / (1 - error))


def step(pairs, bad_ratio, bad_noise, most=MOST_ROUNDS, error=STEP_ERROR):
    """The sequential test of rounds (a: the reference, b: the build)
    between the reference's level (ratio 1) and the bad end's (bad_ratio,
    below 1); `bad_noise`, the round noise measured with the bad end, is a
    floor for the noise used, so that a few lucky rounds cannot make it
    bold."""
    n = len(pairs)
    m = math.log(bad_ratio)
    logs = [math.log(b) - math.log(a) for a, b in pairs]
    mean = math.exp(sum(logs) / n) if n else None
    if n < STEP_FIRST:
        return Step(None, 0.0, "%s of at least %d" % (count(n, "round"), STEP_FIRST), mean)
    sigma = max(round_noise(pairs) or 0.0, bad_noise or 0.0, 1e-6)
    llr = sum(_term(x, m, sigma) for x in logs)   # log P(bad) / P(good)
    upper, lower = _bounds(error)
    if llr >= upper:
        return Step(BAD, llr, "the sequential test decided: at the bad end's level (%.3f) "
                    "after %s: mean ratio %.3f" % (bad_ratio, count(n, "round"), mean), mean)
    if llr <= lower:
        return Step(GOOD, llr, "the sequential test decided: at the reference's level after "
                    "%s: mean ratio %.3f, the bad end's %.3f" % (count(n, "round"), mean,
                                                                 bad_ratio), mean)
    if n >= most:
        nearer = BAD if llr > 0 else GOOD
        return Step(nearer, llr, "nearer the %s level after the most %s: mean ratio %.3f, the "
                    "bad end's %.3f" % ("bad end's" if nearer == BAD else "reference's",
                                        count(n, "round"), mean, bad_ratio), mean)
    return Step(None, llr, "between the levels after %s" % count(n, "round"), mean)


def step_errors(bad_ratio, bad_noise, most=MOST_ROUNDS, trials=STEP_TRIALS, seed=0,
                error=STEP_ERROR):
    """What a bisect step between the reference's level and the bad end's
    errs each way within `most` rounds at the bad end's ratio and round
    noise: (a good build called bad, a bad one called good), from seeded
    simulated steps of normal noise at that noise, step()'s terms and
    bounds taken round by round (its noise is at least the bad end's; this
    takes it at that floor)."""
    import random

    rng, m = random.Random(seed), math.log(bad_ratio)
    sigma = max(bad_noise, 1e-6)
    upper, lower = _bounds(error)
    wrong = []
    for truth, called in ((0.0, BAD), (m, GOOD)):
        errs = tried = 0
        # Far above the stated error, a few hundred steps tell it: no more.
        while tried < trials and not (tried >= 200 and errs > 10 * error * tried):
            tried += 1
            llr = 0.0
            for done in range(1, most + 1):
                llr += _term(truth + rng.gauss(0, sigma), m, sigma)
                if done < STEP_FIRST:
                    continue
                if llr >= upper or llr <= lower or done == most:
                    errs += (BAD if llr > 0 else GOOD) == called
                    break
        wrong.append(errs / tried)
    return tuple(wrong)


def noise_allows(noise, threshold_percent, rounds):
    """What the noise of a gated session's first `rounds` rounds (a
    round's log-ratio noise) lets its threshold decide: (the rounds an
    unchanged build needs to pass, their words)."""
    needed = rounds_to_decide(noise, threshold_percent)
    return needed, ("at the noise of the first %d rounds (±%.1f%% a round's ratio), an "
                    "unchanged build needs about %s to pass --fail-if-slower %g" % (
                        rounds, 100 * noise, count(needed, "round"), threshold_percent))


def noise_floor(noise, rounds, confidence=0.95):
    """A lower confidence bound of a round noise estimated (from the median
    absolute deviation, about 37% as efficient as the standard deviation)
    from `rounds` rounds: Wilson and Hilferty's chi-square quantile at the
    deviation's degrees of freedom."""
    df = max(1.0, 0.37 * (rounds - 1))
    z = statistics.NormalDist().inv_cdf(confidence)
    chi2 = df * (1 - 2 / (9 * df) + z * math.sqrt(2 / (9 * df))) ** 3
    return noise * math.sqrt(df / chi2)


def undecidable_warning(noise, threshold_percent, rounds, most) -> Optional[Warning]:
    """A gate whose threshold its most rounds cannot decide even at the low
    end of the noise of its first rounds (noise_floor): the few rounds'
    noise alone would warn of thresholds a session then decides."""
    needed, words = noise_allows(noise, threshold_percent, rounds)
    if rounds_to_decide(noise_floor(noise, rounds), threshold_percent) <= most:
        return None
    return Kind.UNDECIDABLE.warning(
        "%s, more than this session's %d at most: choose a threshold above the noise, or "
        "--max-runs %d" % (words, most, needed), figure=needed)
