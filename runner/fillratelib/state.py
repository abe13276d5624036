"""The machine's state that moves a fill-rate figure: the CPU's governor,
clock, load and steal time, and each GPU's clock, power level, temperature
and throttling, where the kernel or the driver shows them, read before and
after each run and sampled while it draws. Everything is read below `root`
(standing for the machine's /) and nvidia-smi is looked up on `path`, so
that tests give it fake machines. A value the machine does not offer is
left out, never guessed.

Where each value comes from, by kernel driver (the files' formats are the
kernel's: amdgpu_pm.c, intel_gt_sysfs_pm.c, xe_gt_freq.c and
xe_gt_throttle.c; NVIDIA's from nvidia-smi's --query-gpu):

- amdgpu: power_dpm_force_performance_level; pp_dpm_sclk and pp_dpm_mclk,
  the line marked * (its "S:" line is the deep-sleep level); hwmon's
  temp1_input.
- i915: gt_act_freq_mhz (0 while the GPU sleeps in RC6), gt_RP0_freq_mhz
  (the hardware's highest), gt_max_freq_mhz (the user's cap), and
  gt/gt*/throttle_reason_* (1 while it holds).
- xe: tile*/gt*/freq0/act_freq, rp0_freq (the hardware's highest), max_freq
  (the user's cap), freq0/throttle/reason_*.
- nvidia: nvidia-smi's SM and memory clocks, performance state,
  temperature, bus id and active clock event reasons, named."""
import datetime
import glob
import os
import re
import shutil
import statistics
import subprocess
import threading
import time

from . import stopping

NVIDIA_QUERY = ("pci.bus_id,clocks.sm,clocks.mem,pstate,temperature.gpu,"
                "clocks_throttle_reasons.active")
NVIDIA_SECONDS = 10
# NVML's clock event reasons (nvml.h, nvmlClocksEventReason*): idle and the
# clock settings are no slowdown; the rest hold the clock down.
NVIDIA_EVENTS = {0x1: "idle", 0x2: "applications clocks setting", 0x4: "software power cap",
                 0x8: "hardware slowdown", 0x10: "sync boost", 0x20: "software thermal slowdown",
                 0x40: "hardware thermal slowdown", 0x80: "hardware power brake slowdown",
                 0x100: "display clock setting"}
NOT_THROTTLING = ("idle", "applications clocks setting", "display clock setting", "sync boost")
SAMPLE_SECONDS = 0.25                  # between two samples of the drawing GPU during a run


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
    """(busy seconds, all seconds, steal seconds) of every CPU since boot,
    from /proc/stat's cpu line; busy leaves out idle, I/O wait and steal
    (the time a virtual machine's host took); None when it cannot be
    read."""
    first = (_read(os.path.join(root, "proc/stat")) or "").split("\n", 1)[0].split()
    if len(first) < 5 or first[0] != "cpu":
        return None
    ticks = [int(v) for v in first[1:] if v.isdigit()]
    idle = ticks[3] + (ticks[4] if len(ticks) > 4 else 0)  # idle and waiting for I/O
    steal = ticks[7] if len(ticks) > 7 else 0
    hz = os.sysconf("SC_CLK_TCK")
    return (sum(ticks[:8]) - idle - steal) / hz, sum(ticks[:8]) / hz, steal / hz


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
        state["busy_s"], state["total_s"], state["steal_s"] = (round(t, 2) for t in times)
    return state


# The GPUs ----------------------------------------------------------------------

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
        text = _read(os.path.join(device, "pp_dpm_" + name))
        current = starred_level(text)
        if current:
            gpu[name] = current
        if name == "sclk" and text:
            levels = [line for line in text.splitlines() if not line.startswith("S:")]
            starred = [i for i, line in enumerate(levels) if line.rstrip().endswith("*")]
            if starred:
                gpu["sclk_level"], gpu["sclk_levels"] = starred[0], len(levels)
    if _mhz(gpu.get("sclk")) is not None:
        gpu["clock_mhz"] = _mhz(gpu["sclk"])
    for sensor in sorted(glob.glob(os.path.join(device, "hwmon/hwmon*/temp1_input"))):
        millidegrees = _number(_read(sensor))
        if millidegrees is not None:
            gpu["temperature_c"] = millidegrees / 1000.0
            break


def _i915(card, gpu):
    for key, name in (("clock_mhz", "gt_act_freq_mhz"), ("hardware_max_mhz", "gt_RP0_freq_mhz"),
                      ("cap_mhz", "gt_max_freq_mhz")):
        value = _number(_read(os.path.join(card, name)))
        if value is not None:
            gpu[key] = value
    reasons = sorted(os.path.basename(r)[len("throttle_reason_"):]
                     for r in glob.glob(os.path.join(card, "gt/gt*/throttle_reason_*"))
                     if not r.endswith("_status") and _read(r) == "1")
    if glob.glob(os.path.join(card, "gt/gt*/throttle_reason_status")):
        gpu["throttle_reasons"] = reasons


def _xe(device, gpu):
    for gt in sorted(glob.glob(os.path.join(device, "tile*/gt*"))):
        actual = _number(_read(os.path.join(gt, "freq0/act_freq")))
        if actual is None:
            continue
        gpu["clock_mhz"] = actual
        for key, name in (("hardware_max_mhz", "rp0_freq"), ("cap_mhz", "max_freq")):
            value = _number(_read(os.path.join(gt, "freq0", name)))
            if value is not None:
                gpu[key] = value
        throttle = os.path.join(gt, "freq0/throttle")
        reasons = sorted(os.path.basename(r)[len("reason_"):]
                         for r in glob.glob(os.path.join(throttle, "reason_*"))
                         if _read(r) == "1")
        if os.path.isdir(throttle):
            gpu["throttle_reasons"] = reasons
        break


def cards(root="/"):
    """Each DRM card: its name, kernel driver, PCI slot and ids."""
    found = []
    for card in sorted(glob.glob(os.path.join(root, "sys/class/drm/card[0-9]*"))):
        if "-" in os.path.basename(card):   # a connector, card0-HDMI-A-1
            continue
        device = os.path.join(card, "device")
        try:
            driver = os.path.basename(os.readlink(os.path.join(device, "driver")))
        except OSError:
            continue
        entry = {"card": os.path.basename(card), "driver": driver}
        slot = os.path.basename(os.path.realpath(device))
        if re.fullmatch(r"[0-9a-f]{4}:[0-9a-f]{2}:[0-9a-f]{2}\.[0-9a-f]", slot):
            entry["slot"] = slot
        for key in ("vendor", "device"):
            value = _read(os.path.join(device, key))
            if value:
                entry[key + "_id"] = value
        found.append(entry)
    return found


def card_state(root, card):
    """The state of one DRM card (from cards()) as its driver shows it."""
    gpu = dict(card)
    path = os.path.join(root, "sys/class/drm", card["card"])
    if card["driver"] == "amdgpu":
        _amdgpu(os.path.join(path, "device"), gpu)
    elif card["driver"] == "i915":
        _i915(path, gpu)
    elif card["driver"] == "xe":
        _xe(os.path.join(path, "device"), gpu)
    return gpu


def _bus(text):
    """nvidia-smi's 00000000:01:00.0 as the kernel's 0000:01:00.0."""
    text = (text or "").strip().lower()
    return text[-12:] if re.fullmatch(r"[0-9a-f]{4,8}:[0-9a-f]{2}:[0-9a-f]{2}\.[0-9a-f]", text) \
        else None


def nvidia_reasons(text):
    """The named clock event reasons of nvidia-smi's active mask, or None."""
    try:
        mask = int(text, 16)
    except (TypeError, ValueError):
        return None
    return [name for bit, name in sorted(NVIDIA_EVENTS.items()) if mask & bit] + \
        (["0x%x" % (mask & ~sum(NVIDIA_EVENTS))] if mask & ~sum(NVIDIA_EVENTS) else [])


def nvidia_line(line, index):
    """One line of nvidia-smi's NVIDIA_QUERY as a GPU's state, or None.
    Fields it does not support read "[N/A]" or "[Not Supported]"."""
    fields = [f.strip() for f in line.split(",")]
    if len(fields) != 6:
        return None
    bus, sm, memory, pstate, temperature, reasons = fields
    gpu = {"card": "nvidia%d" % index, "driver": "nvidia"}
    if _bus(bus):
        gpu["slot"] = _bus(bus)
    for key, value in (("clock_mhz", _number(sm)), ("memory_clock_mhz", _number(memory)),
                       ("temperature_c", _number(temperature))):
        if value is not None:
            gpu[key] = value
    if re.fullmatch(r"P\d+", pstate):
        gpu["pstate"] = pstate
    events = nvidia_reasons(reasons)
    if events is not None:
        gpu["clock_events"] = events
        gpu["throttle_reasons"] = [e for e in events if e not in NOT_THROTTLING]
    return gpu


def nvidia_states(path=None):
    """nvidia-smi's state of each GPU, when the command exists."""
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
    return [gpu for gpu in (nvidia_line(line, i) for i, line in enumerate(done.stdout.splitlines()))
            if gpu]


def gpu_states(root="/", path=None):
    """Each GPU once: a DRM card with the state its driver shows, an NVIDIA
    card with nvidia-smi's (matched by its PCI slot), and an nvidia-smi GPU
    with no DRM card of its own."""
    nvidia = nvidia_states(path)
    found, used = [], set()
    for card in cards(root):
        gpu = card_state(root, card)
        if card["driver"] == "nvidia":
            for i, smi in enumerate(nvidia):
                if smi.get("slot") and smi["slot"] == card.get("slot"):
                    gpu.update({k: v for k, v in smi.items() if k not in ("card", "slot")})
                    used.add(i)
        found.append(gpu)
    return found + [smi for i, smi in enumerate(nvidia) if i not in used]


def read(root="/", path=None):
    """The state now: a dict that the results file keeps as it is."""
    return {"time": datetime.datetime.now().astimezone().isoformat(timespec="milliseconds"),
            "cpu": cpu_state(root), "gpus": gpu_states(root, path)}


# Around a run ----------------------------------------------------------------

def own_cpu():
    """The CPU time this process has used so far, in seconds."""
    times = os.times()
    return times.user + times.system


def other_cores(before, after, own_cpu_s, wall_s, key="busy_s"):
    """How many cores other processes kept busy between two states, given
    the CPU time this process and its children used meanwhile (key
    "steal_s": how many the virtual machine's host took)."""
    try:
        busy = after["cpu"][key] - before["cpu"][key]
    except (KeyError, TypeError):
        return None
    if wall_s <= 0:
        return None
    return max(0.0, round((busy - (own_cpu_s if key == "busy_s" else 0.0)) / wall_s, 2))


def before_run(root="/", path=None, quiet_seconds=0.0):
    """The state just before a run, and the cores other processes kept busy
    (and the host stole) in a quiet time of `quiet_seconds` before it, None
    without one. The GPUs are read before that time starts, so that no
    reader of fillrate's own (nvidia-smi starts in seconds) counts as
    another process; the time's own length is measured."""
    before = read(root, path)
    before["others_cores"] = before["steal_cores"] = None
    if quiet_seconds > 0:
        start, own, began = {"cpu": cpu_state(root)}, own_cpu(), time.monotonic()
        stopping.sleep(quiet_seconds)
        end, used, length = {"cpu": cpu_state(root)}, own_cpu() - own, time.monotonic() - began
        before["quiet_s"] = round(length, 3)
        before["others_cores"] = other_cores(start, end, used, length)
        before["steal_cores"] = other_cores(start, end, used, length, "steal_s")
        before["cpu"].update({k: v for k, v in end["cpu"].items() if k in ("busy_s", "total_s",
                                                                          "steal_s")})
    return before


def after_run(before, own_cpu_s, wall_s, root="/", path=None):
    """The state just after a run, with the cores other processes kept busy
    (and the host stole) during it, given the CPU time the run and this
    process used. The CPU is read before the GPUs."""
    cpu = {"cpu": cpu_state(root)}
    after = read(root, path)
    after["cpu"].update({k: v for k, v in cpu["cpu"].items() if k in ("busy_s", "total_s",
                                                                    "steal_s")})
    after["others_cores"] = other_cores(before, cpu, own_cpu_s, wall_s)
    after["steal_cores"] = other_cores(before, cpu, own_cpu_s, wall_s, "steal_s")
    return after


class Sampler:
    """The drawing GPU's state every SAMPLE_SECONDS while a run draws, in a
    thread of its own (for NVIDIA, nvidia-smi's loop mode): stop() returns
    the samples' summary."""

    def __init__(self, gpu, root="/", path=None, interval=SAMPLE_SECONDS):
        self.gpu, self.root, self.path, self.interval = gpu, root, path, interval
        self.samples, self.started = [], time.monotonic()
        self.done = threading.Event()
        self.smi = None
        if gpu.get("driver") == "nvidia":
            command = shutil.which("nvidia-smi", path=path)
            if command and gpu.get("slot"):
                try:
                    self.smi = subprocess.Popen(
                        [command, "--query-gpu=" + NVIDIA_QUERY, "--format=csv,noheader,nounits",
                         "--id=" + gpu["slot"], "--loop-ms=%d" % (1000 * interval)],
                        stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                        stderr=subprocess.DEVNULL, text=True, start_new_session=True)
                except OSError:
                    self.smi = None
        self.thread = threading.Thread(target=self._sample, daemon=True)
        self.thread.start()

    def _sample(self):
        if self.gpu.get("driver") == "nvidia":
            if self.smi is not None:
                for line in self.smi.stdout:
                    state = nvidia_line(line, 0)
                    if state:
                        self.samples.append((time.monotonic() - self.started, state))
            return
        while not self.done.is_set():
            self.samples.append((time.monotonic() - self.started,
                                 card_state(self.root, self.gpu)))
            self.done.wait(self.interval)

    def stop(self):
        self.done.set()
        if self.smi is not None:
            self.smi.terminate()
            try:
                self.smi.wait(2)
            except subprocess.TimeoutExpired:
                self.smi.kill()
                self.smi.wait()
        self.thread.join(2)
        return summarize_samples(self.gpu, self.samples)


def summarize_samples(gpu, samples):
    """A run's samples of its GPU: for clock and temperature the median,
    the lowest and highest with when they came (seconds into the run), the
    power levels and performance states seen, and every throttle reason."""
    found = {"card": gpu.get("card"), "driver": gpu.get("driver"), "samples": len(samples)}
    for key in ("clock_mhz", "temperature_c"):
        values = [(t, s[key]) for t, s in samples if isinstance(s.get(key), (int, float))]
        if values:
            low = min(values, key=lambda v: v[1])
            high = max(values, key=lambda v: v[1])
            found[key] = {"median": statistics.median(v for _, v in values), "min": low[1],
                          "min_at_s": round(low[0], 2), "max": high[1],
                          "max_at_s": round(high[0], 2)}
    for key, name in (("power_level", "power_levels"), ("pstate", "pstates")):
        seen = sorted({s[key] for _, s in samples if s.get(key)})
        if seen:
            found[name] = seen
    reasons = sorted({r for _, s in samples for r in s.get("throttle_reasons") or []})
    if any("throttle_reasons" in s for _, s in samples):
        found["throttle_reasons"] = reasons
    return found
