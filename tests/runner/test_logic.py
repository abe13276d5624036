"""The runner's plain logic: reports, warnings, the probe's output, the
environments and the choice of display."""
import math
import os
import subprocess

import pytest

from fillratelib.base import context
from fillratelib.machine import drivers
from fillratelib.run import displays, identity
from fillratelib.verdict import checks
from fillratelib.run.execute import Finished
from fillratelib.run.probe import ProbeError, parse_probe
from fillratelib.base.programs import PIXEL_RATE, PROGRAMS, TEXEL_RATE, TRIAL_SECONDS, Report, \
    parse_report
from helpers import PIXEL_REPORT, PROBE_OUTPUT, SHADERS_MISSING, TEXEL_REPORT, ZINK_REPORT


@pytest.mark.skipif(not os.environ.get("FILLRATE_FACTS"), reason="needs FILLRATE_FACTS, "
                    "the build's benchmark_facts")
def test_the_runner_knows_the_programs_as_they_are_built():
    """The runner's table of the programs matches their own headers, as a
    program built from them prints it."""
    printed = subprocess.run([os.environ["FILLRATE_FACTS"]], stdout=subprocess.PIPE, text=True,
                             check=True).stdout
    assert printed.splitlines() == ["%s %s %s %d %d %d %g" % (
        p.name, p.test, p.unit, p.width, p.height, p.samples, TRIAL_SECONDS) for p in PROGRAMS]


@pytest.mark.parametrize("program, output, problem, messages", [
    (PIXEL_RATE, PIXEL_REPORT, None, 0),
    (TEXEL_RATE, TEXEL_REPORT, None, 0),
    (TEXEL_RATE, ZINK_REPORT, None, 0),
    (TEXEL_RATE, "", "printed no report", 0),
    (TEXEL_RATE, "Failed to initialize GLFW\n", "printed no report", 1),
    (TEXEL_RATE, "Texture failed to load at path:/d/128NO3.jpg\n"
                 "Failed to initialize testTexFillTest!\n", "printed no report", 2),
    (PIXEL_RATE, TEXEL_REPORT, "printed a malformed report", 5),          # the other program's
    (PIXEL_RATE, PIXEL_REPORT.replace("GPixels/s", " GPixels/s"), "printed a malformed report", 5),
    (PIXEL_RATE, PIXEL_REPORT.replace("frame count: 97", "frame count: 0"),
     "printed a malformed report", 0),
    (PIXEL_RATE, PIXEL_REPORT.replace("3.12713", "nan"), "printed a malformed report", 0),
    (PIXEL_RATE, PIXEL_REPORT.replace("3.12713", "3.2"),
     "printed a report whose score does not follow from its counts", 0),
    (PIXEL_RATE, PIXEL_REPORT[:-1], None, 0),                            # no final newline
    (TEXEL_RATE, SHADERS_MISSING + TEXEL_REPORT, "printed messages before its report", 8),
    (PIXEL_RATE, PIXEL_REPORT.replace("97", "9" * 400), "printed a malformed report", 5),
    (PIXEL_RATE, PIXEL_REPORT.replace("97", "9" * 5000), "printed a malformed report", 5),
])
def test_report_parsing(program, output, problem, messages):
    parsed = parse_report(program, output)
    if problem is None:
        assert parsed.problem is None
        assert parsed.report.name == program.test
    else:
        assert parsed.problem.startswith(problem)
    assert len(parsed.messages) == messages


def test_report_fields():
    report = parse_report(PIXEL_RATE, PIXEL_REPORT).report
    assert report == Report("PixelFillTest", 97, 80, 3.02919, 3.12713)
    assert report.frame_time == pytest.approx(3.02919 / 97)


def finished(stdout, status=0, error=None):
    return Finished(status, stdout, "", 40.0, error)


@pytest.mark.parametrize("run, failure, paced, warning", [
    (finished(PIXEL_REPORT), None, True, None),
    (finished(ZINK_REPORT), None, False, "the buffer swaps did not pace the frames"),
    (finished(PIXEL_REPORT, 255), "exited with status 255", None, None),
    (finished(PIXEL_REPORT, -2), "was ended by signal 2", None, None),
    (finished("", None, "pixel_rate: No such file or directory"),
     "could not be started: pixel_rate: No such file or directory", None, None),
    (finished(SHADERS_MISSING + PIXEL_REPORT), "printed messages before its report", None, None),
])
def test_judging_a_run(run, failure, paced, warning):
    program = TEXEL_RATE if "TexFillTest" in run.stdout else PIXEL_RATE
    _, found, was_paced, warnings = checks.judge_run(program, run, None, context.VSYNC_TURNED_OFF)
    assert (found or "").startswith(failure or "")
    assert (found is None) == (failure is None)
    assert was_paced is paced
    if warning:
        assert any(w.startswith(warning) for w in warnings), warnings
    else:
        assert warnings == []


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


def test_the_display_gets_no_driver_variables():
    env = {"PATH": "/bin", "HOME": "/root", "LD_LIBRARY_PATH": "/opt/lib", "DISPLAY": ":0",
           "GALLIUM_DRIVER": "zink", "LIBGL_ALWAYS_SOFTWARE": "1", "MESA_GL_VERSION_OVERRIDE":
           "4.5", "LP_NUM_THREADS": "2", "VK_ICD_FILENAMES": "/x.json", "__GLX_VENDOR_LIBRARY_NAME":
           "nvidia", "__GL_SYNC_TO_VBLANK": "0", "__NV_PRIME_RENDER_OFFLOAD": "1",
           "DRI_PRIME": "1", "vblank_mode": "0", "mesa_glthread": "true", "NODEVICE_SELECT": "1"}
    assert context.display_environment(env) == {"PATH": "/bin", "HOME": "/root",
                                                "LD_LIBRARY_PATH": "/opt/lib", "DISPLAY": ":0"}


def test_spread_warning():
    assert checks.spread_warning("pixel_rate", 5.0) is None
    assert "5.1%" in checks.spread_warning("pixel_rate", 5.1)


def test_probe_output():
    windows = parse_probe(PROBE_OUTPUT)
    assert list(windows) == ["pixel_rate", "texel_rate"]
    pixel, texel = windows["pixel_rate"], windows["texel_rate"]
    assert (pixel.counted, pixel.framebuffer, pixel.swap_control) == ((1280, 1024), (1280, 1024), ())
    assert (texel.framebuffer, texel.refresh_hz, texel.swap_interval_set) == ((800, 540), 60, False)
    assert texel.swap_control == ("GLX_EXT_swap_control", "GLX_MESA_swap_control")
    warnings = identity.warnings(identity.look(windows), [])
    assert len(warnings) == 2
    assert "texel_rate's framebuffer is 800x540" in warnings[0]
    assert "wait for the display" in warnings[1]


MAPS = [
    "7f1c2a400000-7f1c2a45e000 r--p 00000000 08:01 1835117 "
    "/usr/lib/x86_64-linux-gnu/libGLX_mesa.so.0.0.0",
    "7f1c28000000-7f1c29e3c000 r-xp 00200000 08:01 1836601 "
    "/usr/lib/x86_64-linux-gnu/dri/swrast_dri.so",
    "7f1c29e3c000-7f1c2a000000 r--p 01e3c000 08:01 1836601 "
    "/usr/lib/x86_64-linux-gnu/dri/swrast_dri.so",
    "7f1c26000000-7f1c27000000 r-xp 00000000 08:01 1836700 "
    "/usr/lib/x86_64-linux-gnu/libvulkan_lvp.so",
    "7f1c25000000-7f1c25100000 r-xp 00000000 08:01 1836701 "
    "/usr/lib/x86_64-linux-gnu/libLLVM-15.so.1",
    "7f1c24000000-7f1c24100000 r-xp 00000000 08:01 1836702 "
    "/usr/lib/x86_64-linux-gnu/libnvidia-glcore.so.535.104.05",
    "7f1c23000000-7f1c23100000 r-xp 00000000 00:19 1836703 "
    "/opt/mesa/lib/dri/radeonsi_dri.so (deleted)",
    "7ffd0f7f1000-7ffd0f812000 rw-p 00000000 00:00 0                          [stack]",
]


def test_probe_output_of_what_drew():
    output = PROBE_OUTPUT.replace(
        "swap ms: 0.401\n", "renderer ids: 0x1002 0x73bf 16368 yes\nswap ms: 0.401\n"
        "swap times ms: 0.3 0.4 0.5\n" + "".join("mapped: %s\n" % line for line in MAPS))
    pixel = parse_probe(output)["pixel_rate"]
    assert pixel.renderer_ids == {"vendor_id": "0x1002", "device_id": "0x73bf",
                                  "video_memory_mb": 16368, "accelerated": True}
    assert pixel.swap_times == (0.3, 0.4, 0.5)
    assert drivers.mapped_files(pixel.mapped) == [
        "/usr/lib/x86_64-linux-gnu/libGLX_mesa.so.0.0.0",
        "/usr/lib/x86_64-linux-gnu/dri/swrast_dri.so",
        "/usr/lib/x86_64-linux-gnu/libvulkan_lvp.so",
        "/usr/lib/x86_64-linux-gnu/libnvidia-glcore.so.535.104.05",
        "/opt/mesa/lib/dri/radeonsi_dri.so"]
    assert parse_probe(PROBE_OUTPUT)["texel_rate"].renderer_ids is None


@pytest.mark.parametrize("output, problem", [
    ("", "the probe printed no window"),
    ("\n\n", "the probe printed no window"),
    ("title: Pixel Rate\n", "before naming a window"),
])
def test_probe_output_without_a_window(output, problem):
    with pytest.raises(ProbeError, match=problem):
        parse_probe(output)


@pytest.mark.parametrize("output", [
    PROBE_OUTPUT.replace("depth bits: 24\n", ""),
    PROBE_OUTPUT.replace("800x540", "wide"),
    "title: Pixel Rate\n",
    "Failed to initialize GLFW\n",
])
def test_broken_probe_output(output):
    with pytest.raises(ProbeError):
        parse_probe(output)


def test_vsync_environment():
    base = {"PATH": "/bin", "vblank_mode": "3"}
    assert context.program_environment(base, keep_vsync=False) == {
        "PATH": "/bin", "vblank_mode": "0", "__GL_SYNC_TO_VBLANK": "0"}
    assert context.program_environment(base, keep_vsync=True) == base
    # A configuration's own setting wins.
    assert context.program_environment(base, False, {"vblank_mode": "2"}) == {
        "PATH": "/bin", "vblank_mode": "2", "__GL_SYNC_TO_VBLANK": "0"}
    assert context.vsync_choice(False, {"vblank_mode": "2"}) == context.VSYNC_OWN
    assert context.vsync_choice(True, {"LP_NUM_THREADS": "2"}) == context.VSYNC_KEPT
    assert base == {"PATH": "/bin", "vblank_mode": "3"}, "the caller's environment is untouched"


@pytest.mark.parametrize("choice, env, nodes, kind, why", [
    ("auto", {"DISPLAY": ":0"}, ["/dev/dri/renderD128"], displays.EXISTING, "DISPLAY=:0 is set"),
    ("auto", {}, ["/dev/dri/renderD128"], displays.WESTON, "this machine has a GPU render node"),
    ("auto", {"DISPLAY": "", "WAYLAND_DISPLAY": "wayland-0"}, [], displays.XVFB,
     "no DISPLAY and no GPU render node"),
    ("weston", {"DISPLAY": ":0"}, [], displays.WESTON, "asked for with --display weston"),
    ("xvfb", {}, ["/dev/dri/renderD128"], displays.XVFB, "asked for with --display xvfb"),
])
def test_choice_of_display(choice, env, nodes, kind, why):
    chosen, reason = displays.choose(choice, env, nodes)
    assert chosen == kind
    assert why in reason
