"""The fillrate command line: the options and --config's configurations,
the errors a user can act on, and the exit statuses; it hands run to a
session and does exec, compare and plot. Results go to standard output,
errors to standard error. Exit statuses: 0 done, 1 failed (a failed run,
an error, output lost), 2 a usage error, 128 + N stopped by signal N (130
for Ctrl-C); with --fail-if-slower the gate's (see gate)."""
import argparse
import json
import os
import random
import re
import shlex
import sys
import traceback
from typing import NamedTuple, Optional

from .base import console, context, output, signals, variables
from .machine import pin
from .record import results
from .run import displays, execute, session
from .verdict import gate, sequential, stats, verdicts, wording
from .base.console import say
from .base.programs import BY_NAME, PROGRAMS
from .machine.machine import DebugError, Machine
from .run.schedule import ROUNDS, RUNS, StopRule
from .run.session import Plan, Session, SessionError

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


class Parser(argparse.ArgumentParser):
    """Usage errors exit with 2, after one line on standard error."""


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

def configurations(args):
    if not args.config:
        return [ConfigSpec("default", {}, None)]
    specs = [ConfigSpec.parse(text) for text in args.config]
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
                max_minutes=args.max_minutes, pin=ask)
    with Session(plan) as running, \
            displays.chosen(args, machine) as (server, why):
        failed, total = running.measure(server, why)
    if failed:
        console.error("%d of %d runs failed" % (failed, total))
    status = running.gate_status()
    if status is not None:
        return status
    return 1 if failed or not running.drew else 0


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
    """What reading the files found, run by run: a run the file calls
    sound that is none."""
    for data, path in zip(loaded, paths):
        for note in data.notes:
            console.error("%s: %s" % (path, note))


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
        record = verdicts.build(loaded, args.files, args.fail_if_slower, args.bisect)
        verdicts.refuse_unsound(loaded, args.files)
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
    return record.gate["status"] if record.gate else 0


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


def literal(text):
    """A help text that argparse prints as it stands (it formats help with
    %, so a text already formatted has its % doubled)."""
    return text.replace("%", "%%")


def add_gate_options(command):
    command.add_argument("--fail-if-slower", type=share, metavar="P",
                         help=literal("a gate for scripts: exit with %d when a configuration is slower "
                         "than the first by more than P percent, its whole interval below that; "
                         "with %d when the figures cannot tell (the interval straddles it, too "
                         "few rounds, failed runs, a build that did not take); else 0. fillrate "
                         "run adds rounds after the first K, looking every %d, until every "
                         "interval lies on one side (at most %d rounds): at a run's noise on "
                         "llvmpipe (4.7%%) an unchanged build needs about %d rounds to pass 5 "
                         "(docs/verdicts.md)"
                         % (gate.STATUS[gate.SLOWER], gate.STATUS[gate.INCONCLUSIVE],
                            sequential.LOOK_EVERY, sequential.MOST_ROUNDS,
                            sequential.rounds_to_decide(sequential.LLVMPIPE_ROUND_NOISE, 5))))
    command.add_argument("--bisect", action="store_true",
                         help="the gate's statuses as git bisect run takes them: 0 good, 1 bad "
                         "(slower), 125 skip (inconclusive); a failure of fillrate's own %d, "
                         "which stops the bisect" % gate.BISECT_FAILED)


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


def positive(text):
    try:
        value = int(text)
    except ValueError:
        value = 0
    if value < 1:
        raise argparse.ArgumentTypeError("%r is not a whole number of at least 1" % text)
    return value


def positive_number(text):
    try:
        value = float(text)
    except ValueError:
        value = 0.0
    if not value > 0 or value == float("inf"):
        raise argparse.ArgumentTypeError("%r is not a number above 0" % text)
    return value


def share(text):
    """A percentage a build may be slower by: above 0 and below 100."""
    try:
        value = float(text)
    except ValueError:
        value = 0.0
    if not 0 < value < 100:
        raise argparse.ArgumentTypeError("%r is not a percentage above 0 and below 100" % text)
    return value


def parser():
    top = Parser(prog="fillrate", description="Runs the fill-rate benchmarks pixel_rate and "
                 "texel_rate soundly, and keeps, compares and plots their results.")
    top.add_argument("--version", action="version", version="fillrate %s%s" % (
        VERSION or "(source tree)", " (%s)" % COMMIT if COMMIT else ""))
    # The tests' one seam: a fake machine (machine.Machine.from_debug).
    top.add_argument("--debug-machine", metavar="JSON", help=argparse.SUPPRESS)
    commands = top.add_subparsers(dest="command", metavar="COMMAND", parser_class=Parser)

    run = commands.add_parser("run", help="say what will draw, run both programs, keep the results",
                              description="Says which GPU and driver will draw and warns of "
                              "what would make the figures wrong, runs each program several "
                              "times with vsync off, and writes the results as JSON after "
                              "every run. With two or more --config, interleaves their runs "
                              "in rounds and compares them, paired by round.")
    run.add_argument("--config", action="append", metavar="'NAME: VAR=VALUE ...'",
                     help="a configuration to compare: variables for its probe and runs, and "
                     "optionally --programs=DIR (give two or more; e.g. --config 'stock:' "
                     "--config 'new: LD_LIBRARY_PATH=/opt/mesa/lib')")
    run.add_argument("--runs", "--rounds", type=positive, metavar="K",
                     help="runs of each program in each configuration, rounds of several "
                     "(default %d alone, %d rounds of several); a run takes about 35 s. What a "
                     "number of rounds can detect: docs/verdicts.md" % (RUNS, ROUNDS))
    run.add_argument("--until-interval", type=positive_number, metavar="P",
                     help="after the first K rounds, add rounds until every 95%% interval (of "
                     "each configuration against the first, or of the median alone) is at "
                     "most P percent wide")
    run.add_argument("--until-spread", type=positive_number, help=argparse.SUPPRESS)
    run.add_argument("--max-runs", type=positive, metavar="M",
                     help="with --until-interval: at most M rounds (default 4 K); with a gate "
                     "(default %d)" % sequential.MOST_ROUNDS)
    run.add_argument("--max-minutes", type=positive_number, metavar="M",
                     help="with a gate: add no round that would end after M minutes")
    run.add_argument("--output", "-o", metavar="FILE",
                     help="results file (default fillrate-DATE-TIME.json here)")
    run.add_argument("--csv", metavar="FILE", help="also write the runs as CSV")
    run.add_argument("--keep-vsync", action="store_true",
                     help="leave vsync at the platform's default instead of turning it off")
    run.add_argument("--only", action="append", choices=[p.name for p in PROGRAMS],
                     help="run only this program (may be given twice)")
    run.add_argument("--programs", metavar="DIR",
                     help="folder of the pixel_rate and texel_rate to run (default: the "
                     "installed ones, beside fillrate)")
    run.add_argument("--probe", metavar="FILE",
                     help="the probe program (default: DIR/fillrate-probe, else the installed one)")
    run.add_argument("--timeout", type=positive_number, default=TIMEOUT_SECONDS, metavar="S",
                     help="stop a run that takes longer and count it failed (default %.0f s)"
                     % TIMEOUT_SECONDS)
    run.add_argument("--seed", type=int, help="of the rounds' order (default: a new one, "
                     "recorded in the file)")
    add_gate_options(run)
    run.add_argument("--bad-end", metavar="FILE",
                     help="a bisect step: whether this build is at the reference's level or "
                     "at the bad end's, as FILE (a session of the reference against the bad "
                     "end) measured it, round by round until the rounds tell (docs/bisect.md)")
    run.add_argument("--pin-clocks", nargs="?", const="standard", metavar="LEVEL",
                     help="hold the clocks of the GPUs that draw (and of the CPU, for a "
                     "software rasteriser) fixed for the session, and give them back as they "
                     "were however it ends: standard (default) or peak; try goes on unpinned, "
                     "with a warning, where they cannot be held (docs/gpu.md)")
    run.add_argument("--force", action="store_true",
                     help="with --fail-if-slower, run a session whose rounds are too few for a "
                     "verdict all the same")
    displays.add_options(run)
    run.set_defaults(handler=run_command)

    run_exec = commands.add_parser(
        "exec", help="run a command on the display fillrate run would use",
        description="Runs COMMAND with DISPLAY set to the display fillrate run would use, "
        "starting and stopping a private one where it would: fillrate exec --display weston "
        "-- glxinfo -B shows which renderer a headless weston gives.")
    displays.add_options(run_exec)
    run_exec.add_argument("command", nargs=argparse.REMAINDER, metavar="-- COMMAND ...")
    run_exec.set_defaults(handler=exec_command)

    compare = commands.add_parser(
        "compare", help="compare results files, or the configurations of one",
        description="Compares each side with the first: the configurations of one file, "
        "paired by round (Wilcoxon signed-rank test), or the files given, unpaired "
        "(Mann-Whitney U test). Prints the Hodges-Lehmann ratio, its 95% interval from "
        "inverting the same exact test, a verdict, what differs between the sides and the "
        "warnings their files hold.")
    compare.add_argument("files", nargs="+", metavar="FILE.json")
    compare.add_argument("--format", choices=("text", "json", "markdown"), default="text",
                         help="text (default); json, described by verdicts-schema.json; "
                         "markdown, for a merge request's comment")
    add_gate_options(compare)
    compare.set_defaults(handler=compare_command)

    plot = commands.add_parser(
        "plot", help="chart results files",
        description="Draws a bar chart per program: the median score of each configuration "
        "of each results file with min-max whiskers.")
    plot.add_argument("files", nargs="+", metavar="FILE.json")
    plot.add_argument("--output", "-o", required=True, metavar="CHART.png",
                      help="PNG unless its suffix names another format matplotlib writes")
    plot.add_argument("--kind", choices=("medians", "runs"), default="medians",
                      help="medians (default): a bar a side; runs: every run of one file in "
                      "the order it happened, beside the machine's state, as fillrate report "
                      "draws it")
    plot.set_defaults(handler=plot_command)

    pinning = commands.add_parser(
        "pin", help="what fillrate run --pin-clocks holds, and giving it back",
        description="Says what a session's holder of pinned clocks changed, as its journal "
        "(/run/fillrate/pin.json) has it, with each file's value now; --restore gives back "
        "what a holder that was killed left pinned (any fillrate command does so by itself "
        "when it can).")
    what = pinning.add_mutually_exclusive_group(required=True)
    what.add_argument("--status", action="store_true", help="what is pinned now")
    what.add_argument("--restore", action="store_true",
                      help="give back what a holder that is gone left pinned")
    pinning.set_defaults(handler=pin_command)

    report = commands.add_parser(
        "report", help="one HTML page of results files, for a review",
        description="Writes one HTML page that needs nothing else (no network, no script; "
        "its charts inline SVG): for each session what drew, its verdicts as fillrate "
        "compare gives them, every run against its start beside the machine's state, and its "
        "warnings; with several files a fleet ranked per program, and the history of each "
        "machine and GPU that several files share. A folder stands for its .json files.")
    report.add_argument("inputs", nargs="+", metavar="FILE.json|FOLDER")
    report.add_argument("--output", "-o", required=True, metavar="REPORT.html")
    report.add_argument("--title", help="the page's title (default: its headline, the answer "
                        "in words)")
    report.add_argument("--baseline", metavar="FILE|NAME",
                        help="the file (its path or name) or configuration the fleet is set "
                        "against (default: the first file)")
    report.set_defaults(handler=report_command)
    return top


def unknown_options(top, args, unknown):
    """Says so of options a command does not take, with its usage and the
    option meant, where one is near."""
    command = top._subparsers._group_actions[0].choices.get(getattr(args, "command", None)) \
        if getattr(args, "command", None) else top
    taken = [o for a in command._actions for o in a.option_strings
             if a.help != argparse.SUPPRESS]
    command.print_usage(sys.stderr)
    options = [word for word in unknown if word.startswith("-")]
    where = command.prog[len("fillrate "):] or "fillrate"
    for word in options or unknown:
        name = word.split("=", 1)[0]
        near = min(taken, key=lambda o: variables.distance(name, o)) if taken else None
        meant = " (did you mean %s?)" % near if options and near and \
            variables.distance(name, near) <= max(2, len(name) // 4) else ""
        console.error("%s: %s %s%s" % (where, "unknown option" if options
                                       else "an argument it does not take:", word, meant))


def main(argv, here):
    """The exit status. With --bisect a failure of fillrate's own, which
    would be 1 or 2, is BISECT_FAILED, so that git bisect run stops rather
    than take the commit for a bad one."""
    bisect = "--bisect" in argv   # until the arguments parse

    def failed(usage=False):
        return gate.BISECT_FAILED if bisect else 2 if usage else 1

    console.route_notices("fillrate: ")
    top = parser()
    try:
        args, unknown = top.parse_known_args(argv)
    except SystemExit as leaving:
        return failed(usage=True) if leaving.code == 2 else leaving.code
    if unknown:
        unknown_options(top, args, unknown)
        return failed(usage=True)
    if not getattr(args, "handler", None):
        parser().print_usage(sys.stderr)
        return failed(usage=True)
    bisect = getattr(args, "bisect", False)   # not a word of exec's command
    try:
        machine = Machine.from_debug(args.debug_machine) if args.debug_machine else Machine()
    except DebugError as error:
        console.error(str(error))
        return failed(usage=True)
    signals.install()
    try:
        if args.handler is not pin_command:
            pin.recover(machine, holder_path(here, machine))
        status = args.handler(args, here, machine)
    except UsageError as error:
        console.error(str(error))
        status = failed(usage=True)
    except (UserError, SessionError, displays.DisplayError, results.ResultsError,
            output.OutputError) as error:
        console.error(str(error))
        for line in getattr(error, "lines", ()):
            console.error("  " + line)
        status = failed()
    except session.Told:
        status = failed()
    except signals.Stopped as stop:
        signals.ignore()
        console.error("interrupted" if stop.name == "SIGINT" else "stopped by %s" % stop.name)
        return stop.exit_status
    except KeyboardInterrupt:
        console.error("interrupted")
        return 130
    except OSError as error:
        console.error("%s%s" % (error.strerror or error,
                                ": " + error.filename if error.filename else ""))
        status = failed()
    except Exception:  # a fault of fillrate's own
        console.error("internal error, please report it:")
        for line in traceback.format_exc().rstrip().splitlines():
            console.error(line)
        status = failed()
    if console.lost:
        console.error("standard output was lost (%s); the session went on" % console.lost)
        return status or failed()
    return status
