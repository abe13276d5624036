"""A session's rounds: in each, each program once in each configuration,
in the round's order; a round's runs of a program run again while one of
them failed for the moment or was disturbed; and rounds until the stop
rule, the gate's looks or a candidate that cannot be held against the
first say enough. What the rounds find stays in the results record."""
import statistics
import time

from ..base import console
from ..base.console import say, warn
from ..verdict import checks, gate, sequential, stats, verdicts, wording
from . import execute
from .errors import CannotDraw
from .schedule import Schedule

AGAIN = 2      # times a round's runs of a program are run again when one failed
BUSY_ATTEMPTS = 3   # disturbed attempts in a row that say the machine is busy
RUN_SECONDS = 35.0  # a run, before one has ended: ten trials of 3 s and the program's start


def refuse(results, failure):
    """A candidate that cannot draw (a CannotDraw): told, and kept in its
    configuration's record, which leaves it out of the rounds from here."""
    results.configuration(failure.name).failure = failure.record()
    console.error(str(failure))
    for line in failure.lines:
        console.error("  " + line)


class Rounds:
    """The rounds of a session of `plan` (session.Plan), whose runs go into
    `results`: `run_one(spec, program, round, attempt, why)` runs a program
    once in a configuration and returns its results.Run; `output` names the
    file for the verdicts; `started`, when the session began (time.monotonic),
    for --max-minutes."""

    def __init__(self, plan, results, run_one, output, started, before_round=None):
        self.plan, self.results, self.run_one = plan, results, run_one
        self.output, self.started = output, started
        self.before_round = before_round   # called with each round's number before its runs
        self.several = len(plan.configurations) > 1
        self.in_a_row = []   # the runs of the disturbed attempts in a row, the last one's last
        self.busy = None     # why the machine counts as busy: no run is measured again for it
        self.took = {}          # program -> the seconds of each of its runs, with what came between
        self.mark = None        # when the last run ended (time.monotonic)

    def run(self):
        """Rounds until the stop rule says enough. In a round each program
        runs once in each configuration, in the round's order. When one of
        those runs failed in a configuration that has run the program
        soundly before (a failure of the moment, not of the configuration),
        or, of several configurations, its recorded state says something
        disturbed it, they are run again, at most AGAIN times, so that the
        round keeps a sound pair.
        A gated session looks at its gate as its rules say, and runs no
        more rounds of a program the gate has decided."""
        drawing = [c for c in self.plan.configurations if c.name not in self.results.cannot_draw()]
        schedule = Schedule([c.name for c in drawing], self.plan.seed)
        by_name = {c.name: c for c in drawing}
        done, decided = 0, set()
        self.drawing = drawing
        self.tell_left(0, 0, decided)
        while True:
            told = self.broken() or self.hopeless(done)
            if told:
                reason = told
            elif self.plan.stop.looks is not None:
                reason = self.look(done, decided)
            else:
                reason = self.plan.stop.why_stop(done, self.interval_widths(), self.several)
            if reason:
                self.results.stop_rule["reason"] = reason
                return
            order = schedule.next_round()
            done += 1
            if self.before_round:
                self.before_round(done)
            self.results.schedule["rounds"].append(order)
            for program in self.plan.programs:
                if program.name not in decided:
                    self.round_of(program, order, done, by_name, decided)
                if self.broken():
                    break

    def round_of(self, program, order, done, by_name, decided=()):
        """A round's runs of a program, run again (as rounds says) while
        one failed or was disturbed, unless the machine is busy."""
        why = None
        for attempt in range(1, AGAIN + 2):
            ran = []
            for name in order:
                if name not in self.results.cannot_draw():
                    ran.append(self.run_one(by_name[name], program, done, attempt, why))
                    self.tell_left(done, (program, name), decided)
            self.unstartable(ran)
            failed = [run.configuration for run in ran
                      if not run.ok and run.configuration not in self.results.cannot_draw()]
            # A pair is measured again; a configuration alone has none to keep.
            disturbed = [(run, checks.disturbed(run)) for run in ran if run.ok and self.several]
            disturbed = [(run, reasons) for run, reasons in disturbed if reasons]
            self.busy_or_not(ran if disturbed else [])
            if failed and all(self.results.scores(program.name, name) for name in failed):
                why = "as a run of its round failed"
            elif disturbed and attempt <= AGAIN and not self.busy:
                why = "as %s was disturbed (%s)" % (
                    wording.run_name(program.name, done, self.several,
                                     disturbed[0][0].configuration),
                    ", ".join(disturbed[0][1]))
            else:
                return

    def busy_or_not(self, disturbed_attempt):
        """After an attempt: its runs where something disturbed one, else
        none. BUSY_ATTEMPTS disturbed in a row say the machine is busy: it
        is said, with what the runs' state saw, and kept as a warning; the
        rounds measure nothing again for a disturbance from here, and keep
        their runs as they are."""
        if not disturbed_attempt:
            self.in_a_row = []
            return
        self.in_a_row.append(disturbed_attempt)
        if self.busy or len(self.in_a_row) < BUSY_ATTEMPTS:
            return
        runs = [run for attempt in self.in_a_row for run in attempt]
        self.busy = checks.busy_machine_warning(runs, len(self.in_a_row))
        self.results.warnings.append(self.busy)
        console.warn(self.busy)

    def tell_left(self, done, last, decided):
        """About how long the session has left, from the runs so far (each
        program's by its own, from one run's start to the next's): after
        `done` rounds, the last run that of `last` (program, configuration;
        none before the round's first), the programs `decided` left out.
        Where the rounds' end is not fixed (a gate's looks, an interval's
        width), the most it may take."""
        now = time.monotonic()
        if last:
            self.took.setdefault(last[0].name, []).append(now - self.mark)
        self.mark = now
        stop = self.plan.stop
        most = stop.looks.most if stop.looks is not None else (
            stop.max_rounds if stop.width_percent is not None else stop.rounds)
        names = [c.name for c in self.drawing if c.name not in self.results.cannot_draw()]
        open_programs = [p for p in self.plan.programs if p.name not in decided]
        left = {p.name: len(names) * max(0, most - done) for p in open_programs}
        if last:
            program, name = last
            order = self.results.schedule["rounds"][-1]
            left[program.name] = left.get(program.name, 0) + sum(
                1 for n in order[order.index(name) + 1:] if n in names)
            for p in open_programs[open_programs.index(program) + 1:] \
                    if program in open_programs else []:
                left[p.name] += len(names)
        runs = sum(left.values())
        if not runs:
            return
        every = [s for found in self.took.values() for s in found]
        seconds = sum(count * statistics.mean(self.took.get(name) or every or [RUN_SECONDS])
                      for name, count in left.items())
        bounded = stop.looks is not None or stop.width_percent is not None
        console.progress(wording.time_left(now - self.started, seconds, runs, bounded))

    def look(self, done, decided):
        """At a gated session's look: why its rounds end, or None to go on;
        `decided` gains the programs whose every check is decided."""
        looks = self.plan.stop.looks
        if done not in looks.rounds():
            return None
        record = verdicts.build([self.results], [self.output], self.plan.fail_if_slower,
                                self.plan.bisect, self.plan.bad_end)
        open_programs = {c.program for c in record.gate.checks if c.open}
        decided.update(p.name for p in self.plan.programs if p.name not in open_programs)
        if done == looks.first:
            self.say_what_the_noise_allows(done)
        if not open_programs:
            undecided = [c for c in record.gate.checks
                         if c.outcome not in (gate.PASS, gate.SLOWER)]
            if undecided:
                return "the gate can decide nothing after %s: %s: %s" % (
                    wording.count(done, "round"), undecided[0].program, undecided[0].why)
            return "the gate decided after %s" % wording.count(done, "round")
        # A check closed on an outcome that outranks what an open one can
        # come to (pass, slower, inconclusive) fixes the gate's.
        fixed = [c for c in record.gate.checks if not c.open and c.outcome in (
            gate.REFERENCE_FAILED, gate.BROKEN, gate.DID_NOT_TAKE, gate.SLOWER)]
        if fixed:
            return "the gate decided after %s: %s %s, which no open check can change" % (
                wording.count(done, "round"), fixed[0].program, fixed[0].outcome)
        if done >= looks.most:
            return "the gate could not decide %s within its %s" % (
                " or ".join(sorted(open_programs)), wording.count(looks.most, "round"))
        minutes = self.plan.max_minutes
        if minutes is not None:
            per_round = (time.monotonic() - self.started) / done
            following = min(r for r in looks.rounds() if r > done)
            if time.monotonic() - self.started + per_round * (following - done) > 60 * minutes:
                return "the gate could not decide %s within --max-minutes %g" % (
                    " or ".join(sorted(open_programs)), minutes)
        return None

    def say_what_the_noise_allows(self, done):
        """After the first look of a threshold's gate: about how many rounds
        its threshold needs at the noise of the rounds so far, and a warning
        when that is more than the session's most."""
        threshold, r = self.plan.fail_if_slower, self.results
        if threshold is None or self.plan.bad_end is not None:
            return
        base = r.configurations[0].name
        noises = [sequential.round_noise(r.paired_scores(p.name, base, c.name))
                  for p in self.plan.programs for c in r.configurations[1:]
                  if c.name not in self.results.cannot_draw()]
        noises = [n for n in noises if n]
        if not noises:
            return
        most = self.plan.stop.looks.most
        warning = sequential.undecidable_warning(max(noises), threshold, done, most)
        if warning:
            r.warnings.append(warning)
            warn(warning)
        else:
            words = sequential.noise_allows(max(noises), threshold, done)[1]
            say(words[0].upper() + words[1:] + ".")

    def unstartable(self, ran):
        """Of a round's runs, those whose program could not be started: the
        reference's ends the session; a candidate's cannot draw, and is
        left out of the rounds from here (a gated session ends its
        rounds)."""
        for run in ran:
            if run.exit_status is not None:
                continue
            why = "its %s %s" % (run.program, run.failure)
            failure = CannotDraw(run.configuration, why, finished=execute.Finished(
                None, run.stdout, run.stderr, 0.0, run.failure), named=self.several)
            if run.configuration == self.plan.configurations[0].name:
                raise failure
            refuse(self.results, failure)

    def broken(self):
        """Why a gated session's rounds end: a candidate that cannot draw,
        or whose build did not take, decides the gate. None to go on."""
        if not self.plan.gated:
            return None
        if self.results.cannot_draw():
            return "%s cannot draw" % ", ".join(self.results.cannot_draw())
        if self.results.did_not_take():
            return "the build of %s did not take: it drew with %s's" % (
                ", ".join(self.results.did_not_take()), self.plan.configurations[0].name)
        return None

    def hopeless(self, done):
        """Why rounds beyond the first cannot help: a program that ran
        soundly in none of a configuration's first rounds. None to go on."""
        if done < self.plan.stop.rounds or self.plan.stop.width_percent is None:
            return None
        for program in self.plan.programs:
            for c in self.plan.configurations:
                if c.name not in self.results.cannot_draw() and not self.results.scores(program.name,
                                                                              c.name):
                    return "%s%s ran soundly in none of its %s" % (
                        program.name, " in " + c.name if self.several else "",
                        wording.count(done, "round"))
        return None

    def interval_widths(self):
        """For the stop rule: each interval's width in percent (None where
        there is none yet): as predicted for each configuration against the
        first, or of the median in a session of one."""
        r = self.results
        if self.several:
            names = [c.name for c in r.configurations if c.name not in self.results.cannot_draw()]
            return [stats.predicted_width_percent(r.round_scores(program.name, names))
                    for program in self.plan.programs]
        found = []
        for program in self.plan.programs:
            scores = r.scores(program.name)
            interval = stats.median_interval(scores)
            found.append(None if interval is None
                         else stats.width_percent(*interval, stats.summarize(scores).median))
        return found
