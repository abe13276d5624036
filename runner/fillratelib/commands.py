"""What each command of fillrate does, once cli has parsed its options:
run (its configurations, its stop rule and its checks before anything is
measured, then a session), exec, pin, compare, plot and report; and the
errors a user can act on."""
import dataclasses
import json
import os
import random
import re
import shlex
from typing import NamedTuple, Optional

from .base import console, context, output
from .base.console import say
from .base.programs import BY_NAME, PROGRAMS
from .machine import pin
from .record import results
from .run import displays, execute, summary
from .run.schedule import ROUNDS, RUNS, StopRule
from .run.session import Plan, Session
from .verdict import sequential, stats, verdicts, wording

try:
    from . import build_info
    VERSION, COMMIT = build_info.VERSION, build_info.COMMIT
except ImportError:  # the source tree, unbuilt
    VERSION, COMMIT = None, None

TIMEOUT_SECONDS = 3600.0
NAME = re.compile(r"[A-Za-z0-9][A-Za-z0-9_.+-]*")
# Variables that choose the display every configuration draws on.
SESSION_VARIABLES = ("DISPLAY", "WAYLAND_DISPLAY", "XAUTHORITY")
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
                programs = os.path.expanduser(word[len("--programs="):])
                if not programs:
                    raise UsageError("--config %r: --programs= names no folder" % text)
                continue
            variable, equals, value = word.partition("=")
            if not equals or not VARIABLE.fullmatch(variable):
                raise UsageError("--config %r: %r is not VAR=VALUE" % (text, word))
            if variable in SESSION_VARIABLES:
                raise UsageError("--config %r: %s is the whole session's, not a configuration's: "
                                 "set it before fillrate, or choose the display with --display"
                                 % (text, variable))
            assignments[variable] = value
        return cls(name, assignments, programs)

    def describe(self):
        words = ["%s=%s" % (k, shlex.quote(v)) for k, v in self.assignments.items()]
        if self.programs:
            words.append("--programs=%s" % shlex.quote(self.programs))
        return " ".join(words) or "(nothing changed)"


def probe_path(here, *programs_dirs):
    """Beside the programs in a build folder, else where it is installed."""
    candidates = [os.path.join(folder, "fillrate-probe") for folder in programs_dirs if folder]
    candidates.append(os.path.join(os.path.dirname(here), "libexec", "fillrate", "fillrate-probe"))
    for path in candidates:
        if os.access(path, os.X_OK):
            return path
    return candidates[-1]


def holder_path(here, machine):
    """The machine's holder where it names one, else fillrate-pin at the top
    of the build folder, else where it is installed."""
    if machine.holder:
        return machine.holder
    built = os.path.join(os.path.dirname(here), pin.HOLDER)
    if os.access(built, os.X_OK):
        return built
    return os.path.join(os.path.dirname(here), "libexec", "fillrate", pin.HOLDER)


# fillrate run ------------------------------------------------------------

def sweep(text):
    """--sweep VAR=V1,V2,...: a configuration for each value, named by it."""
    variable, equals, values = text.partition("=")
    values = values.split(",")
    if not equals or not VARIABLE.fullmatch(variable) or len(values) < 2 or not all(
            NAME.fullmatch(v) for v in values):
        raise UsageError("--sweep %r: give VAR=V1,V2,..., two or more values, each of letters, "
                         "digits and . _ + -, which name their configurations" % text)
    if variable in SESSION_VARIABLES:
        raise UsageError("--sweep %r: %s is the whole session's, not a configuration's"
                         % (text, variable))
    return [ConfigSpec(value, {variable: value}) for value in values]


def configurations(args):
    if not args.config and not args.sweep:
        return [ConfigSpec("default", {}, None)]
    specs = [ConfigSpec.parse(text) for text in args.config or []]
    specs += sweep(args.sweep) if args.sweep else []
    names = [s.name for s in specs]
    repeated = sorted({n for n in names if names.count(n) > 1})
    if repeated:
        raise UsageError("two configurations share a name: %s" % ", ".join(repeated))
    if len(specs) < 2:
        raise UsageError("--config names one configuration: give two or more to compare, or "
                        "none")
    return specs


def stop_rule(args, several):
    rounds = args.runs or (ROUNDS if several else RUNS)
    gated = args.fail_if_slower is not None or args.bad_end is not None
    if args.until_spread is not None:
        if args.until_interval is not None:
            raise UsageError("--until-spread is the old name of --until-interval: give one")
        console.error("--until-spread stops on the width of the 95%% interval now: "
                      "--until-interval %g" % args.until_spread)
        args.until_interval = args.until_spread
    if args.until_interval is None and gated:
        most = args.max_runs or max(rounds, sequential.MOST_ROUNDS)
        if most < rounds:
            raise UsageError("--max-runs %d is fewer than the %d rounds to start with"
                             % (most, rounds))
        if args.bad_end is not None:   # the step looks after every round
            rounds = args.runs or sequential.STEP_FIRST
            return StopRule(rounds, max_rounds=most, looks=sequential.Looks(rounds, most, 1))
        return StopRule(rounds, max_rounds=most, looks=sequential.Looks(rounds, most))
    if args.max_minutes is not None:
        raise UsageError("--max-minutes goes with --fail-if-slower or --bad-end")
    if args.until_interval is None:
        if args.max_runs:
            raise UsageError("--max-runs goes with --until-interval or --fail-if-slower")
        return StopRule(rounds)
    highest = args.max_runs or 4 * rounds
    if highest < rounds:
        raise UsageError("--max-runs %d is fewer than the %d runs to start with" % (highest, rounds))
    return StopRule(rounds, args.until_interval, highest)


def default_programs(here):
    """Beside fillrate where it is installed, else the build folder above
    build/runner/fillrate."""
    for folder in (here, os.path.dirname(here)):
        if all(os.access(os.path.join(folder, p.name), os.X_OK) for p in PROGRAMS):
            return folder
    return here


def check_programs(folder, chosen, configuration=None):
    """Before anything is measured: the folder holds every program to run."""
    whose = "configuration %s: " % configuration if configuration else ""
    if not os.path.exists(folder):
        raise UserError("%sthe programs' folder %s does not exist" % (whose, folder))
    if not os.path.isdir(folder):
        raise UserError("%sthe programs' folder %s is not a folder" % (whose, folder))
    missing = [p.name for p in chosen if not (os.path.isfile(os.path.join(folder, p.name))
                                              and os.access(os.path.join(folder, p.name), os.X_OK))]
    if missing:
        raise UserError("%sthe programs' folder %s holds no executable %s" % (
            whose, folder, " or ".join(missing)))


def check_output(path, inputs=(), session=False):
    """Before anything is read or measured: an output that can be written
    and replaces none of the command's inputs, nor a results file unless
    it is a session's own (which may replace an earlier session's)."""
    try:
        output.check_writable(path)
    except output.OutputError as error:
        raise UserError(str(error)) from None
    if not os.path.lexists(path):
        return
    for name in inputs:
        try:
            same = os.path.samefile(path, name)
        except OSError:
            same = False
        if same:
            raise UserError("%s is one of the files to read: name another output" % path)
    if not session and results.is_results_file(path):
        raise UserError("%s is a results file: name another output, or remove it first" % path)


def check_outputs(args):
    """Before anything is measured: the files to write can be written and
    are not one file, nor the bad end's file; the CSV replaces no results
    file (the results file may replace an earlier session's)."""
    inputs = [args.bad_end] if args.bad_end else []
    if args.output:
        check_output(args.output, inputs, session=True)
    if args.csv:
        check_output(args.csv, inputs)
    if args.output and args.csv and (
            os.path.abspath(args.output) == os.path.abspath(args.csv)
            or (os.path.exists(args.output) and os.path.exists(args.csv)
                and os.path.samefile(args.output, args.csv))):
        raise UsageError("--output and --csv name one file, %s" % args.output)


def check_rounds(args, stop):
    """A gate that its rounds cannot decide is refused before anything is
    measured, unless --force asks for it."""
    most = stop.max_rounds or stop.rounds
    if args.fail_if_slower is not None and most < stats.rounds_needed() and not args.force:
        raise UsageError("--fail-if-slower needs %d rounds for a verdict, and %s give none: "
                         "--runs %d or more (or --force to run it all the same)" % (
                             stats.rounds_needed(), wording.count(most, "round"),
                             stats.rounds_needed()))


def run_command(args, here, machine):
    specs = configurations(args)
    check_gate(args, len(specs) > 1)
    stop = stop_rule(args, len(specs) > 1)
    check_rounds(args, stop)
    chosen = list(dict.fromkeys(BY_NAME[name] for name in args.only)) if args.only \
        else list(PROGRAMS)
    check_outputs(args)
    programs = os.path.expanduser(args.programs) if args.programs else default_programs(here)

    def programs_for(spec):
        return spec.programs or programs

    def probe_for(spec):
        return args.probe or probe_path(here, spec.programs, programs)

    for spec in specs:
        probe = probe_for(spec)
        if not os.access(probe, os.X_OK):
            raise UserError("the probe %s is missing: reinstall fillrate, or name it with "
                            "--probe" % probe)
        check_programs(programs_for(spec), chosen, spec.name if len(specs) > 1 else None)
    bad_end = None
    if args.bad_end is not None:
        try:
            bad_end = verdicts.bad_end_levels(load_all([args.bad_end])[0], args.bad_end,
                                              stop.max_rounds)
            verdicts.check_bad_end(bad_end, [p.name for p in chosen], context.host()["name"])
        except verdicts.VerdictsError as error:
            raise UserError(str(error)) from None
        stop, bad_end = step_rounds(stop, bad_end, [p.name for p in chosen], args.max_runs)
    ask = None
    if args.pin_clocks is not None:
        try:
            ask = pin.Ask.parse(args.pin_clocks, holder_path(here, machine))
        except ValueError as error:
            raise UsageError(str(error)) from None
    plan = Plan(configurations=specs, programs=chosen, stop=stop,
                keep_vsync=args.keep_vsync, output=args.output, csv=args.csv,
                probe_for=probe_for, programs_for=programs_for, timeout=args.timeout,
                seed=args.seed if args.seed is not None else random.SystemRandom().randrange(2**31),
                machine=machine, version=VERSION, commit=COMMIT,
                fail_if_slower=args.fail_if_slower, bisect=args.bisect, bad_end=bad_end,
                max_minutes=args.max_minutes, pin=ask, force=args.force,
                wait_quiet=args.wait_quiet)
    with Session(plan) as running, \
            displays.chosen(args, machine) as (server, why):
        failed, total = running.measure(server, why)
    if failed:
        console.error("%d of %d runs failed" % (failed, total))
    status = running.gate_status()
    if status is not None:
        return status
    return 1 if failed or not running.drew else 0


STEP_MOST = 1024   # rounds a bisect step may be given, at the most


def step_rounds(stop, bad_end, programs, asked):
    """A bisect step's most rounds, and its errors: those of the stop rule,
    where a step between the levels the bad end gives (of the programs it
    runs) errs at most STEP_ERROR each way within them; else more, doubled
    until it does, unless --max-runs was given (`asked`). UserError, with
    the figures and the rounds it would need, where no number does."""
    levels = {p: level for p, level in bad_end.levels.items() if p in programs}
    known = {}

    def errors(most):
        """{program: its errors} within `most` rounds, each simulated once."""
        if most not in known:
            known[most] = {p: sequential.step_errors(level.ratio, level.noise, most)
                           for p, level in levels.items()}
        return known[most]

    def enough(most):
        return max(max(e) for e in errors(most).values()) <= sequential.STEP_ERROR

    most = stop.max_rounds
    while not enough(most) and most < STEP_MOST and not asked:
        most *= 2
    found = errors(most)
    if not enough(most):
        worst = max(found, key=lambda p: max(found[p]))
        needed = most
        while not enough(needed) and needed < STEP_MOST:
            needed *= 2
        raise UserError("--bad-end %s: a step between the reference's level and the bad end's "
                        "%.3f (%s) would err %.1f%% (a good build called bad) and %.1f%% (a bad "
                        "one called good) within %s, more than %g%%: %s" % (
                            bad_end.file, levels[worst].ratio, worst,
                            100 * found[worst][0], 100 * found[worst][1],
                            wording.count(most, "round"), 100 * sequential.STEP_ERROR,
                            "--max-runs %d or more" % needed if enough(needed) else
                            "the bad end is too close to the reference for its noise"))
    stop = StopRule(stop.rounds, max_rounds=most, looks=sequential.Looks(stop.rounds, most, 1))
    return stop, dataclasses.replace(bad_end, most=most,
                                     errors={p: tuple(e) for p, e in found.items()})


def exec_command(args, here, machine):
    """Runs a command on the display fillrate run would use: to look at it
    with glxinfo -B, say, or to run the programs by hand."""
    command = args.command[1:] if args.command[:1] == ["--"] else args.command
    if not command:
        console.error("name a command to run: fillrate exec [--display D] -- COMMAND ...")
        return 2
    with displays.chosen(args, machine) as (server, why):
        say("fillrate: running %s on DISPLAY=%s (%s)" % (command[0], server.display, why))
        finished = execute.run(command, server.env, keep_output=False)
        if finished.error:
            raise UserError(finished.error)
        status = finished.exit_status
        return status if status >= 0 else 128 - status


def pin_command(args, here, machine):
    """fillrate pin --status or --restore: what a journal of pinned clocks
    says, and giving back what a holder that is gone left pinned."""
    if args.restore:
        status, lines = pin.restore(machine, holder_path(here, machine))
        for line in lines:
            say(line)
        return status
    for line in pin.status(machine, holder_path(here, machine)):
        say(line)
    return 0


# fillrate compare and plot -------------------------------------------------

def load_all(paths):
    try:
        loaded = [results.load(path) for path in paths]
    except results.ResultsError as error:
        raise UserError(str(error)) from None
    tell_notes(loaded, paths)
    return loaded


def tell_notes(loaded, paths):
    """What reading the files found: a run the file calls sound that is
    none, a line each; many for one reason, one line for them all."""
    told = set()
    for data, path in zip(loaded, paths):
        if path in told:
            continue
        told.add(path)
        by_why = {}
        for note in data.notes:
            where, _, why = note.partition(" counts as failed: ")
            by_why.setdefault(why, []).append(where)
        for why, where in by_why.items():
            if len(where) <= GROUPED:
                for one in where:
                    console.error("%s: %s counts as failed: %s" % (path, one, why))
            else:
                console.error("%s: %d runs the file calls sound count as failed, %s and %d more: "
                              "each %s" % (path, len(where), where[0], len(where) - 1,
                                           why[len("it "):] if why.startswith("it ") else why))


GROUPED = 3   # notes of one reason in a file said each; more, in one line


def need(module, package, command):
    try:
        __import__(module)
    except ImportError:
        raise UserError("fillrate %s needs %s: apt-get install %s" % (command, module, package)) \
            from None


def compare_command(args, here, machine):
    from .show import compare

    check_gate(args)
    loaded = load_all(args.files)
    try:
        loaded, files, left_out = verdicts.sound_files(loaded, args.files)
        for path in left_out:
            console.error("%s has no sound run: left out%s" % (
                path, "; the first of the others is the baseline" if path == args.files[0]
                else ""))
        record = verdicts.build(loaded, files, args.fail_if_slower, args.bisect)
    except verdicts.VerdictsError as error:
        raise UserError(str(error)) from None
    if args.format == "json":
        # JSON escapes the C0 controls itself; the others as JSON spells them.
        lines = json.dumps(record.to_json(), indent=2, ensure_ascii=False).translate(
            {c: "\\u%04x" % c for c in console.CONTROLS if c >= 0x7f}).splitlines()
    else:
        lines = (compare.markdown_lines if args.format == "markdown" else compare.text_lines)(
            record)
    for line in lines:
        say(line)
    return record.gate.status if record.gate else 0


def show_command(args, here, machine):
    (data,) = load_all([args.file])
    for line in summary.shown(data, args.file):
        say(line)
    return 0


def check_gate(args, several=True):
    bad_end = getattr(args, "bad_end", None)
    if args.bisect and args.fail_if_slower is None and bad_end is None:
        raise UsageError("--bisect goes with --fail-if-slower P%s" % (
            " or --bad-end FILE" if hasattr(args, "bad_end") else ""))
    if args.fail_if_slower is not None and bad_end is not None:
        raise UsageError("--bad-end FILE tests between two levels, --fail-if-slower P against "
                         "a threshold: give one")
    for given, option in ((args.fail_if_slower, "--fail-if-slower"), (bad_end, "--bad-end")):
        if given is not None and not several:
            raise UsageError("%s goes with two or more --config" % option)


def plot_command(args, here, machine):
    need("matplotlib", "python3-matplotlib", "plot")
    from .show import plot

    try:
        path = plot.output_path(args.output)
        check_output(path, args.files)
        loaded = load_all(args.files)
        if args.kind == "runs":
            if len(loaded) != 1:
                raise UsageError("--kind runs draws one file's runs: name one file")
            drawn = [p for p in PROGRAMS if any(r.program == p.name for r in loaded[0].runs)]
            if not drawn:
                raise UserError("no run in %s" % args.files[0])
            plot.save(plot.runs_figure(loaded[0], drawn), path)
        else:
            plot.results_chart(loaded, args.files, path)
    except plot.PlotError as error:
        raise UserError(str(error)) from None
    say("Chart written to %s" % path)
    return 0


def report_command(args, here, machine):
    need("matplotlib", "python3-matplotlib", "report")
    from .show import page

    check_output(args.output, args.inputs)
    try:
        loaded, paths, skipped = page.inputs(args.inputs)
    except (results.ResultsError, page.PageError) as error:
        raise UserError(str(error)) from None
    for line in skipped:
        console.error("skipped %s" % line)
    tell_notes(loaded, paths)
    try:
        page.write(loaded, paths, args.output, skipped, args.title, args.baseline)
    except page.PageError as error:
        raise UserError(str(error)) from None
    say("Report written to %s" % args.output)
    return 0
