"""The fillrate command line: run, exec, compare, plot."""
import argparse
import datetime
import logging
import os
import sys
import traceback

from . import checks, context, displays, execute, results
from .probe import ProbeError, parse_probe
from .report import BY_NAME, PROGRAMS, parse_report
from .stats import summarize

try:
    from . import build_info
    VERSION, COMMIT = build_info.VERSION, build_info.COMMIT
except ImportError:  # the source tree, unbuilt
    VERSION, COMMIT = None, None

XVFB_RUN = 'xvfb-run -a -s "-screen 0 1920x1080x24" fillrate run'
XVFB_IS_CPU = ("Xvfb always renders on the CPU (llvmpipe): that measures the CPU, "
               "not the GPU")


class UserError(Exception):
    """A failure the user can act on: printed as it is, no traceback."""


class Parser(argparse.ArgumentParser):
    """Everything on standard output, like the programs."""

    def _print_message(self, message, file=None):
        if message:
            sys.stdout.write(message)
            sys.stdout.flush()


def say(line=""):
    print(line, flush=True)


def warn(line):
    say("warning: " + line)


# fillrate run ------------------------------------------------------------

def default_output(now):
    return now.strftime("fillrate-%Y%m%d-%H%M%S.json")


def probe_path(here, programs_dir):
    """Beside the programs in a build folder, else where it is installed."""
    candidates = [os.path.join(programs_dir, "fillrate-probe"),
                  os.path.join(os.path.dirname(here), "libexec", "fillrate", "fillrate-probe")]
    for path in candidates:
        if os.access(path, os.X_OK):
            return path
    return candidates[-1]


def display_failure(probe_output, display):
    """What a failed probe means, and how to get a display."""
    first = (probe_output.strip().splitlines() or ["no output"])[0]
    if first == "Failed to initialize GLFW":
        return ("no display: the X server of DISPLAY=%s does not answer. Run fillrate on the "
                "desktop of the GPU to measure, let it start its own (--display weston on a "
                "machine with a GPU), or start a virtual X server: %s (%s)"
                % (display, XVFB_RUN, XVFB_IS_CPU))
    if first == "Failed to create GLFW window":
        return "the display %s gives no OpenGL window (is GLX missing?)" % display
    return "the probe failed: " + first


def server_name(kind, window):
    """What the display server is, from how fillrate got it and what the
    probe saw of it."""
    x = "XWayland" if window.xwayland else "X server"
    if kind == displays.WESTON:
        return "weston (headless, private) with %s" % x
    if kind == displays.XVFB:
        return "Xvfb (private)"
    return "%s of DISPLAY" % x


def refresh_hz(windows):
    """Of the monitor the windows are on; 0 when the display does not say."""
    return max(w.refresh_hz for w in windows.values())


def waiting_period(windows):
    """The refresh period the probe's swaps waited for, in ms, or None."""
    return checks.waiting_period_ms(windows.values(), refresh_hz(windows))


def window_period(windows, program):
    """The period this program's window's swaps wait for, or None."""
    period = waiting_period(windows)
    window = windows.get(program)
    return period if window and checks.window_waits(window, period) else None


def identity_lines(windows, keep_vsync, server, why):
    first = next(iter(windows.values()))
    kind = checks.software_rasteriser(first.renderer)
    lines = [
        "Display: %s %s, %s (%s)" % (server_name(server.kind, first), server.display,
                                     first.x_server, why),
        "GL vendor: %s" % first.vendor,
        "GL renderer: %s" % first.renderer,
        "GL version: %s" % first.version,
        "Software rasteriser: %s" % ("yes (%s)" % kind if kind else "no"),
    ]
    for program, w in windows.items():
        lines.append("%s window: framebuffer %dx%d, score counts %dx%d, depth %d bits, "
                     "empty swap %.2f ms" % ((program,) + w.framebuffer + w.counted
                                             + (w.depth_bits, w.swap_ms)))
    lines.append("Monitor refresh: %s" % checks.refresh_text(refresh_hz(windows),
                                                           waiting_period(windows)))
    lines.append("Swap interval: %s" % ("can be set (%s)" % ", ".join(first.swap_control)
                                        if first.swap_control
                                        else "cannot be set (no GLX swap-control extension)"))
    lines.append("Vsync: %s" % ("left at the platform's default (--keep-vsync)" if keep_vsync
                                else "off for the runs (%s)" % " ".join(
                                    "%s=%s" % kv for kv in context.VSYNC_OFF.items())))
    return lines


def setup_warnings(windows, nodes):
    found = []
    first = next(iter(windows.values()))
    cpu = checks.cpu_warning(first.renderer, nodes)
    if cpu:
        found.append(cpu)
    for program, w in windows.items():
        found += filter(None, (checks.framebuffer_warning(program, w.counted, w.framebuffer),
                               checks.swap_warning(program, w, waiting_period(windows))))
    return found


def judge_run(program, finished, period_ms, keep_vsync):
    """The run's parsed report, why it failed (or None), whether it was
    paced, and its warnings."""
    parsed = parse_report(program, finished.stdout)
    warnings = []
    paced = None
    if finished.error:
        failure = "could not be started: " + finished.error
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


def own_display(args, nodes):
    """The display session --display chooses (see displays.session)."""
    return displays.session(args.display, os.environ, nodes, args.compositor_arg or ())


def run_command(args, here):
    programs_dir = args.programs or here
    chosen = [BY_NAME[name] for name in args.only] if args.only else list(PROGRAMS)
    now = datetime.datetime.now().astimezone()
    output = args.output or default_output(now)
    for path in filter(None, (output, args.csv)):
        folder = os.path.dirname(os.path.abspath(path))
        if not os.access(folder, os.W_OK):
            raise UserError("cannot write %s: its folder is not writable" % path)
    probe = args.probe or probe_path(here, programs_dir)
    if not os.access(probe, os.X_OK):
        raise UserError("the probe %s is missing: reinstall fillrate, or name it with --probe"
                        % probe)

    nodes = context.render_nodes(args.dev_dri)
    with own_display(args, nodes) as (server, why):
        return measure(args, chosen, programs_dir, probe, output, now, nodes, server, why)


def measure(args, chosen, programs_dir, probe, output, now, nodes, server, why):
    env = context.program_environment(server.env, args.keep_vsync)
    finished = execute.run([probe], env)
    if finished.error:
        raise UserError("the probe could not be started: %s" % finished.error)
    if finished.exit_status != 0:
        raise UserError(display_failure(finished.stdout, server.display))
    try:
        windows = parse_probe(finished.stdout)
    except ProbeError as error:
        raise UserError(str(error)) from None

    say("fillrate %s: %s, %d run%s each" % (VERSION or "(source tree)",
                                            " and ".join(p.name for p in chosen), args.runs,
                                            "" if args.runs == 1 else "s"))
    for line in identity_lines(windows, args.keep_vsync, server, why):
        say(line)
    warnings = setup_warnings(windows, nodes)
    for line in warnings:
        warn(line)

    first = next(iter(windows.values()))
    data = {
        "schema": results.SCHEMA,
        "version": results.VERSION,
        "created": now.isoformat(timespec="seconds"),
        "fillrate": {"version": VERSION, "commit": COMMIT},
        "host": context.host(),
        "environment": context.relevant_environment(env),
        "vsync_off": not args.keep_vsync,
        "render_nodes": nodes,
        "gl": {"vendor": first.vendor, "renderer": first.renderer, "version": first.version,
               "software_rasteriser": checks.software_rasteriser(first.renderer)},
        "display": {"server": server.kind, "name": server_name(server.kind, first),
                    "why": why, "DISPLAY": server.display, "x_server": first.x_server,
                    "xwayland": first.xwayland, "refresh_hz": refresh_hz(windows),
                    "swaps_wait_hz": (None if waiting_period(windows) is None
                                      else round(1000.0 / waiting_period(windows), 1)),
                    "swap_control": list(first.swap_control)},
        "windows": {program: results.window_record(w) for program, w in windows.items()},
        "warnings": warnings,
        "runs": [],
        "summary": {},
    }

    start = datetime.datetime.now()
    for program in chosen:
        for i in range(1, args.runs + 1):
            elapsed = (datetime.datetime.now() - start).total_seconds()
            say("[%5.0f s] %s run %d of %d ..." % (elapsed, program.name, i, args.runs))
            finished = execute.run([os.path.join(programs_dir, program.name)], env)
            parsed, failure, paced, run_warnings = judge_run(
                program, finished, window_period(windows, program.name), args.keep_vsync)
            data["runs"].append(results.run_record(program, i, finished, parsed, failure, paced,
                                                   run_warnings))
            if failure:
                say("          %s run %d failed: it %s. Its output:" % (program.name, i, failure))
                for line in (finished.stdout + finished.stderr).splitlines() or ["(none)"]:
                    say("            " + line)
            else:
                say("          %s run %d: %.4g %s in %.0f s" % (
                    program.name, i, parsed.report.score, program.unit, finished.wall_s))
            for line in run_warnings:
                warn(line)

    say()
    for program in chosen:
        summary = summarize(results.scores(data, program.name))
        if summary is None:
            say("%s: no sound run" % program.name)
            continue
        data["summary"][program.name] = summary._asdict()
        say("%s: median %.4g %s, min %.4g, max %.4g, spread %.1f%% (%d run%s)" % (
            program.name, summary.median, program.unit, summary.minimum, summary.maximum,
            summary.spread_percent, summary.runs, "" if summary.runs == 1 else "s"))
        spread = checks.spread_warning(program.name, summary.spread_percent)
        if spread:
            warn(spread)
        unpaced = sum(1 for r in data["runs"] if r["program"] == program.name
                      and r["paced"] is False)
        if unpaced:
            warn("%d of %s's runs were not paced by their swaps: its median is not "
                 "trustworthy on this driver" % (unpaced, program.name))

    results.write_json(output, data)
    say("Results written to %s" % output)
    if args.csv:
        results.write_csv(args.csv, data)
        say("Runs written to %s" % args.csv)
    failed = sum(1 for r in data["runs"] if not r["ok"])
    if failed:
        say("fillrate: %d of %d runs failed" % (failed, len(data["runs"])))
        return 1
    return 0


def exec_command(args, here):
    """Runs a command on the display fillrate run would use: to look at it
    with glxinfo -B, say, or to run the programs by hand."""
    command = args.command[1:] if args.command[:1] == ["--"] else args.command
    if not command:
        raise UserError("name a command to run: fillrate exec [--display D] -- COMMAND ...")
    with own_display(args, context.render_nodes(args.dev_dri)) as (server, why):
        say("fillrate: running %s on DISPLAY=%s (%s)" % (command[0], server.display, why))
        finished = execute.run(command, server.env, keep_output=False)
        if finished.error:
            raise UserError(finished.error)
        return finished.exit_status


# fillrate compare and plot -------------------------------------------------

def load_all(paths):
    try:
        return [results.load(path) for path in paths]
    except results.ResultsError as error:
        raise UserError(str(error)) from None


def need(module, package, command):
    try:
        __import__(module)
    except ImportError:
        raise UserError("fillrate %s needs %s: apt-get install %s" % (command, module, package)) \
            from None


def compare_command(args, here):
    need("scipy", "python3-scipy", "compare")
    from .compare import compare_lines

    for line in compare_lines(load_all(args.files), args.files):
        say(line)
    return 0


def plot_command(args, here):
    need("matplotlib", "python3-matplotlib", "plot")
    from . import plot

    if args.scaling:
        if len(args.files) != 1:
            raise UserError("--scaling plots one CSV file of bench/compare --scaling")
        plot.scaling_chart(args.files[0], args.output)
    else:
        plot.results_chart(load_all(args.files), args.files, args.output)
    say("Chart written to %s" % args.output)
    return 0


def positive(text):
    try:
        value = int(text)
    except ValueError:
        value = 0
    if value < 1:
        raise argparse.ArgumentTypeError("%r is not a whole number of at least 1" % text)
    return value


def add_display_options(command):
    command.add_argument("--display", choices=(displays.AUTO, displays.XVFB, displays.WESTON),
                         default=displays.AUTO,
                         help="auto (default): DISPLAY when it is set, else a private headless "
                         "weston with XWayland on a machine with a GPU render node, else a "
                         "private Xvfb (the CPU); xvfb or weston: start that one")
    # Seams for the tests: the folder of render nodes, and options for weston.
    command.add_argument("--dev-dri", default="/dev/dri", help=argparse.SUPPRESS)
    command.add_argument("--compositor-arg", action="append", help=argparse.SUPPRESS)


def parser():
    top = Parser(prog="fillrate", description="Runs the fill-rate benchmarks pixel_rate and "
                 "texel_rate soundly, and keeps, compares and plots their results.")
    top.add_argument("--version", action="version", version="fillrate %s%s" % (
        VERSION or "(source tree)", " (%s)" % COMMIT if COMMIT else ""))
    commands = top.add_subparsers(dest="command", metavar="COMMAND", parser_class=Parser)

    run = commands.add_parser("run", help="say what will draw, run both programs, keep the results",
                              description="Says which GPU and driver will draw and warns of "
                              "what would make the figures wrong, runs each program several "
                              "times with vsync off, and writes the results as JSON.")
    run.add_argument("--runs", type=positive, default=3, metavar="K",
                     help="runs of each program (default 3); a run takes about a minute")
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
    add_display_options(run)
    run.set_defaults(handler=run_command)

    run_exec = commands.add_parser(
        "exec", help="run a command on the display fillrate run would use",
        description="Runs COMMAND with DISPLAY set to the display fillrate run would use, "
        "starting and stopping a private one where it would: fillrate exec --display weston "
        "-- glxinfo -B shows which renderer a headless weston gives.")
    add_display_options(run_exec)
    run_exec.add_argument("command", nargs=argparse.REMAINDER, metavar="-- COMMAND ...")
    run_exec.set_defaults(handler=exec_command)

    compare = commands.add_parser(
        "compare", help="compare results files",
        description="Compares each results file with the first: the ratio of the median "
        "scores, its 95%% confidence interval (bootstrap over the runs) and a verdict from "
        "the Mann-Whitney U test.")
    compare.add_argument("files", nargs="+", metavar="FILE.json")
    compare.set_defaults(handler=compare_command)

    plot = commands.add_parser(
        "plot", help="chart results files",
        description="Draws a bar chart per program: the median score of each results file "
        "with min-max whiskers. With --scaling, charts the CSV of bench/compare --scaling.")
    plot.add_argument("files", nargs="+", metavar="FILE")
    plot.add_argument("--output", "-o", required=True, metavar="CHART.png")
    plot.add_argument("--scaling", action="store_true",
                      help="FILE is the CSV of bench/compare --scaling")
    plot.set_defaults(handler=plot_command)
    return top


def route_notices(prefix):
    """Libraries' notices (matplotlib building its font cache, say) and
    Python's warnings would go to standard error: only errors are shown,
    on standard output with everything else."""
    logging.basicConfig(stream=sys.stdout, level=logging.ERROR, format=prefix + "%(message)s")
    logging.captureWarnings(True)


def main(argv, here):
    route_notices("fillrate: ")
    args = parser().parse_args(argv)
    if not getattr(args, "handler", None):
        parser().print_help()
        return 2
    try:
        return args.handler(args, here)
    except (UserError, displays.DisplayError) as error:
        say("fillrate: %s" % error)
        return 1
    except KeyboardInterrupt:
        say("fillrate: interrupted")
        return 130
    except OSError as error:
        say("fillrate: %s%s" % (error.strerror or error,
                                ": " + error.filename if error.filename else ""))
        return 1
    except Exception:  # a fault of fillrate's own: reported like everything else
        say("fillrate: internal error, please report it:")
        say(traceback.format_exc().rstrip())
        return 1
