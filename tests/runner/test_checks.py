"""The checks that warn of what a figure cannot be trusted for, each from
what it looks at: the renderer, the display, the machine's load, the
window, the swaps' pacing and the refresh, the runs' spread."""
import math

import pytest

from fillratelib.base import context
from fillratelib.machine import drivers
from fillratelib.verdict import checks
from fillratelib.base.programs import Report
from fillratelib.run.probe import parse_probe
from helpers import PROBE_OUTPUT



@pytest.mark.parametrize("renderer, kind", [
    ("llvmpipe (LLVM 15.0.6, 256 bits)", "llvmpipe"),
    ("softpipe", "softpipe"),
    ("Software Rasterizer", "swrast"),
    ("zink (llvmpipe (LLVM 15.0.6, 256 bits))", "zink over lavapipe"),
    ("zink (Lavapipe)", "zink over lavapipe"),
    ("NVIDIA GeForce RTX 3080/PCIe/SSE2", None),
    ("AMD Radeon RX 6800 (navi21, LLVM 15.0.6, DRM 3.49, 6.1.0-13-amd64)", None),
    ("Mesa Intel(R) UHD Graphics 620 (KBL GT2)", None),
    ("zink (AMD Radeon RX 6800 (RADV NAVI21))", None),
    ("D3D12 (Microsoft Basic Render Driver)", "the D3D12 Basic Render Driver"),
    ("D3D12 (NVIDIA GeForce RTX 3080)", None),
])
def test_software_rasteriser(renderer, kind):
    assert drivers.software_rasteriser(renderer) == kind


@pytest.mark.parametrize("renderer, virtual", [
    ("virgl (AMD Radeon RX 6800 (radeonsi, navi21))", "virgl, the host's GPU through virtio"),
    ("SVGA3D; build: RELEASE;  LLVM;", "SVGA3D, VMware's"),
    ("AMD Radeon RX 6800 (radeonsi, navi21)", None),
])
def test_virtual_gpus_are_named(renderer, virtual):
    assert drivers.virtual_gpu(renderer) == virtual


@pytest.mark.parametrize("display, warned", [
    ("localhost:10.0", True), ("gpu-box:0", True), (":0", False), (":1.0", False),
    ("unix:0", False), ("/tmp/launch-x/org.xquartz:0", False), (None, False)])
def test_a_remote_display_is_warned_of(display, warned):
    warning = checks.remote_display_warning(display)
    assert (warning is not None) is warned
    if warned:
        assert "the frames travel over the network" in warning


@pytest.mark.parametrize("cores, software, machine, warned", [
    (1.5, True, 15, True),      # llvmpipe needs every core
    (1.5, False, 15, False),    # a GPU run needs one
    (14.5, False, 15, True),
    (1.5, False, None, True),
])
def test_busy_by_what_the_run_needs(cores, software, machine, warned):
    assert (checks.busy_warning(cores, "this run", software, machine) is not None) is warned


@pytest.mark.parametrize("cores, seconds, warned", [(4.5, 35.0, True), (0.3, 35.0, False),
                                                     (4.5, 0.05, False)])
def test_steal_time_is_named(cores, seconds, warned):
    warning = checks.steal_warning(cores, "during this run", seconds)
    assert (warning is not None) is warned
    if warned:
        assert warning.startswith("the virtual machine's host took 4.5 cores from it (steal "
                                  "time) during this run")


@pytest.mark.parametrize("node, renderer, warned", [
    (True, "llvmpipe (LLVM 15.0.6, 256 bits)", True),
    (False, "llvmpipe (LLVM 15.0.6, 256 bits)", False),
    (True, "AMD Radeon RX 6800 (navi21)", False),
])
def test_cpu_warning_looks_for_render_nodes(tmp_path, node, renderer, warned):
    (tmp_path / "card0").touch()
    if node:
        (tmp_path / "renderD128").touch()
    nodes = drivers.render_nodes(str(tmp_path))
    assert nodes == ([str(tmp_path / "renderD128")] if node else [])
    warning = checks.cpu_warning(renderer, nodes)
    assert (warning is not None) == warned
    if warned:
        assert warning.startswith("measuring the CPU, not the GPU")
        assert "DRI_PRIME=1" in warning and "__NV_PRIME_RENDER_OFFLOAD=1" in warning


@pytest.mark.parametrize("counted, framebuffer, factor, words", [
    ((1280, 1024), (1280, 1024), 1.0, None),
    ((1280, 1024), (1280, 740), 1280 * 1024 / (1280 * 740), "1.38x too high"),
    ((800, 600), (1600, 1200), 0.25, "0.25x the real rate, too low"),
    ((1280, 1024), (0, 0), math.inf, "too high"),
])
def test_framebuffer_factor(counted, framebuffer, factor, words):
    assert checks.score_factor(counted, framebuffer) == pytest.approx(factor)
    warning = checks.framebuffer_warning("pixel_rate", counted, framebuffer)
    assert (warning is None) == (words is None)
    if words:
        assert words in warning


@pytest.mark.parametrize("used, frames, paced", [
    (3.02919, 97, True),     # a 31 ms frame past three seconds
    (5.5, 3, True),          # long frames of a slow machine: 3 + 2 x 1.83 s
    (12.09, 30, False),      # zink: 3 + 2 x 0.4 s is far short of 12 s
    (3.9, 100, False),
    (3.05, 1000, True),      # 3 ms frames: one late swap is no queue
    (3.2, 1000, False),
])
def test_pacing(used, frames, paced):
    assert checks.paced(Report("TexFillTest", frames, 5, used, 1.0)) is paced


def swaps(program, times):
    """A window of the sample probe output with these empty swaps (ms)."""
    window = parse_probe(PROBE_OUTPUT)[program]
    return window._replace(swap_times=tuple(times), swap_ms=sorted(times)[len(times) // 2])


def paced(period_ms, n=30, late=3):
    """Swaps that wait for a refresh: a period each, a few of them a second
    one (the present came too late), one short (the first)."""
    return [0.4 * period_ms] + [period_ms * 0.997] * (n - 1 - late) + [2 * period_ms] * late


def scattered(low, high, n=30):
    return [low + (high - low) * i / (n - 1) for i in range(n)]


# (pixel window's swaps, texel window's swaps, the monitor's rate) and the
# rate they wait for. Measured: a paced display's swaps of 16.67 ms in both
# windows; a slow software present under weston at 60 Hz, 10.22 ms for the
# 1280x1024 window and 2.7 times less for the 800x600 one; unpaced swaps of
# 0.16 to 2 ms.
@pytest.mark.parametrize("pixel, texel, hz, waits_hz", [
    (paced(16.667), paced(16.667), 60, 60),
    (paced(16.667), paced(16.667), 0, 60),
    (paced(13.333), paced(13.333), 0, 75),
    (paced(13.333), paced(13.333), 75, 75),
    (paced(6.944), paced(6.944), 144, 144),
    (paced(6.944), paced(6.944), 0, 144),
    ([0.2] * 30, paced(16.667), 60, 60),           # pixel_rate's own swap interval 0 holds
    ([10.22] * 30, [3.79] * 30, 60, None),         # a slow present scales with the window
    ([10.22] * 30, [3.79] * 30, 0, None),
    (scattered(8.25, 16.29), scattered(3.0, 6.0), 60, None),  # ... and scatters, under load
    (scattered(8.25, 16.29), scattered(3.0, 6.0), 0, None),
    ([0.38] * 30, [0.16] * 30, 60, None),          # unpaced swaps
    ([0.38] * 30, [0.16] * 30, 0, None),
    (scattered(0.16, 2.0), scattered(0.16, 2.0), 0, None),
    (paced(16.667), paced(16.667), 144, None),     # not the monitor's period
])
def test_swaps_that_wait_for_the_display(pixel, texel, hz, waits_hz):
    windows = [swaps("pixel_rate", pixel), swaps("texel_rate", texel)]
    period = checks.waiting_period_ms(windows, hz)
    if waits_hz is None:
        assert period is None
        assert checks.refresh_text(hz, period) == ("%d Hz" % hz if hz else "unknown")
    else:
        assert 1000 / period == pytest.approx(waits_hz, rel=0.01)
        assert checks.window_waits(windows[1], period)
        if not hz:
            assert checks.refresh_text(hz, period) == (
                "unknown; swaps take %.1f ms: waiting for a %d Hz display, it seems"
                % (0.997 * 1000 / waits_hz, waits_hz))


def texel_report(frame_ms):
    return Report("TexFillTest", 96, 20, 96 * frame_ms / 1000, 1.0)


# The best trial's frame time, the period the window's swaps wait for (None:
# they do not), and whether the run is called refresh-bound. Measured at
# 60 Hz: paced frames mixing one and two periods gave 31.58 ms (1.895
# periods); unpaced frames took 24.6 to 37 ms.
@pytest.mark.parametrize("frame_ms, period_ms, warned", [
    (31.58, 16.667, True),
    (33.33, 16.667, True),
    (25.0, 16.667, True),     # off every multiple, still bounded by the refresh
    (16.9, 16.667, True),
    (12.0, 16.667, False),    # quicker than a period: not waiting
    (25.27, 13.333, True),    # 75 Hz
    (13.1, 13.333, True),
    (10.5, 6.944, True),      # 144 Hz
    (5.0, 6.944, False),
    (24.6, None, False),
    (33.33, None, False),
    (37.0, None, False),
])
def test_refresh_bound_runs(frame_ms, period_ms, warned):
    advice = {(context.VSYNC_KEPT, None): "run fillrate run without --keep-vsync",
              (context.VSYNC_TURNED_OFF, None): "the driver ignored vblank_mode=0",
              (context.VSYNC_OWN, None): "the configuration sets vblank_mode or "
                                         "__GL_SYNC_TO_VBLANK",
              (context.VSYNC_TURNED_OFF, "weston"): "weston makes the swaps wait for its own "
                                                    "refresh whatever the driver's setting"}
    for (vsync, compositor), words in advice.items():
        warning = checks.vsync_warning(texel_report(frame_ms), period_ms, vsync, compositor)
        assert (warning is not None) is warned
        if warned:
            assert "%.2f refresh periods at %.0f Hz" % (frame_ms / period_ms,
                                                       1000 / period_ms) in warning
            assert words in warning


def test_spread_warning():
    assert checks.spread_warning("pixel_rate", 5.0) is None
    assert "5.1%" in checks.spread_warning("pixel_rate", 5.1)
