"""The machine's state and exactly what drew, read from fake machines
(tests/runner/gpus.py): a folder standing for / with the files of each
kind of GPU, a stand-in nvidia-smi, ELF files."""
import math
import os
import shutil
import subprocess
import time

import pytest

import gpus
from fillratelib.machine import drivers, gpu, state
from fillratelib.verdict import checks
from fillratelib.machine.machine import Machine
from fillratelib.record.results import Configuration, Run

CPUS = {
    "proc/stat": "cpu  1000 0 500 8000 100 0 0 300 0 0\ncpu0 500 0 250 4000 50 0 0 150 0 0\n",
    "sys/devices/system/cpu/cpu0/cpufreq/scaling_governor": "powersave\n",
    "sys/devices/system/cpu/cpu0/cpufreq/scaling_cur_freq": "2000000\n",
    "sys/devices/system/cpu/cpu1/cpufreq/scaling_governor": "powersave\n",
    "sys/devices/system/cpu/cpu1/cpufreq/scaling_cur_freq": "3000000\n",
}
LAPTOP_GPUS = [
    {"card": "card0", "driver": "i915", "slot": "0000:00:02.0", "vendor_id": "0x8086",
     "device_id": "0x9a49", "clock_mhz": 0.0, "hardware_max_mhz": 1300.0, "cap_mhz": 1300.0,
     "throttle_reasons": []},
    {"card": "card1", "driver": "amdgpu", "slot": "0000:03:00.0", "vendor_id": "0x1002",
     "device_id": "0x73ff", "power_level": "auto", "sclk": "500Mhz", "sclk_level": 0,
     "sclk_levels": 3, "mclk": "96Mhz", "clock_mhz": 500.0, "temperature_c": 41.0}]


def reading_all(root, nvidia_path):
    """A machine on which every GPU draws, so that each is read."""
    machine = Machine(str(root), str(nvidia_path))
    machine.drawing = {g["card"] for g in machine.gpus}
    return machine


@pytest.mark.parametrize("tree, gpus_", [
    (gpus.LAPTOP, LAPTOP_GPUS),
    (gpus.TWO_AMDGPU, [
        {"card": "card0", "driver": "amdgpu", "slot": "0000:03:00.0", "vendor_id": "0x1002",
         "device_id": "0x73bf", "power_level": "auto", "sclk": "500Mhz", "sclk_level": 0,
         "sclk_levels": 3, "mclk": "96Mhz", "clock_mhz": 500.0},
        {"card": "card1", "driver": "amdgpu", "slot": "0000:0b:00.0", "vendor_id": "0x1002",
         "device_id": "0x73bf", "power_level": "auto", "sclk": "8Mhz", "mclk": "96Mhz",
         "clock_mhz": 8.0, "temperature_c": 41.0}]),     # asleep at its S: level
    (gpus.I915_THROTTLED, [
        {"card": "card0", "driver": "i915", "slot": "0000:00:02.0", "vendor_id": "0x8086",
         "device_id": "0x9a49", "clock_mhz": 650.0, "hardware_max_mhz": 1300.0,
         "cap_mhz": 1100.0, "throttle_reasons": ["thermal"]}]),
    (gpus.XE_IDLE, [
        {"card": "card0", "driver": "xe", "slot": "0000:03:00.0", "vendor_id": "0x8086",
         "device_id": "0x56a0", "clock_mhz": 0.0, "hardware_max_mhz": 2400.0, "cap_mhz": 2000.0,
         "throttle_reasons": []}]),
    (gpus.card(0, "0000:00:05.0", "virtio-pci", "0x1af4", "0x1050"), [
        {"card": "card0", "driver": "virtio-pci", "slot": "0000:00:05.0", "vendor_id": "0x1af4",
         "device_id": "0x1050"}]),
    ({}, []),
])
def test_gpu_state_of_each_kind(tmp_path, tree, gpus_):
    root = gpus.files(tmp_path, dict(CPUS, **tree))
    found = state.read(reading_all(root, tmp_path / "no-bin"))
    assert found["gpus"] == gpus_
    assert found["cpu"]["governor"] == "powersave"
    assert found["cpu"]["frequency_mhz"] == 2500.0
    hz = os.sysconf("SC_CLK_TCK")
    assert found["cpu"]["busy_s"] == round(1500 / hz, 2), "steal is not other processes' load"
    assert found["cpu"]["steal_s"] == round(300 / hz, 2)
    assert found["cpu"]["total_s"] == round(9900 / hz, 2)


# The energy counter of xe and i915, by its channel's label (xe_hwmon.c:
# channel 0 "card", 1 "pkg"; DG2 has the package's alone, Battlemage both;
# i915's energy1_input has no label).
XE_HWMON = "sys/devices/pci0000:00/0000:03:00.0/hwmon/hwmon2/"


@pytest.mark.parametrize("hwmon, joules", [
    ({"energy2_label": "pkg\n", "energy2_input": "5000000\n"}, 5.0),               # DG2
    ({"energy1_label": "card\n", "energy1_input": "3000000\n", "energy2_label": "pkg\n",
      "energy2_input": "5000000\n"}, 3.0),                                          # Battlemage
    ({"energy1_input": "7000000\n"}, 7.0),                                         # unlabelled
    ({}, None),
])
def test_the_energy_counter_is_chosen_by_its_label(tmp_path, hwmon, joules):
    tree = dict(gpus.XE_IDLE, **{XE_HWMON + name: text for name, text in hwmon.items()})
    (found,) = state.read(reading_all(gpus.files(tmp_path, tree), tmp_path / "no-bin"))["gpus"]
    assert found.get("energy_j") == joules


def test_a_machine_that_shows_nothing(tmp_path):
    found = state.read(Machine(str(tmp_path), str(tmp_path)))
    assert (found["cpu"], found["gpus"]) == ({}, [])


def test_two_nvidia_gpus_once_each(tmp_path):
    root = gpus.files(tmp_path / "root", gpus.TWO_NVIDIA)
    path = gpus.nvidia_smi(tmp_path / "bin")
    found = gpu.gpu_states(str(root), gpu.NvidiaSmi(os.path.join(path, "nvidia-smi")))
    assert found == [
        {"card": "card0", "driver": "nvidia", "slot": "0000:01:00.0", "vendor_id": "0x10de",
         "device_id": "0x2206", "clock_mhz": 1935.0, "memory_clock_mhz": 9501.0,
         "temperature_c": 61.0, "pstate": "P2", "clock_events": [], "throttle_reasons": []},
        {"card": "card1", "driver": "nvidia", "slot": "0000:02:00.0", "vendor_id": "0x10de",
         "device_id": "0x1eb8"}], "[N/A] and [Not Supported] are left out"
    assert "pci.bus_id,clocks.sm,clocks.mem,pstate,temperature.gpu," \
           "clocks_throttle_reasons.active" in (tmp_path / "bin" / "nvidia-smi.args").read_text()
    # Without its DRM cards (no nvidia-drm): by the driver's own account, each
    # with nvidia-smi's state.
    alone = gpus.files(tmp_path / "alone", {k: v for k, v in gpus.TWO_NVIDIA.items()
                                            if k.startswith("proc/")})
    found = gpu.gpu_states(str(alone), gpu.NvidiaSmi(os.path.join(path, "nvidia-smi")))
    assert [(g["card"], g["slot"], g.get("clock_mhz")) for g in found] == [
        ("nvidia0", "0000:01:00.0", 1935.0), ("nvidia1", "0000:02:00.0", None)]
    assert gpu.gpu_states(str(root), gpu.NvidiaSmi(str(tmp_path / "nowhere" / "nvidia-smi")))[0].get(
        "clock_mhz") is None


@pytest.mark.parametrize("mask, events, throttling", [
    ("0x0000000000000001", ["idle"], []),
    ("0x0000000000000102", ["applications clocks setting", "display clock setting"], []),
    ("0x0000000000000024", ["software power cap", "software thermal slowdown"],
     ["software thermal slowdown"]),   # the power cap is no slowdown of the run's own
    ("0x0000000000001000", ["0x1000"], ["0x1000"]),
])
def test_nvidia_clock_event_reasons_by_name(mask, events, throttling):
    found = gpu.nvidia_line("00000000:01:00.0, 1935, 9501, P2, 61, %s" % mask, 0)
    assert (found["clock_events"], found["throttle_reasons"]) == (events, throttling)


def test_the_sampler_sees_the_clock_under_load(tmp_path):
    """A GPU idle before and after a run, and at its top level while it
    draws: the samples hold the load."""
    root = gpus.files(tmp_path, gpus.LAPTOP)
    amd = gpu.cards(str(root))[1]
    sampler = gpu.Sampler(amd, str(root), interval=0.02)

    def taken(count):
        deadline = time.monotonic() + 30
        while len(sampler.samples) < count:
            assert time.monotonic() < deadline
            time.sleep(0.005)

    taken(2)
    gpus.set_clock(root, 1, 2)
    taken(14)
    gpus.set_clock(root, 1, 0)
    taken(18)
    during = sampler.stop()
    assert during["card"] == "card1" and during["samples"] > 10
    clock = during["clock_mhz"]
    assert (clock["min"], clock["max"], clock["median"]) == (500.0, 2575.0, 2575.0)
    assert clock["min_at_s"] < clock["max_at_s"]
    assert during["power_levels"] == ["auto"]


def test_a_sample_holds_only_what_it_read(tmp_path):
    """Between levels (no level starred) and with its sensor gone, a GPU
    under load gives no clock and no temperature: none is taken from its
    reading before the run."""
    root = gpus.files(tmp_path, gpus.LAPTOP)
    amd = gpu.card_state(str(root), gpu.cards(str(root))[1])
    assert (amd["clock_mhz"], amd["temperature_c"]) == (500.0, 41.0), "idle, before the run"
    device = root / ("sys/devices/pci0000:00/%s" % gpus.slot_of(root, 1))
    (device / "pp_dpm_sclk").write_text(gpus.sclk(gpus.AMD_LEVELS, None))
    for sensor in device.glob("hwmon/hwmon*/temp1_input"):
        sensor.unlink()
    sampler = gpu.Sampler(amd, str(root), interval=0.02)
    deadline = time.monotonic() + 30
    while len(sampler.samples) < 5:
        assert time.monotonic() < deadline
        time.sleep(0.005)
    during = sampler.stop()
    assert during["samples"] >= 5 and "clock_mhz" not in during and \
        "temperature_c" not in during
    assert not any({"clock_mhz", "temperature_c", "sclk"} & set(s) for _, s in sampler.samples)


def nvidia_samples(tmp_path, path, count=3):
    """What the sampler of the NVIDIA GPU in 0000:01:00.0 made of `count`
    samples from the nvidia-smi in `path`."""
    sampler = gpu.Sampler({"card": "card0", "driver": "nvidia", "slot": "0000:01:00.0"},
                          str(tmp_path), gpu.NvidiaSmi(os.path.join(path, "nvidia-smi")), interval=0.05)
    deadline = time.monotonic() + 30
    while len(sampler.samples) < count:
        assert time.monotonic() < deadline
        time.sleep(0.01)
    return sampler.stop()


def test_the_sampler_of_an_nvidia_gpu_runs_nvidia_smi_in_its_loop(tmp_path):
    during = nvidia_samples(tmp_path, gpus.nvidia_smi(tmp_path / "bin"))
    assert during["samples"] >= 3 and during["clock_mhz"]["median"] == 1935.0
    assert during["pstates"] == ["P2"] and during["throttle_reasons"] == []
    assert "--id=0000:01:00.0 --loop-ms=50" in (tmp_path / "bin" / "nvidia-smi.args").read_text()


GOOD = "00000000:01:00.0, 1935, 9501, P2, 61, 0x0000000000000000\n"
# What a stand-in nvidia-smi does, and what is read of it.
READERS = {
    "bytes that are no UTF-8": ("printf '\\377\\376\\n'; cat \"$0.out\"; exit 0", 1, None),
    "no finite numbers": ("echo '00000000:01:00.0, nan, inf, P2, -inf, 0x0'; exit 0", 1, None),
    "lines that are not the fields asked": (
        "echo 'Error: something'; echo 'a, b, c, d, e, f'; "
        "echo '00000000:01:00.0, 1935, 9501, P2, 61, garbage'; cat \"$0.out\"; exit 0", 1,
        None),
    "a query that fails": ("echo 'Field \"clocks_throttle_reasons.active\" is not a valid "
                           "field to query.' >&2; exit 2", 0,
                           "nvidia-smi failed (Field \"clocks_throttle_reasons.active\" is not "
                           "a valid field to query.)"),
    "a query that hangs": ("sleep 60 & sleep 60", 0, "nvidia-smi gave no answer within 0.5 s"),
}


@pytest.mark.parametrize("case", sorted(READERS))
def test_the_nvidia_reader_fails_soft(tmp_path, monkeypatch, case):
    from conftest import processes_mentioning

    monkeypatch.setattr(gpu, "NVIDIA_SECONDS", 0.5)
    script, gpus_read, trouble = READERS[case]
    path = gpus.nvidia_smi(tmp_path / "bin", GOOD)
    smi = tmp_path / "bin" / "nvidia-smi"
    head, tail = smi.read_text().split("\n", 2)[:2], smi.read_text().split("\n", 2)[2]
    smi.write_text("\n".join(head) + "\n%s\n" % script + tail)
    alone = gpus.files(tmp_path / "root", {k: v for k, v in gpus.TWO_NVIDIA.items()
                                           if k.startswith("proc/driver/nvidia/gpus/0000:01")})
    machine = reading_all(alone, path)
    for _ in range(2):
        found = [g for g in machine.gpu_states() if set(g) - set(gpu.NAMING)]
        assert len(found) == gpus_read
        for g in found:
            assert not {"clock_mhz", "memory_clock_mhz", "temperature_c"} & set(g) \
                if "nan" in script else g["clock_mhz"] == 1935.0
            assert all(math.isfinite(v) for v in g.values() if isinstance(v, float))
    asked = (tmp_path / "bin" / "nvidia-smi.args").read_text().count("--query-gpu")
    assert asked == (1 if trouble else 2), "a reader that failed is not asked again"
    news = machine.news() + machine.news()
    assert [w.text for w in news] == ([trouble + ": NVIDIA GPUs are not read for the rest of "
                                       "this session"] if trouble else [])
    assert processes_mentioning(str(tmp_path)) == [], "nothing of it is left"


def test_nvml_first_where_it_loads(tmp_path):
    """The stand-in NVML answers for the GPU in 01:00.0: its figures come
    from NVML, the other GPU's from none, and nvidia-smi is not asked."""
    library, env = gpus.nvml(tmp_path / "nvml", "00000000:01:00.0 1935 9501 2 61 185000 0x24")
    if library is None:
        pytest.skip("needs a C compiler for the stand-in NVML")
    os.environ.update(env)
    try:
        root = gpus.files(tmp_path / "root", gpus.TWO_NVIDIA)
        smi = gpus.nvidia_smi(tmp_path / "bin")
        machine = Machine(str(root), smi, nvml=library)
        machine.drawing = {"card0", "card1"}
        card0, card1 = machine.gpu_states()
        assert card0 == {"card": "card0", "driver": "nvidia", "slot": "0000:01:00.0",
                         "vendor_id": "0x10de", "device_id": "0x2206", "clock_mhz": 1935.0,
                         "memory_clock_mhz": 9501.0, "temperature_c": 61.0, "power_w": 185.0,
                         "pstate": "P2", "clock_events": ["software power cap",
                                                          "software thermal slowdown"],
                         "throttle_reasons": ["software thermal slowdown"]}
        assert set(card1) == set(gpu.NAMING) - {"device"}, "NVML has no such GPU"
        during = gpu.Sampler(card0, str(root), machine.nvidia, interval=0.02)
        deadline = time.monotonic() + 30
        while len(during.samples) < 3:
            assert time.monotonic() < deadline
            time.sleep(0.005)
        summary = during.stop()
        assert (summary["clock_mhz"]["median"], summary["power_w"]["median"]) == (1935.0, 185.0)
        assert not (tmp_path / "bin" / "nvidia-smi.args").exists(), "nvidia-smi not asked"
        assert "power" in (tmp_path / "nvml" / "figures.calls").read_text()
    finally:
        os.environ.pop("NVML_STAND_IN", None)
    assert isinstance(Machine(str(root), smi, nvml=str(tmp_path / "nowhere.so")).nvidia,
                      gpu.NvidiaSmi), "nvidia-smi where NVML does not load"


def test_the_nvidia_sampler_keeps_only_its_gpus_lines(tmp_path):
    path = gpus.nvidia_smi(tmp_path / "bin", "00000000:02:00.0, 300, 405, P8, 30, "
                           "0x0000000000000001\n" + GOOD)
    out = tmp_path / "bin" / "nvidia-smi.out"
    out.write_bytes(b"\xff garbage\n" + out.read_bytes())
    during = nvidia_samples(tmp_path, path)
    assert (during["clock_mhz"]["min"], during["pstates"]) == (1935.0, ["P2"])


def test_a_sysfs_file_that_would_block_is_not_read(tmp_path):
    """A FIFO where amdgpu's levels are: read, it would wait for a writer."""
    root = gpus.files(tmp_path, gpus.TWO_AMDGPU)
    levels = root / ("sys/devices/pci0000:00/%s/pp_dpm_sclk" % gpus.slot_of(root, 0))
    levels.unlink()
    os.mkfifo(levels)
    amd = gpu.cards(str(root))[0]
    assert "clock_mhz" not in gpu.card_state(str(root), amd)


def test_the_quiet_time_is_measured_and_leaves_the_gpu_readers_out(tmp_path, monkeypatch):
    """nvidia-smi takes seconds to start: read before the quiet time
    begins, it is no other process's load. The order of events is the
    witness: the reader's log line, then the quiet time."""
    from fillratelib.base import signals

    root = gpus.files(tmp_path / "root", dict(CPUS, **gpus.TWO_NVIDIA))
    smi = gpus.nvidia_smi(tmp_path / "bin")
    events = tmp_path / "bin" / "nvidia-smi.args"
    sleep = signals.sleep

    def quiet(seconds):
        events.write_text(events.read_text() + "the quiet time\n")
        sleep(seconds)

    monkeypatch.setattr(signals, "sleep", quiet)
    before = state.before_run(reading_all(root, smi), quiet_seconds=0.05)
    assert [line.split()[0] for line in events.read_text().splitlines()] == [
        "--query-gpu=" + gpu.NVIDIA_QUERY, "the"], "nvidia-smi ran, then the quiet time"
    assert before["quiet_s"] >= 0.05, "its length as measured"
    assert before["others_cores"] == 0.0 and before["steal_cores"] == 0.0


def test_other_processes_load():
    before = {"cpu": {"busy_s": 100.0}}
    after = {"cpu": {"busy_s": 106.0}}
    assert state.other_cores(before, after, own_cpu_s=2.0, wall_s=2.0) == 2.0
    assert state.other_cores(before, after, own_cpu_s=7.0, wall_s=2.0) == 0.0
    assert state.other_cores({}, after, 0.0, 1.0) is None


def run_with(gpu, n=1, during=None, program="pixel_rate"):
    return Run(program, "a", n, n, True, None, 0, 40.0, None, True,
               state_before={"gpus": gpu if isinstance(gpu, list) else [gpu]},
               state_during=during)


def under_load(median, card="card0", driver="amdgpu", reasons=None):
    found = {"card": card, "driver": driver, "samples": 40,
             "clock_mhz": {"median": median, "min": median, "max": median}}
    if reasons is not None:
        found["throttle_reasons"] = reasons
    return found


AMD = {"card": "card0", "driver": "amdgpu"}


@pytest.mark.parametrize("runs, drew, words", [
    # Idle before each run (asleep at 8 MHz, or just woken), at 2575 MHz
    # under load: the load clock holds, no warning.
    ([run_with(dict(AMD, clock_mhz=8.0), 1, under_load(2575.0)),
      run_with(dict(AMD, clock_mhz=2575.0), 2, under_load(2570.0))], None, []),
    ([run_with(dict(AMD, clock_mhz=8.0), 1, under_load(2575.0)),
      run_with(dict(AMD, clock_mhz=8.0), 2, under_load(1800.0))], None,
     ["the clock of card0 (amdgpu) ranged from 1800 to 2575 MHz between pixel_rate's runs"]),
    # A file without samples: the clocks read before the runs.
    ([run_with(dict(AMD, clock_mhz=2575.0), 1), run_with(dict(AMD, clock_mhz=2400.0), 2)], None,
     ["the clock of card0 (amdgpu) ranged from 2400 to 2575 MHz"]),
    ([run_with(dict(AMD, power_level="low", clock_mhz=500.0))], None,
     ["the power level of card0 (amdgpu) is low"]),
    ([run_with(dict(AMD, power_level="profile_min_sclk"))], None,
     ["the power level of card0 (amdgpu) is profile_min_sclk"]),
    ([run_with(dict(AMD, power_level="manual", sclk_level=0, sclk_levels=3))], None,
     ["the power level of card0 (amdgpu) is manual"]),
    ([run_with(dict(AMD, power_level="manual", sclk_level=2, sclk_levels=3))], None, []),
    ([run_with({"card": "card2", "driver": "xe", "throttle_reasons": ["pl1"]})], None,
     ["card2 (xe) was throttled (pl1) before pixel_rate run 1"]),
    ([run_with({"card": "card0", "driver": "i915"}, 1,
               under_load(650.0, "card0", "i915", ["thermal"]))], None,
     ["card0 (i915) was throttled while pixel_rate run 1 drew (thermal)"]),
    ([run_with({"card": "nvidia0", "driver": "nvidia", "throttle_reasons": []})], None, []),
    # Only the GPU that drew is looked at; none when the CPU drew.
    ([run_with([dict(AMD, power_level="low"), {"card": "card1", "driver": "amdgpu",
                                                "power_level": "low"}])], {"a": "card1"},
     ["the power level of card1 (amdgpu) is low"]),
    ([run_with(dict(AMD, power_level="low"))], {"a": None}, []),
])
def test_gpu_state_warnings(runs, drew, words):
    found = checks.gpu_state_warnings(runs, drew)
    assert len(found) == len(words), found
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
    gpus.files(tmp_path, {"sys/class/drm/renderD128/device/vendor": "0x1002\n",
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
    warning = checks.did_not_take(a, b, same)
    assert (warning is None) is (words is None)
    if words:
        assert words in warning


def test_the_same_driver_is_no_news_when_no_driver_was_chosen():
    a = configuration("one", {"LP_NUM_THREADS": "1"}, [SWRAST])
    b = configuration("all", {}, [SWRAST])
    assert drivers.same_driver(a, b)
    assert checks.did_not_take(a, b, True) is None


@pytest.mark.parametrize("b_assignments, words", [
    ({"LP_NUM_THREAD": "2"}, None),           # a typo is no change: nothing chose a driver
    ({"LP_NUM_THREAD": "2", "LD_LIBRARY_PATH": "/opt/new/lib"},
     "they differ only in LD_LIBRARY_PATH; new set LP_NUM_THREAD, which llvmpipe does not read"),
    ({"__NV_PRIME_RENDER_OFFLOAD": "1"}, "new set __NV_PRIME_RENDER_OFFLOAD, which llvmpipe "
                                         "does not read"),
])
def test_a_build_that_did_not_take_names_what_its_driver_does_not_read(b_assignments, words):
    a = configuration("stock", {}, [SWRAST])
    b = configuration("new", b_assignments, [SWRAST])
    warning = checks.did_not_take(a, b, True)
    assert (warning is None) is (words is None)
    if words:
        assert warning.endswith(words)


def test_software_against_a_gpu():
    a = configuration("cpu", {}, [])
    b = configuration("gpu", {"DRI_PRIME": "1"}, [], "AMD Radeon RX 6800")
    b.gl["software_rasteriser"] = None
    assert "cpu draws with a software rasteriser (llvmpipe) while gpu draws on a GPU" in \
        checks.rasteriser_mismatch_warning([a, b])
    assert checks.rasteriser_mismatch_warning([a, a]) is None


# Which GPU drew ----------------------------------------------------------------

def window(renderer="AMD Radeon RX 6800 (radeonsi, navi21)", device_files=(), ids=None,
           vendor="AMD"):
    from fillratelib.run.probe import Window

    return Window("Pixel Rate", (1280, 1024), (1280, 1024), 24, vendor, renderer, "4.6", 0, (),
                  True, 0.3, (0.3,), "The X.Org Foundation 12101007", False, ids,
                  device_files=tuple(device_files))


AMD_IDS = {"vendor_id": "0x1002", "device_id": "0x73ff"}
INTEL_IDS = {"vendor_id": "0x8086", "device_id": "0x9a49"}
# Mesa's DRI3 GLX under DRI_PRIME=1: the display GPU's file first, then the
# render GPU's, each named by its sysfs link (as the probe reads it on any
# kernel: amdgpu from 5.14, i915, xe, radeon and nouveau alike).
PRIME = [("/dev/dri/card0", "0000:00:02.0"), ("/dev/dri/renderD129", "0000:03:00.0")]
PLATFORM = {"sys/class/drm/card0/device": ("->", "../../../devices/platform/fde60000.gpu"),
            "sys/devices/platform/fde60000.gpu/driver": ("->", "../../bus/platform/drivers/"
                                                         "panfrost"),
            "sys/devices/platform/fde60000.gpu/drm/renderD128/dev": "226:128\n"}
VIRTIO = gpus.card(0, "0000:00:05.0", "virtio-pci", "0x1af4", "0x1050")


@pytest.mark.parametrize("tree, seen, card, how", [
    # A laptop: DRI_PRIME=1 renders on the AMD GPU, the Intel one displays.
    (gpus.LAPTOP, window(device_files=PRIME, ids=AMD_IDS), "card1",
     "its PCI ids, as its renderer gives them (GLX_MESA_query_renderer), among the 2 GPUs its "
     "context held"),
    (gpus.LAPTOP, window(device_files=PRIME), "card1",
     "the last device file its context opened, of the 2 GPUs its context held"),
    (gpus.LAPTOP, window("Mesa Intel(R) Xe Graphics (TGL GT2)", PRIME[:1], INTEL_IDS), "card0",
     "its PCI ids, as its renderer gives them (GLX_MESA_query_renderer), among the GPU its "
     "context held"),
    # No device the probe could name, the ids unique among the machine's GPUs.
    (gpus.LAPTOP, window("Mesa Intel(R) Xe Graphics (TGL GT2)", [("/dev/dri/renderD128", None)],
                         INTEL_IDS), "card0", "its PCI ids (GLX_MESA_query_renderer)"),
    # Two cards of one model: ids cannot tell them apart.
    (gpus.TWO_AMDGPU, window(ids={"vendor_id": "0x1002", "device_id": "0x73bf"}), None,
     "no device file or PCI ids the probe saw tie it to one of 2 GPUs"),
    (gpus.TWO_AMDGPU, window(device_files=[("/dev/dri/renderD129", "0000:0b:00.0")],
                             ids={"vendor_id": "0x1002", "device_id": "0x73bf"}), "card1",
     "its PCI ids, as its renderer gives them (GLX_MESA_query_renderer), among the GPU its "
     "context held"),
    # NVIDIA: the device minor of the /dev/nvidiaN it opened.
    (gpus.TWO_NVIDIA, window("Tesla T4/PCIe/SSE2", [("/dev/nvidiactl", None),
                                                   ("/dev/nvidia1", None)],
                             vendor="NVIDIA Corporation"), "card1",
     "the /dev/nvidia1 its context opened"),
    # A platform GPU, on no PCI bus: by its device's name.
    (PLATFORM, window("Mali-G610 (Panfrost)", [("/dev/dri/renderD128", "fde60000.gpu")]),
     "card0", "the device file its context opened"),
    (VIRTIO, window("virgl (AMD Radeon RX 6800)", [("/dev/dri/renderD128", "0000:00:05.0")]),
     "card0", "the device file its context opened"),
    (gpus.LAPTOP, window("llvmpipe (LLVM 15.0.6, 256 bits)"), None, "the CPU"),
])
def test_the_gpu_that_drew(tmp_path, tree, seen, card, how):
    from fillratelib.run import identity

    root = gpus.files(tmp_path, tree)
    found, why = identity.drawing_gpu(seen, Machine(str(root), str(tmp_path)))
    assert (found and found["card"], why) == (card, how)
    record = identity.gpu_record(found, why)
    if card == "card1" and tree is gpus.LAPTOP:
        assert gpu.drew_on(record, seen.renderer).startswith(
            "card1 (amdgpu, 0000:03:00.0, 1002:73ff), found by ")
    if tree is PLATFORM:
        assert gpu.drew_on(record, seen.renderer) == \
            "card0 (panfrost, fde60000.gpu), found by the device file its context opened"


@pytest.mark.parametrize("tree, drew, found", [
    (gpus.RASPBERRY_PI_4, "card0", ["card0 (v3d)"]),
    (gpus.RK3588, "card1", ["card1 (panfrost)"]),
    (gpus.SIMPLEDRM, "card1", ["card1 (amdgpu)"]),
])
def test_a_device_that_only_displays_is_no_gpu(tmp_path, tree, drew, found):
    root = gpus.files(tmp_path, tree)
    cards = gpu.cards(str(root))
    assert ["%s (%s)" % (c["card"], c["driver"]) for c in cards] == found
    assert checks.other_gpu_warning(cards, {drew}) is None, "none to choose with DRI_PRIME"


def test_another_gpu_is_named_once_with_how_to_choose_it(tmp_path):
    root = gpus.files(tmp_path, gpus.LAPTOP)
    cards = gpu.cards(str(root))
    warning = checks.other_gpu_warning(cards, {"card0"})
    assert warning == ("this machine has another GPU that drew in no configuration: card1 "
                       "(amdgpu, 0000:03:00.0): choose it with DRI_PRIME=pci-0000_03_00_0")
    assert checks.other_gpu_warning(cards, {"card0", "card1"}) is None
    assert checks.other_gpu_warning(cards, set()) is None, "nothing to say when none is known"


@pytest.mark.parametrize("driver, debugfs, access, problem", [
    ("amdgpu", None, True, None),
    ("amdgpu", None, False, "not yours to open: add yourself to the render group"),
    ("vgem", None, True, "a vgem device, which draws nothing"),
    ("virtio_gpu", None, True, "a virtio-gpu without 3D (virgl)"),
    ("virtio_gpu", "virgl             +\n", True, None),
])
def test_render_nodes_worth_a_compositor(tmp_path, driver, debugfs, access, problem):
    tree = {"sys/class/drm/renderD128/device/driver": ("->", "../../drivers/%s" % driver)}
    if debugfs:
        tree["sys/kernel/debug/dri/128/virtio-gpu-features"] = debugfs
    root = gpus.files(tmp_path, tree)
    found = drivers.node_problem("/dev/dri/renderD128", str(root), lambda path, mode: access)
    assert (found is None) == (problem is None) and (problem or "") in (found or "")
    # llvmpipe drawing beside it is "measuring the CPU" only where the node
    # is a GPU, one this user may open or not.
    warning = checks.cpu_warning("llvmpipe (LLVM 15.0.6, 256 bits)", ["/dev/dri/renderD128"],
                                 {"/dev/dri/renderD128": found} if found else {})
    assert (warning is not None) == (problem is None or "render group" in problem), warning
