"""Each score against its GPU's own bound, from what the probe read of the
kernel driver (its "gpu limits" line): GCN and RDNA on amdgpu, GCN and an
older GPU on radeon, and "bound unknown" where nothing documents it."""
import json

import pytest

import gpus
import test_gpus
from fillratelib.machine import bound
from helpers import fillrate

HD7970 = "amdgpu family=110 external_rev=20 rb_pipes=8 enabled_rb_mask=0xff cu_active=32 " \
    "max_engine_clock_khz=925000"
RX6800 = "amdgpu family=143 external_rev=40 rb_pipes=16 enabled_rb_mask=0xffff cu_active=60 " \
    "max_engine_clock_khz=2105000"
CARD = {"card": "card1", "driver": "amdgpu", "slot": "0000:03:00.0"}


@pytest.mark.parametrize("words, pixels, texels, unknown", [
    # AMD's own figures for the HD 7970: 29.6 GPixels/s, 118.4 GTexels/s (10^9).
    (HD7970, 29.6e9, 118.4e9, set()),
    # A harvested GCN part: the enabled back-ends count, not the pipes.
    (HD7970.replace("0xff", "0x3f"), 22.2e9, 118.4e9, set()),
    (RX6800, None, 240 * 2105e6, {"pixel_rate"}),
    # radeon (radeon_kms.c): the HD 7970 again; a harvested part, whose
    # NUM_BACKENDS counts its disabled back-ends too, by its enabled mask;
    # TeraScale, which answers no mask and counts SIMDs as CUs: unknown.
    ("radeon backends=8 enabled_rb_mask=0xff active_cu=32 max_sclk_khz=925000", 29.6e9,
     118.4e9, set()),
    ("radeon backends=8 enabled_rb_mask=0x3f active_cu=32 max_sclk_khz=925000", 22.2e9,
     118.4e9, set()),
    ("radeon backends=4 active_cu=20 max_sclk_khz=850000", None, None, {"pixel_rate",
                                                                        "texel_rate"}),
    ("radeon backends=4 active_cu=0 max_sclk_khz=850000", None, None, {"pixel_rate",
                                                                       "texel_rate"}),
    ("amdgpu family=110 rb_pipes=8 enabled_rb_mask=0xff cu_active=32", None, None,
     {"pixel_rate", "texel_rate"}),
    (None, None, None, {"pixel_rate", "texel_rate"}),
])
def test_the_bound_comes_from_the_kernels_figures_and_a_documented_factor(words, pixels, texels,
                                                                         unknown):
    record = bound.of(bound.parse(words), CARD)
    for program, expected in (("pixel_rate", pixels), ("texel_rate", texels)):
        found = bound.rate(record, program)
        if expected is None:
            assert found is None
            assert bound.words(record, program, 1.0, [], "G").startswith("bound unknown (")
        else:
            assert found * bound.G == pytest.approx(expected)
    assert {p for p in ("pixel_rate", "texel_rate") if bound.rate(record, p) is None} == unknown
    assert bound.of(bound.parse(words), {"card": None}) is None   # the CPU drew: no bound


def test_an_apu_is_told_by_its_fusion_flag():
    # AMDGPU_INFO_DEV_INFO's ids_flags, AMDGPU_IDS_FLAGS_FUSION (amdgpu_drm.h).
    apu = bound.of(bound.parse(HD7970 + " ids_flags=0x1"), CARD)
    assert apu["apu"] is True and "apu" not in bound.of(bound.parse(HD7970 + " ids_flags=0x0"),
                                                         CARD)


INTEL = {"card": "card0", "driver": "i915", "slot": "0000:00:02.0"}
PANFROST = {"card": "card1", "driver": "panfrost", "device": "fb000000.gpu"}


@pytest.mark.parametrize("device_files, limits, gpu, found", [
    # Its own device file's line.
    ((("/dev/dri/renderD129", "0000:03:00.0"),), (("/dev/dri/renderD129", HD7970),), CARD, 8),
    # Zink over radv on Intel: radv kept the AMD node it enumerated open,
    # and its line is the only one; Intel drew, and has no bound here.
    ((("/dev/dri/renderD128", "0000:00:02.0"), ("/dev/dri/renderD129", "0000:03:00.0")),
     (("/dev/dri/renderD129", HD7970),), INTEL, None),
    # NVIDIA drew beside an AMD APU whose node the probe's context held.
    ((("/dev/dri/renderD128", "0000:05:00.0"),), (("/dev/dri/renderD128", HD7970),),
     {"card": "card1", "driver": "nvidia", "slot": "0000:01:00.0"}, None),
    # A device the probe could not name: no line is the GPU's.
    ((("/dev/dri/renderD128", None),), (("/dev/dri/renderD128", HD7970),), CARD, None),
    ((("/dev/dri/renderD128", "fb000000.gpu"),), (), PANFROST, None),
])
def test_the_bound_is_the_drawing_gpus_own_and_no_others(device_files, limits, gpu, found):
    from fillratelib.run.probe import Window

    window = Window("PixelFillTest", (1280, 1024), (1280, 1024), 24, "AMD", "r", "4.6", 0, (),
                    False, 0.3, (), "X.Org", False, device_files=device_files, gpu_limits=limits)
    chosen = bound.limits_of(window, gpu)
    assert (chosen and chosen["rb_pipes"]) == found


def machine(tmp_path, limits, renderer, device="/dev/dri/renderD128 0000:03:00.0"):
    tree = gpus.card(0, "0000:03:00.0", "amdgpu", "0x1002", "0x73bf", gpus.AMDGPU)
    probe = (renderer, device + ("\ngpu limits: /dev/dri/renderD128 %s" % limits
                                 if limits else ""))
    loads = {"": (test_gpus.AMD_SCLK,
                  gpus.sclk(gpus.AMD_LEVELS, 1), gpus.sclk(gpus.AMD_LEVELS, 1))}
    return test_gpus.machine(tmp_path, tree, {"": probe}, loads)


def test_a_session_states_each_score_against_its_bound_and_compare_too(tmp_path):
    bench, root = machine(tmp_path, HD7970, "AMD Radeon HD 7970 (radeonsi, tahiti)")
    done = test_gpus.run(bench, root, "--runs", "1")
    assert done.returncode == 0, done.stderr
    # 3.127 GPixels/s of 32 x 925 MHz / 2^30 = 27.57, and of 32 x 1800 MHz.
    assert "pixel_rate: 11.3% of card0's theoretical 27.57 GPixels/s (32 ROPs x 925 MHz, its " \
        "highest clock); 5.8% at 1800 MHz, its median under load" in done.stdout
    data = json.loads((bench / "results.json").read_text())
    recorded = data["configurations"][0]["bound"]
    assert recorded["generation"] == "GCN" and recorded["pixels_per_clock"] == 32
    assert recorded["inputs"]["cu_active"] == 32 and "white paper" in recorded["source"]
    compared = fillrate("compare", bench / "results.json", bench / "results.json")
    assert "11.3% of card0's theoretical 27.57 GPixels/s" in compared.stdout, compared.stdout
    page = bench / "report.html"
    assert fillrate("report", bench / "results.json", "-o", page).returncode == 0
    assert "theoretical 27.57 GPixels/s (32 ROPs x 925 MHz" in page.read_text()


@pytest.mark.parametrize("limits, renderer, said", [
    (RX6800, "AMD Radeon RX 6800 (radeonsi, navi21)",
     "pixel_rate: bound unknown (how many pixels an RDNA render back-end writes a clock is not "
     "documented for the back-ends the kernel counts)"),
    (None, "Mesa Intel(R) Xe Graphics (TGL GT2)",
     "pixel_rate: bound unknown (the kernel driver (amdgpu) states no render back-ends or "
     "compute units)"),
])
def test_where_nothing_documents_the_bound_it_is_unknown(tmp_path, limits, renderer, said):
    bench, root = machine(tmp_path, limits, renderer)
    done = test_gpus.run(bench, root, "--runs", "1")
    assert said in done.stdout, done.stdout


@pytest.mark.parametrize("khz, above", [(925000, False), (500000, True)])
def test_a_score_above_its_bound_is_warned_of(tmp_path, khz, above):
    # One back-end: 4 pixels x 925 MHz is 3.446 GPixels/s, above the
    # stand-in's 3.127; at 500 MHz, 1.863, below it.
    one = HD7970.replace("0xff", "0x1").replace("925000", str(khz))
    bench, root = machine(tmp_path, one, "AMD Radeon HD 7970 (radeonsi, tahiti)")
    done = test_gpus.run(bench, root, "--runs", "1")
    warned = "warning: pixel_rate: 3.127 GPixels/s is above card0's theoretical 1.863 GPixels/s"
    assert (warned in done.stdout) == above, done.stdout
    data = json.loads((bench / "results.json").read_text())
    assert ("above_bound" in [w["kind"] for w in data["warnings"]]) == above
