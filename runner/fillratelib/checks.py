"""What makes a figure untrustworthy, each as a plain test with its
warning text."""
from typing import Optional

from .report import TRIAL_SECONDS

SOFTWARE_RENDERERS = ("llvmpipe", "softpipe", "swrast", "software rasterizer", "lavapipe")
REFRESH_TOLERANCE = 0.03     # of the refresh period
PACING_FRAMES = 2            # mean frame times a trial may run past its three seconds
SPREAD_WARNING_PERCENT = 5.0
GPU_CHOICE = ("run on the GPU's own X server, or choose the GPU with DRI_PRIME=1 (Mesa) or "
              "__NV_PRIME_RENDER_OFFLOAD=1 __GLX_VENDOR_LIBRARY_NAME=nvidia (NVIDIA)")


def software_rasteriser(renderer) -> Optional[str]:
    """The software rasteriser that the renderer string names, if any:
    llvmpipe, softpipe, swrast, and zink over lavapipe (which names the
    llvmpipe device inside)."""
    text = renderer.lower()
    for name in SOFTWARE_RENDERERS:
        if name in text:
            kind = "swrast" if name == "software rasterizer" else name
            return "zink over lavapipe" if text.startswith("zink") else kind
    return None


def cpu_warning(renderer, render_nodes) -> Optional[str]:
    """A software rasteriser while the machine has a GPU render node."""
    kind = software_rasteriser(renderer)
    if kind is None or not render_nodes:
        return None
    return ("measuring the CPU, not the GPU: the renderer is %s, a software rasteriser, while "
            "this machine has a GPU (%s); %s" % (kind, ", ".join(render_nodes), GPU_CHOICE))


def score_factor(counted, framebuffer) -> float:
    """By how much the score overstates the rate when the framebuffer is
    not the counted size: counted pixels over drawn pixels."""
    drawn = framebuffer[0] * framebuffer[1]
    return float("inf") if drawn == 0 else counted[0] * counted[1] / drawn


def framebuffer_warning(program, counted, framebuffer) -> Optional[str]:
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
    return ("%s's framebuffer is %s, %s the %dx%d its score counts: %s (give it a screen "
            "of at least %dx%d)" % (program, size, how, counted[0], counted[1], effect,
                                     counted[0], counted[1]))


def paced(report) -> bool:
    """Whether the swaps paced the frames: a trial ends at the first frame
    that starts after three seconds, so its used time passes three seconds
    by about one frame. Far more means frames were queued and the swap
    returned before their work was done."""
    return report.used_time <= TRIAL_SECONDS + PACING_FRAMES * report.frame_time


def pacing_warning(report) -> Optional[str]:
    if paced(report):
        return None
    return ("the buffer swaps did not pace the frames (used time %.2f s for %d frames of %.1f "
            "ms): the driver queued frames, so the score is not trustworthy on this driver"
            % (report.used_time, report.frame_count, 1000 * report.frame_time))


def near_refresh_multiple(frame_time, refresh_hz) -> bool:
    """Whether a frame time lies within 3% of a refresh period of a whole
    multiple of it. (3% of the multiple itself would pass every frame
    longer than about 17 periods.)"""
    if not refresh_hz or refresh_hz <= 0 or frame_time <= 0:
        return False
    period = 1.0 / refresh_hz
    multiple = max(1, round(frame_time / period)) * period
    return abs(frame_time - multiple) <= REFRESH_TOLERANCE * period


def swaps_wait_for_display(swap_ms, refresh_hz) -> bool:
    """Whether empty frames' swaps took about a refresh period or more."""
    if swap_ms is None or not refresh_hz:
        return False
    return swap_ms >= 0.5 * 1000.0 / refresh_hz


def swap_warning(program, swap_ms, refresh_hz) -> Optional[str]:
    if not swaps_wait_for_display(swap_ms, refresh_hz):
        return None
    return ("%s's empty frames' swaps take %.1f ms, about a refresh period at %d Hz: they wait "
            "for the display" % (program, swap_ms, refresh_hz))


def vsync_warning(report, refresh_hz, swap_ms) -> Optional[str]:
    """The best trial's frame time on a multiple of the refresh period,
    unless the probe saw this window's swaps return well within a period
    (then the calibration's 33 to 34 ms window, which holds two periods at
    60 Hz, explains it)."""
    if not near_refresh_multiple(report.frame_time, refresh_hz):
        return None
    if swap_ms is not None and not swaps_wait_for_display(swap_ms, refresh_hz):
        return None
    return ("the best trial's frames took %.2f ms, a multiple of the %g Hz refresh period: the "
            "swaps were probably waiting for the display, and the score may be up to half the "
            "real rate" % (1000 * report.frame_time, refresh_hz))


def spread_warning(program, spread_percent) -> Optional[str]:
    if spread_percent <= SPREAD_WARNING_PERCENT:
        return None
    return ("%s's runs spread by %.1f%%, more than %g%%: the machine was busy or its speed "
            "changed; run again on a quiet machine, or with more runs"
            % (program, spread_percent, SPREAD_WARNING_PERCENT))
