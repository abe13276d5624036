"""Sessions that add rounds until their answer is clear.

The gate (--fail-if-slower P) looks at its intervals after the first K
rounds and every LOOK_EVERY rounds after, up to its most. Each look's
interval is the exact one at a confidence that spends ALPHA over the
looks: half at the last, the rest in equal parts before it. By the union
bound the true ratio lies inside every look's interval at once at least
95% of the time, so the session may stop at whichever look decides, and
the interval it stops on holds what it says. A program whose every check
is decided runs no more rounds.

The bisect step (--bad-end FILE) asks another question: is this build at
the reference's level, or at the bad end's, measured once beforehand? A
sequential probability ratio test of the per-round log ratios between the
two levels answers it in a few rounds, with errors of about STEP_ERROR
each way, and at the most rounds says which level is the nearer."""
import math
import statistics
from typing import NamedTuple, Optional

from . import stats
from ..base.warning import Kind, Warning
from .wording import count

LOOK_EVERY = 4
MOST_ROUNDS = 32
LAST_SHARE = 0.5          # of ALPHA, spent at the last look
STEP_ERROR = 0.005        # of a bisect step, each way: a bisect of 7 steps errs at most 7%
STEP_FIRST = 4            # rounds before a bisect step looks
# A round's log-ratio noise on llvmpipe here: two runs of 4.7% each.
LLVMPIPE_ROUND_NOISE = 0.047 * math.sqrt(2)


class Looks(NamedTuple):
    """A gate's looks: after `first` rounds, then every `every`, and after
    `most`."""
    first: int
    most: int
    every: int = LOOK_EVERY

    def rounds(self):
        return list(range(self.first, self.most, self.every)) + [self.most]

    def alpha(self, done):
        """The level of the look at `done` rounds (of the first look at or
        after it, where a session stopped between looks)."""
        looks = self.rounds()
        if len(looks) == 1:
            return stats.ALPHA
        index = next((i for i, n in enumerate(looks) if n >= done), len(looks) - 1)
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
        if not isinstance(data, dict):
            return None
        try:
            found = cls(int(data["first"]), int(data["most"]), int(data["every"]))
        except (KeyError, TypeError, ValueError):
            return None
        return found if 0 < found.first <= found.most and found.every > 0 else None


def round_noise(pairs):
    """The noise of a round's log ratio (its standard deviation, from the
    median absolute deviation, which a disturbed round moves little), or
    None with fewer than 3 rounds."""
    logs = [math.log(b) - math.log(a) for a, b in pairs]
    if len(logs) < 3:
        return None
    middle = statistics.median(logs)
    return 1.4826 * statistics.median(abs(x - middle) for x in logs)


def rounds_to_decide(noise, threshold_percent, alpha=stats.ALPHA * LAST_SHARE, power=0.8):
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


def step(pairs, bad_ratio, bad_noise, most=MOST_ROUNDS, error=STEP_ERROR):
    """The sequential test of rounds (a: the reference, b: the build)
    between the reference's level (ratio 1) and the bad end's (bad_ratio,
    below 1); `bad_noise`, the round noise measured with the bad end, is a
    floor for the noise used, so that a few lucky rounds cannot make it
    bold."""
    n = len(pairs)
    m = math.log(bad_ratio)
    total = sum(math.log(b) - math.log(a) for a, b in pairs)
    mean = math.exp(total / n) if n else None
    if n < STEP_FIRST:
        return Step(None, 0.0, "%s of at least %d" % (count(n, "round"), STEP_FIRST), mean)
    own = round_noise(pairs) or 0.0
    sigma = max(own, bad_noise or 0.0, 1e-6)
    llr = (m * total - n * m * m / 2) / (sigma * sigma)   # log P(bad) / P(good)
    upper, lower = math.log((1 - error) / error), math.log(error / (1 - error))
    if llr >= upper:
        return Step(BAD, llr, "at the bad end's level (%.3f) after %s: mean ratio %.3f" % (
            bad_ratio, count(n, "round"), mean), mean)
    if llr <= lower:
        return Step(GOOD, llr, "at the reference's level after %s: mean ratio %.3f, the bad "
                    "end's %.3f" % (count(n, "round"), mean, bad_ratio), mean)
    if n >= most:
        nearer = BAD if llr > 0 else GOOD
        return Step(nearer, llr, "nearer the %s level after the most %s: mean ratio %.3f, the "
                    "bad end's %.3f" % ("bad end's" if nearer == BAD else "reference's",
                                        count(n, "round"), mean, bad_ratio), mean)
    return Step(None, llr, "between the levels after %s" % count(n, "round"), mean)


def noise_allows(noise, threshold_percent, rounds):
    """What the noise of a gated session's first `rounds` rounds (a
    round's log-ratio noise) lets its threshold decide: (the rounds an
    unchanged build needs to pass, their words)."""
    needed = rounds_to_decide(noise, threshold_percent)
    return needed, ("at the noise of the first %d rounds (±%.1f%% a round's ratio), an "
                    "unchanged build needs about %s to pass --fail-if-slower %g" % (
                        rounds, 100 * noise, count(needed, "round"), threshold_percent))


def undecidable_warning(noise, threshold_percent, rounds, most) -> Optional[Warning]:
    """A gate whose threshold its most rounds cannot decide at this noise."""
    needed, words = noise_allows(noise, threshold_percent, rounds)
    if needed <= most:
        return None
    return Kind.UNDECIDABLE.warning(
        "%s, more than this session's %d at most: choose a threshold above the noise, or "
        "--max-runs %d" % (words, most, needed), figure=needed)
