"""The machine's state and exactly what drew, read from fake machines: a
folder standing for / with the files of each kind of GPU, a stand-in
nvidia-smi, ELF files."""
import os
import shutil
import subprocess

import pytest

from fillratelib import checks, drivers, state
from fillratelib.results import Configuration, Run


def files(root, tree):
    """Writes {relative path: text} below root; a value of ("->", target)
    makes a symbolic link."""
    for path, content in tree.items():
        where = root / path
        where.parent.mkdir(parents=True, exist_ok=True)
        if isinstance(content, tuple):
            where.symlink_to(content[1])
        else:
            where.write_text(content)
    return root


CPUS = {
    "proc/stat": "cpu  1000 0 500 8000 100 0 0 0 0 0\ncpu0 500 0 250 4000 50 0 0 0 0 0\n",
    "sys/devices/system/cpu/cpu0/cpufreq/scaling_governor": "powersave\n",
    "sys/devices/system/cpu/cpu0/cpufreq/scaling_cur_freq": "2000000\n",
    "sys/devices/system/cpu/cpu1/cpufreq/scaling_governor": "powersave\n",
    "sys/devices/system/cpu/cpu1/cpufreq/scaling_cur_freq": "3000000\n",
}
AMDGPU = {
    "sys/class/drm/card0/device/driver": ("->", "../../bus/pci/drivers/amdgpu"),
    "sys/class/drm/card0/device/power_dpm_force_performance_level": "auto\n",
    "sys/class/drm/card0/device/pp_dpm_sclk": "0: 500Mhz\n1: 1800Mhz\n2: 2575Mhz *\n",
    "sys/class/drm/card0/device/pp_dpm_mclk": "0: 96Mhz\n1: 1000Mhz *\n",
    "sys/class/drm/card0/device/hwmon/hwmon3/temp1_input": "54000\n",
    "sys/class/drm/card0-DP-1/status": "connected\n",
}
I915 = {
    "sys/class/drm/card1/device/driver": ("->", "../../bus/pci/drivers/i915"),
    "sys/class/drm/card1/gt_act_freq_mhz": "300\n",
    "sys/class/drm/card1/gt_cur_freq_mhz": "1100\n",
    "sys/class/drm/card1/gt_RP0_freq_mhz": "1100\n",
}
XE = {
    "sys/class/drm/card2/device/driver": ("->", "../../bus/pci/drivers/xe"),
    "sys/class/drm/card2/device/tile0/gt0/freq0/act_freq": "1550\n",
    "sys/class/drm/card2/device/tile0/gt0/freq0/max_freq": "2050\n",
    "sys/class/drm/card2/device/tile0/gt0/freq0/throttle/status": "1\n",
    "sys/class/drm/card2/device/tile0/gt0/freq0/throttle/reason_pl1": "1\n",
    "sys/class/drm/card2/device/tile0/gt0/freq0/throttle/reason_thermal": "0\n",
}


@pytest.mark.parametrize("tree, gpus", [
    (AMDGPU, [{"card": "card0", "driver": "amdgpu", "power_level": "auto", "sclk": "2575Mhz",
               "mclk": "1000Mhz", "clock_mhz": 2575.0, "temperature_c": 54.0}]),
    (I915, [{"card": "card1", "driver": "i915", "clock_mhz": 300.0, "max_clock_mhz": 1100.0}]),
    (XE, [{"card": "card2", "driver": "xe", "clock_mhz": 1550.0, "max_clock_mhz": 2050.0,
           "throttle_reasons": ["pl1"]}]),
    ({"sys/class/drm/card0/device/driver": ("->", "../../bus/pci/drivers/virtio-pci")},
     [{"card": "card0", "driver": "virtio-pci"}]),
    ({}, []),
])
def test_gpu_state_of_each_kind(tmp_path, tree, gpus):
    root = files(tmp_path, dict(CPUS, **tree))
    found = state.read(str(root), path=str(tmp_path / "no-bin"))
    assert found["gpus"] == gpus
    assert found["cpu"]["governor"] == "powersave"
    assert found["cpu"]["frequency_mhz"] == 2500.0
    hz = os.sysconf("SC_CLK_TCK")
    assert found["cpu"]["busy_s"] == round(1500 / hz, 2)
    assert found["cpu"]["total_s"] == round(9600 / hz, 2)


def test_a_machine_that_shows_nothing(tmp_path):
    found = state.read(str(tmp_path), path=str(tmp_path))
    assert (found["cpu"], found["gpus"]) == ({}, [])


def test_nvidia_smi(tmp_path):
    smi = tmp_path / "bin" / "nvidia-smi"
    smi.parent.mkdir()
    smi.write_text("#!/bin/sh\n"
                   "echo \"$@\" > \"$(dirname \"$0\")/args\"\n"
                   "echo '1935, 9501, P2, 61, 0x0000000000000001'\n"
                   "echo '705, 405, P8, 40, 0x0000000000000004'\n")
    smi.chmod(0o755)
    gpus = state.nvidia_states(str(smi.parent))
    assert gpus == [
        {"card": "nvidia0", "driver": "nvidia", "clock_mhz": 1935.0, "memory_clock_mhz": 9501.0,
         "temperature_c": 61.0, "pstate": "P2", "throttle_reasons": []},
        {"card": "nvidia1", "driver": "nvidia", "clock_mhz": 705.0, "memory_clock_mhz": 405.0,
         "temperature_c": 40.0, "pstate": "P8", "throttle_reasons": ["0x0000000000000004"]}]
    assert "clocks.sm,clocks.mem,pstate,temperature.gpu,clocks_throttle_reasons.active" in \
        (smi.parent / "args").read_text()
    assert state.nvidia_states(str(tmp_path / "nowhere")) == []


def test_other_processes_load():
    before = {"cpu": {"busy_s": 100.0}}
    after = {"cpu": {"busy_s": 106.0}}
    assert state.other_cores(before, after, own_cpu_s=2.0, wall_s=2.0) == 2.0
    assert state.other_cores(before, after, own_cpu_s=7.0, wall_s=2.0) == 0.0
    assert state.other_cores({}, after, 0.0, 1.0) is None


def run_with(gpu, n=1):
    return Run("pixel_rate", "a", n, n, True, None, 0, 40.0, None, True,
               state_before={"gpus": [gpu]})


@pytest.mark.parametrize("gpus, words", [
    ([{"card": "card0", "driver": "amdgpu", "clock_mhz": 2575.0}] * 3, []),
    ([{"card": "card0", "driver": "amdgpu", "clock_mhz": 2575.0},
      {"card": "card0", "driver": "amdgpu", "clock_mhz": 2400.0}],
     ["the clock of card0 (amdgpu) ranged from 2400 to 2575 MHz"]),
    ([{"card": "card0", "driver": "amdgpu", "power_level": "low", "clock_mhz": 500.0}],
     ["power level of card0 (amdgpu) is forced low"]),
    ([{"card": "card2", "driver": "xe", "throttle_reasons": ["pl1"]}],
     ["card2 (xe) was throttled (pl1)"]),
    ([{"card": "nvidia0", "driver": "nvidia", "throttle_reasons": []}], []),
])
def test_gpu_state_warnings(gpus, words):
    found = checks.gpu_state_warnings([run_with(g, i + 1) for i, g in enumerate(gpus)])
    assert len(found) == len(words)
    for line, expected in zip(found, words):
        assert expected in line


@pytest.mark.parametrize("governor, software, cores, warned", [
    ("powersave", "llvmpipe", 1.5, 2),
    ("performance", "llvmpipe", 1.5, 1),
    ("performance", "llvmpipe", 0.9, 0),
    ("powersave", None, 0.5, 0),
])
def test_cpu_warnings(governor, software, cores, warned):
    found = [checks.governor_warning({"cpu": {"governor": governor}}, software),
             checks.busy_warning(cores, "pixel_rate run 1")]
    assert sum(w is not None for w in found) == warned


def test_build_ids(tmp_path):
    readelf = subprocess.run(["readelf", "-n", "/usr/bin/python3"], stdout=subprocess.PIPE,
                             text=True).stdout
    expected = readelf.split("Build ID:")[1].split()[0]
    assert drivers.build_id("/usr/bin/python3") == expected
    copy = tmp_path / "python3"
    shutil.copy("/usr/bin/python3", copy)
    assert drivers.identify(str(copy)) == {"path": str(copy), "build_id": expected}
    text = tmp_path / "text.so"
    text.write_text("not ELF")
    entry = drivers.identify(str(text))
    assert entry["build_id"] is None and entry["size"] == 7 and entry["mtime"] > 0


def test_render_node_details(tmp_path):
    files(tmp_path, {"sys/class/drm/renderD128/device/vendor": "0x1002\n",
                     "sys/class/drm/renderD128/device/device": "0x73bf\n",
                     "sys/class/drm/renderD128/device/driver": ("->", "../../drivers/amdgpu")})
    assert drivers.render_node_details(["/dev/dri/renderD128", "/dev/dri/renderD129"],
                                       str(tmp_path)) == [
        {"node": "/dev/dri/renderD128", "vendor": "0x1002", "device": "0x73bf",
         "driver": "amdgpu"},
        {"node": "/dev/dri/renderD129"}]


def configuration(name, assignments, files_, renderer="llvmpipe (LLVM 15.0.6, 256 bits)"):
    return Configuration(name, assignments, None, {}, {"renderer": renderer, "version": "4.5",
                                                       "software_rasteriser": "llvmpipe"},
                         driver_files=files_)


SWRAST = {"path": "/usr/lib/x86_64-linux-gnu/dri/swrast_dri.so", "build_id": "ab12"}


@pytest.mark.parametrize("b_files, b_renderer, same, words", [
    ([SWRAST], None, True, "configurations new and stock drew with the same driver: they differ "
                           "only in LD_LIBRARY_PATH"),
    ([dict(SWRAST, path="/opt/mesa/dri/swrast_dri.so")], None, True,
     "the same builds, by build-id, at other paths: /opt/mesa/dri/swrast_dri.so"),
    ([dict(SWRAST, build_id="cd34")], None, False, None),
    ([SWRAST], "llvmpipe (LLVM 16.0.0, 256 bits)", False, None),
])
def test_same_driver(b_files, b_renderer, same, words):
    a = configuration("stock", {"LP_NUM_THREADS": "4"}, [SWRAST])
    b = configuration("new", {"LP_NUM_THREADS": "4", "LD_LIBRARY_PATH": "/opt/mesa/lib"}, b_files,
                      b_renderer or a.gl["renderer"])
    assert drivers.same_driver(a, b) is same
    warning = checks.same_driver_warning(a, b, same)
    assert (warning is None) is (words is None)
    if words:
        assert words in warning


def test_the_same_driver_is_no_news_when_no_driver_was_chosen():
    a = configuration("one", {"LP_NUM_THREADS": "1"}, [SWRAST])
    b = configuration("all", {}, [SWRAST])
    assert drivers.same_driver(a, b)
    assert checks.same_driver_warning(a, b, True) is None


def test_software_against_a_gpu():
    a = configuration("cpu", {}, [])
    b = configuration("gpu", {"DRI_PRIME": "1"}, [], "AMD Radeon RX 6800")
    b.gl["software_rasteriser"] = None
    assert "cpu draws with a software rasteriser (llvmpipe) while gpu draws on a GPU" in \
        checks.rasteriser_mismatch_warning([a, b])
    assert checks.rasteriser_mismatch_warning([a, a]) is None
