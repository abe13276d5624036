"""The answer in one line a program, as run ends with it and compare,
show, plot and the report begin with it: each side against the first in
hyperfine's words ("b ran 1.131 ± 0.012 times faster than a"), with its
interval, what it rests on, the runs that failed or were measured again,
and why its figure cannot be trusted, where one of them cannot."""
import math
import statistics

from . import stats, wording
from .verdicts import untrusted


def lines(record):
    """One line for each side after the first, of each program, of a
    verdicts.Record."""
    found = []
    for program in record.programs:
        for side, row in list(zip(record.sides, program.rows))[1:]:
            found.append("%s: %s" % (program.program.name, line(row, side, record.sides[0],
                                                                program.program)))
    return found


def line(row, side, base, program):
    """A row against the first, in one line."""
    return said(row) + "".join("; " + part for part in marks(side, base, program))


def said(row):
    """A row against the first, without what it stands on."""
    c = row.comparison
    if c is None:
        said = "%s against %s: %s" % (row.side, row.against, wording.CANNOT_DRAW
                                      if row.note == wording.CANNOT_DRAW else wording.NO_ROUND)
    elif c.p_value is None:
        said = "%s so far, no verdict: %s" % (ran(row, c), wording.verdict(c).verdict)
    else:
        said = "%s (%s)" % (ran(row, c), ", ".join(filter(None, (
            interval(c), wording.verdict(c).samples,
            "could detect about ±%s%%" % wording.percent(c.detectable_percent)
            if c.verdict == stats.NOT_DETECTED else None))))
    return said


def title(row):
    """A row against the first as a chart's title says it: its ratio and
    direction, or what stands in their place."""
    c = row.comparison
    if c is not None and c.p_value is not None and c.verdict != stats.NOT_DETECTED:
        return ran(row, c)
    return "%s against %s: %s" % (row.side, row.against, short(row))


def short(row):
    """A row against the first in a few words, as a chart notes it on a
    bar: '1.131× faster', 'no difference detected', 'no verdict'."""
    c = row.comparison
    if c is None:
        return wording.CANNOT_DRAW if row.note == wording.CANNOT_DRAW else "no round of both"
    if c.p_value is None:
        return "no verdict yet"
    if c.verdict == stats.NOT_DETECTED:
        return "no difference detected"
    return "%.3f× %s" % ((c.ratio, "faster") if c.ratio >= 1 else (1 / c.ratio, "slower"))


def ran(row, c):
    """'b ran 1.131 ± 0.012 times faster than a', the ± an estimate of the
    ratio's standard error from its interval; 'no difference detected'
    where the test found none."""
    faster = c.ratio >= 1
    times = c.ratio if faster else 1 / c.ratio
    if c.p_value is not None and c.verdict == stats.NOT_DETECTED:
        return "%s against %s: no difference detected, ratio %.3f" % (row.side, row.against,
                                                                       c.ratio)
    if round(c.ratio, 3) == 1 and c.p_value is None:
        return "%s ran as fast as %s" % (row.side, row.against)
    error = ""
    if c.low is not None and c.high is not None and 0 < c.low <= c.high:
        z = statistics.NormalDist().inv_cdf(1 - (1 - c.confidence) / 2)
        error = " ± %.3f" % (times * (math.log(c.high) - math.log(c.low)) / (2 * z))
    return "%s ran %.3f%s times %s than %s" % (row.side, times, error,
                                                "faster" if faster else "slower", row.against)


def interval(c):
    """The interval in the words' own direction: of the ratio where b is
    faster, of its inverse where it is slower."""
    low, high = (c.low, c.high) if c.ratio >= 1 or c.verdict == stats.NOT_DETECTED \
        else (1 / c.high, 1 / c.low)
    return "%s interval %.3f to %.3f" % (wording.level(c), low, high)


def marks(side, base, program):
    """What the line's figures stand on besides: each side's failed runs and
    runs measured again, and why a figure cannot be trusted."""
    found = {}
    for s in (base, side):
        runs = s.runs(program.name)
        failed = sum(1 for r in runs if not r.ok and not s.results.recovered(r))
        again = sum(1 for r in runs if s.results.measured_again(r))
        why = untrusted(s, program)
        text = ", ".join(filter(None, (
            "%s failed" % wording.count(failed, "run") if failed else None,
            "%d measured again" % again if again else None,
            "not to be trusted: %s" % why if why else None)))
        if text:
            found.setdefault(text, []).append(s.label)
    return ["%s: %s" % (" and ".join(labels), text) for text, labels in found.items()]
