"""The words of a session's figures: what fillrate run prints as it runs
and sums up, and the comparisons that run and compare both print. Each
function returns text; printing is the caller's."""
from typing import NamedTuple

from . import stats


def count(n, word):
    """"1 round", "2 rounds"."""
    return "%d %s%s" % (n, word, "" if n == 1 else "s")


def runs_text(stop, short=False):
    """How many runs a stop rule makes: "5 runs", or "2 to 8 runs" (short:
    "5", "at most 8")."""
    if stop.width_percent is not None or stop.looks is not None:
        return "at most %d" % stop.max_rounds if short else "%d to %d runs" % (
            stop.rounds, stop.max_rounds)
    return "%d" % stop.rounds if short else count(stop.rounds, "run")


def heading(version, programs, configurations, stop, seed):
    names = " and ".join(program.name for program in programs)
    version = version or "(source tree)"
    if len(configurations) == 1:
        return "fillrate %s: %s, %s each" % (version, names, runs_text(stop))
    return ("fillrate %s: %s in %d configurations (%s), interleaved: %s, the order of each "
            "round shuffled (seed %d)" % (version, names, len(configurations),
                                          ", ".join(c.name for c in configurations),
                                          stop.describe(), seed))


def verdicts_need(stop):
    """What a session of several configurations can answer: a verdict
    needs stats.rounds_needed() rounds with a sound run of both."""
    needed, most = stats.rounds_needed(), stop.max_rounds or stop.rounds
    return "Verdicts: each configuration against the first needs %s with a sound run of both; " \
        "%s" % (count(needed, "round"), "this session's %s can give one" % count(most, "round")
                if most >= needed else "this session's %s give none: --runs %d or more for one"
                % (count(most, "round"), needed))


def step_errors(bad_end):
    """What a bisect step errs each way, as step_rounds simulated it."""
    return "Bisect step: at most %s; it errs about %s" % (
        count(bad_end.most, "round"), "; ".join(
            "%s %.2f%% (a good build called bad) and %.2f%% (a bad one called good), between "
            "1 and the bad end's %.3f" % (program, 100 * good, 100 * bad,
                                         bad_end.levels[program].ratio)
            for program, (good, bad) in sorted(bad_end.errors.items())))


def run_name(program, round_number, several, configuration=None):
    """A run as the terminal names it, by its round as the file records
    it: "pixel_rate run 2" alone, "pixel_rate round 2 in all" of several."""
    if several:
        return "%s round %d in %s" % (program, round_number, configuration)
    return "%s run %d" % (program, round_number)


def run_started(seconds, name, stop, attempt=1, why=None):
    """`name`: run_name's; `why`, why an attempt after the first."""
    if attempt > 1:
        return "[%5.0f s] %s again, attempt %d, %s ..." % (
            seconds, name, attempt, why or "as a run of its round failed")
    where = name.rpartition(" in ")
    if where[1]:
        return "[%5.0f s] %s of %s in %s ..." % (seconds, where[0], runs_text(stop, short=True),
                                                 where[2])
    return "[%5.0f s] %s of %s ..." % (seconds, name, runs_text(stop, short=True))


def time_left(elapsed, seconds, runs, bounded):
    """About how long a session has left: `seconds` for `runs` more runs,
    `bounded` where that is the most its rounds may take."""
    if seconds < 10:
        about = "a few seconds"
    elif seconds < 90:
        about = "about %d s" % (10 * round(seconds / 10))
    else:
        about = "about %d min" % round(seconds / 60)
    return "[%5.0f s] %s%s left, %s%s more" % (elapsed, "at most " if bounded else "", about,
                                              "at most " if bounded else "", count(runs, "run"))


OUTPUT_LINES = 10   # of a failed run's output shown from its start, and as many from its end


def run_ended(name, run, unit):
    """The lines after a run: its score, or why it failed and its output
    (its first and last lines; the file keeps more)."""
    if run.ok:
        return ["          %s: %.4g %s in %.0f s%s" % (
            name, run.score, unit, run.wall_s, ", %.3g W" % run.watts if run.watts else "")]
    output = (run.stdout + run.stderr).splitlines() or ["(none)"]
    if len(output) > 2 * OUTPUT_LINES:
        output = (output[:OUTPUT_LINES] + ["[%d lines more: see the results file]"
                                           % (len(output) - 2 * OUTPUT_LINES)]
                  + output[-OUTPUT_LINES:])
    return (["          %s failed: it %s. Its output:" % (name, run.failure)]
            + ["            " + line[:500] for line in output])


def change(ratio):
    """A ratio as a signed change in percent: 1.059 is +5.9%."""
    return "%+.1f%%" % (100 * (ratio - 1))


def percent_interval(low, high):
    return "%s to %s" % (change(low), change(high))


def summary_line(label, summary, unit):
    if summary is None:
        return "%s: no sound run" % label
    return "%s: median %.4g %s, min %.4g, max %.4g, spread %.1f%% (%s)" % (
        label, summary.median, unit, summary.minimum, summary.maximum, summary.spread_percent,
        count(summary.runs, "run"))


def per_watt(label, summary, watts, unit, soc=False):
    """A program's rate per watt of the GPU that drew it, where its power
    was read under load; of an APU's whole chip (`soc`), whose power its
    hwmon reads with the CPU's, said so."""
    if soc:
        return "%s: %.4g %s per W of the whole chip, at %.3g W (an APU's SoC power under load, " \
            "its CPU's included: no figure of the GPU's own)" % (label, summary.median / watts,
                                                                  unit, watts)
    return "%s: %.4g %s per W, at %.3g W (the GPU's own reading under load)" % (
        label, summary.median / watts, unit, watts)


def file_comparison_needs():
    return ("A comparison of two such files with fillrate compare needs %d runs of each program "
            "in each for a verdict." % stats.runs_needed())


class Verdict(NamedTuple):
    """A comparison's figures as words, for a line or a table's cells."""
    ratio: str       # "1.046"
    interval: str    # "1.010 to 1.057", or "needs 6 rounds"
    p: str           # "0.062", or "" without a test
    verdict: str     # "faster", "not detected (this session could detect about ±7%)"
    samples: str     # "6 rounds", "4 and 5 runs"
    has_interval: bool
    change: str = ""  # "+5.9% (+3.5% to +6.9%)", the ratio and its interval as changes


def percent(value):
    """A share in percent to two figures, or one decimal below 10."""
    return "%.0f" % value if value >= 10 else "%.1f" % value


def verdict(c):
    """The words of a stats.Comparison."""
    if c.paired:
        needed = stats.rounds_needed(1 - c.confidence)
        samples, needs, interval_needs = (count(c.samples[0], "round"), "%d" % needed,
                                          "%d rounds" % needed)
    else:
        samples = "%d and %s" % (c.samples[0], count(c.samples[1], "run"))
        needs = "%d of each" % stats.runs_needed()
        interval_needs = "%d runs of each" % stats.runs_needed()
    if c.p_value is None:
        return Verdict("%.3f" % c.ratio, "needs " + interval_needs, "",
                       "%s (%s; needs %s)" % (c.verdict, samples, needs), samples, False,
                       change(c.ratio))
    words = c.verdict
    if c.verdict == stats.NOT_DETECTED:
        words += " (%s could detect about ±%s%%)" % (
            "this session" if c.paired else "these files", percent(c.detectable_percent))
    interval = "%.3f to %.3f" % (c.low, c.high)
    if abs(c.confidence - stats.CONFIDENCE) > 1e-9:
        interval += " (%s)" % level(c)
    return Verdict("%.3f" % c.ratio, interval, p_text(c.p_value), words, samples, True,
                   "%s (%s)" % (change(c.ratio), percent_interval(c.low, c.high)))


def level(c):
    """A comparison's confidence as words: "95%", "99.58%"."""
    return "%.4g%%" % (100 * c.confidence)


def p_text(p):
    """A p-value to three places; an exact test's is never 0, so one below
    0.001 is said to be so."""
    return "< 0.001" if p < 0.0005 else "%.3f" % p


def verdict_line(c):
    """A comparison in one line: the ratio, its interval, the test, the
    verdict."""
    v = verdict(c)
    if not v.has_interval:
        return "ratio %s, no interval; %s" % (v.ratio, v.verdict)
    p = v.p if v.p.startswith("<") else "= " + v.p
    return "ratio %s (%s), %s interval %.3f to %.3f (%s), p %s (%s): %s" % (
        v.ratio, change(c.ratio), level(c), c.low, c.high, percent_interval(c.low, c.high), p,
        v.samples, v.verdict)


def across_files(differ):
    """What a comparison of runs from different files holds, given what
    those files record as different."""
    words = ("Across files a ratio also holds whatever the machine did between the sessions "
             "(drift, other load, its clocks)")
    if differ:
        return words + "; besides, the files record these differences: %s." % ", ".join(differ)
    return (words + ", and the files record no other difference: a verdict between them may "
            "be the machine's drift alone. To compare two setups, run them in one session, "
            "interleaved: fillrate run --config 'a: ...' --config 'b: ...'.")


def stopped_on_spread(paths):
    """Files of one configuration whose runs stopped on their own spread."""
    return ("%s stopped on %s own spread (--until-interval): a verdict between such files is "
            "found where there is none more often than 1 in 20; for files to compare, give "
            "them a fixed number of runs." % (", ".join(paths), "its" if len(paths) == 1
                                              else "their"))


def statistics_note():
    return ("ratio: the Hodges-Lehmann estimate, from the per-round ratios within a file (paired "
            "by round: Wilcoxon signed-rank test) or from every pair of runs across files "
            "(Mann-Whitney U test); 95%% interval: from inverting the same exact test, so that "
            "it excludes 1 exactly when p is below %g; could detect: a difference these runs "
            "would find in about 3 sessions of 4." % stats.ALPHA)


def value(v):
    """A fact's value on one side, as words: "(unset)" where it has none."""
    return "(unset)" if v is None else str(v)


def differs(values, sides):
    """A fact's value on each side, each with its side: "8 (eight),
    (unset) (all)"."""
    return ", ".join("%s (%s)" % (value(v), side) for v, side in zip(values, sides))


def repeat(path, earlier):
    """A file compared with a session it holds already."""
    return ("%s holds the same session as %s: their figures are one session's, and a verdict "
            "between them says nothing of any change" % (path, earlier))


NO_ROUND = "no round with a sound run of both"
CANNOT_DRAW = "cannot draw"


def against(row):
    """A configuration's verdicts.Row against the first, as fillrate run
    sums up a session: paired by round, so that whatever else kept the two
    from a comparison, they have no round with a sound run of both."""
    if row.comparison is not None:
        return "  %s against %s: %s" % (row.side, row.against, verdict_line(row.comparison))
    return "  %s against %s: %s" % (row.side, row.against,
                                     CANNOT_DRAW if row.note == CANNOT_DRAW else NO_ROUND)


def cells(row):
    """A verdicts.Row as a table's cells: side, median, runs, ratio, its
    change in percent with its interval's, 95% interval, p, verdict."""
    if row.median is None:
        return [row.side, "-", "0", "", "", "", "", row.note]
    median = "%.4g" % row.median
    if row.baseline:
        return [row.side, median, str(row.runs), "1", "", "", "", row.note]
    if row.comparison is None:
        return [row.side, median, str(row.runs), "", "", "", "", row.note]
    v = verdict(row.comparison)
    runs = v.samples if row.comparison.paired else str(row.runs)
    return [row.side, median, runs, v.ratio, v.change, v.interval, v.p, v.verdict]


CELLS = ("side", "median", "runs", "ratio", "change", "95% interval", "p", "verdict")
