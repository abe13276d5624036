"""fillrate run's session: a probe for each configuration, then rounds of
runs interleaved across the configurations (rounds), and a summary
(summary). The results file is written after every run and kept whatever
ends the session (keeping)."""
import datetime
import os
import time
from typing import NamedTuple, Optional

from ..base import console, context, output, signals
from ..base.console import say, warn
from ..base.warning import Kind
from ..machine import bound, pin, state
from ..machine.machine import Machine
from ..record import results
from ..verdict import checks, gate, verdicts, wording
from . import displays, execute, identity, keeping, rounds, summary
from .errors import CannotDraw, SessionError, Told
from .probe import ProbeError, parse_probe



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
    bad_end: Optional[verdicts.BadEnd] = None   # a bisect step's levels
    max_minutes: Optional[float] = None      # of a gated session's rounds
    pin: Optional[object] = None             # pin.Ask: hold the clocks still for the session
    force: bool = False                      # measure what would tell nothing
    wait_quiet: Optional[float] = None       # minutes to wait for a quiet machine before a round

    @property
    def gated(self):
        return self.fail_if_slower is not None or self.bad_end is not None


QUIET_LOOK_S = 2.0   # the shortest quiet time --wait-quiet looks at the machine in


def now_text(timespec="milliseconds"):
    return datetime.datetime.now().astimezone().isoformat(timespec=timespec)


class Session:
    """One session, used as a context manager around its display: a probe
    of each configuration, what it says and warns of, its clocks held
    still, then its rounds (rounds.Rounds) of runs (run_one), and its end
    (summary). Its results file (keeping.Kept) is held while it lasts, and
    kept however it ends.

    `run` runs a command as execute.run does; tests give a stand-in."""

    def __init__(self, plan, run=execute.run):
        self.plan, self.runner = plan, run
        self.machine = plan.machine or Machine()
        self.several = len(plan.configurations) > 1
        self.sights = {}             # configuration name -> identity.Sight
        self.environments = {}       # configuration name -> the programs' environment
        self.drawing = {}            # configuration name -> the GPU that drew (None: not known)
        self.compositor = None       # that shows the windows, where one does
        self.pinned = None           # pin.Pinned: the clocks held for the session
        self.kept = keeping.Kept(plan.output, plan.csv)
        self.results = results.Results(
            created=now_text("seconds"), host=context.host(), configurations=[],
            fillrate={"version": plan.version, "commit": plan.commit},
            vsync_off=not plan.keep_vsync,
            schedule={"seed": plan.seed, "rounds": [], "programs": [p.name for p in plan.programs]},
            stop_rule={"rule": plan.stop.describe(), "reason": None})
        if plan.stop.looks is not None:
            self.results.stop_rule["looks"] = plan.stop.looks.to_json()
        if plan.bad_end is not None:
            self.results.stop_rule["bad_end"] = plan.bad_end.to_json()
        self.started = time.monotonic()

    def __enter__(self):
        return self

    def __exit__(self, kind, error, traceback):
        console.progress_done()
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
            self.kept.release()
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
        found = [checks.absent_driver_warning(c) for c in configurations]
        found += [checks.did_not_take(configurations[0], other) for other in configurations[1:]]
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

    def wait_quiet(self, round_number):
        """--wait-quiet: before a round, quiet times one after another until
        one shows the machine quiet (no other processes' load, no steal, as
        the runs' own checks judge them), at most the minutes asked; then
        the round runs, quiet or not, as said."""
        deadline = time.monotonic() + 60 * self.plan.wait_quiet
        software = any(c.gl.get("software_rasteriser") for c in self.results.configurations
                       if not c.failure)
        waited = None
        while True:
            before = state.before_run(self.machine, max(self.machine.quiet_seconds,
                                                        QUIET_LOOK_S))
            busy = checks.busy_warning(before["others_cores"], "the round", software,
                                       self.results.host.get("cores")) or checks.steal_warning(
                before.get("steal_cores"), "before the round", before.get("quiet_s") or 0.0)
            if busy is None:
                if waited is not None:
                    say("          quiet after %.0f s: round %d runs" % (
                        time.monotonic() - waited, round_number))
                return
            if waited is None:
                waited = time.monotonic()
                say("[%5.0f s] round %d waits for a quiet machine (--wait-quiet, at most %g min):"
                    " %s" % (time.monotonic() - self.started, round_number,
                             self.plan.wait_quiet, busy))
            if time.monotonic() >= deadline:
                say("          still busy after %g min: round %d runs all the same" % (
                    self.plan.wait_quiet, round_number))
                return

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

    # The end ---------------------------------------------------------------

    def gate_status(self):
        """The exit status the gate gives, or None without a gate."""
        if not self.plan.gated:
            return None
        found = gate.Gate.from_json((self.results.verdicts or {}).get("gate"))
        if found:
            return found.status
        return (gate.BISECT if self.plan.bisect else gate.STATUS)[gate.INCONCLUSIVE]

    def save(self):
        self.kept.save(self.results)

    @property
    def output(self):
        """The results file's path."""
        return self.kept.path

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
                r.configurations.append(identity.failed_configuration(
                    spec.name, spec.assignments, self.plan.programs_for(spec), env,
                    failure.record()))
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
        if self.plan.bad_end and self.plan.bad_end.errors:
            say(wording.step_errors(self.plan.bad_end))
        for spec, configuration in zip(self.plan.configurations, r.configurations):
            self.introduce(spec, configuration, server, why)
        if pinned:
            say(pinned)
        for line in self.configuration_warnings():
            r.warnings.append(line)
            warn(line)
        for failure in refused:
            rounds.refuse(r, failure)
        self.save()
        absent = [w for w in r.warnings if w.kind is Kind.ABSENT_DRIVER]
        if absent and not self.plan.gated and not self.plan.force:
            raise SessionError("%s would measure another driver than %s for: stopped after the "
                               "probes (--force to measure it all the same)" % (
                                   ", ".join(w.configuration for w in absent),
                                   "it is" if len(absent) == 1 else "they are"))
        rounds.Rounds(self.plan, r, self.run_one, self.output, self.started,
                      self.wait_quiet if self.plan.wait_quiet else None).run()
        console.progress_done()
        self.let_go()
        r.complete = True   # as the summary's verdicts say of the file
        try:
            ending = summary.finish(r, self.plan, self.output)
        except BaseException:
            r.complete = False
            raise
        for line in summary.lines(r, self.plan, ending):
            say(line)
        self.save()
        say("Results written to %s" % self.output)
        if self.plan.csv:
            say("Runs written to %s" % self.plan.csv)
        for line in summary.answers(ending):
            say(line)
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
                raise SessionError("%s%s" % (error, "; --pin-clocks=try goes on unpinned, with "
                                             "a warning" if error.missing else "")) from None
            block, warning = pin.unpinned(ask, error.why)
            for c in drew:
                c.pin = block
            self.results.warnings.append(warning)
            warn(warning)
            return None
        for c in drew:
            c.pin = self.pinned.block({cards[c.name]["card"]} if cards[c.name] else set(),
                                      bool(c.gl.get("software_rasteriser")))
        for warning in self.pinned.warnings:
            self.results.warnings.append(warning)
            warn(warning)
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
        return not self.results.cannot_draw()

    def end(self, stopped, save_failed=False):
        """After a session that did not finish (stopped: the signal's name,
        or None when it failed; save_failed: what failed was a save, which
        is not tried again in place): the clocks given back, and the file
        kept."""
        with signals.uninterrupted():
            self.let_go()
            self.kept.end(self.results, stopped, save_failed)
