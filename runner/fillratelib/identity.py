"""What will draw, as the probe saw it: the identity lines a session
prints, and the warnings that come with them."""
from . import checks, context, displays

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


def lines(windows, keep_vsync, server, why, driver_files=()):
    first = next(iter(windows.values()))
    kind = checks.software_rasteriser(first.renderer)
    found = [
        "Display: %s %s, %s (%s)" % (server_name(server.kind, first), server.display,
                                     first.x_server, why),
        "GL vendor: %s" % first.vendor,
        "GL renderer: %s" % first.renderer,
        "GL version: %s" % first.version,
        "Software rasteriser: %s" % ("yes (%s)" % kind if kind else "no"),
    ]
    if driver_files:
        found.append("Driver files: %s" % ", ".join(f["path"] for f in driver_files))
    for program, w in windows.items():
        found.append("%s window: framebuffer %dx%d, score counts %dx%d, depth %d bits, "
                     "empty swap %.2f ms" % ((program,) + w.framebuffer + w.counted
                                             + (w.depth_bits, w.swap_ms)))
    found.append("Monitor refresh: %s" % checks.refresh_text(refresh_hz(windows),
                                                           waiting_period(windows)))
    found.append("Swap interval: %s" % ("can be set (%s)" % ", ".join(first.swap_control)
                                        if first.swap_control
                                        else "cannot be set (no GLX swap-control extension)"))
    found.append("Vsync: %s" % ("left at the platform's default (--keep-vsync)" if keep_vsync
                                else "off for the runs (%s)" % " ".join(
                                    "%s=%s" % kv for kv in context.VSYNC_OFF.items())))
    return found


def warnings(windows, nodes):
    found = []
    first = next(iter(windows.values()))
    cpu = checks.cpu_warning(first.renderer, nodes)
    if cpu:
        found.append(cpu)
    period = waiting_period(windows)
    for program, w in windows.items():
        found += filter(None, (checks.framebuffer_warning(program, w.counted, w.framebuffer),
                               checks.swap_warning(program, w, period)))
    return found
