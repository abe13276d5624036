"""A session's end: what its runs add to the record once they are all in
(the GPU-state warnings over all runs, each program's spread, pacing and
bound warnings in each configuration, the verdicts), and the summary's
lines, rendered from the finished record without changing it."""
from typing import NamedTuple, Optional

from ..base import console
from ..base.programs import PROGRAMS
from ..base.warning import Kind
from ..machine import bound
from ..verdict import answer, checks, gate, verdicts, wording
from . import identity


class Ending(NamedTuple):
    """What finish() added to a session's record, for the lines to show."""
    record: Optional[object]   # verdicts.Record, of a session of several configurations
    gpu: list                  # the GPU-state warnings over all runs
    warned: dict               # (program, configuration) -> its above-bound, spread and
    #                            pacing warnings


def label(program, name, several):
    return "%s in %s" % (program.name, name) if several else program.name


def finish(results, plan, output):
    """Adds to a session's record what its runs show once they are all in:
    the warnings of the machine's state over the runs, each program's in
    each configuration, and, of several configurations, the verdicts.
    Returns the Ending that says what it added."""
    r, several = results, len(plan.configurations) > 1
    gpu = checks.gpu_state_warnings(r.runs, {c.name: identity.drawn_card(c.gpu)
                                             for c in r.configurations})
    gpu += checks.pin_moved_warnings(r.configurations, r.runs)
    if several:
        base = r.configurations[0].name
        gpu += filter(None, (checks.throttled_more_warning(
            p.name, c.name, r.counted(p.name, c.name), base, r.counted(p.name, base))
            for p in plan.programs for c in r.configurations[1:]))
    r.warnings += gpu
    record = None
    if several:
        record = verdicts.build([r], [output], plan.fail_if_slower, plan.bisect, plan.bad_end)
        r.verdicts = record.to_json()
    warned = {}
    for program in plan.programs:
        r.keep_summaries(program.name)
        for name, summary in r.summarize(program.name):
            if summary is None:
                continue
            said = label(program, name, several)
            unpaced = sum(1 for run in r.runs if run.program == program.name
                          and run.configuration == name and run.paced is False)
            record_of = r.configuration(name).bound
            found = warned[program.name, name] = list(filter(None, (
                record_of is not None and bound.above_warning(record_of, program.name, summary.median,
                                                  said, program.unit),
                checks.spread_warning(said, summary.spread_percent, program.name, name),
                checks.unpaced_warning(said, unpaced, program.name, name))))
            r.warnings += found   # the file keeps what the summary warns of
    return Ending(record, gpu, warned)


def lines(results, plan, ending):
    """The summary's lines: why the rounds ended where that is news, the
    runs recovered or measured again, each program's summary in each
    configuration with its warnings, each configuration against the
    first, the GPU-state warnings and the gate."""
    r, several, record = results, len(plan.configurations) > 1, ending.record
    found = [""]
    reason = r.stop_rule.get("reason")
    if reason and not plan.stop.says_nothing_new(reason):
        found.append("The rounds ended: %s." % reason)
    recovered = sum(1 for run in r.runs if r.recovered(run))
    if recovered:
        found.append("%s failed and %s measured again in %s next attempt%s: recovered." % (
            wording.count(recovered, "run"), "was" if recovered == 1 else "were",
            "its round's" if recovered == 1 else "their rounds'", "" if recovered == 1
            else "s"))
    again = [reasons for run in r.runs for reasons in [checks.disturbed(run)]
             if reasons and r.measured_again(run)]
    if again:
        kinds = [k for reasons in again for k in reasons]
        found.append("Runs disturbed and measured again with their round's: %d (%s); the "
                     "file keeps every attempt." % (len(again), ", ".join(
                         "%s %d" % (k, kinds.count(k)) for k in dict.fromkeys(kinds))))
    for program in plan.programs:
        for name, summary in r.summarize(program.name):
            said = label(program, name, several)
            found.append(wording.summary_line(said, summary, program.unit))
            if summary is None:
                continue
            watts = r.watts(program.name, name)
            if watts:
                found.append(wording.per_watt(said, summary, watts, program.unit, bool(
                    (r.configuration(name).bound or {}).get("apu"))))
            runs = [run for run in r.counted(program.name, name) if run.ok]
            text = bound.words(r.configuration(name).bound, program.name, summary.median, runs,
                               program.unit)
            if text is not None:
                found.append("%s: %s" % (said, text))
            found += map(console.warning, ending.warned[program.name, name])
        compared = record and record.program(program.name)
        if compared:
            found += [wording.against(row) for row in compared.rows[1:]]
    found += map(console.warning, ending.gpu)
    if record is None:
        found.append(wording.file_comparison_needs())
    elif record.gate:
        found += gate.lines(record.gate)
    return found


def answers(ending):
    """The answer, a line a program and side, that a session of several
    configurations ends with."""
    return [""] + answer.lines(ending.record) if ending.record else []


# Kept by finish() beside a program's summary in a configuration.
SUMMARY_KINDS = (Kind.ABOVE_BOUND, Kind.SPREAD, Kind.UNPACED)


class Shown(NamedTuple):
    """What lines() needs of a session's plan, as its file tells it."""
    configurations: list
    programs: list
    stop: object


class EveryEnd:
    """The end of a file's rounds, said unless it made the rounds planned."""

    @staticmethod
    def says_nothing_new(reason):
        return reason.startswith("made its ")


def shown(data, path):
    """A results file's summary and verdicts as its session printed them,
    the answer first."""
    names = set(data.schedule.get("programs") or []) | {r.program for r in data.runs}
    programs = [p for p in PROGRAMS if p.name in names]
    record = verdicts.build([data], [path]) if len(data.configurations) > 1 else None
    warned = {(p.name, c.name): [w for w in data.warnings if w.kind in SUMMARY_KINDS
                                 and w.program == p.name and w.configuration == c.name]
              for p in programs for c in data.configurations}
    ending = Ending(record, [w for w in data.warnings if w.kind not in SUMMARY_KINDS], warned)
    found = answers(ending)[1:] + ([""] if record else [])
    found.append("%s: %s on %s, %s%s" % (
        path, data.created, data.host.get("name"), ", ".join(
            "%s (%s)" % (c.name, c.gl.get("renderer") or "cannot draw") if record else
            c.gl.get("renderer") or "cannot draw" for c in data.configurations),
        "" if data.complete else "; incomplete (%s)" % (data.stopped or "unfinished")))
    found += lines(data, Shown(data.configurations, programs, EveryEnd()), ending)
    stored = gate.Gate.from_json((data.verdicts or {}).get("gate"))
    if stored:
        found += gate.lines(stored)
    return found
