"""The words of a session's figures: what fillrate run prints as it runs
and sums up, and the comparisons that run and compare both print. Each
function returns text; printing is the caller's."""
from typing import NamedTuple

from . import stats


def runs_text(stop, short=False):
    """How many runs a stop rule makes: "5 runs", or "2 to 8 runs" (short:
    "5", "at most 8")."""
    if stop.spread_percent is not None:
        return "at most %d" % stop.max_rounds if short else "%d to %d runs" % (
            stop.rounds, stop.max_rounds)
    return "%d" % stop.rounds if short else "%d run%s" % (stop.rounds,
                                                        "" if stop.rounds == 1 else "s")


def heading(version, programs, configurations, stop, seed):
    names = " and ".join(program.name for program in programs)
    version = version or "(source tree)"
    if len(configurations) == 1:
        return "fillrate %s: %s, %s each" % (version, names, runs_text(stop))
    return ("fillrate %s: %s in %d configurations (%s), interleaved: %s, the order of each "
            "round shuffled (seed %d)" % (version, names, len(configurations),
                                          ", ".join(c.name for c in configurations),
                                          stop.describe(), seed))


def run_started(seconds, program, index, stop, where=""):
    return "[%5.0f s] %s run %d of %s%s ..." % (seconds, program, index,
                                                runs_text(stop, short=True), where)


def run_ended(name, run, unit):
    """The lines after a run: its score, or why it failed and its output."""
    if run.ok:
        return ["          %s: %.4g %s in %.0f s" % (name, run.score, unit, run.wall_s)]
    output = (run.stdout + run.stderr).splitlines() or ["(none)"]
    return (["          %s failed: it %s. Its output:" % (name, run.failure)]
            + ["            " + line for line in output])


def summary_line(label, summary, unit):
    if summary is None:
        return "%s: no sound run" % label
    return "%s: median %.4g %s, min %.4g, max %.4g, spread %.1f%% (%d run%s)" % (
        label, summary.median, unit, summary.minimum, summary.maximum, summary.spread_percent,
        summary.runs, "" if summary.runs == 1 else "s")


def file_comparison_needs():
    return ("A comparison of two such files with fillrate compare needs %d runs of each program "
            "in each for a verdict, and %d for an interval." % (stats.runs_needed(),
                                                                 stats.INTERVAL_RUNS))


class Verdict(NamedTuple):
    """A comparison's figures as words, for a line or a table's cells."""
    ratio: str       # "1.046"
    interval: str    # "1.010 to 1.057", or "needs 6 rounds"
    p: str           # "0.062", or "" without a test
    verdict: str     # "faster", or "too few rounds for a verdict (5 rounds; needs 6)"
    samples: str     # "6 rounds", "4 and 5 runs"
    has_interval: bool


def verdict(c):
    """The words of a stats.Comparison."""
    unit = "rounds" if c.paired else "runs"
    samples = "%d rounds" % c.samples[0] if c.paired else "%d and %d runs" % c.samples
    interval = ("%.3f to %.3f" % (c.low, c.high) if c.low is not None
                else "needs %d %s" % (stats.INTERVAL_RUNS, unit))
    words = c.verdict
    if c.p_value is None:
        needed = ("%d" % stats.rounds_needed() if c.paired
                  else "%d of each" % stats.runs_needed())
        words += " (%s; needs %s)" % (samples, needed)
    return Verdict("%.3f" % c.ratio, interval, "" if c.p_value is None else "%.3f" % c.p_value,
                   words, samples, c.low is not None)


def verdict_line(c):
    """A comparison in one line: the ratio, its interval, the test, the
    verdict."""
    v = verdict(c)
    interval = ("95%% interval %s" % v.interval if v.has_interval
                else "no interval: %s" % v.interval)
    if not v.p:
        return "ratio %s, %s; %s" % (v.ratio, interval, v.verdict)
    return "ratio %s, %s, p = %s: %s (%s)" % (v.ratio, interval, v.p, v.verdict, v.samples)


def against(name, base, c):
    """One configuration against the first, as fillrate run sums it up."""
    if c is None:
        return "  %s against %s: no round with a sound run of both" % (name, base)
    return "  %s against %s: %s" % (name, base, verdict_line(c))
