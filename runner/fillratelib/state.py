"""The machine's state that moves a fill-rate figure: the CPU's governor,
clock and load, and each GPU's clock, power level, temperature and
throttling, where the kernel or the driver shows them. Everything is read
below `root` (standing for the machine's /) and nvidia-smi is looked up on
`path`, so that tests give it fake machines. A value the machine does not
offer is left out, never guessed."""
import datetime
import glob
import os
import re
import shutil
import subprocess

from . import stopping

NVIDIA_QUERY = "clocks.sm,clocks.mem,pstate,temperature.gpu,clocks_throttle_reasons.active"
NVIDIA_SECONDS = 10
NVIDIA_IDLE = 0x1  # the "GPU idle" throttle reason: no slowdown


def _read(path):
    try:
        with open(path, encoding="utf-8", errors="replace") as f:
            return f.read().strip()
    except OSError:
        return None


def _number(text):
    try:
        return float(text)
    except (TypeError, ValueError):
        return None


def cpu_times(root="/"):
    """(busy seconds, all seconds) of every CPU since boot, from /proc/stat;
    None when it cannot be read."""
    first = (_read(os.path.join(root, "proc/stat")) or "").split("\n", 1)[0].split()
    if len(first) < 5 or first[0] != "cpu":
        return None
    ticks = [int(v) for v in first[1:] if v.isdigit()]
    idle = ticks[3] + (ticks[4] if len(ticks) > 4 else 0)  # idle and waiting for I/O
    hz = os.sysconf("SC_CLK_TCK")
    return (sum(ticks[:8]) - idle) / hz, sum(ticks[:8]) / hz


def cpu_state(root="/"):
    cpus = sorted(glob.glob(os.path.join(root, "sys/devices/system/cpu/cpu[0-9]*/cpufreq")))
    governors = sorted({g for g in (_read(os.path.join(c, "scaling_governor")) for c in cpus)
                        if g})
    khz = [v for v in (_number(_read(os.path.join(c, "scaling_cur_freq"))) for c in cpus)
           if v is not None]
    state = {}
    if governors:
        state["governor"] = ", ".join(governors)
    if khz:
        state["frequency_mhz"] = round(sum(khz) / len(khz) / 1000.0, 1)
    times = cpu_times(root)
    if times:
        state["busy_s"], state["total_s"] = round(times[0], 2), round(times[1], 2)
    return state


def starred_level(text):
    """The current level of an amdgpu pp_dpm_* file: the line marked *."""
    for line in (text or "").splitlines():
        if line.rstrip().endswith("*"):
            return line.split(":", 1)[-1].replace("*", "").strip()
    return None


def _mhz(level):
    found = re.search(r"(\d+(?:\.\d+)?)\s*mhz", level or "", re.IGNORECASE)
    return float(found.group(1)) if found else None


def _amdgpu(device, gpu):
    level = _read(os.path.join(device, "power_dpm_force_performance_level"))
    if level:
        gpu["power_level"] = level
    for name in ("sclk", "mclk"):
        current = starred_level(_read(os.path.join(device, "pp_dpm_" + name)))
        if current:
            gpu[name] = current
    if _mhz(gpu.get("sclk")) is not None:
        gpu["clock_mhz"] = _mhz(gpu["sclk"])
    for sensor in sorted(glob.glob(os.path.join(device, "hwmon/hwmon*/temp1_input"))):
        millidegrees = _number(_read(sensor))
        if millidegrees is not None:
            gpu["temperature_c"] = millidegrees / 1000.0
            break


def _i915(card, gpu):
    actual = _number(_read(os.path.join(card, "gt_act_freq_mhz")))
    highest = _number(_read(os.path.join(card, "gt_RP0_freq_mhz")))
    if actual is not None:
        gpu["clock_mhz"] = actual
    if highest is not None:
        gpu["max_clock_mhz"] = highest


def _xe(device, gpu):
    for gt in sorted(glob.glob(os.path.join(device, "tile*/gt*"))):
        actual = _number(_read(os.path.join(gt, "freq0/act_freq")))
        if actual is None:
            continue
        gpu["clock_mhz"] = actual
        highest = _number(_read(os.path.join(gt, "freq0/max_freq")))
        if highest is not None:
            gpu["max_clock_mhz"] = highest
        throttle = os.path.join(gt, "freq0/throttle")
        reasons = sorted(os.path.basename(r)[len("reason_"):]
                         for r in glob.glob(os.path.join(throttle, "reason_*"))
                         if _read(r) == "1")
        if os.path.isdir(throttle):
            gpu["throttle_reasons"] = reasons
        break


def gpu_states(root="/"):
    """One entry per DRM card whose kernel driver shows its state."""
    gpus = []
    for card in sorted(glob.glob(os.path.join(root, "sys/class/drm/card[0-9]*"))):
        if "-" in os.path.basename(card):   # a connector, card0-HDMI-A-1
            continue
        device = os.path.join(card, "device")
        try:
            driver = os.path.basename(os.readlink(os.path.join(device, "driver")))
        except OSError:
            continue
        gpu = {"card": os.path.basename(card), "driver": driver}
        if driver == "amdgpu":
            _amdgpu(device, gpu)
        elif driver == "i915":
            _i915(card, gpu)
        elif driver == "xe":
            _xe(device, gpu)
        gpus.append(gpu)
    return gpus


def nvidia_states(path=None):
    """nvidia-smi's clocks, performance state, temperature and active
    throttle reasons of each GPU, when the command exists."""
    command = shutil.which("nvidia-smi", path=path)
    if not command:
        return []
    try:
        done = subprocess.run([command, "--query-gpu=" + NVIDIA_QUERY,
                               "--format=csv,noheader,nounits"], stdin=subprocess.DEVNULL,
                              stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True,
                              timeout=NVIDIA_SECONDS)
    except (OSError, subprocess.SubprocessError):
        return []
    gpus = []
    for i, line in enumerate(done.stdout.splitlines()):
        fields = [f.strip() for f in line.split(",")]
        if len(fields) != 5:
            continue
        sm, memory, pstate, temperature, reasons = fields
        gpu = {"card": "nvidia%d" % i, "driver": "nvidia"}
        for key, value in (("clock_mhz", _number(sm)), ("memory_clock_mhz", _number(memory)),
                           ("temperature_c", _number(temperature))):
            if value is not None:
                gpu[key] = value
        if pstate.startswith("P"):
            gpu["pstate"] = pstate
        try:
            gpu["throttle_reasons"] = [] if int(reasons, 16) & ~NVIDIA_IDLE == 0 else [reasons]
        except ValueError:
            pass
        gpus.append(gpu)
    return gpus


def read(root="/", path=None):
    """The state now: a dict that the results file keeps as it is."""
    return {"time": datetime.datetime.now().astimezone().isoformat(timespec="milliseconds"),
            "cpu": cpu_state(root), "gpus": gpu_states(root) + nvidia_states(path)}


def other_cores(before, after, own_cpu_s, wall_s):
    """How many cores other processes kept busy between two states, given
    the CPU time this process and its children used meanwhile."""
    try:
        busy = after["cpu"]["busy_s"] - before["cpu"]["busy_s"]
    except (KeyError, TypeError):
        return None
    if wall_s <= 0:
        return None
    return max(0.0, round((busy - own_cpu_s) / wall_s, 2))


def own_cpu():
    """The CPU time this process has used so far, in seconds."""
    times = os.times()
    return times.user + times.system


def before_run(root="/", path=None, quiet_seconds=0.0):
    """The state just before a run, with the cores other processes kept
    busy in a quiet time of `quiet_seconds` before it (None without one)."""
    quiet, own = read(root, path), own_cpu()
    if quiet_seconds > 0:
        stopping.sleep(quiet_seconds)
    before = read(root, path)
    before["others_cores"] = (other_cores(quiet, before, own_cpu() - own, quiet_seconds)
                              if quiet_seconds > 0 else None)
    return before


def after_run(before, own_cpu_s, wall_s, root="/", path=None):
    """The state just after a run, with the cores other processes kept busy
    during it, given the CPU time the run and this process used."""
    after = read(root, path)
    after["others_cores"] = other_cores(before, after, own_cpu_s, wall_s)
    return after
