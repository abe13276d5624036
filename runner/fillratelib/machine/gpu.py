"""Each GPU's state as its kernel driver, or NVIDIA's tool, shows it: its
clock, power level, temperature and throttling, read by one reader per
driver (READERS), and sampled while a run draws (Sampler). Everything is
read below `root` (standing for the machine's /), and nvidia-smi and NVML
are the machine's (machine.Machine), so that tests give fake machines;
NVML is asked in a process of its own (Nvml). A value the
machine does not offer is left out, never guessed.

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
  temperature, bus id and active clock event reasons, named; the PCI slot
  of a /dev/nvidiaN from the driver's /proc/driver/nvidia."""
import glob
import json
import os
import re
import select
import signal
import statistics
import subprocess
import sys
import threading
import time

from ..base.processes import die_with_parent, end
from . import drivers
from .files import number, read_text

NVIDIA_QUERY = ("pci.bus_id,clocks.sm,clocks.mem,pstate,temperature.gpu,"
                "clocks_throttle_reasons.active,power.draw")
NVIDIA_SECONDS = 10
# NVML's clock event reasons (nvml.h, nvmlClocksEventReason*): idle and the
# clock settings are no slowdown; the rest hold the clock down.
NVIDIA_EVENTS = {0x1: "idle", 0x2: "applications clocks setting", 0x4: "software power cap",
                 0x8: "hardware slowdown", 0x10: "sync boost", 0x20: "software thermal slowdown",
                 0x40: "hardware thermal slowdown", 0x80: "hardware power brake slowdown",
                 0x100: "display clock setting"}
# The power cap is what a GPU under full load boosts against: no slowdown
# of the run's own, and said apart (checks: a note).
POWER_CAP = "software power cap"
NOT_THROTTLING = ("idle", "applications clocks setting", "display clock setting", "sync boost",
                  POWER_CAP)
SAMPLE_SECONDS = 0.25                  # between two samples of the drawing GPU during a run
NVML = "libnvidia-ml.so.1"


# The DRM cards, by driver ----------------------------------------------------

def starred_level(text):
    """The current level of an amdgpu pp_dpm_* file: the line marked *."""
    for line in (text or "").splitlines():
        if line.rstrip().endswith("*"):
            return line.split(":", 1)[-1].replace("*", "").strip()
    return None


def _mhz(level):
    found = re.search(r"(\d+(?:\.\d+)?)\s*mhz", level or "", re.IGNORECASE)
    return float(found.group(1)) if found else None


def read_amdgpu(card, gpu):
    device = os.path.join(card, "device")
    level = read_text(os.path.join(device, "power_dpm_force_performance_level"))
    if level:
        gpu["power_level"] = level
    for name in ("sclk", "mclk"):
        text = read_text(os.path.join(device, "pp_dpm_" + name))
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
        millidegrees = number(read_text(sensor))
        if millidegrees is not None:
            gpu["temperature_c"] = millidegrees / 1000.0
            break
    _power(device, gpu)


ENERGY_LABELS = ("card", "pkg")   # xe_hwmon.c's channels: the card first, else the package


def _energy_sensors(device):
    """i915's and xe's energy counters, the channel to read first: by its
    label, the card's, then the package's (xe on DG2 has only the package's,
    energy2_input; Battlemage both), else energy1_input."""
    labelled = {}
    for label in sorted(glob.glob(os.path.join(device, "hwmon/hwmon*/energy*_label"))):
        labelled.setdefault(read_text(label), label[:-len("label")] + "input")
    return [labelled[name] for name in ENERGY_LABELS if name in labelled] + \
        sorted(glob.glob(os.path.join(device, "hwmon/hwmon*/energy1_input")))


def _power(device, gpu):
    """The power the GPU's hwmon shows: amdgpu's average (power1_average,
    or power1_input from kernel 6.6), in microwatts; else its energy counter
    (i915's and xe's, in microjoules), from which the samples of a run give
    its power."""
    for name in ("power1_average", "power1_input"):
        for sensor in sorted(glob.glob(os.path.join(device, "hwmon/hwmon*", name))):
            microwatts = number(read_text(sensor))
            if microwatts is not None:
                gpu["power_w"] = round(microwatts / 1e6, 3)
                return
    for sensor in _energy_sensors(device):
        microjoules = number(read_text(sensor))
        if microjoules is not None:
            gpu["energy_j"] = microjoules / 1e6
            return


def read_i915(card, gpu):
    for key, name in (("clock_mhz", "gt_act_freq_mhz"), ("hardware_max_mhz", "gt_RP0_freq_mhz"),
                      ("cap_mhz", "gt_max_freq_mhz")):
        value = number(read_text(os.path.join(card, name)))
        if value is not None:
            gpu[key] = value
    reasons = sorted(os.path.basename(r)[len("throttle_reason_"):]
                     for r in glob.glob(os.path.join(card, "gt/gt*/throttle_reason_*"))
                     if not r.endswith("_status") and read_text(r) == "1")
    if glob.glob(os.path.join(card, "gt/gt*/throttle_reason_status")):
        gpu["throttle_reasons"] = reasons
    _power(os.path.join(card, "device"), gpu)


def read_xe(card, gpu):
    device = os.path.join(card, "device")
    for gt in sorted(glob.glob(os.path.join(device, "tile*/gt*"))):
        actual = number(read_text(os.path.join(gt, "freq0/act_freq")))
        if actual is None:
            continue
        gpu["clock_mhz"] = actual
        for key, name in (("hardware_max_mhz", "rp0_freq"), ("cap_mhz", "max_freq")):
            value = number(read_text(os.path.join(gt, "freq0", name)))
            if value is not None:
                gpu[key] = value
        throttle = os.path.join(gt, "freq0/throttle")
        reasons = sorted(os.path.basename(r)[len("reason_"):]
                         for r in glob.glob(os.path.join(throttle, "reason_*"))
                         if read_text(r) == "1")
        if os.path.isdir(throttle):
            gpu["throttle_reasons"] = reasons
        break
    _power(device, gpu)


# The keys of a GPU's record that name it; the rest is its state, read anew
# at each reading.
NAMING = ("card", "driver", "slot", "device", "vendor_id", "device_id")
PCI_SLOT = re.compile(r"[0-9a-f]{4}:[0-9a-f]{2}:[0-9a-f]{2}\.[0-9a-f]")


ON_CPU = "the CPU"   # how a software rasteriser's "GPU" was found


def naming(gpu):
    """What names a GPU, of its record: none of its state."""
    return {k: gpu[k] for k in NAMING if k in gpu}


def drew_on(record, renderer):
    """The words of the GPU a configuration's record says drew (the "Drew
    on" line's), by the renderer where the CPU drew."""
    if record.get("card"):
        ids = ":".join(i[2:] if i.startswith("0x") else i for i in filter(None, (
            record.get("vendor_id"), record.get("device_id"))))
        return "%s (%s), found by %s" % (record["card"], ", ".join(filter(None, (
            record.get("driver"), record.get("slot") or record.get("device"), ids))),
            record.get("found_by") or "a way not recorded")
    if record.get("found_by") == ON_CPU:
        return "the CPU (%s)" % drivers.software_rasteriser(renderer)
    return "a GPU fillrate cannot name: %s" % record.get("found_by")


def cards(root="/"):
    """Each DRM card of a GPU: its name, kernel driver, PCI slot and ids (or,
    for a device on no PCI bus, the name of its device). A GPU is a DRM
    device with a render node (its device/drm/renderD*, drm_dev_register's
    for a DRIVER_RENDER driver): one that only displays (vc4 and
    rockchip-drm beside their GPUs, simpledrm's firmware framebuffer) is
    none."""
    found = []
    for card in sorted(glob.glob(os.path.join(root, "sys/class/drm/card[0-9]*"))):
        if "-" in os.path.basename(card):   # a connector, card0-HDMI-A-1
            continue
        device = os.path.join(card, "device")
        if not glob.glob(os.path.join(device, "drm/renderD*")):
            continue
        try:
            driver = os.path.basename(os.readlink(os.path.join(device, "driver")))
        except OSError:
            continue
        entry = {"card": os.path.basename(card), "driver": driver}
        name = os.path.basename(os.path.realpath(device))
        entry["slot" if PCI_SLOT.fullmatch(name) else "device"] = name
        for key in ("vendor", "device"):
            value = read_text(os.path.join(device, key))
            if value:
                entry[key + "_id"] = value
        found.append(entry)
    return found


# The reader of each kernel driver whose GPUs show their state: it adds
# what it reads of the card's folder in /sys/class/drm to the GPU's record.
READERS = {"amdgpu": read_amdgpu, "i915": read_i915, "xe": read_xe}


def card_state(root, card):
    """The state of one DRM card (from cards()) as its driver shows it now,
    and nothing else: what it cannot read is absent."""
    gpu = naming(card)
    reader = READERS.get(card["driver"])
    if reader:
        reader(os.path.join(root, "sys/class/drm", card["card"]), gpu)
    return gpu


def _bus(text):
    """nvidia-smi's 00000000:01:00.0 as the kernel's 0000:01:00.0."""
    text = (text or "").strip().lower()
    return text[-12:] if re.fullmatch(r"[0-9a-f]{4,8}:[0-9a-f]{2}:[0-9a-f]{2}\.[0-9a-f]", text) \
        else None


NOT_READ = ("[N/A]", "[Not Supported]", "N/A")   # what nvidia-smi prints for a value it has not


def nvidia_reasons(text):
    """The named clock event reasons of nvidia-smi's active mask, or None."""
    if not re.fullmatch(r"0x[0-9a-fA-F]{1,16}", text or ""):
        return None
    return event_names(int(text, 16))


def event_names(mask):
    """The clock event reasons of a mask, by name."""
    return [name for bit, name in sorted(NVIDIA_EVENTS.items()) if mask & bit] + \
        (["0x%x" % (mask & ~sum(NVIDIA_EVENTS))] if mask & ~sum(NVIDIA_EVENTS) else [])


def _numeric(text):
    """Whether a field is a number, finite or not (nan, inf: a value the
    GPU gave, to be left out)."""
    try:
        float(text)
        return True
    except ValueError:
        return False


def nvidia_line(line, index):
    """One line of nvidia-smi's NVIDIA_QUERY as a GPU's state, or None for
    a line that is none: each field as queried, or "[N/A]" or "[Not
    Supported]" where the GPU has no such value."""
    fields = [f.strip() for f in line.split(",")]
    if len(fields) not in (6, 7) or not _bus(fields[0]):
        return None
    bus, sm, memory, pstate, temperature, reasons = fields[:6]
    power = fields[6] if len(fields) == 7 else "[N/A]"
    if any(not _numeric(v) and v not in NOT_READ for v in (sm, memory, temperature, power)) or \
            not (re.fullmatch(r"P\d{1,2}", pstate) or pstate in NOT_READ) or \
            not (nvidia_reasons(reasons) is not None or reasons in NOT_READ):
        return None
    gpu = {"card": "nvidia%d" % index, "driver": "nvidia", "slot": _bus(bus)}
    for key, value in (("clock_mhz", number(sm)), ("memory_clock_mhz", number(memory)),
                       ("temperature_c", number(temperature)), ("power_w", number(power))):
        if value is not None:
            gpu[key] = value
    if re.fullmatch(r"P\d+", pstate):
        gpu["pstate"] = pstate
    events = nvidia_reasons(reasons)
    if events is not None:
        gpu["clock_events"] = events
        gpu["throttle_reasons"] = [e for e in events if e not in NOT_THROTTLING]
    return gpu


class Nvml:
    """NVIDIA's GPUs through NVML (libnvidia-ml.so.1, the interface
    nvidia-smi is built on), loaded in a process of its own (nvml_child),
    so that a library that hangs or crashes costs its readings, never the
    session: a question it does not answer within NVIDIA_SECONDS, or a
    reader that ends, is given up on for the rest of the session, with
    `trouble` saying why, once. `loaded` is false where NVML will not
    start."""

    CHILD = os.path.join(os.path.dirname(os.path.abspath(__file__)), "nvml_child.py")

    def __init__(self, library=NVML):
        self.trouble, self.loaded = None, False
        self.lock = threading.Lock()
        try:
            self.process = subprocess.Popen(
                [sys.executable, "-I", self.CHILD, library], stdin=subprocess.PIPE,
                stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, encoding="utf-8",
                errors="replace", start_new_session=True,
                preexec_fn=die_with_parent(signal.SIGKILL))
        except OSError:
            self.process = None
            return
        said = self._answer()
        self.loaded = said == "ready" or self.trouble is not None
        if not self.loaded:
            self._end()

    def _answer(self):
        """The reader's next line, or None, with `trouble` said, when it
        gives none in time."""
        if select.select([self.process.stdout], [], [], NVIDIA_SECONDS)[0]:
            line = self.process.stdout.readline()
            if line:
                return line.strip()
            self._end()
            status = self.process.returncode
            self.trouble = "NVML's reader ended (%s)" % (
                "signal %d" % -status if status < 0 else "exit status %d" % status)
            return None
        self._end()
        self.trouble = "NVML gave no answer within %g s" % NVIDIA_SECONDS
        return None

    def _end(self):
        end(self.process, group=True, grace=2.0)
        for stream in (self.process.stdin, self.process.stdout):
            try:
                stream.close()
            except OSError:
                pass

    def state(self, slot):
        """The state of the GPU in this PCI slot, or None where NVML has no
        such GPU or cannot be asked."""
        with self.lock:
            if self.trouble or not self.loaded:
                return None
            try:
                self.process.stdin.write(slot + "\n")
                self.process.stdin.flush()
            except (OSError, ValueError):
                pass
            answer = self._answer()
        try:
            figures = json.loads(answer) if answer else None
        except ValueError:
            figures = None
        if not isinstance(figures, dict):
            return None
        gpu = {"slot": slot}
        for key, name, scale in (("clock_mhz", "clock_mhz", 1.0),
                                 ("memory_clock_mhz", "memory_clock_mhz", 1.0),
                                 ("temperature_c", "temperature_c", 1.0),
                                 ("power_w", "power_mw", 1000.0)):
            if isinstance(figures.get(name), int):
                gpu[key] = float(figures[name]) / scale
        pstate = figures.get("pstate")
        if isinstance(pstate, int) and 0 <= pstate <= 15:
            gpu["pstate"] = "P%d" % pstate
        if isinstance(figures.get("events"), int):
            gpu["clock_events"] = event_names(figures["events"])
            gpu["throttle_reasons"] = [e for e in gpu["clock_events"]
                                       if e not in NOT_THROTTLING]
        return gpu

    def states(self, slots=None):
        return [s for s in (self.state(slot) for slot in slots or []) if s]

    def watch(self, slot, interval):
        return NvmlWatch(self, slot, interval)


class NvmlWatch:
    """NVML asked of one GPU every `interval` seconds, until stopped."""

    def __init__(self, nvml, slot, interval):
        self.nvml, self.slot, self.interval = nvml, slot, interval
        self.done = threading.Event()

    def run(self, add):
        while not self.done.is_set():
            state = self.nvml.state(self.slot)
            if state:
                add(state)
            self.done.wait(self.interval)

    def stop(self):
        self.done.set()


def nvidia_reader(command, library=None):
    """NVML where `library` loads, else nvidia-smi (`command`, its path)."""
    nvml = Nvml(library) if library else None
    return nvml if nvml and nvml.loaded else NvidiaSmi(command)


class NvidiaSmi:
    """NVIDIA's GPUs through nvidia-smi, the command at its path: none of
    it where the command is missing. It fails soft: its bytes read
    whatever they are, a line that is not what was asked is left out, and
    a query that hangs or fails is given up on for the rest of the session,
    with `trouble` saying why, once. Its readers' face is Nvml's: states()
    of the GPUs in some slots, watch() of one while a run draws, and
    `trouble`."""

    def __init__(self, command):
        self.command = command if command and os.access(command, os.X_OK) else None
        self.trouble = None

    def _start(self, *args):
        return subprocess.Popen(
            [self.command, "--query-gpu=" + NVIDIA_QUERY, "--format=csv,noheader,nounits"] +
            list(args), stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
            stderr=subprocess.PIPE, encoding="utf-8", errors="replace",
            start_new_session=True, preexec_fn=die_with_parent(signal.SIGKILL))

    def states(self, slots=None):
        """nvidia-smi's state of the GPUs in these PCI slots (of each, by
        default)."""
        if not self.command or self.trouble:
            return []
        try:
            process = self._start(*(["--id=" + ",".join(slots)] if slots else []))
        except OSError as error:
            self.trouble = "nvidia-smi could not be started: %s" % (error.strerror or error)
            return []
        try:
            out, err = process.communicate(timeout=NVIDIA_SECONDS)
        except subprocess.TimeoutExpired:
            end(process, group=True, grace=2.0)
            self.trouble = "nvidia-smi gave no answer within %g s" % NVIDIA_SECONDS
            return []
        finally:
            end(process, group=True, grace=2.0)
        if process.returncode != 0:
            self.trouble = "nvidia-smi failed (%s)" % ((err.strip().splitlines() or [
                "exit status %d" % process.returncode])[0])
            return []
        return [gpu for gpu in (nvidia_line(line, i) for i, line in enumerate(out.splitlines()))
                if gpu]

    def watch(self, slot, interval):
        return SmiWatch(self, slot, interval)


class SmiWatch:
    """nvidia-smi in its loop mode for the GPU in one PCI slot, until
    stopped; none where it cannot start."""

    def __init__(self, smi, slot, interval):
        self.process = None
        if smi.command and slot and not smi.trouble:
            try:
                self.process = smi._start("--id=" + slot, "--loop-ms=%d" % (1000 * interval))
            except OSError:
                pass

    def run(self, add):
        for line in self.process.stdout if self.process else ():
            state = nvidia_line(line, 0)
            if state:
                add(state)

    def stop(self):
        if self.process is not None:
            end(self.process, group=True, grace=2.0)


def nvidia_slot(root, minor):
    """The PCI slot of /dev/nvidiaMINOR, from the driver's own account."""
    return next((g["slot"] for g in nvidia_gpus(root) if g["card"] == "nvidia%d" % minor),
                None)


def nvidia_gpus(root="/"):
    """Each GPU NVIDIA's driver has, from its own account in /proc (which
    wakes none): nvidiaN by its device minor, with its PCI slot."""
    found = []
    for info in sorted(glob.glob(os.path.join(root, "proc/driver/nvidia/gpus/*/information"))):
        text = read_text(info) or ""
        minor = re.search(r"^Device Minor:\s*(\d+)", text, re.M)
        bus = re.search(r"^Bus Location:\s*(\S+)", text, re.M)   # else the folder's name
        slot = _bus(bus.group(1) if bus else os.path.basename(os.path.dirname(info)))
        if minor and slot:
            found.append({"card": "nvidia%d" % int(minor.group(1)), "driver": "nvidia",
                          "slot": slot})
    return found


def gpus(root="/"):
    """Each GPU once, by what names it (no state is read, so none wakes):
    the DRM cards, and NVIDIA's GPUs that have none (no nvidia-drm)."""
    found = cards(root)
    slots = {g.get("slot") for g in found}
    return found + [g for g in nvidia_gpus(root) if g["slot"] not in slots]


def suspended(root, gpu):
    """Whether a DRM card sleeps in runtime suspend, which reading its
    state would end."""
    if not gpu["card"].startswith("card"):
        return False
    return read_text(os.path.join(root, "sys/class/drm", gpu["card"],
                                  "device/power/runtime_status")) == "suspended"


def gpu_states(root="/", nvidia=None, drawing=None, known=None):
    """The state of each GPU (of `known`, gpus() by default; of `drawing`,
    the cards that draw, where given): a DRM card's as its driver shows it,
    an NVIDIA GPU's as `nvidia` (NVML or nvidia-smi) gives it, asked of
    those GPUs only; a GPU asleep in runtime suspend is recorded as such and
    not read. Without a reader, NVIDIA's GPUs are named only."""
    chosen = [g for g in (gpus(root) if known is None else known)
              if drawing is None or g["card"] in drawing]
    found, asked = [], []
    for gpu in chosen:
        if suspended(root, gpu):
            found.append(dict(gpu, runtime_status="suspended"))
            continue
        found.append(card_state(root, gpu) if gpu["card"].startswith("card") else dict(gpu))
        if gpu["driver"] == "nvidia" and gpu.get("slot"):
            asked.append(found[-1])
    if asked and nvidia is not None:
        read = {smi["slot"]: smi for smi in nvidia.states([g["slot"] for g in asked])}
        for gpu in asked:
            gpu.update({k: v for k, v in read.get(gpu["slot"], {}).items()
                        if k not in ("card", "slot")})
    return found


class Sampler:
    """The drawing GPU's state every SAMPLE_SECONDS while a run draws, in a
    thread of its own (for NVIDIA, its reader's watch: NVML asked, or
    nvidia-smi's loop mode): stop() returns the samples' summary."""

    def __init__(self, gpu, root="/", nvidia=None, interval=SAMPLE_SECONDS):
        self.gpu, self.root, self.interval = naming(gpu), root, interval
        self.samples, self.started = [], time.monotonic()
        self.done = threading.Event()
        self.watch = nvidia.watch(gpu.get("slot"), interval) \
            if nvidia is not None and gpu.get("driver") == "nvidia" else None
        self.thread = threading.Thread(target=self._sample, daemon=True)
        self.thread.start()

    def _add(self, state):
        if state.get("slot") == self.gpu.get("slot"):
            self.samples.append((time.monotonic() - self.started, dict(self.gpu, **state)))

    def _sample(self):
        if self.gpu.get("driver") == "nvidia":
            if self.watch is not None:
                self.watch.run(self._add)
            return
        while not self.done.is_set():
            self.samples.append((time.monotonic() - self.started,
                                 card_state(self.root, self.gpu)))
            self.done.wait(self.interval)

    def stop(self):
        self.done.set()
        if self.watch is not None:
            self.watch.stop()
        self.thread.join(2)
        return summarize_samples(self.gpu, self.samples)


def summarize_samples(gpu, samples):
    """A run's samples of its GPU: for clock, temperature and power (in W;
    from an energy counter, between two samples) the median, the lowest and
    highest with when they came (seconds into the run) and how many samples
    read one, the power levels and performance states seen, and every
    throttle reason. A sample holds only what it read."""
    found = {"card": gpu.get("card"), "driver": gpu.get("driver"), "samples": len(samples)}
    powers = [(t, s["power_w"]) for t, s in samples if isinstance(s.get("power_w"), (int, float))]
    energies = [(t, s["energy_j"]) for t, s in samples if isinstance(s.get("energy_j"), float)]
    if not powers and len(energies) > 1:   # a counter: the power between two samples
        powers = [(t, round((e - before) / (t - then), 3)) for (then, before), (t, e)
                  in zip(energies, energies[1:]) if t > then and e >= before]
    for key in ("clock_mhz", "temperature_c", "power_w"):
        values = [(t, s[key]) for t, s in samples if isinstance(s.get(key), (int, float))] \
            if key != "power_w" else powers
        if values:
            low = min(values, key=lambda v: v[1])
            high = max(values, key=lambda v: v[1])
            found[key] = {"median": statistics.median(v for _, v in values), "min": low[1],
                          "min_at_s": round(low[0], 2), "max": high[1],
                          "max_at_s": round(high[0], 2), "samples": len(values)}
    for key, name in (("power_level", "power_levels"), ("pstate", "pstates")):
        seen = sorted({s[key] for _, s in samples if s.get(key)})
        if seen:
            found[name] = seen
    reasons = sorted({r for _, s in samples for r in s.get("throttle_reasons") or []})
    if any("throttle_reasons" in s for _, s in samples):
        found["throttle_reasons"] = reasons
    capped = sum(1 for _, s in samples if POWER_CAP in (s.get("clock_events") or []))
    if capped:
        found["power_capped"] = capped   # samples at the power limit
    return found
