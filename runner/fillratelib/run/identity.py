"""What will draw, as the probe saw it: a configuration's record, the
identity lines a session prints, and the warnings that come with them."""
import re
from typing import NamedTuple, Optional

from ..base import context
from ..machine import drivers
from ..machine.gpu import ON_CPU, drew_on
from ..record import results
from . import displays
from ..verdict import checks, wording

XVFB_RUN = 'xvfb-run -a -s "-screen 0 %dx%dx24" fillrate run' % (displays.WIDTH, displays.HEIGHT)
XVFB_IS_CPU = ("Xvfb always renders on the CPU (llvmpipe): that measures the CPU, "
               "not the GPU")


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


PROBE_LINES = 5   # of a failed probe's standard error shown from its start, and from its end


def loader_cause(stderr, assignments):
    """What the GL loader said kept a driver from loading, in words, or
    None: a driver file missing or unloadable, a driver it could not
    start (with the configuration's variable that chose it)."""
    found = re.search(r"MESA-LOADER: failed to open \S+: (.+?)(?: \(search paths .*)?$",
                      stderr, re.M)
    if found:
        return "a driver file could not be loaded: %s" % found.group(1)
    found = re.search(r"failed to load driver: (\S+)", stderr)
    if not found:
        return None
    chose = [k for k in ("GALLIUM_DRIVER", "MESA_LOADER_DRIVER_OVERRIDE") if k in assignments]
    words = "Mesa could not start its %s driver" % found.group(1)
    if "GALLIUM_DRIVER" in chose:
        words += " (GALLIUM_DRIVER=%s: a driver this Mesa was built with?)" % \
            assignments["GALLIUM_DRIVER"]
    elif chose:
        words += " (MESA_LOADER_DRIVER_OVERRIDE=%s)" % assignments[chose[0]]
    if found.group(1) == "zink" and "glx: failed to create drisw screen" in stderr:
        words += "; on a display without DRI3, such as Xvfb, zink draws over lavapipe with " \
                 "LIBGL_ALWAYS_SOFTWARE=1 GALLIUM_DRIVER=zink"
    return words


def probe_failure(stdout, stderr, display, assignments=()):
    """Why a probe that exited with an error failed, its likely cause
    first where the loader said it, and the lines of its standard error to
    show (its first and last)."""
    why = display_failure(stdout, display)
    cause = loader_cause(stderr, dict(assignments))
    if cause and (stdout.strip().splitlines() or [""])[0] == "Failed to create GLFW window":
        why = "%s, so the display %s gave no OpenGL window" % (cause, display)
    lines = stderr.splitlines()
    if len(lines) > 2 * PROBE_LINES:
        lines = lines[:PROBE_LINES] + ["[%d lines more]" % (len(lines) - 2 * PROBE_LINES)] + \
            lines[-PROBE_LINES:]
    return why, lines


def server_name(kind, window):
    """What the display server is, from how fillrate got it and what the
    probe saw of it."""
    x = "XWayland" if window.xwayland else "X server"
    if kind == displays.WESTON:
        return "weston (headless, private) with %s" % x
    if kind == displays.XVFB:
        return "Xvfb (private)"
    return "%s of DISPLAY" % x


class Sight(NamedTuple):
    """What one probe saw: each program's window (probe.Window), the
    monitor's refresh rate (0 when the display does not say) and the
    refresh period in ms that the empty frames' swaps wait for (None when
    they do not)."""
    windows: dict
    refresh_hz: int
    period_ms: Optional[float]

    @property
    def first(self):
        return next(iter(self.windows.values()))

    def window_period(self, program):
        """The period this program's window's swaps wait for, or None."""
        window = self.windows.get(program)
        return self.period_ms if window and checks.window_waits(window, self.period_ms) \
            else None


def look(windows):
    """The Sight of the probe's windows."""
    refresh_hz = max(w.refresh_hz for w in windows.values())
    return Sight(windows, refresh_hz, checks.waiting_period_ms(windows.values(), refresh_hz))


NVIDIA_FILE = re.compile(r"/dev/nvidia(\d+)")


def held_gpus(window, machine):
    """(device file, GPU) of each of the machine's GPUs whose device file
    the probe's context held, in the order it opened them (Mesa opens the
    display GPU's before the one it renders on): by the device's name the
    probe read (its PCI slot, or a platform device's), an NVIDIA
    /dev/nvidiaN by its device minor."""
    found = []
    for path, name in window.device_files:
        gpu = next((g for g in machine.gpus if name and name in (g.get("slot"),
                                                                 g.get("device"))), None)
        minor = NVIDIA_FILE.fullmatch(path)
        if gpu is None and minor:
            slot = machine.nvidia_slot(int(minor.group(1)))
            gpu = next((g for g in machine.gpus if slot and g.get("slot") == slot), None)
        if gpu is not None and all(gpu is not g for _, g in found):
            found.append((path, gpu))
    return found


def drawing_gpu(window, machine):
    """The GPU the probe's context drew on, among the machine's
    (machine.Machine), and how that was found: (gpu or None, how). Among
    the GPUs it held, the one whose PCI ids the renderer gives
    (GLX_MESA_query_renderer), else an NVIDIA /dev/nvidiaN when the GL
    vendor is NVIDIA's, else the last it opened."""
    if drivers.software_rasteriser(window.renderer):
        return None, ON_CPU
    held = held_gpus(window, machine)
    among = "the GPU its context held" if len(held) == 1 else \
        "the %d GPUs its context held" % len(held)
    ids = window.renderer_ids or {}
    if ids.get("vendor_id"):
        same = [g for _, g in held if (g.get("vendor_id"), g.get("device_id")) ==
                (ids["vendor_id"], ids["device_id"])]
        if same:
            return same[-1], "its PCI ids, as its renderer gives them (GLX_MESA_query_renderer), " \
                "among %s" % among
    if "nvidia" in window.vendor.lower():
        nvidia = [(path, g) for path, g in held if NVIDIA_FILE.fullmatch(path)]
        if nvidia:
            return nvidia[-1][1], "the %s its context opened" % nvidia[-1][0]
    if held:
        return held[-1][1], ("the device file its context opened" if len(held) == 1 else
                             "the last device file its context opened, of %s" % among)
    same = [gpu for gpu in machine.gpus if ids.get("vendor_id") and
            (gpu.get("vendor_id"), gpu.get("device_id")) == (ids["vendor_id"], ids["device_id"])]
    if len(same) == 1:
        return same[0], "its PCI ids (GLX_MESA_query_renderer)"
    return None, ("no device file or PCI ids the probe saw tie it to one of %s"
                  % wording.count(len(machine.gpus), "GPU")) if machine.gpus \
        else "no GPU the kernel shows"


def gpu_record(gpu, how):
    """Which GPU a configuration drew on, as its record keeps it."""
    found = {key: gpu.get(key) for key in ("card", "driver", "slot", "vendor_id", "device_id")} \
        if gpu else {"card": None}
    if gpu and gpu.get("device"):
        found["device"] = gpu["device"]   # on no PCI bus
    found["found_by"] = how
    return found


def drawn_card(record):
    """The card a configuration's record says drew, None when the CPU did,
    checks.ANY_GPU when that is not known."""
    record = record or {}
    if record.get("card") or record.get("found_by") == ON_CPU:
        return record.get("card")
    return checks.ANY_GPU


def configuration(name, assignments, programs, env, sight, server, machine):
    """A configuration's record: what it set, and what its probe saw on
    this machine (machine.Machine)."""
    first = sight.first
    gpu, how = drawing_gpu(first, machine)
    return results.Configuration(
        name=name, assignments=dict(assignments), programs=programs,
        environment=context.relevant_environment(env),
        gl={"vendor": first.vendor, "renderer": first.renderer, "version": first.version,
            "software_rasteriser": drivers.software_rasteriser(first.renderer)},
        display={"name": server_name(server.kind, first),
                 "x_server": first.x_server, "xwayland": first.xwayland,
                 "refresh_hz": sight.refresh_hz,
                 "swaps_wait_hz": None if sight.period_ms is None
                 else round(1000.0 / sight.period_ms, 1),
                 "swap_control": list(first.swap_control)},
        windows={program: results.window_record(w) for program, w in sight.windows.items()},
        renderer_ids=first.renderer_ids,
        driver_files=[drivers.identify(path) for path in drivers.mapped_files(first.mapped)],
        warnings=warnings(sight, machine.nodes, machine.problems,
                          server.display if server.kind == displays.EXISTING else None) +
        checks.variable_warnings(context.relevant_environment(env), assignments),
        gpu=gpu_record(gpu, how))


def failed_configuration(name, assignments, programs, env, failure):
    """The record of a configuration that cannot draw: what it set, and
    `failure`, why (errors.CannotDraw.record)."""
    return results.Configuration(
        name=name, assignments=dict(assignments), programs=programs,
        environment=context.relevant_environment(env),
        gl={"vendor": None, "renderer": None, "version": None, "software_rasteriser": None},
        failure=failure)


def lines(sight, vsync, env, server, why, driver_files=(), gpu=None):
    """The identity lines of a configuration; `vsync`, how its programs get
    their vsync (context.vsync_choice), `env` their environment, `gpu` the
    record of the GPU that drew."""
    first = sight.first
    kind = drivers.software_rasteriser(first.renderer)
    virtual = drivers.virtual_gpu(first.renderer)
    found = [
        "Display: %s %s, %s (%s)" % (server_name(server.kind, first), server.display,
                                     first.x_server, why),
        "GL vendor: %s" % first.vendor,
        "GL renderer: %s" % first.renderer,
        "GL version: %s" % first.version,
        "Software rasteriser: %s" % ("yes (%s)" % kind if kind else
                                     "no (a virtual GPU: %s)" % virtual if virtual else "no"),
    ]
    if gpu:
        found.append("Drew on: %s" % drew_on(gpu, first.renderer))
    if driver_files:
        found.append("Driver files: %s" % ", ".join(f["path"] for f in driver_files))
    for program, w in sight.windows.items():
        found.append("%s window: framebuffer %dx%d, score counts %dx%d, depth %d bits, "
                     "empty swap %.2f ms" % ((program,) + w.framebuffer + w.counted
                                             + (w.depth_bits, w.swap_ms)))
    found.append("Monitor refresh: %s" % checks.refresh_text(sight.refresh_hz, sight.period_ms))
    found.append("Swap interval: %s" % ("can be set (%s)" % ", ".join(first.swap_control)
                                        if first.swap_control
                                        else "cannot be set (no GLX swap-control extension)"))
    values = " ".join("%s=%s" % (k, env[k]) for k in context.VSYNC_OFF if k in env)
    found.append("Vsync: %s" % {
        context.VSYNC_KEPT: "left at the platform's default (--keep-vsync)",
        context.VSYNC_OWN: "as the configuration sets it (%s)" % values}.get(
            vsync, "off for the runs (%s)" % values))
    return found


def warnings(sight, nodes, problems=None, display=None):
    found = list(filter(None, [checks.cpu_warning(sight.first.renderer, nodes, problems),
                               checks.remote_display_warning(display)]))
    for program, w in sight.windows.items():
        found += filter(None, (checks.framebuffer_warning(program, w.counted, w.framebuffer),
                               checks.swap_warning(program, w, sight.period_ms)))
    return found
