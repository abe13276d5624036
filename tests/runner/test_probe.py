"""The probe's output: the windows it opened and what drew in them."""
import pytest

from fillratelib.machine import drivers
from fillratelib.run import identity
from fillratelib.run.probe import ProbeError, parse_probe
from helpers import PROBE_OUTPUT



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
