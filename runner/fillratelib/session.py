"""fillrate run's session: a probe for each configuration, then rounds of
runs interleaved across the configurations, the machine's state read
around every run, and the results file written after every run."""
import datetime
import os
import re
import shlex
import time
from typing import NamedTuple, Optional

from . import checks, context, drivers, execute, identity, results, state, stats, stopping
from .console import say, warn
from .probe import ProbeError, parse_probe
from .report import parse_report
from .schedule import Schedule

PROBE_SECONDS = 60.0          # an answering display gives the probe its windows in seconds
NAME = re.compile(r"[A-Za-z0-9][A-Za-z0-9_.+-]*")
VARIABLE = re.compile(r"[A-Za-z_][A-Za-z0-9_]*")


class UserError(Exception):
    """A failure the user can act on: printed as it is, no traceback."""


class UsageError(UserError):
    """Options that do not go together or do not parse: exit status 2."""


class ConfigSpec(NamedTuple):
    """A named configuration: variables for its probe and runs, and
    optionally its own folder of programs."""
    name: str
    assignments: dict
    programs: Optional[str] = None

    @classmethod
    def parse(cls, text):
        """NAME: [VAR=VALUE ...] [--programs=DIR], quoted as in a shell."""
        name, colon, rest = text.partition(":")
        name = name.strip()
        if not colon or not NAME.fullmatch(name):
            raise UsageError("--config %r: give NAME: VAR=VALUE ..., a name of letters, digits "
                            "and . _ + -" % text)
        try:
            words = shlex.split(rest)
        except ValueError as error:
            raise UsageError("--config %r: %s" % (text, error)) from None
        assignments, programs = {}, None
        for word in words:
            if word.startswith("--programs="):
                programs = word[len("--programs="):]
                continue
            variable, equals, value = word.partition("=")
            if not equals or not VARIABLE.fullmatch(variable):
                raise UsageError("--config %r: %r is not VAR=VALUE" % (text, word))
            assignments[variable] = value
        return cls(name, assignments, programs)

    def describe(self):
        words = ["%s=%s" % (k, shlex.quote(v)) for k, v in self.assignments.items()]
        if self.programs:
            words.append("--programs=%s" % shlex.quote(self.programs))
        return " ".join(words) or "(nothing changed)"


class Plan(NamedTuple):
    configurations: list      # of ConfigSpec
    programs: list            # of report.Benchmark
    stop: object              # schedule.StopRule
    keep_vsync: bool
    output: str
    csv: Optional[str]
    probe_for: object         # ConfigSpec -> the probe's path
    programs_for: object      # ConfigSpec -> the programs' folder
    timeout: Optional[float]  # of a run, in seconds
    seed: int
    quiet_seconds: float      # looked at before each run, for other processes' load
    version: Optional[str] = None
    commit: Optional[str] = None
    state_root: str = "/"
    nvidia_path: Optional[str] = None
    probe_seconds: float = PROBE_SECONDS


def now_text():
    return datetime.datetime.now().astimezone().isoformat(timespec="milliseconds")


class Session:
    def __init__(self, plan, server, why, nodes):
        self.plan, self.server, self.why, self.nodes = plan, server, why, nodes
        self.several = len(plan.configurations) > 1
        self.windows = {}            # configuration name -> {program: probe.Window}
        self.environments = {}       # configuration name -> the programs' environment
        created = datetime.datetime.now().astimezone().isoformat(timespec="seconds")
        self.results = results.Results(
            created=created, host=context.host(), configurations=[],
            fillrate={"version": plan.version, "commit": plan.commit},
            vsync_off=not plan.keep_vsync,
            render_nodes=drivers.render_node_details(nodes, plan.state_root),
            display={"server": server.kind, "why": why, "DISPLAY": server.display},
            schedule={"seed": plan.seed, "rounds": []},
            stop_rule={"rule": plan.stop.describe(), "reason": None})
        self.started = time.monotonic()

    # The probes ------------------------------------------------------------

    def probe(self, spec):
        env = context.program_environment(dict(self.server.env, **spec.assignments),
                                          self.plan.keep_vsync)
        finished = execute.run([self.plan.probe_for(spec)], env, timeout=self.plan.probe_seconds)
        if finished.error:
            raise UserError("the probe could not be started: %s" % finished.error)
        if finished.timed_out:
            raise UserError("the display %s does not answer: the probe got no window within "
                            "%.0f s" % (self.server.display, self.plan.probe_seconds))
        if finished.exit_status != 0:
            raise UserError(identity.display_failure(finished.stdout, self.server.display))
        try:
            windows = parse_probe(finished.stdout)
        except ProbeError as error:
            raise UserError(str(error)) from None
        first = next(iter(windows.values()))
        mapped = drivers.mapped_files(first.mapped)
        configuration = results.Configuration(
            name=spec.name, assignments=dict(spec.assignments),
            programs=self.plan.programs_for(spec),
            environment=context.relevant_environment(env),
            gl={"vendor": first.vendor, "renderer": first.renderer, "version": first.version,
                "software_rasteriser": checks.software_rasteriser(first.renderer)},
            display={"name": identity.server_name(self.server.kind, first),
                     "x_server": first.x_server, "xwayland": first.xwayland,
                     "refresh_hz": identity.refresh_hz(windows),
                     "swaps_wait_hz": self._waiting_hz(windows),
                     "swap_control": list(first.swap_control)},
            windows={program: _window_record(w) for program, w in windows.items()},
            renderer_ids=first.renderer_ids,
            driver_files=[drivers.identify(path) for path in mapped],
            warnings=identity.warnings(windows, self.nodes))
        self.windows[spec.name] = windows
        self.environments[spec.name] = env
        return configuration

    @staticmethod
    def _waiting_hz(windows):
        period = identity.waiting_period(windows)
        return None if period is None else round(1000.0 / period, 1)

    def introduce(self, spec, configuration):
        lines = identity.lines(self.windows[spec.name], self.plan.keep_vsync, self.server,
                               self.why, configuration.driver_files)
        if self.several:
            say("Configuration %s: %s" % (spec.name, spec.describe()))
            lines = ["  " + line for line in lines]
        for line in lines:
            say(line)
        for line in configuration.warnings:
            warn(line)

    def compare_configurations(self):
        configurations = self.results.configurations
        found = []
        for other in configurations[1:]:
            found.append(checks.same_driver_warning(
                configurations[0], other, drivers.same_driver(configurations[0], other)))
        found.append(checks.rasteriser_mismatch_warning(configurations))
        software = any(c.gl.get("software_rasteriser") for c in configurations)
        found.append(checks.governor_warning(state.read(self.plan.state_root,
                                                        self.plan.nvidia_path), software))
        return [w for w in found if w]

    # The runs --------------------------------------------------------------

    def heading(self):
        p = self.plan
        names = " and ".join(program.name for program in p.programs)
        if not self.several:
            return "fillrate %s: %s, %s each" % (p.version or "(source tree)", names,
                                                  _runs(p.stop.rounds, p.stop))
        return "fillrate %s: %s in %d configurations (%s), interleaved: %s, the order of " \
               "each round shuffled (seed %d)" % (
                   p.version or "(source tree)", names, len(p.configurations),
                   ", ".join(c.name for c in p.configurations),
                   p.stop.describe(), p.seed)

    def state_before(self):
        """The state just before a run, with the cores other processes kept
        busy in the quiet time before it."""
        p = self.plan
        quiet, own = state.read(p.state_root, p.nvidia_path), _own_cpu()
        if p.quiet_seconds > 0:
            stopping.sleep(p.quiet_seconds)
        before = state.read(p.state_root, p.nvidia_path)
        before["others_cores"] = (state.other_cores(quiet, before, _own_cpu() - own,
                                                    p.quiet_seconds)
                                  if p.quiet_seconds > 0 else None)
        return before

    def run_one(self, spec, program, round_number, index):
        p = self.plan
        stopping.check()
        where = " in %s" % spec.name if self.several else ""
        say("[%5.0f s] %s run %d of %s%s ..." % (time.monotonic() - self.started, program.name,
                                                  index, _runs(p.stop.rounds, p.stop, short=True),
                                                  where))
        before = self.state_before()
        started, own = now_text(), _own_cpu()
        finished = execute.run([os.path.join(p.programs_for(spec), program.name)],
                               self.environments[spec.name], timeout=p.timeout)
        stopping.check()   # a run cut short by Ctrl-C is no run
        ended = now_text()
        after = state.read(p.state_root, p.nvidia_path)
        after["others_cores"] = state.other_cores(before, after, finished.cpu_s + _own_cpu() - own,
                                                  finished.wall_s)
        parsed, failure, paced, warnings = judge_run(
            program, finished, identity.window_period(self.windows[spec.name], program.name),
            p.keep_vsync, p.timeout)
        warnings += filter(None, [checks.busy_warning(before["others_cores"], "this run")])
        self.results.runs.append(results.Run(
            program=program.name, configuration=spec.name, round=round_number, run=index,
            ok=failure is None, failure=failure, exit_status=finished.exit_status,
            wall_s=round(finished.wall_s, 3), report=_report_record(program, parsed.report),
            paced=paced, warnings=warnings, stdout=finished.stdout, stderr=finished.stderr,
            started=started, ended=ended, state_before=before, state_after=after))
        name = "%s run %d%s" % (program.name, index, where)
        if failure:
            say("          %s failed: it %s. Its output:" % (name, failure))
            for line in (finished.stdout + finished.stderr).splitlines() or ["(none)"]:
                say("            " + line)
        else:
            say("          %s: %.4g %s in %.0f s" % (name, parsed.report.score, program.unit,
                                                     finished.wall_s))
        for line in warnings:
            warn(line)

    def scores_by_program_and_configuration(self):
        return [self.results.scores(program.name, spec.name) for program in self.plan.programs
                for spec in self.plan.configurations]

    def rounds(self):
        schedule = Schedule([c.name for c in self.plan.configurations], self.plan.seed)
        by_name = {c.name: c for c in self.plan.configurations}
        done = 0
        while True:
            reason = self.plan.stop.why_stop(done, self.scores_by_program_and_configuration())
            if reason:
                self.results.stop_rule["reason"] = reason
                return
            order = schedule.next_round()
            done += 1
            self.results.schedule["rounds"].append(order)
            for program in self.plan.programs:
                for name in order:
                    self.run_one(by_name[name], program, done, done)
                    self.save()

    # The end ---------------------------------------------------------------

    def summary(self):
        r = self.results
        say()
        for program in self.plan.programs:
            r.summary.setdefault(program.name, {})
            for spec in self.plan.configurations:
                label = "%s in %s" % (program.name, spec.name) if self.several else program.name
                s = stats.summarize(r.scores(program.name, spec.name))
                if s is None:
                    say("%s: no sound run" % label)
                    continue
                r.summary[program.name][spec.name] = s._asdict()
                say("%s: median %.4g %s, min %.4g, max %.4g, spread %.1f%% (%d run%s)" % (
                    label, s.median, program.unit, s.minimum, s.maximum, s.spread_percent,
                    s.runs, "" if s.runs == 1 else "s"))
                spread = checks.spread_warning(label, s.spread_percent)
                if spread:
                    warn(spread)
                unpaced = sum(1 for run in r.runs if run.program == program.name
                              and run.configuration == spec.name and run.paced is False)
                if unpaced:
                    warn("%d of %s's runs were not paced by their swaps: its median is not "
                         "trustworthy on this driver" % (unpaced, label))
            if self.several:
                for line in self.verdicts(program):
                    say(line)
        for line in checks.gpu_state_warnings(r.runs):
            r.warnings.append(line)
            warn(line)
        if not self.several:
            needed = stats.runs_needed()
            say("A comparison of two such files with fillrate compare needs %d runs of each "
                "program in each for a verdict, and %d for an interval." % (
                    needed, stats.INTERVAL_RUNS))

    def verdicts(self, program):
        base = self.plan.configurations[0].name
        for spec in self.plan.configurations[1:]:
            pairs = self.results.paired_scores(program.name, base, spec.name)
            if not pairs:
                yield "  %s against %s: no round with a sound run of both" % (spec.name, base)
                continue
            c = stats.compare_paired(pairs)
            yield "  %s against %s: %s" % (spec.name, base, verdict_text(c))

    def save(self):
        """The file as it stands, written whole."""
        results.write_json(self.plan.output, self.results)

    def measure(self):
        """Probes, rounds and summary; the file is kept whatever ends it."""
        for spec in self.plan.configurations:
            self.results.configurations.append(self.probe(spec))
        say(self.heading())
        for spec, configuration in zip(self.plan.configurations, self.results.configurations):
            self.introduce(spec, configuration)
        for line in self.compare_configurations():
            self.results.warnings.append(line)
            warn(line)
        self.save()
        self.rounds()
        self.summary()
        self.results.complete = True
        self.save()
        say("Results written to %s" % self.plan.output)
        if self.plan.csv:
            results.write_csv(self.plan.csv, self.results)
            say("Runs written to %s" % self.plan.csv)
        failed = sum(1 for run in self.results.runs if not run.ok)
        return failed, len(self.results.runs)


def verdict_text(c):
    """A comparison in words: the ratio, its interval, the verdict."""
    interval = ("95%% interval %.3f to %.3f" % (c.low, c.high) if c.low is not None
                else "no interval: needs %d %s" % (stats.INTERVAL_RUNS,
                                                   "rounds" if c.paired else "runs"))
    n = "%d rounds" % c.samples[0] if c.paired else "%d and %d runs" % c.samples
    if c.p_value is None:
        needed = (stats.rounds_needed(), "rounds") if c.paired else (stats.runs_needed(),
                                                                   "runs of each")
        return "ratio %.3f, %s; %s (%s; needs %d %s)" % (c.ratio, interval, c.verdict, n,
                                                         *needed)
    return "ratio %.3f, %s, p = %.3f: %s (%s)" % (c.ratio, interval, c.p_value, c.verdict, n)


def _runs(count, stop, short=False):
    if stop.spread_percent is not None:
        return "at most %d" % stop.max_rounds if short else "%d to %d runs" % (
            stop.rounds, stop.max_rounds)
    return "%d" % count if short else "%d run%s" % (count, "" if count == 1 else "s")


def _own_cpu():
    times = os.times()
    return times.user + times.system


def _report_record(program, report):
    if report is None:
        return None
    return {"name": report.name, "frame_count": report.frame_count,
            "draws_per_frame": report.draws_per_frame, "used_time_s": report.used_time,
            "score": report.score, "unit": program.unit}


def _window_record(window):
    return {
        "title": window.title,
        "counted_size": list(window.counted),
        "framebuffer_size": list(window.framebuffer),
        "depth_bits": window.depth_bits,
        "swap_interval_set_by_program": window.swap_interval_set,
        "empty_swap_ms": window.swap_ms,
        "empty_swaps_ms": list(window.swap_times),
    }


def judge_run(program, finished, period_ms, keep_vsync, timeout=None):
    """The run's parsed report, why it failed (or None), whether it was
    paced, and its warnings."""
    parsed = parse_report(program, finished.stdout)
    warnings = []
    paced = None
    if finished.error:
        failure = "could not be started: " + finished.error
    elif finished.timed_out:
        failure = "did not finish within %.0f s (--timeout) and was stopped" % timeout
    elif finished.exit_status != 0:
        failure = ("exited with status %d" % finished.exit_status if finished.exit_status > 0
                   else "was ended by signal %d" % -finished.exit_status)
    else:
        failure = parsed.problem
    if parsed.report is not None and failure is None:
        paced = checks.paced(parsed.report)
        warnings += filter(None, (
            checks.pacing_warning(parsed.report),
            checks.vsync_warning(parsed.report, period_ms, keep_vsync)))
    return parsed, failure, paced, warnings
