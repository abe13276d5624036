"""The fillrate command line: its options, parsed, and each command handed
to what does it (commands), with the exit status that says how it went.
Results go to standard output, errors to standard error. Exit statuses: 0
done, 1 failed (a failed run, an error, output lost), 2 a usage error,
128 + N stopped by signal N (130 for Ctrl-C); with --fail-if-slower the
gate's (see gate)."""
import argparse
import sys
import traceback

from . import commands
from .base import console, output, signals, variables
from .base.programs import PROGRAMS
from .commands import COMMIT, VERSION, UsageError, UserError
from .machine import pin
from .machine.machine import DebugError, Machine
from .record import results
from .run import displays, session
from .run.schedule import ROUNDS, RUNS
from .run.session import SessionError
from .verdict import gate, sequential


class Parser(argparse.ArgumentParser):
    """A parser that keeps what it offers: `options`, the option strings a
    user is told of, `hidden`, those not told of, and `commands`, the
    parser of each command by its name, for the words of an option it does
    not take."""

    def __init__(self, *args, **kwargs):
        self.options, self.hidden, self.commands = [], [], {}   # before argparse's --help
        super().__init__(*args, **kwargs)

    def add_argument(self, *args, **kwargs):
        return self.keep(super().add_argument(*args, **kwargs))

    def add_mutually_exclusive_group(self, **kwargs):
        group = super().add_mutually_exclusive_group(**kwargs)
        add = group.add_argument
        group.add_argument = lambda *args, **kw: self.keep(add(*args, **kw))
        return group

    def keep(self, action):
        (self.hidden if action.help is argparse.SUPPRESS else self.options).extend(
            action.option_strings)
        return action

    def add_command(self, subparsers, name, **kwargs):
        self.commands[name] = subparsers.add_parser(name, **kwargs)
        return self.commands[name]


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
    subcommands = top.add_subparsers(dest="command", metavar="COMMAND", parser_class=Parser)

    run = top.add_command(subcommands, "run", help="say what will draw, run both programs, keep the results",
                              description="Says which GPU and driver will draw and warns of "
                              "what would make the figures wrong, runs each program several "
                              "times with vsync off, and writes the results as JSON after "
                              "every run. With two or more --config, interleaves their runs "
                              "in rounds and compares them, paired by round.")
    run.add_argument("--sweep", metavar="VAR=V1,V2,...",
                     help="a configuration for each value of one variable, named by its "
                     "value, interleaved as --config's (e.g. --sweep LP_NUM_THREADS=1,2,4,8)")
    run.add_argument("--config", action="append", metavar="'NAME: VAR=VALUE ...'",
                     help="a configuration to compare: variables for its probe and runs, and "
                     "optionally --programs=DIR (give two or more; e.g. --config 'stock:' "
                     "--config 'new: LD_LIBRARY_PATH=/opt/mesa/lib')")
    run.add_argument("--runs", "--rounds", type=positive, metavar="K",
                     help="runs of each program in each configuration, rounds of several "
                     "(default %d alone, %d rounds of several); a run takes about 35 s. What a "
                     "number of rounds can detect: docs/verdicts.md" % (RUNS, ROUNDS))
    run.add_argument("--until-interval", type=positive_number, metavar="P",
                     help="after the first K rounds, add rounds until the median width "
                     "predicted for every 95%% interval (of each configuration against the "
                     "first, or of the median alone) is at most P percent: about half the "
                     "intervals printed are wider")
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
    run.add_argument("--timeout", type=positive_number, default=commands.TIMEOUT_SECONDS, metavar="S",
                     help="stop a run that takes longer and count it failed (default %.0f s)"
                     % commands.TIMEOUT_SECONDS)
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
    run.add_argument("--wait-quiet", nargs="?", const=10.0, type=positive_number,
                     metavar="MINUTES",
                     help="before each round, wait for a quiet machine (no other processes' "
                     "load, no steal), at most MINUTES (default 10), rather than measure a "
                     "busy one")
    run.add_argument("--force", action="store_true",
                     help="run all the same a session that would tell nothing: with "
                     "--fail-if-slower, rounds too few for a verdict; a configuration whose "
                     "variables are for a driver that did not draw it")
    displays.add_options(run)
    run.set_defaults(handler=commands.run_command)

    run_exec = top.add_command(
        subcommands, "exec", help="run a command on the display fillrate run would use",
        description="Runs COMMAND with DISPLAY set to the display fillrate run would use, "
        "starting and stopping a private one where it would: fillrate exec --display weston "
        "-- glxinfo -B shows which renderer a headless weston gives.")
    displays.add_options(run_exec)
    run_exec.add_argument("command", nargs=argparse.REMAINDER, metavar="-- COMMAND ...")
    run_exec.set_defaults(handler=commands.exec_command)

    compare = top.add_command(
        subcommands, "compare", help="compare results files, or the configurations of one",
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
    compare.set_defaults(handler=commands.compare_command)

    show = top.add_command(
        subcommands, "show", help="a results file's summary and verdicts",
        description="Prints a results file's answer, summary and verdicts as the session "
        "that wrote it printed them at its end.")
    show.add_argument("file", metavar="FILE.json")
    show.set_defaults(handler=commands.show_command)

    plot = top.add_command(
        subcommands, "plot", help="chart results files",
        description="Draws a bar chart per program: the median score of each configuration "
        "of each results file with min-max whiskers.")
    plot.add_argument("files", nargs="+", metavar="FILE.json")
    plot.add_argument("--output", "-o", required=True, metavar="CHART.png",
                      help="PNG unless its suffix names another format matplotlib writes")
    plot.add_argument("--kind", choices=("medians", "runs"), default="medians",
                      help="medians (default): a bar a side; runs: every run of one file in "
                      "the order it happened, beside the machine's state, as fillrate report "
                      "draws it")
    plot.set_defaults(handler=commands.plot_command)

    pinning = top.add_command(
        subcommands, "pin", help="what fillrate run --pin-clocks holds, and giving it back",
        description="Says what a session's holder of pinned clocks changed, as its journal "
        "(/run/fillrate/pin.json) has it, with each file's value now; --restore gives back "
        "what a holder that was killed left pinned (any fillrate command does so by itself "
        "when it can).")
    what = pinning.add_mutually_exclusive_group(required=True)
    what.add_argument("--status", action="store_true", help="what is pinned now")
    what.add_argument("--restore", action="store_true",
                      help="give back what a holder that is gone left pinned")
    pinning.set_defaults(handler=commands.pin_command)

    report = top.add_command(
        subcommands, "report", help="one HTML page of results files, for a review",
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
    report.set_defaults(handler=commands.report_command)
    return top


def unknown_options(top, args, unknown):
    """Says so of options a command does not take, with its usage and the
    option meant, where one is near."""
    command = top.commands.get(getattr(args, "command", None), top)
    taken = command.options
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
        if args.handler is not commands.pin_command:
            pin.recover(machine, commands.holder_path(here, machine))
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
