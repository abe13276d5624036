"""fillrate run on fake GPU machines (tests/runner/gpus.py) through
--debug-machine, with a stand-in probe that draws on the GPU that
DRI_PRIME chooses and stand-in programs that raise that GPU's clock while
they run and drop it after: the GPU that drew named and recorded, its
clock sampled under load, warnings about that GPU only."""
import json
import os
import re

import pytest

import gpus
from helpers import LLVMPIPE_PROBE, PIXEL_REPORT, fillrate, validate
from helpers import machine as debug_machine

INTEL = ("Mesa Intel(R) Xe Graphics (TGL GT2)", "/dev/dri/renderD128 0000:00:02.0")
# DRI_PRIME=1 as Mesa's DRI3 GLX opens it: the display GPU's file, then the
# render GPU's; and the renderer's PCI ids.
AMD = ("AMD Radeon RX 6800 (radeonsi, navi21, LLVM 15.0.6)",
       "/dev/dri/card0 0000:00:02.0\ndevice file: /dev/dri/renderD129 0000:03:00.0\n"
       "renderer ids: 0x1002 0x73ff 16368 yes")
NVIDIA = ("NVIDIA GeForce RTX 3080/PCIe/SSE2", "/dev/nvidiactl -\ndevice file: /dev/nvidia0 -")


def probe_output(renderer, device):
    vendor = "NVIDIA Corporation" if renderer.startswith("NVIDIA") else "Mesa/X.org"
    return LLVMPIPE_PROBE.replace("llvmpipe (LLVM 15.0.6, 256 bits)", renderer).replace(
        "vendor: Mesa/X.org", "vendor: " + vendor).replace(
        "swap ms: 0.401\n", "swap ms: 0.401\ndevice file: %s\n" % device)


def machine(tmp_path, tree, drawn, loads=None):
    """A folder of stand-ins: a probe that prints what `drawn` says for the
    DRI_PRIME it gets ({value: (renderer, device file)}), and a pixel_rate
    that, for the DRI_PRIME it gets, writes a GPU's clock file as under load
    for a second before its report and as idle after ({value: (path below
    the root, under load, idle)}; the laptop's two GPUs unless told)."""
    bench = tmp_path / "bench"
    bench.mkdir()
    root = gpus.files(tmp_path / "root", tree)
    (bench / "dri").mkdir()
    for node in ("renderD128", "renderD129"):
        (bench / "dri" / node).touch()
    cases = "".join('  %s) cat "$0.%s" ;;\n' % (value or "''", value or "none")
                    for value in drawn)
    for value, (renderer, device) in drawn.items():
        (bench / ("fillrate-probe.%s" % (value or "none"))).write_text(
            probe_output(renderer, device))
    (bench / "fillrate-probe").write_text('#!/bin/sh\ncase "${DRI_PRIME-}" in\n%sesac\n' % cases)
    loads = loads or LAPTOP_LOADS
    (bench / "pixel_rate.report").write_text(PIXEL_REPORT)
    (bench / "pixel_rate").write_text(
        '#!/bin/sh\ncase "${DRI_PRIME-}" in\n%sesac\ncat "$0.report"\n' % "".join(
            "  %s) printf '%s' >\"$GPU_ROOT/%s\"; sleep 1; printf '%s' >\"$GPU_ROOT/%s\" ;;\n"
            % (value or "''", busy.replace("\n", "\\n"), path, idle.replace("\n", "\\n"), path)
            for value, (path, busy, idle) in loads.items()))
    for name in ("fillrate-probe", "pixel_rate"):
        (bench / name).chmod(0o755)
    return bench, root


AMD_SCLK = "sys/devices/pci0000:00/0000:03:00.0/pp_dpm_sclk"
I915_ACT = ("sys/class/drm/card0/gt_act_freq_mhz", "1300\n", "0\n")
LAPTOP_LOADS = {"1": (AMD_SCLK, gpus.sclk(gpus.AMD_LEVELS, 2), gpus.sclk(gpus.AMD_LEVELS, 0)),
                "0": I915_ACT, "": I915_ACT}


def fake_machine(bench, root, **settings):
    """The fake machine a bench's session measures: its tree, no quiet time,
    its GPU sampled often."""
    return debug_machine(**dict({"root": root, "dev_dri": bench / "dri", "quiet_seconds": 0,
                                 "sample_seconds": 0.05}, **settings))


def run(bench, root, *args, env=None, **settings):
    return fillrate(*fake_machine(bench, root, **settings), "run", "--programs", bench, "--only",
                    "pixel_rate", "-o", bench / "results.json", *args,
                    env=dict({"DISPLAY": ":fake", "GPU_ROOT": str(root)}, **(env or {})))


def test_a_laptop_session_of_both_gpus(tmp_path):
    bench, root = machine(tmp_path, gpus.LAPTOP, {"0": INTEL, "1": AMD})
    done = run(bench, root, "--config", "igpu: DRI_PRIME=0", "--config", "dgpu: DRI_PRIME=1",
               "--runs", "2")
    assert done.returncode == 0, done.stdout + done.stderr
    out = done.stdout
    assert "  Drew on: card0 (i915, 0000:00:02.0, 8086:9a49), found by the device file its " \
           "context opened" in out
    assert "  Drew on: card1 (amdgpu, 0000:03:00.0, 1002:73ff), found by its PCI ids, as its " \
           "renderer gives them (GLX_MESA_query_renderer), among the 2 GPUs its context held" \
           in out
    assert "warning" not in out, "both GPUs drew; their clocks under load held"
    data = validate(bench / "results.json")
    assert [c["gpu"]["card"] for c in data["configurations"]] == ["card0", "card1"]
    loads = {r["configuration"]: r["state_during"]["clock_mhz"]["max"] for r in data["runs"]}
    assert loads == {"igpu": 1300.0, "dgpu": 2575.0}, "sampled while they drew"
    idle = {r["configuration"]: [g["clock_mhz"] for g in r["state_before"]["gpus"]]
            for r in data["runs"]}
    assert idle == {"igpu": [0.0, 500.0], "dgpu": [0.0, 500.0]}, "idle around the runs"
    # compare names each side by its own renderer.
    done = fillrate("compare", bench / "results.json")
    assert "  igpu: %s @ " % INTEL[0] in done.stdout and "  dgpu: %s @ " % AMD[0] in done.stdout
    # ... and tells them apart by the clocks their runs drew at, not the
    # idle ones read between the runs.
    assert "  differ in card0 clock under load (MHz): 1300 (igpu), (unset) (dgpu)" in done.stdout
    assert "  differ in card1 clock under load (MHz): (unset) (igpu), 2575 (dgpu)" in done.stdout
    assert "before the runs" not in done.stdout
    # The report says so too.
    done = fillrate("report", bench / "results.json", "-o", bench / "page.html")
    assert done.returncode == 0, done.stderr
    page = (bench / "page.html").read_text()
    assert "<th scope=\"row\">drew on (dgpu)</th><td>card1 (amdgpu, 0000:03:00.0, 1002:73ff), found by its " \
           "PCI ids" in page


def test_the_gpu_that_did_not_draw_is_named_once_and_not_warned_of(tmp_path):
    tree = dict(gpus.LAPTOP)
    tree["sys/devices/pci0000:00/0000:03:00.0/power_dpm_force_performance_level"] = "low\n"
    bench, root = machine(tmp_path, tree, {"": INTEL})
    done = run(bench, root, "--runs", "2")
    assert done.returncode == 0, done.stdout + done.stderr
    warnings = [line for line in done.stdout.splitlines() if line.startswith("warning")]
    assert warnings == ["warning: this machine has another GPU that drew in no configuration: "
                        "card1 (amdgpu, 0000:03:00.0): choose it with DRI_PRIME=pci-0000_03_00_0"]


@pytest.mark.parametrize("drawn, asleep", [({"": INTEL}, "card1"), ({"": AMD}, "card1")])
def test_a_gpu_that_sleeps_or_does_not_draw_is_not_woken(tmp_path, drawn, asleep):
    """The laptop's discrete GPU in runtime suspend: not read while the
    integrated GPU draws, and recorded as asleep, not read, when it draws
    itself and sleeps between runs."""
    tree = dict(gpus.LAPTOP)
    tree["sys/devices/pci0000:00/0000:03:00.0/power/runtime_status"] = "suspended\n"
    bench, root = machine(tmp_path, tree, drawn, {"": I915_ACT})
    done = run(bench, root, "--runs", "1")
    assert done.returncode == 0, done.stdout + done.stderr
    (run_,) = validate(bench / "results.json")["runs"]
    read = {g["card"]: g for g in run_["state_before"]["gpus"]}
    if drawn[""] is INTEL:
        assert list(read) == ["card0"], "only the GPU that draws is read"
        assert "card1 (amdgpu, 0000:03:00.0): choose it with" in done.stdout
    else:
        assert read["card1"] == {"card": "card1", "driver": "amdgpu", "slot": "0000:03:00.0",
                                 "vendor_id": "0x1002", "device_id": "0x73ff",
                                 "runtime_status": "suspended"}, "asleep, and left so"


def test_power_under_load_and_the_rate_per_watt(tmp_path):
    """amdgpu's hwmon reads 150 W while the GPU draws: each run says it,
    the summary gives the rate per watt, compare a column of it."""
    tree = dict(gpus.LAPTOP)
    tree["sys/devices/pci0000:00/0000:03:00.0/hwmon/hwmon3/power1_average"] = "150000000\n"
    bench, root = machine(tmp_path, tree, {"0": INTEL, "1": AMD})
    done = run(bench, root, "--config", "igpu: DRI_PRIME=0", "--config", "dgpu: DRI_PRIME=1",
               "--runs", "2")
    assert done.returncode == 0, done.stdout + done.stderr
    assert "          pixel_rate round 1 in dgpu: 3.127 GPixels/s in " in done.stdout
    assert re.search(r"pixel_rate round 1 in dgpu: 3.127 GPixels/s in \d+ s, 150 W\n",
                     done.stdout)
    assert "pixel_rate in dgpu: 0.02085 GPixels/s per W, at 150 W (the GPU's own reading " \
        "under load)" in done.stdout
    assert "pixel_rate in igpu: 0.0" not in done.stdout, "no power where none is read"
    data = validate(bench / "results.json")
    assert all(r["state_during"]["power_w"]["median"] == 150.0 for r in data["runs"]
               if r["configuration"] == "dgpu")
    done = fillrate("compare", bench / "results.json")
    assert "per W" not in done.stdout, "a column where every side has it"


def test_an_nvidia_gpu_by_its_device_minor_sampled_by_nvidia_smi(tmp_path):
    bench, root = machine(tmp_path, gpus.TWO_NVIDIA, {"": NVIDIA})
    path = gpus.nvidia_smi(tmp_path / "bin")
    smi = tmp_path / "bin" / "nvidia-smi"     # as slow to start as without its daemon
    smi.write_text(smi.read_text().replace("#!/bin/sh\n", "#!/bin/sh\nsleep 0.3\n", 1))
    done = run(bench, root, "--runs", "1", quiet_seconds=0.2, nvidia_path=path)
    assert done.returncode == 0, done.stdout + done.stderr
    assert "Drew on: card0 (nvidia, 0000:01:00.0, 10de:2206), found by the /dev/nvidia0 its " \
           "context opened" in done.stdout
    assert "busy" not in done.stdout, "nvidia-smi is no other process"
    (run_,) = json.loads((bench / "results.json").read_text())["runs"]
    assert run_["state_during"]["card"] == "card0" and \
        run_["state_during"]["clock_mhz"]["median"] == 1935.0
    assert "another GPU" in done.stdout and "__NV_PRIME_RENDER_OFFLOAD=1" in done.stdout
    asked = (tmp_path / "bin" / "nvidia-smi.args").read_text().splitlines()
    assert asked and all("--id=0000:01:00.0" in line for line in asked), \
        "nvidia-smi is asked of the GPU that draws alone"


@pytest.mark.parametrize("tree, device, load, drew, under_load, other", [
    # Two cards of one model, the one that draws asleep at its S: level
    # between runs: its own device file tells them apart.
    (gpus.TWO_AMDGPU, "/dev/dri/renderD129 0000:0b:00.0",
     ("sys/devices/pci0000:00/0000:0b:00.0/pp_dpm_sclk", gpus.sclk(gpus.AMD_LEVELS, 2),
      gpus.sclk(gpus.AMD_LEVELS, "S", deep_sleep=8)),
     "card1 (amdgpu, 0000:0b:00.0, 1002:73bf)", 2575.0, "card0 (amdgpu, 0000:03:00.0)"),
    # xe reads 0 MHz between runs (its GT sleeps) and its load clock while
    # it draws.
    (gpus.XE_IDLE, "/dev/dri/renderD128 0000:03:00.0",
     ("sys/devices/pci0000:00/0000:03:00.0/tile0/gt0/freq0/act_freq", "2000\n", "0\n"),
     "card0 (xe, 0000:03:00.0, 8086:56a0)", 2000.0, None),
])
def test_the_gpu_that_drew_is_sampled_under_load(tmp_path, tree, device, load, drew, under_load,
                                                 other):
    bench, root = machine(tmp_path, tree, {"": (AMD[0], device)}, {"": load})
    done = run(bench, root, "--runs", "2")
    assert done.returncode == 0, done.stdout + done.stderr
    assert "Drew on: %s, found by the device file its context opened\n" % drew in done.stdout
    warnings = [line for line in done.stdout.splitlines() if line.startswith("warning")]
    assert len(warnings) == (1 if other else 0), warnings
    if other:
        assert other in warnings[0], "no clock warning: the load clock held"
    data = validate(bench / "results.json")
    assert [r["state_during"]["clock_mhz"]["max"] for r in data["runs"]] == [under_load] * 2


def test_an_nvidia_gpu_read_through_nvml_where_it_loads(tmp_path):
    library, env = gpus.nvml(tmp_path / "nvml", "00000000:01:00.0 1935 9501 2 61 185000 0x4")
    if library is None:
        pytest.skip("needs a C compiler for the stand-in NVML")
    bench, root = machine(tmp_path, gpus.TWO_NVIDIA, {"": NVIDIA})
    path = gpus.nvidia_smi(tmp_path / "bin")
    done = run(bench, root, "--runs", "1", nvml=library, nvidia_path=path, env=env)
    assert done.returncode == 0, done.stdout + done.stderr
    assert re.search(r"pixel_rate run 1: 3.127 GPixels/s in \d+ s, 185 W\n", done.stdout)
    assert "note: card0 (nvidia) held its clock at its power limit while pixel_rate drew" in \
        done.stdout and "throttled" not in done.stdout
    assert not (tmp_path / "bin" / "nvidia-smi.args").exists(), "NVML first"
    (run_,) = validate(bench / "results.json")["runs"]
    assert run_["state_during"]["power_w"]["median"] == 185.0


@pytest.mark.parametrize("fault, trouble", [
    ("crash", "NVML's reader ended (signal 11)"),
    ("hang", "NVML gave no answer within 10 s"),
])
def test_an_nvml_that_crashes_or_hangs_costs_one_warning(tmp_path, fault, trouble):
    from conftest import processes_mentioning

    library, env = gpus.nvml(tmp_path / "nvml", "00000000:01:00.0 1935 9501 2 61 185000 0x4")
    if library is None:
        pytest.skip("needs a C compiler for the stand-in NVML")
    bench, root = machine(tmp_path, gpus.TWO_NVIDIA, {"": NVIDIA})
    done = run(bench, root, "--runs", "2", nvml=library, env=dict(env, NVML_STAND_IN_FAULT=fault))
    assert done.returncode == 0, done.stdout + done.stderr
    said = "warning: %s: NVIDIA GPUs are not read for the rest of this session" % trouble
    assert done.stdout.count(said) == 1, done.stdout
    data = validate(bench / "results.json")
    assert [r["ok"] for r in data["runs"]] == [True, True]
    kinds = [w["kind"] for w in data["warnings"] + [w for r in data["runs"]
                                                   for w in r["warnings"]]]
    assert kinds.count("gpu_reader") == 1, kinds
    assert processes_mentioning(library) == [], "its reader is gone"
    # A command that reads no GPU does not load it at all.
    shown = fillrate(*fake_machine(bench, root, nvml=library), "exec", "--", "true",
                     env=dict(env, NVML_STAND_IN_FAULT=fault, DISPLAY=":fake"))
    assert shown.returncode == 0, shown.stderr


def test_nvml_is_not_loaded_without_an_nvidia_gpu(tmp_path):
    library, env = gpus.nvml(tmp_path / "nvml", "00000000:01:00.0 1935 9501 2 61 185000 0x4")
    if library is None:
        pytest.skip("needs a C compiler for the stand-in NVML")
    bench, root = machine(tmp_path, gpus.LAPTOP, {"": INTEL}, {"": I915_ACT})
    done = run(bench, root, "--runs", "1", nvml=library, env=dict(env, NVML_STAND_IN_FAULT="crash"))
    assert done.returncode == 0, done.stdout + done.stderr
    assert "NVML" not in done.stdout
    assert not (tmp_path / "nvml" / "figures.calls").exists()


def test_every_child_ends_with_fillrate_killed_outright(tmp_path):
    """kill -9 of fillrate mid-run: the program and the sampler's
    nvidia-smi loop end with it (their parent-death signal)."""
    import signal
    import subprocess
    import sys
    import time

    from conftest import processes_mentioning
    from helpers import FILLRATE

    bench, root = machine(tmp_path, gpus.TWO_NVIDIA, {"": NVIDIA})
    (bench / "pixel_rate").write_text("#!/bin/sh\nexec sleep 30\n")
    path = gpus.nvidia_smi(tmp_path / "bin")
    session = subprocess.Popen(
        [sys.executable, FILLRATE, *fake_machine(bench, root, nvidia_path=path), "run",
         "--programs", str(bench), "--only", "pixel_rate", "--runs", "1", "-o",
         str(bench / "results.json")], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
        env=dict(os.environ, DISPLAY=":fake"))
    deadline = time.monotonic() + 30
    while "--loop-ms" not in ((tmp_path / "bin" / "nvidia-smi.args").read_text()
                              if (tmp_path / "bin" / "nvidia-smi.args").exists() else ""):
        assert time.monotonic() < deadline and session.poll() is None
        time.sleep(0.05)
    time.sleep(0.3)
    assert processes_mentioning(str(tmp_path)), "the run and the sampler are under way"
    session.send_signal(signal.SIGKILL)
    session.wait()
    deadline = time.monotonic() + 10
    while processes_mentioning(str(tmp_path)):
        assert time.monotonic() < deadline, "a child outlived fillrate"
        time.sleep(0.05)
