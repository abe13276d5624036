"""What makes a figure untrustworthy, each as a plain test that returns
its warning (warning.Warning: the text, with its kind) or None; and the
kinds of the plain texts that older files hold."""
import statistics
from typing import Optional

from ..base.context import DRIVER_CHOICE, VSYNC_KEPT, VSYNC_OWN
from ..machine.drivers import NOT_GPUS, is_gpu, same_driver, software_rasteriser
from ..base import variables
from ..base.programs import TRIAL_SECONDS, parse_report
from ..base.warning import Kind, Warning
from . import stats

REFRESH_TOLERANCE = 0.03     # of the refresh period
SWAP_CLUSTER = 0.10          # swaps within this share of their median are one cluster
SWAP_CLUSTER_SHARE = 0.6     # of a window's swaps, for a cluster
PERIOD_TOLERANCE = 0.15      # of the monitor's period, for swaps that wait for it
DISPLAY_HZ = (23, 360)       # the refresh rates a display may have
PACING_FRAMES = 2            # mean frame times a trial may run past its three seconds,
PACING_SECONDS = 0.1         # and at least this: a late swap on a quick GPU is no queue
SPREAD_WARNING_PERCENT = 5.0
GPU_CHOICE = ("run on the GPU's own X server, or choose the GPU with DRI_PRIME=1 (Mesa) or "
              "__NV_PRIME_RENDER_OFFLOAD=1 __GLX_VENDOR_LIBRARY_NAME=nvidia (NVIDIA)")


def cpu_warning(renderer, render_nodes, problems=None) -> Optional[Warning]:
    """A software rasteriser while the machine has a GPU render node; with
    what keeps the user from a node (`problems`: {node: why})."""
    kind = software_rasteriser(renderer)
    problems = problems or {}
    nodes = [n for n in render_nodes if is_gpu(problems.get(n))]
    if kind is None or not nodes:
        return None
    return Kind.SOFTWARE_RASTERISER.warning(
        "measuring the CPU, not the GPU: the renderer is %s, a software rasteriser, while this "
        "machine has a GPU (%s); %s" % (kind, ", ".join(
            "%s: %s" % (n, problems[n]) if n in problems else n for n in nodes), GPU_CHOICE))


def remote_display_warning(display) -> Optional[Warning]:
    """An X display on another host, or reached over TCP (ssh -X)."""
    host = (display or "").rpartition(":")[0]
    if not host or host == "unix" or host.startswith("/"):
        return None
    return Kind.REMOTE_DISPLAY.warning(
        "DISPLAY=%s is a remote X display (ssh -X, or TCP): the frames travel over the network "
        "and the figures are the network's; run fillrate on the GPU's machine, with --display "
        "weston there" % display)


def score_factor(counted, framebuffer) -> float:
    """By how much the score overstates the rate when the framebuffer is
    not the counted size: counted pixels over drawn pixels."""
    drawn = framebuffer[0] * framebuffer[1]
    return float("inf") if drawn == 0 else counted[0] * counted[1] / drawn


def framebuffer_warning(program, counted, framebuffer) -> Optional[Warning]:
    if tuple(counted) == tuple(framebuffer):
        return None
    factor = score_factor(counted, framebuffer)
    size = "%dx%d" % tuple(framebuffer)
    if factor > 1:
        effect = "its score will be %.3gx too high" % factor
        how = "smaller than"
    else:
        effect = "its score will be %.3gx the real rate, too low" % factor
        how = "larger than"
    return Kind.WINDOW.warning(
        "%s's framebuffer is %s, %s the %dx%d its score counts: %s (give it a screen of at "
        "least %dx%d)" % (program, size, how, counted[0], counted[1], effect, counted[0],
                          counted[1]), program)


def paced(report) -> bool:
    """Whether the swaps paced the frames: a trial ends at the first frame
    that starts after three seconds, so its used time passes three seconds
    by about one frame. Far more means frames were queued and the swap
    returned before their work was done."""
    return report.used_time <= TRIAL_SECONDS + max(PACING_FRAMES * report.frame_time,
                                                   PACING_SECONDS)


def pacing_warning(report, program=None) -> Optional[Warning]:
    if paced(report):
        return None
    return Kind.UNPACED.warning(
        "the buffer swaps did not pace the frames (used time %.2f s for %d frames of %.1f ms): "
        "the driver queued frames, so the score is not trustworthy on this driver"
        % (report.used_time, report.frame_count, 1000 * report.frame_time), program,
        figure=report.used_time)


def swap_cluster_ms(window) -> Optional[float]:
    """The time most of a window's empty swaps took, when they cluster: at
    least 60% of them within 10% of their median. None when they scatter."""
    times = window.swap_times or (window.swap_ms,)
    middle = statistics.median(times)
    if middle <= 0:
        return None
    near = sum(1 for t in times if abs(t - middle) <= SWAP_CLUSTER * middle)
    return middle if near >= SWAP_CLUSTER_SHARE * len(times) else None


def _plausible_period(ms, refresh_hz) -> bool:
    if refresh_hz:
        period = 1000.0 / refresh_hz
        return abs(ms - period) <= PERIOD_TOLERANCE * period
    return DISPLAY_HZ[0] <= 1000.0 / ms <= DISPLAY_HZ[1]


def waiting_period_ms(windows, refresh_hz) -> Optional[float]:
    """The refresh period, in ms, that the empty frames' swaps wait for, or
    None when they do not wait. Waiting swaps cluster near one period and
    take the same time in every window that waits; a slow present scatters,
    and takes longer the more pixels the window has. With the monitor's
    rate unknown (0), the period is the swaps' own."""
    clusters = [ms for ms in map(swap_cluster_ms, windows)
                if ms is not None and _plausible_period(ms, refresh_hz)]
    if not clusters or max(clusters) > (1 + SWAP_CLUSTER) * min(clusters):
        return None
    return 1000.0 / refresh_hz if refresh_hz else statistics.median(clusters)


def window_waits(window, period_ms) -> bool:
    """Whether this window's swaps are among those that wait."""
    ms = swap_cluster_ms(window)
    return period_ms is not None and ms is not None and \
        abs(ms - period_ms) <= PERIOD_TOLERANCE * period_ms


def refresh_text(refresh_hz, period_ms) -> str:
    """The monitor's refresh rate, or the one the swaps show."""
    if refresh_hz:
        return "%d Hz" % refresh_hz
    if period_ms is None:
        return "unknown"
    return "unknown; swaps take %.1f ms: waiting for a %.0f Hz display, it seems" % (
        period_ms, 1000.0 / period_ms)


def swap_warning(program, window, period_ms) -> Optional[Warning]:
    if not window_waits(window, period_ms):
        return None
    return Kind.SWAPS_WAIT.warning(
        "%s's empty frames' swaps take %.1f ms, a refresh period at %.0f Hz: they wait for the "
        "display" % (program, swap_cluster_ms(window), 1000.0 / period_ms), program)


def vsync_warning(report, period_ms, vsync, compositor=None, program=None) -> Optional[Warning]:
    """A run whose window's swaps wait for the display (period_ms, None when
    they do not), and whose best trial's frames took a period or more: its
    frames mix one and two periods, so their mean need not lie on a
    multiple, but the refresh bounds its score whatever the mean. `vsync`:
    how the run got its vsync (context.vsync_choice); `compositor`: the
    compositor or XWayland that shows the window, which may make its swaps
    wait whatever the driver's setting."""
    if period_ms is None:
        return None
    periods = 1000.0 * report.frame_time / period_ms
    if periods < 1 - REFRESH_TOLERANCE:
        return None
    what = {VSYNC_KEPT: "run fillrate run without --keep-vsync",
            VSYNC_OWN: "the configuration sets vblank_mode or __GL_SYNC_TO_VBLANK itself"}.get(
        vsync, "%s makes the swaps wait for its own refresh whatever the driver's setting: run on "
               "a plain X server, or on a private one (--display weston)" % compositor
        if compositor else "the driver ignored vblank_mode=0 and __GL_SYNC_TO_VBLANK=0: turn "
                           "vsync off in its own settings")
    return Kind.REFRESH_BOUND.warning(
        "the best trial's frames took %.2f ms, %.2f refresh periods at %.0f Hz, and the swaps "
        "waited for the display: the score is bounded by the refresh, not by the GPU, and may "
        "be half the real rate or less; %s" % (1000 * report.frame_time, periods,
                                               1000.0 / period_ms, what), program,
        figure=round(periods, 2))


def unpaced_warning(label, count, program=None, configuration=None) -> Optional[Warning]:
    """`count` runs of a program (`label`: its name, and its
    configuration's) whose swaps did not pace their frames."""
    if not count:
        return None
    return Kind.UNPACED.warning("%d of %s's runs were not paced by their swaps: its median is "
                                "not trustworthy on this driver" % (count, label), program,
                                configuration, count)


def spread_warning(label, spread_percent, program=None, configuration=None) -> Optional[Warning]:
    if spread_percent <= SPREAD_WARNING_PERCENT:
        return None
    return Kind.SPREAD.warning(
        "%s's runs spread by %.1f%%, more than %g%%: the machine was busy or its speed changed; "
        "run again on a quiet machine, or with more runs"
        % (label, spread_percent, SPREAD_WARNING_PERCENT), program, configuration,
        round(spread_percent, 1))


def judge_run(program, finished, period_ms, vsync, timeout=None, compositor=None):
    """A finished run (execute.Finished) of a program (report.Benchmark):
    its parsed report, why it failed (or None), whether its swaps paced its
    frames (None when it failed), and its warnings. period_ms: the refresh
    period its window's swaps wait for, or None."""
    parsed = parse_report(program, finished.stdout)
    warnings = []
    was_paced = None
    if finished.error:
        failure = "could not be started: " + finished.error
    elif finished.timed_out:
        failure = "did not finish within %g s (--timeout) and was stopped" % timeout
    elif finished.exit_status != 0:
        failure = ("exited with status %d" % finished.exit_status if finished.exit_status > 0
                   else "was ended by signal %d" % -finished.exit_status)
    else:
        failure = parsed.problem
    if parsed.report is not None and failure is None:
        was_paced = paced(parsed.report)
        warnings += filter(None, (pacing_warning(parsed.report, program.name),
                                  vsync_warning(parsed.report, period_ms, vsync, compositor,
                                                program.name)))
    return parsed, failure, was_paced, warnings


def variable_warnings(env, assignments=()):
    """The driver variables a configuration's processes got whose family
    fillrate knows and which are none of its variables: each with the one
    it may have meant. Set by the configuration (`assignments`), or else
    by the environment fillrate ran in."""
    found = []
    for name in sorted(k for k, v in env.items() if v is not None and variables.unknown(k)):
        meant = variables.nearest(name)
        found.append(Kind.UNKNOWN_VARIABLE.warning(
            "%s, set by %s, is no variable of %s that fillrate knows: %s; a driver ignores a "
            "variable it does not know, and draws as it would without it" % (
                name, "the configuration" if name in assignments else "the environment",
                variables.family(name), "did you mean %s?" % meant if meant else "a typo?")))
    return found


# Several configurations ----------------------------------------------------

def did_not_take(a, b, same=None) -> Optional[Warning]:
    """The one answer to whether a candidate's build took: two
    configurations' records (of one file or two) whose processes got a
    variable choosing the driver set differently, and whose probes found
    the same driver builds and GL strings all the same (`same`, by default
    as their driver files say): the choice did not take."""
    if same is None:
        same = same_driver(a, b)
    def setting(c):
        found = {k: v for k, v in c.environment.items() if k != "DISPLAY"}
        found.update(c.assignments)
        return found

    sa, sb = setting(a), setting(b)
    # A typo is no change at all: no driver reads it.
    differ = [k for k in sorted(set(sa) | set(sb))
              if sa.get(k) != sb.get(k) and not variables.typo(k)]
    if not same or not any(k in DRIVER_CHOICE or variables.unknown(k) for k in differ):
        return None
    if a.programs != b.programs:
        differ.append("--programs")
    paths_a = sorted(f["path"] for f in a.driver_files)
    paths_b = sorted(f["path"] for f in b.driver_files)
    where = "" if paths_a == paths_b else (
        " (the same builds, by build-id, at other paths: %s against %s)"
        % (", ".join(sorted(set(paths_b) - set(paths_a))) or "-",
           ", ".join(sorted(set(paths_a) - set(paths_b))) or "-"))
    unread = unread_variables(b)
    return Kind.SAME_DRIVER.warning(
        "configurations %s and %s drew with the same driver%s: they differ only in %s%s"
        % (b.name, a.name, where, ", ".join(differ) or "their names",
           "; %s set %s, which %s does not read" % (b.name, ", ".join(unread), drawn_by(b))
           if unread else ""), configuration=b.name)


def unread_variables(c):
    """The variables a configuration set that the driver it drew with does
    not read: typos, and those of another driver."""
    return [k for k, v in sorted(c.assignments.items()) if variables.typo(k) or (
        variables.names_driver(k, v) and not variables.drew(variables.names_driver(k, v), c.gl))]


def drawn_by(c):
    return c.gl.get("software_rasteriser") or c.gl.get("renderer") or "its driver"


def absent_driver_warning(c) -> Optional[Warning]:
    """A configuration that set variables for a driver that did not draw
    it: the machine lacks that driver, or the choice fell back to
    another. Its runs would measure another driver than it names."""
    if c.failure or not c.gl.get("renderer"):
        return None
    named = {}
    for k, v in sorted(c.assignments.items()):
        driver = variables.names_driver(k, v)
        if driver and not variables.drew(driver, c.gl):
            named.setdefault(driver, []).append("%s=%s" % (k, v))
    if not named:
        return None
    return Kind.ABSENT_DRIVER.warning(
        "configuration %s sets %s, for %s, but drew with %s: the machine lacks %s, or the "
        "choice fell back" % (c.name, ", ".join(a for found in named.values() for a in found),
                              " and ".join(named), drawn_by(c),
                              "that driver" if len(named) == 1 else "those drivers"),
        configuration=c.name)


def rasteriser_mismatch_warning(configurations) -> Optional[Warning]:
    software = [c for c in configurations if c.gl.get("software_rasteriser")]
    if not software or len(software) == len(configurations):
        return None
    gpu = [c.name for c in configurations if not c.gl.get("software_rasteriser")]
    return Kind.CPU_AGAINST_GPU.warning(
        "%s draw%s with a software rasteriser (%s) while %s draw%s on a GPU: the comparison is "
        "of the CPU against the GPU" % (", ".join(c.name for c in software),
                                        "s" if len(software) == 1 else "",
                                        software[0].gl["software_rasteriser"], ", ".join(gpu),
                                        "s" if len(gpu) == 1 else ""))


# The machine's state -------------------------------------------------------

CLOCK_CHANGE = 0.05      # of a GPU's clock, between runs or configurations
BUSY_CORES = 1.0         # used by other processes, that a software rasteriser's run feels
STEAL_CORES = 0.5        # taken by a virtual machine's host,
STEAL_SECONDS = 2.0      # over at least this long: the kernel counts it in ticks
LOW_LEVELS = ("low", "profile_min_sclk", "profile_min_mclk")   # amdgpu's levels that hold it


def governor_warning(state, software) -> Optional[Warning]:
    governor = (state or {}).get("cpu", {}).get("governor")
    if not software or governor in (None, "performance"):
        return None
    return Kind.GOVERNOR.warning(
        "the CPU frequency governor is %s, not performance, while a software rasteriser draws: "
        "the CPU's clock moves its score (cpupower frequency-set -g performance)" % governor)


def busy_warning(cores, what, software=True, machine_cores=None) -> Optional[Warning]:
    """Other processes' load before or during a run: a software rasteriser
    needs every core, a GPU run one (of `machine_cores`)."""
    if cores is None:
        return None
    limit = BUSY_CORES if software or not machine_cores else max(BUSY_CORES, machine_cores - 1)
    if cores <= limit:
        return None
    return Kind.BUSY.warning("other processes kept %.1f cores busy before %s: its score may be "
                             "low" % (cores, what), figure=cores)


def steal_warning(cores, what, seconds) -> Optional[Warning]:
    """A virtual machine's host taking its CPUs (steal time) over `seconds`."""
    if cores is None or cores <= STEAL_CORES or seconds < STEAL_SECONDS:
        return None
    return Kind.STEAL.warning("the virtual machine's host took %.1f cores from it (steal time) "
                              "%s: its score may be low" % (cores, what), figure=cores)


def disturbed(run) -> list:
    """The kinds of what disturbed a run from outside the configurations,
    as the state recorded before it says: other processes' load in the
    quiet time before it (its busy warning's figure), the host's steal
    then. From that state alone, never from the score, nor from what came
    while it drew (the GPU throttled, the host stole), which a candidate's
    own drawing may cause: a round measured again for those would keep the
    attempts in which it did not, and hide a build that throttles
    (during_run)."""
    found = [Kind.BUSY.value] if any(w.kind is Kind.BUSY for w in run.warnings) else []
    before = run.state_before or {}
    if steal_warning(before.get("steal_cores"), "", before.get("quiet_s") or 0.0):
        found.append(Kind.STEAL.value)
    return found


def busy_machine_warning(runs, attempts) -> Warning:
    """The machine busy: `attempts` attempts in a row each had a run that
    something outside disturbed (`runs`, theirs): what their state saw
    before them, other processes' cores and the host's steal."""
    def most(key):
        found = [(r.state_before or {}).get(key) for r in runs]
        found = [v for v in found if isinstance(v, (int, float))]
        return max(found) if found else None

    others, steal = most("others_cores"), most("steal_cores")
    saw = ", ".join(filter(None, (
        "other processes kept up to %.1f cores busy" % others if others and others > BUSY_CORES
        else None, "the host took up to %.1f cores (steal time)" % steal
        if steal and steal > STEAL_CORES else None))) or "something outside disturbed them"
    return Kind.BUSY.warning(
        "the machine is busy: %d attempts in a row were disturbed (%s before their runs): "
        "no run is measured again for it from here, and the runs are kept as they are, with "
        "their warnings; --wait-quiet waits for a quiet machine before each round"
        % (attempts, saw), figure=others)


def during_run(run) -> list:
    """What came while a run drew and may be its own doing: the GPU
    throttled, the host stole its CPUs."""
    after = run.state_after or {}
    found = [Kind.THROTTLING.value] if (run.state_during or {}).get("throttle_reasons") else []
    if steal_warning(after.get("steal_cores"), "", run.wall_s or 0.0):
        found.append(Kind.STEAL.value)
    return found


def throttled_more_warning(program, name, runs, against, base_runs) -> Optional[Warning]:
    """A configuration whose runs of a program were throttled (or lost CPU
    to the host) while they drew more often than the first's, beyond
    chance (an exact binomial test of which of the two the disturbed runs
    fell to, at 5%): the difference its ratio shows may be its own doing,
    which measuring again would have hidden."""
    k, k_base = (sum(1 for r in found if during_run(r)) for found in (runs, base_runs))
    n, n_base = len(runs), len(base_runs)
    if not n or not n_base or k * n_base <= k_base * n or \
            stats.binomial_two_sided(k, k + k_base, n / (n + n_base)) >= stats.ALPHA:
        return None
    return Kind.THROTTLED_MORE.warning(
        "%s: %s was throttled or lost CPU to the host while it drew in %d of %d runs, %s in %d "
        "of %d (exact binomial p = %.3f): its ratio may include throttling of its own" % (
            program, name, k, n, against, k_base, n_base,
            stats.binomial_two_sided(k, k + k_base, n / (n + n_base))), program, name,
        figure=k / n)


def other_gpu_warning(gpus, drew) -> Optional[Warning]:
    """GPUs that drew in no configuration, and how to choose one; `drew`,
    the cards that did."""
    others = [g for g in gpus if g.get("card") not in drew and g.get("driver") not in NOT_GPUS]
    if not others or not drew:
        return None
    return Kind.OTHER_GPU.warning("this machine has %s that drew in no configuration: %s" % (
        "another GPU" if len(others) == 1 else "%d other GPUs" % len(others),
        "; ".join("%s (%s%s): choose it with %s" % (
            g.get("card"), g.get("driver"), ", " + g["slot"] if g.get("slot") else "",
            "__NV_PRIME_RENDER_OFFLOAD=1 __GLX_VENDOR_LIBRARY_NAME=nvidia"
            if g.get("driver") == "nvidia" else
            "DRI_PRIME=pci-%s" % g["slot"].replace(":", "_").replace(".", "_")
            if g.get("slot") else "DRI_PRIME") for g in others)))


ANY_GPU = "any"   # the card of a configuration whose drawing GPU is not known


def run_clocks(run):
    """The GPU clocks a run is judged by: (under load, [(card, driver,
    MHz)]), the median of the samples of the GPU that drew while it drew,
    or, where the file holds none, each GPU's clock read before the run."""
    during = run.state_during or {}
    if during:
        median = (during.get("clock_mhz") or {}).get("median")
        return True, [(during.get("card"), during.get("driver"), median)] if median else []
    return False, [(g.get("card"), g.get("driver"), g["clock_mhz"])
                   for g in (run.state_before or {}).get("gpus", []) if g.get("clock_mhz")]


def gpu_state_warnings(runs, drew=None) -> list:
    """Of the GPU that drew each run (`drew`: {configuration: card}, None
    for the CPU, ANY_GPU where not known; a configuration not in it, or
    drew None, looks at every GPU): its clock (run_clocks) that moved by
    more than 5% between runs of a program, a power level that holds it
    low, and throttling while it drew (or before, without samples)."""
    clocks, found = {}, []

    def once(line):
        if line not in found:
            found.append(line)

    for run in runs:
        card_of = (drew or {}).get(run.configuration, ANY_GPU)
        if card_of is None:
            continue   # the CPU drew
        during = run.state_during or {}
        gpus = [g for g in (run.state_before or {}).get("gpus", [])
                if card_of == ANY_GPU or g.get("card") == card_of]
        for gpu in gpus:
            card = "%s (%s)" % (gpu.get("card"), gpu.get("driver"))
            level = gpu.get("power_level")
            if level in LOW_LEVELS or (level == "manual" and gpu.get("sclk_level") == 0 and
                                       gpu.get("sclk_levels", 0) > 1):
                once(Kind.POWER_LEVEL.warning(
                    "the power level of %s is %s: its clock is held down "
                    "(power_dpm_force_performance_level)" % (card, level)))
            if not during and gpu.get("throttle_reasons"):
                once(Kind.THROTTLING.warning(
                    "%s was throttled (%s) before %s run %d: its clock was held down"
                    % (card, ", ".join(gpu["throttle_reasons"]), run.program, run.run),
                    run.program, run.configuration))
        if during and (card_of == ANY_GPU or during.get("card") == card_of) \
                and during.get("power_capped"):
            once(Kind.POWER_CAP.warning(
                "%s held its clock at its power limit while %s drew (software power cap): a GPU "
                "under full load does, and its clock is what its power allows" % (
                    "%s (%s)" % (during.get("card"), during.get("driver")), run.program),
                run.program))
        if during and (card_of == ANY_GPU or during.get("card") == card_of) \
                and during.get("throttle_reasons"):
            once(Kind.THROTTLING.warning(
                "%s was throttled while %s run %d drew (%s): its clock was held down"
                % ("%s (%s)" % (during.get("card"), during.get("driver")), run.program, run.run,
                   ", ".join(during["throttle_reasons"])), run.program, run.configuration))
        for card, driver, mhz in run_clocks(run)[1]:
            if card_of == ANY_GPU or card == card_of:
                clocks.setdefault(("%s (%s)" % (card, driver), run.program), []).append(mhz)
    for (card, program), values in clocks.items():
        if max(values) > (1 + CLOCK_CHANGE) * min(values):
            once(Kind.CLOCKS.warning(
                "the clock of %s ranged from %g to %g MHz between %s's runs: the score moves "
                "with it; fix its clock or power level" % (card, min(values), max(values),
                                                           program), program))
    return found


def pin_moved_warnings(configurations, runs) -> list:
    """Of each configuration whose clocks --pin-clocks held: a run whose
    GPU still moved its clock by more than 5% while it drew (a reading of
    0, i915's GPU asleep in RC6, is no clock)."""
    pinned = {c.name for c in configurations if (c.pin or {}).get("pinned")}
    found = []
    for run in runs:
        during = run.state_during or {}
        clock = during.get("clock_mhz") or {}
        if run.configuration not in pinned or not clock.get("min") or not clock.get("max"):
            continue
        if clock["max"] > (1 + CLOCK_CHANGE) * clock["min"]:
            found.append(Kind.PIN_MOVED.warning(
                "%s (%s) was pinned, but its clock moved from %g to %g MHz while %s run %d drew"
                % (during.get("card"), during.get("driver"), clock["min"], clock["max"],
                   run.program, run.run), run.program, run.configuration,
                round(clock["max"] / clock["min"] - 1, 3)))
    return found


def pin_differs_warning(sides) -> Optional[Warning]:
    """Sides (label, configuration) of which some were measured with
    pinned clocks and others not."""
    pinned = [label for label, c in sides if (c.pin or {}).get("pinned")]
    loose = [label for label, c in sides if not (c.pin or {}).get("pinned")]
    if not pinned or not loose:
        return None
    return Kind.PIN_DIFFERS.warning(
        "%s measured with pinned clocks and %s not: the clocks differ between the sides as "
        "well as what was changed" % (_named(pinned, "was", "were"),
                                      _named(loose, "was", "were")))


def pin_lost_warning(lost, program, configuration) -> Optional[Warning]:
    """A run during which the clocks' holder ended (`lost`: how, or None
    while it holds them)."""
    if not lost:
        return None
    return Kind.PIN_LOST.warning("%s while this run drew: its clocks were not pinned for all of "
                                 "it" % lost, program, configuration)


def _named(labels, one, several):
    return "%s %s" % (", ".join(labels), one if len(labels) == 1 else several)


# The plain texts of older files ---------------------------------------------

# What each check's text began with, or held, before warnings kept their
# kind: a file of fillrate 0.1.0 holds only the text.
