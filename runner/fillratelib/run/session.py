"""fillrate run's session: a probe for each configuration, then rounds of
runs interleaved across the configurations, and a summary. The results
file is written after every run and kept whatever ends the session."""
import datetime
import os
import time
from typing import NamedTuple, Optional

from ..base import console, context, output, signals
from ..machine import bound, pin, state
from ..record import results
from . import displays, execute, identity
from ..verdict import checks, gate, sequential, stats, verdicts, wording
from ..base.console import say, warn
from ..machine.machine import Machine
from .probe import ProbeError, parse_probe
from .schedule import Schedule
from ..base.warning import Kind

AGAIN = 2                     # times a round's runs of a program are run again when one failed
DEFAULT_OUTPUT = "fillrate-%Y%m%d-%H%M%S"   # .json, -2.json ... in the current folder


class SessionError(Exception):
    """A session that cannot go on, in a line the user can act on."""


class Told(Exception):
    """A session that ended on an error it has told already."""


class CannotDraw(SessionError):
    """A configuration whose probe failed, or whose programs could not be
    started: why, the lines of the failing process's output that show it,
    and that process's Finished."""

    def __init__(self, name, why, lines=(), finished=None, named=True):
        super().__init__("configuration %s cannot draw: %s" % (name, why) if named else why)
        self.name, self.why, self.lines, self.finished = name, why, list(lines), finished

    def record(self):
        """What a configuration's record keeps of it."""
        f = self.finished
        return {"why": self.why, "stdout": f.stdout if f else "", "stderr": f.stderr if f else ""}


class Plan(NamedTuple):
    configurations: list      # each with name, assignments (dict) and programs (a folder or None)
    programs: list            # of report.Benchmark
    stop: object              # schedule.StopRule
    keep_vsync: bool
    output: Optional[str]     # None: a new fillrate-DATE-TIME.json here
    csv: Optional[str]
    probe_for: object         # configuration -> the probe's path
    programs_for: object      # configuration -> the programs' folder
    timeout: Optional[float]  # of a run, in seconds
    seed: int
    machine: object = None    # machine.Machine: what is measured, and how long it is looked at
    version: Optional[str] = None
    commit: Optional[str] = None
    fail_if_slower: Optional[float] = None   # the gate's threshold in percent
    bisect: bool = False                     # the gate's statuses as git bisect run's
    bad_end: Optional[dict] = None           # a bisect step's levels (verdicts.bad_end_levels)
    max_minutes: Optional[float] = None      # of a gated session's rounds
    pin: Optional[object] = None             # pin.Ask: hold the clocks still for the session


def now_text(timespec="milliseconds"):
    return datetime.datetime.now().astimezone().isoformat(timespec=timespec)


class Session:
    """One session, used as a context manager around its display. It holds
    its output while it lasts (another session cannot write the same file).
    On the way out, a session that did not finish keeps its finished runs
    in its file, marked incomplete, or beside it when the file cannot be
    written, and a default name it took and has nothing to keep in is given
    back.

    `run` runs a command as execute.run does; tests give a stand-in."""

    def __init__(self, plan, run=execute.run):
        self.plan, self.runner = plan, run
        self.machine = plan.machine or Machine()
        self.several = len(plan.configurations) > 1
        self.sights = {}             # configuration name -> identity.Sight
        self.environments = {}       # configuration name -> the programs' environment
        self.drawing = {}            # configuration name -> the GPU that drew (None: not known)
        self.compositor = None       # that shows the windows, where one does
        self.cannot_draw = {}        # configuration name -> CannotDraw, of the candidates
        self.did_not_take = []       # the candidates that drew with the first's driver builds
        self.ended = None            # why the rounds ended, where that is news
        self.pinned = None           # pin.Pinned: the clocks held for the session
        self.output, self.reserved, self.saved_runs = plan.output, False, None
        if self.output is None:
            try:
                self.output, self.hold = output.reserve(DEFAULT_OUTPUT, datetime.datetime.now())
            except (output.OutputError, OSError) as error:
                raise SessionError("cannot write the results file here: %s" % error) from None
            self.reserved = True
        else:
            self.hold = output.hold(self.output)
        self.results = results.Results(
            created=now_text("seconds"), host=context.host(), configurations=[],
            fillrate={"version": plan.version, "commit": plan.commit},
            vsync_off=not plan.keep_vsync,
            schedule={"seed": plan.seed, "rounds": [], "programs": [p.name for p in plan.programs]},
            stop_rule={"rule": plan.stop.describe(), "reason": None})
        if plan.stop.looks is not None:
            self.results.stop_rule["looks"] = plan.stop.looks.to_json()
        if plan.bad_end is not None:
            self.results.stop_rule["bad_end"] = plan.bad_end
        self.started = time.monotonic()

    def __enter__(self):
        return self

    def __exit__(self, kind, error, traceback):
        try:
            if isinstance(error, output.OutputError):
                # A save failed: said once, before where the runs are.
                console.error(str(error))
                self.end(None, save_failed=True)
                raise Told() from error
            if kind is not None:
                self.end(error.name if isinstance(error, signals.Stopped) else None)
        finally:
            self.let_go()
            self.hold.release()
        return False

    def execute(self, argv, env, timeout):
        """Runs a child to its end. A child that a stop (Ctrl-C, a signal
        to the process group) ended first is no failure of its own: the stop
        goes on from here."""
        finished = self.runner(argv, env, timeout=timeout)
        signals.check()
        return finished

    # The probes ------------------------------------------------------------

    def probe(self, spec, server):
        """The configuration's record from its probe; CannotDraw when the
        probe fails."""
        env = context.program_environment(server.env, self.plan.keep_vsync, spec.assignments)
        seconds = self.machine.probe_seconds
        finished = self.execute([self.plan.probe_for(spec)], env, seconds)

        def failed(why, lines=()):
            return CannotDraw(spec.name, why, lines, finished, named=self.several)

        if finished.error:
            raise failed("the probe could not be started: %s" % finished.error)
        if finished.timed_out:
            raise failed("the display %s does not answer: the probe got no window within %.0f s"
                         % (server.display, seconds))
        if finished.exit_status != 0:
            raise failed(*identity.probe_failure(finished.stdout, finished.stderr,
                                                 server.display, spec.assignments))
        try:
            sight = identity.look(parse_probe(finished.stdout))
        except ProbeError as error:
            raise failed(str(error)) from None
        self.sights[spec.name] = sight
        self.environments[spec.name] = env
        if sight.first.xwayland:
            self.compositor = "weston" if server.kind == displays.WESTON else \
                "the Wayland compositor behind XWayland"
        configuration = identity.configuration(spec.name, spec.assignments,
                                               self.plan.programs_for(spec), env, sight, server,
                                               self.machine)
        configuration.bound = bound.of(bound.limits_of(sight.first, configuration.gpu),
                                       configuration.gpu)
        card = configuration.gpu.get("card")
        self.drawing[spec.name] = next((g for g in self.machine.gpus if g.get("card") == card),
                                       None)
        if card:
            self.machine.drawing.add(card)
        return configuration

    def vsync(self, spec):
        return context.vsync_choice(self.plan.keep_vsync, spec.assignments)

    def introduce(self, spec, configuration, server, why):
        if configuration.failure:
            say("Configuration %s: %s" % (spec.name, spec.describe()))
            return
        lines = identity.lines(self.sights[spec.name], self.vsync(spec),
                               self.environments[spec.name], server, why,
                               configuration.driver_files, configuration.gpu)
        if self.several:
            say("Configuration %s: %s" % (spec.name, spec.describe()))
            lines = ["  " + line for line in lines]
        for line in lines:
            say(line)
        for line in configuration.warnings:
            warn(line)

    def configuration_warnings(self):
        configurations = [c for c in self.results.configurations if not c.failure]
        found = [checks.did_not_take(configurations[0], other) for other in configurations[1:]]
        found.append(checks.rasteriser_mismatch_warning(configurations))
        found.append(checks.other_gpu_warning(self.machine.gpus, {
            c.gpu.get("card") for c in configurations if c.gpu and c.gpu.get("card")}))
        software = any(c.gl.get("software_rasteriser") for c in configurations)
        found.append(checks.governor_warning(state.read(self.machine), software))
        return [w for w in found if w] + self.machine.news()

    # The runs --------------------------------------------------------------

    def run_one(self, spec, program, round_number, attempt=1, why=None):
        p = self.plan
        signals.check()
        self.check_pin()
        index = self.results.runs_of(program.name, spec.name) + 1
        name = wording.run_name(program.name, round_number, self.several, spec.name)
        say(wording.run_started(time.monotonic() - self.started, name, p.stop, attempt, why))
        before = state.before_run(self.machine, self.machine.quiet_seconds)
        drawing = self.drawing.get(spec.name)
        sampler = self.machine.sampler(drawing) if drawing else None
        started, own = now_text(), state.own_cpu()
        try:
            finished = self.execute([os.path.join(p.programs_for(spec), program.name)],
                                    self.environments[spec.name], p.timeout)
        finally:
            during = sampler.stop() if sampler else None
        ended = now_text()
        after = state.after_run(before, finished.cpu_s + state.own_cpu() - own, finished.wall_s,
                                self.machine)
        parsed, failure, paced, warnings = checks.judge_run(
            program, finished, self.sights[spec.name].window_period(program.name),
            self.vsync(spec), p.timeout, self.compositor)
        software = bool(self.results.configuration(spec.name).gl.get("software_rasteriser"))
        cores = self.results.host.get("cores")
        warnings += filter(None, [
            checks.busy_warning(before["others_cores"], "this run", software, cores),
            checks.steal_warning(before.get("steal_cores"), "before this run",
                                 before.get("quiet_s") or 0.0),
            checks.steal_warning(after.get("steal_cores"), "during this run", finished.wall_s)])
        warnings += self.machine.news()
        lost = checks.pin_lost_warning(self.pinned and self.pinned.lost(), program.name,
                                       spec.name)
        warnings += [lost] if lost else []
        run = results.Run(
            program=program.name, configuration=spec.name, round=round_number, run=index,
            ok=failure is None, failure=failure, exit_status=finished.exit_status,
            wall_s=round(finished.wall_s, 3),
            report=results.report_record(parsed.report, program.unit),
            paced=paced, warnings=warnings, stdout=finished.stdout, stderr=finished.stderr,
            started=started, ended=ended, state_before=before, state_after=after,
            attempt=attempt, state_during=during)
        self.results.runs.append(run)
        self.save()
        ended = name if attempt == 1 else "%s, attempt %d" % (name, attempt)
        for line in wording.run_ended(ended, run, program.unit):
            say(line)
        for line in warnings:
            warn(line)
        self.check_pin()
        return run

    def check_pin(self):
        """A session whose clocks' holder ended (killed, or ended by hand)
        holds its clocks no more: what the holder left is given back and
        kept in each pinned configuration's record, and the session stops,
        as a failure of the moment, rather than measure unpinned clocks."""
        lost = self.pinned and self.pinned.lost()
        if not lost:
            return
        self.let_go()
        for c in self.results.configurations:
            if c.pin and c.pin.get("pinned"):
                c.pin["lost"] = lost
        raise SessionError("--pin-clocks: %s, so the clocks are pinned no more: the session "
                           "stopped (what the holder had changed is given back)" % lost)

    def rounds(self):
        """Rounds until the stop rule says enough. In a round each program
        runs once in each configuration, in the round's order. When one of
        those runs failed in a configuration that has run the program
        soundly before (a failure of the moment, not of the configuration),
        or, of several configurations, its recorded state says something
        disturbed it, they are run again, at most AGAIN times, so that the
        round keeps a sound pair.
        A gated session looks at its gate as its rules say, and runs no
        more rounds of a program the gate has decided."""
        drawing = [c for c in self.plan.configurations if c.name not in self.cannot_draw]
        schedule = Schedule([c.name for c in drawing], self.plan.seed)
        by_name = {c.name: c for c in drawing}
        done, decided = 0, set()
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
                if told or self.plan.stop.width_percent is not None or \
                        self.plan.stop.looks is not None:
                    self.ended = reason   # a fixed number of rounds says nothing new
                return
            order = schedule.next_round()
            done += 1
            self.results.schedule["rounds"].append(order)
            for program in self.plan.programs:
                if program.name not in decided:
                    self.round_of(program, order, done, by_name)
                if self.broken():
                    break

    def round_of(self, program, order, done, by_name):
        """A round's runs of a program, run again (as rounds says) while
        one failed or was disturbed."""
        why = None
        for attempt in range(1, AGAIN + 2):
            ran = [self.run_one(by_name[name], program, done, attempt, why) for name in order
                   if name not in self.cannot_draw]
            self.unstartable(ran)
            failed = [run.configuration for run in ran
                      if not run.ok and run.configuration not in self.cannot_draw]
            # A pair is measured again; a configuration alone has none to keep.
            disturbed = [(run, checks.disturbed(run)) for run in ran if run.ok and self.several]
            disturbed = [(run, reasons) for run, reasons in disturbed if reasons]
            if failed and all(self.results.scores(program.name, name) for name in failed):
                why = "as a run of its round failed"
            elif disturbed and attempt <= AGAIN:
                why = "as %s was disturbed (%s)" % (
                    wording.run_name(program.name, done, self.several,
                                     disturbed[0][0].configuration),
                    ", ".join(disturbed[0][1]))
            else:
                return

    def look(self, done, decided):
        """At a gated session's look: why its rounds end, or None to go on;
        `decided` gains the programs whose every check is decided."""
        looks = self.plan.stop.looks
        if done not in looks.rounds():
            return None
        record = verdicts.build([self.results], [self.output], self.plan.fail_if_slower,
                                self.plan.bisect, self.plan.bad_end)
        open_programs = {c["program"] for c in record.gate["checks"] if c["open"]}
        decided.update(p.name for p in self.plan.programs if p.name not in open_programs)
        if done == looks.first:
            self.say_what_the_noise_allows(done)
        if not open_programs:
            undecided = [c for c in record.gate["checks"]
                         if c["outcome"] not in (gate.PASS, gate.SLOWER)]
            if undecided:
                return "the gate can decide nothing after %s: %s: %s" % (
                    wording.count(done, "round"), undecided[0]["program"], undecided[0]["why"])
            return "the gate decided after %s" % wording.count(done, "round")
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
                  if c.name not in self.cannot_draw]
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
            self.refuse(failure)

    def refuse(self, failure):
        """A candidate that cannot draw: told, and kept in its record."""
        self.cannot_draw[failure.name] = failure
        self.results.configuration(failure.name).failure = failure.record()
        console.error(str(failure))
        for line in failure.lines:
            console.error("  " + line)

    def broken(self):
        """Why a gated session's rounds end: a candidate that cannot draw,
        or whose build did not take, decides the gate. None to go on."""
        if self.plan.fail_if_slower is None and self.plan.bad_end is None:
            return None
        if self.cannot_draw:
            return "%s cannot draw" % ", ".join(self.cannot_draw)
        if self.did_not_take:
            return "the build of %s did not take: it drew with %s's" % (
                ", ".join(self.did_not_take), self.plan.configurations[0].name)
        return None

    def hopeless(self, done):
        """Why rounds beyond the first cannot help: a program that ran
        soundly in none of a configuration's first rounds. None to go on."""
        if done < self.plan.stop.rounds or self.plan.stop.width_percent is None:
            return None
        for program in self.plan.programs:
            for c in self.plan.configurations:
                if c.name not in self.cannot_draw and not self.results.scores(program.name,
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
            names = [c.name for c in r.configurations if c.name not in self.cannot_draw]
            return [stats.predicted_width_percent(r.round_scores(program.name, names))
                    for program in self.plan.programs]
        found = []
        for program in self.plan.programs:
            scores = r.scores(program.name)
            interval = stats.median_interval(scores)
            found.append(None if interval is None
                         else stats.width_percent(*interval, stats.summarize(scores).median))
        return found

    # The end ---------------------------------------------------------------

    def summary(self):
        """Each program's summary in each configuration, with its warnings,
        and each configuration against the first: kept in the file, and
        returned as the lines to print."""
        r = self.results
        gpu = checks.gpu_state_warnings(r.runs, {c.name: identity.drawn_card(c.gpu)
                                                 for c in r.configurations})
        gpu += checks.pin_moved_warnings(r.configurations, r.runs)
        r.warnings += gpu
        record = None
        if self.several:
            record = verdicts.build([r], [self.output], self.plan.fail_if_slower,
                                    self.plan.bisect, self.plan.bad_end)
            r.verdicts = record.to_json()
        lines = [""]
        if self.ended:
            lines.append("The rounds ended: %s." % self.ended)
        recovered = sum(1 for run in r.runs if r.recovered(run))
        if recovered:
            lines.append("%s failed and %s measured again in %s next attempt%s: recovered." % (
                wording.count(recovered, "run"), "was" if recovered == 1 else "were",
                "its round's" if recovered == 1 else "their rounds'", "" if recovered == 1
                else "s"))
        again = [reasons for run in r.runs for reasons in [checks.disturbed(run)]
                 if reasons and r.measured_again(run)]
        if again:
            kinds = [k for reasons in again for k in reasons]
            lines.append("Runs disturbed and measured again with their round's: %d (%s); the "
                         "file keeps every attempt." % (len(again), ", ".join(
                             "%s %d" % (k, kinds.count(k)) for k in dict.fromkeys(kinds))))
        for program in self.plan.programs:
            for name, summary in r.summarize(program.name):
                label = "%s in %s" % (program.name, name) if self.several else program.name
                lines.append(wording.summary_line(label, summary, program.unit))
                if summary is None:
                    continue
                watts = r.watts(program.name, name)
                if watts:
                    lines.append(wording.per_watt(label, summary, watts, program.unit))
                lines += self.bound_lines(label, program, name, summary)
                unpaced = sum(1 for run in r.runs if run.program == program.name
                              and run.configuration == name and run.paced is False)
                kept = list(filter(None, (
                    checks.spread_warning(label, summary.spread_percent, program.name, name),
                    checks.unpaced_warning(label, unpaced, program.name, name))))
                r.warnings += kept   # the file keeps what the summary warns of
                lines += map(console.warning, kept)
            found = record and record.program(program.name)
            if found:
                lines += [wording.against(row) for row in found.rows[1:]]
        lines += map(console.warning, gpu)
        if record is None:
            lines.append(wording.file_comparison_needs())
        elif record.gate:
            lines += gate.lines(record.gate)
        return lines

    def bound_lines(self, label, program, name, summary):
        """The score against its GPU's theoretical rate, and a warning when
        it is above it."""
        record = self.results.configuration(name).bound
        runs = [r for r in self.results.runs if r.program == program.name and
                r.configuration == name and r.ok]
        text = bound.words(record, program.name, summary.median, runs, program.unit)
        if text is None:
            return []
        above = bound.above_warning(record, program.name, summary.median, label, program.unit)
        if above:
            self.results.warnings.append(above)
        return ["%s: %s" % (label, text)] + ([console.warning(above)] if above else [])

    def gate_status(self):
        """The exit status the gate gives, or None without a gate."""
        if self.plan.fail_if_slower is None and self.plan.bad_end is None:
            return None
        found = (self.results.verdicts or {}).get("gate")
        if found:
            return found["status"]
        return (gate.BISECT if self.plan.bisect else gate.STATUS)[gate.INCONCLUSIVE]

    def save(self):
        """The file as it stands, written whole, and the CSV of its runs."""
        results.write_json(self.output, self.results)
        self.saved_runs = len(self.results.runs)
        if self.plan.csv:
            results.write_csv(self.plan.csv, self.results)

    def measure(self, server, why):
        """Probes, rounds and summary on the display `server` (chosen for
        `why`); returns the failed runs and all runs."""
        r = self.results
        r.render_nodes = self.machine.render_node_details()
        r.display = {"server": server.kind, "why": why, "DISPLAY": server.display}
        refused = []
        for spec in self.plan.configurations:
            try:
                r.configurations.append(self.probe(spec, server))
            except CannotDraw as failure:
                if spec is self.plan.configurations[0]:
                    raise   # nothing to compare the others with: fillrate's failure
                env = context.program_environment(server.env, self.plan.keep_vsync,
                                                  spec.assignments)
                r.configurations.append(results.Configuration(
                    spec.name, dict(spec.assignments), self.plan.programs_for(spec),
                    context.relevant_environment(env), {"vendor": None, "renderer": None,
                                                        "version": None,
                                                        "software_rasteriser": None},
                    failure=failure.record()))
                refused.append(failure)
        differs = verdicts.bad_end_differs(self.plan.bad_end, r.configurations[0].gl.get(
            "renderer"))
        if differs:
            raise SessionError(differs)
        pinned = self.pin_clocks()
        say(wording.heading(self.plan.version, self.plan.programs, self.plan.configurations,
                            self.plan.stop, self.plan.seed))
        if self.several:
            say(wording.verdicts_need(self.plan.stop))
        for spec, configuration in zip(self.plan.configurations, r.configurations):
            self.introduce(spec, configuration, server, why)
        if pinned:
            say(pinned)
        for line in self.configuration_warnings():
            r.warnings.append(line)
            warn(line)
            if line.kind is Kind.SAME_DRIVER:
                self.did_not_take.append(line.configuration)
        for failure in refused:
            self.refuse(failure)
        self.save()
        self.rounds()
        self.let_go()
        r.complete = True   # as the summary's verdicts say of the file
        try:
            lines = self.summary()
        except BaseException:
            r.complete = False
            raise
        for line in lines:
            say(line)
        self.save()
        say("Results written to %s" % self.output)
        if self.plan.csv:
            say("Runs written to %s" % self.plan.csv)
        failed = sum(1 for run in r.runs if not run.ok and not r.recovered(run))
        return failed, len(r.runs)

    # Clocks held still -----------------------------------------------------

    def pin_clocks(self):
        """Holds the clocks of the GPUs that drew (and of the CPU, where a
        software rasteriser drew) for the rest of the session, as
        --pin-clocks asks, and records it in each configuration; returns the
        line that says so. SessionError, before anything is measured, when
        they cannot be held, unless =try asks to go on unpinned."""
        ask = self.plan.pin
        if ask is None:
            return None
        drew = [c for c in self.results.configurations if not c.failure]
        cards = {c.name: self.drawing.get(c.name) for c in drew}
        gpus = list({g["card"]: g for g in cards.values() if g}.values())
        software = any(c.gl.get("software_rasteriser") for c in drew)
        try:
            self.pinned = pin.hold(ask, self.machine, gpus, software)
        except pin.PinError as error:
            if not ask.try_only:
                raise SessionError(str(error)) from None
            block, warning = pin.unpinned(ask, error.why)
            for c in drew:
                c.pin = block
            self.results.warnings.append(warning)
            warn(warning)
            return None
        for c in drew:
            c.pin = self.pinned.block({cards[c.name]["card"]} if cards[c.name] else set(),
                                      bool(c.gl.get("software_rasteriser")))
        return self.pinned.describe()

    def let_go(self):
        """Gives the pinned clocks back, and records what was given back."""
        if self.pinned is None or self.pinned.holder is None:
            return
        restored = self.pinned.release()
        for c in self.results.configurations:
            if c.pin and c.pin.get("pinned"):
                c.pin["restored"] = restored

    @property
    def drew(self):
        """Whether every configuration could draw."""
        return not self.cannot_draw

    def end(self, stopped, save_failed=False):
        """After a session that did not finish (stopped: the signal's name,
        or None when it failed; save_failed: what failed was a save, which
        is not tried again in place)."""
        with signals.uninterrupted():
            self.let_go()
            r = self.results
            if r.complete:
                return
            if not (r.configurations and (r.runs or stopped)):
                if self.reserved and self.saved_runs is not None:
                    try:
                        os.unlink(self.output)   # probes only: nothing worth keeping
                    except OSError:
                        pass
                return
            r.complete, r.stopped = False, stopped or "failed"
            if not save_failed:
                try:
                    self.save()
                    console.error(("the finished runs are in %s, marked incomplete" if r.runs
                                   else "no run finished: %s keeps what the probes found, "
                                   "marked incomplete") % self.output)
                    return
                except output.OutputError as error:
                    console.error(str(error))
            self.keep_beside()

    def keep_beside(self):
        """The output cannot be written: the finished runs under a new name
        beside it, or else word of what its last save holds."""
        r = self.results
        try:
            beside = output.beside(self.output, "incomplete")
            results.write_json(beside, r)
            console.error("the %s are in %s, marked incomplete" % (
                wording.count(len(r.runs), "finished run"), beside))
            return
        except output.OutputError:
            pass
        if self.saved_runs:
            console.error("%s keeps %d of the %s, from its last save" % (
                self.output, self.saved_runs, wording.count(len(r.runs), "finished run")))
        else:
            console.error("no file keeps the %s" % wording.count(len(r.runs), "finished run"))

