"""The gate for scripts (--fail-if-slower P): whether a configuration is
slower than the first by more than P percent, as its whole interval says,
and the exit statuses that tell a CI job so; --bisect maps them to the
contract of git bisect run."""
import dataclasses
from typing import List, NamedTuple, Optional

from . import sequential, wording

PASS = "pass"
SLOWER = "slower"
INCONCLUSIVE = "inconclusive"
DID_NOT_TAKE = "did not take"   # inconclusive: the candidate drew with the reference's driver
BROKEN = "broken build"         # the candidate cannot draw: its probe or programs failed
REFERENCE_FAILED = "the reference failed"   # nothing to hold a candidate against

# Beside 0, 1 (an error), 2 (a usage error) and 128 + N (a signal). A
# reference that cannot be measured is fillrate's failure, as an error is.
STATUS = {PASS: 0, SLOWER: 3, INCONCLUSIVE: 4, DID_NOT_TAKE: 4, BROKEN: 4, REFERENCE_FAILED: 1}
# git bisect run: 0 good, 1 to 127 but 125 bad, 125 skip, anything else
# stops the bisect, as a failure of fillrate's own should.
BISECT_FAILED = 255
BISECT = {PASS: 0, SLOWER: 1, INCONCLUSIVE: 125, DID_NOT_TAKE: 125, BROKEN: 125,
          REFERENCE_FAILED: BISECT_FAILED}


class Check(NamedTuple):
    """The gate's finding for one program of one side against the first."""
    program: str
    side: str
    against: str
    outcome: str
    why: str
    ratio: Optional[float] = None
    low: Optional[float] = None
    high: Optional[float] = None
    open: bool = False          # inconclusive, and more rounds may decide it
    confidence: Optional[float] = None   # of the interval


def _unfit(found, against, lost, same_driver, broken, reference_failed, compared):
    """The check of a side that cannot be held against the first at all,
    or None."""
    if broken:
        return found(BROKEN, "it cannot draw: %s" % broken)
    if reference_failed:
        return found(REFERENCE_FAILED, "%s, the reference, %s" % (against, reference_failed))
    if same_driver:
        return found(DID_NOT_TAKE, "it drew with the same driver builds as %s: its build did "
                                   "not take" % against)
    if not compared:
        return found(INCONCLUSIVE, "no sound runs to compare")
    if lost:
        return found(INCONCLUSIVE, "%s lost to failed runs" % wording.count(lost, "round"))
    return None


def check(program, side, against, comparison, threshold_percent, lost=0, same_driver=False,
          broken=None, reference_failed=None):
    """`comparison`: a stats.Comparison, or None without a round or run to
    compare; `lost`: rounds (or runs) the side or the first lost to failed
    runs; `same_driver`: the two loaded the same driver builds although
    they chose the driver differently; `broken`: why the side cannot draw
    at all (its probe failed, or its programs could not be started), or
    None; `reference_failed`: how the first failed the program (it never ran
    it soundly, or its runs failed in rounds of the session), or None."""
    limit = 1 - threshold_percent / 100.0
    figures = () if comparison is None else (comparison.ratio, comparison.low, comparison.high)
    interval = "its interval" if comparison is None else "its %s interval" % wording.level(
        comparison)

    def found(outcome, why, more=False):
        return Check(program, side, against, outcome, why, *figures, more,
                     comparison.confidence if comparison else None)

    unfit = _unfit(found, against, lost, same_driver, broken, reference_failed,
                   comparison is not None)
    if unfit:
        return unfit
    if comparison.low is None:
        return found(INCONCLUSIVE, comparison.verdict, more=True)
    if comparison.high < limit:
        return found(SLOWER, "slower by more than %g%%: %s, %.3f to %.3f, lies below %.3f" % (
            threshold_percent, interval, comparison.low, comparison.high, limit))
    if comparison.low < limit:
        return found(INCONCLUSIVE, "%s, %.3f to %.3f, straddles %.3f"
                                   % (interval, comparison.low, comparison.high, limit), more=True)
    return found(PASS, "%s, %.3f to %.3f, lies above %.3f"
                       % (interval, comparison.low, comparison.high, limit))


def step_check(program, side, against, pairs, bad_ratio, bad_noise, most, lost=0,
               same_driver=False, broken=None, reference_failed=None):
    """A bisect step's check (sequential.step): good at the reference's
    level, slower (bad) at the bad end's, inconclusive until the rounds
    tell."""
    level = sequential.step(pairs, bad_ratio, bad_noise, most) if pairs else None

    def found(outcome, why, more=False):
        return Check(program, side, against, outcome, why, level and level.ratio, open=more)

    unfit = _unfit(found, against, lost, same_driver, broken, reference_failed, bool(pairs))
    if unfit:
        return unfit
    if level.level is None:
        return found(INCONCLUSIVE, level.why, more=True)
    return found(SLOWER if level.level == sequential.BAD else PASS, level.why)


def outcome(checks):
    """The gate's outcome over all its checks: a reference that failed
    first (nothing can be held against it), then a candidate that cannot
    draw or whose build did not take (nothing it measured is the
    candidate's), then any slower, then any inconclusive."""
    outcomes = {c.outcome for c in checks}
    for result in (REFERENCE_FAILED, BROKEN, DID_NOT_TAKE, SLOWER, INCONCLUSIVE):
        if result in outcomes:
            return result
    return PASS


@dataclasses.dataclass
class Gate:
    """The gate's finding over all its checks, as the results file and
    compare's JSON keep it: its outcome and the exit status that says it."""
    threshold_percent: Optional[float]   # None for a bisect step
    outcome: str
    status: int
    bisect: bool
    checks: List[Check]
    stopped: Optional[str] = None   # why a sequential session's rounds ended
    bad_end: Optional[str] = None   # the file whose levels a bisect step tested between

    def to_json(self):
        return {"threshold_percent": self.threshold_percent, "outcome": self.outcome,
                "status": self.status, "bisect": self.bisect,
                "checks": [c._asdict() for c in self.checks], "stopped": self.stopped,
                "bad_end": self.bad_end}

    @classmethod
    def from_json(cls, data):
        """A gate as a file keeps it, or None where it holds none that reads
        (an older one lacks the fields added since)."""
        try:
            checks = [Check(**{k: c[k] for k in Check._fields if k in c}) for c in data["checks"]]
            return cls(data.get("threshold_percent"), data["outcome"], data["status"],
                       bool(data.get("bisect")), checks, data.get("stopped"),
                       data.get("bad_end"))
        except (AttributeError, KeyError, TypeError):
            return None


def record(checks, threshold_percent, bisect, stopped=None, bad_end=None) -> Gate:
    """The gate of its checks; `stopped`, why a sequential session's rounds
    ended; `bad_end`, the file whose levels a bisect step tested between
    (then threshold_percent is None)."""
    result = outcome(checks)
    return Gate(threshold_percent, result, (BISECT if bisect else STATUS)[result], bisect,
                list(checks), stopped, bad_end)


def lines(gate):
    """The gate in words."""
    found = ["%s: %s against %s: %s (%s)" % (c.program, c.side, c.against, c.outcome, c.why)
             for c in gate.checks]
    asked = "--bad-end %s" % gate.bad_end if gate.bad_end else \
        "--fail-if-slower %g" % gate.threshold_percent
    head = "Gate (%s%s): %s, exit status %d" % (
        asked, ", --bisect" if gate.bisect else "", gate.outcome, gate.status)
    if gate.stopped:
        head += "; %s" % gate.stopped
    return [head] + ["  " + line for line in found]
