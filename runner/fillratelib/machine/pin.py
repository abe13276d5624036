"""Clocks held still for a session (--pin-clocks): what to pin on each
drawing GPU and on the CPU when a software rasteriser draws, by which
route and with which right, and the holder (fillrate-pin) that pins it,
waits on a pipe whose only writer is fillrate, and gives the machine back
when the pipe closes, however fillrate ended.

Routes, by driver:
- amdgpu at `auto`: a stable power state held through a context of the
  holder's own on the render node (the `render` group is enough; the
  kernel sets the GPU back to auto when the context's file closes).
- amdgpu otherwise: power_dpm_force_performance_level = profile_standard
  or profile_peak.
- i915: gt_min_freq_mhz = gt_max_freq_mhz = RP1 (standard) or RP0 (peak).
- xe: each tile's gt freq0/min_freq = max_freq = rpe_freq or rp0_freq.
- NVIDIA: nvidia-smi -lgc at the default application clock (standard) or
  the highest (peak), and -lmc at the highest memory clock.
- the CPU: scaling_governor = performance, turbo off.
All but the first need root, or sudo -n for the holder; the holder writes
what it changes to a journal (JOURNAL below the machine's root) before it
changes anything, and holds its folder's lock while it lives, so that the
next fillrate can give back what a killed holder could not. Only the
holder reads and writes the journal: fillrate asks it (status, restore)."""
import glob
import os
import select
import shutil
import subprocess
import time
from typing import NamedTuple, Optional

from ..base import console
from .files import number, read_text
from .gpu import suspended
from ..base.warning import Kind

LEVELS = ("standard", "peak")
JOURNAL = "run/fillrate/pin.json"
HOLDER = "fillrate-pin"
START_SECONDS = 60.0      # for the holder to pin everything (nvidia-smi starts in seconds)
RESTORE_SECONDS = 60.0
AMDGPU_LEVEL = "device/power_dpm_force_performance_level"


class PinError(Exception):
    """The clocks cannot be pinned: `why`, said as one line of
    --pin-clocks'."""

    def __init__(self, why, missing=False):
        super().__init__("--pin-clocks: " + why)
        self.why = why
        self.missing = missing   # what the machine lacks, or a right: =try would go on


class Ask(NamedTuple):
    """What --pin-clocks asked: its level, whether to go on unpinned when
    the clocks cannot be held (=try), and the holder to pin with."""
    level: str = "standard"
    try_only: bool = False
    holder: str = HOLDER

    @classmethod
    def parse(cls, text, holder):
        words = [w for w in (text or "standard").split(",") if w]
        unknown = [w for w in words if w not in LEVELS + ("try",)]
        levels = [w for w in words if w in LEVELS]
        if unknown or len(levels) > 1:
            raise ValueError("--pin-clocks takes standard or peak, and try: not %r" % text)
        return cls(levels[0] if levels else "standard", "try" in words, holder)


class Target(NamedTuple):
    """One thing to hold still: a GPU (its card) or the CPU."""
    what: str                 # "card1 (amdgpu)", "the CPU"
    card: Optional[str]       # None for the CPU
    writes: tuple = ()        # (path below the root, value), in the order to write them
    context: Optional[str] = None   # an amdgpu render node (renderDN) whose stable state can
    #                                 be held
    locks: tuple = ()         # (PCI bus, graphics MHz, memory MHz or 0)
    why_not: Optional[str] = None   # why it cannot be pinned at all
    unpinned: Optional[str] = None  # a part of it that cannot be, said in an unpinned warning
    wake: Optional[str] = None      # a render node (renderDN) the holder holds open first, so
    #                                 that the GPU wakes from runtime suspend and stays awake


def _value(root, path):
    return read_text(os.path.join(root, path))


def _number(text):
    """A whole number of MHz, or None (files.number's finite figures only)."""
    value = number(text)
    return None if value is None else int(value)


def _min_max(min_path, max_path, target, current_max):
    """The writes that set a min and max file both to `target`, in an
    order the driver takes (it refuses a min above the max)."""
    first = [(max_path, str(target)), (min_path, str(target))]
    return tuple(first if current_max is None or target >= current_max else first[::-1])


def amdgpu_target(root, card, level):
    """A GPU asleep in runtime suspend answers neither a read nor a write of
    its level (amdgpu_pm.c: EPERM until it is active): the holder wakes it
    by holding its render node open, then sets the level."""
    folder = "sys/class/drm/%s" % card["card"]
    what = "%s (amdgpu)" % card["card"]
    nodes = sorted(os.path.basename(n) for n in glob.glob(
        os.path.join(root, folder, "device/drm/renderD*")))
    writes = ((os.path.join(folder, AMDGPU_LEVEL), "profile_" + level),)
    if suspended(root, card) and nodes:   # a GPU has its render node (gpu.cards)
        return Target(what, card["card"], writes, wake=nodes[0])
    now = _value(root, os.path.join(folder, AMDGPU_LEVEL))
    if now is None:
        return Target(what, card["card"], why_not="%s has no power_dpm_force_performance_level"
                      % card["card"])
    return Target(what, card["card"], writes, nodes[0] if nodes and now == "auto" else None)


def i915_target(root, card, level):
    """Each GT at its own RP1 (standard) or RP0 (peak), through its own
    files (gt/gtN/rps_*, intel_gt_sysfs_pm.c): on a GPU of several GTs
    (Meteor Lake's render and media) the card's files write every GT one
    value and stop at the first that refuses it, and read the largest of
    theirs. A kernel without per-GT files has the card's alone."""
    folder = "sys/class/drm/%s" % card["card"]
    what = "%s (i915)" % card["card"]
    kind = "RP1" if level == "standard" else "RP0"
    gts = sorted(glob.glob(os.path.join(root, folder, "gt/gt[0-9]*/rps_%s_freq_mhz" % kind)))
    places = [(os.path.relpath(os.path.dirname(gt), root), "rps_") for gt in gts] or \
        [(folder, "gt_")]
    writes = []
    for place, prefix in places:
        chosen = _number(_value(root, os.path.join(place, "%s%s_freq_mhz" % (prefix, kind))))
        if chosen is None:
            return Target(what, card["card"], why_not="%s shows no RP0 or RP1 frequency"
                          % card["card"])
        writes += _min_max(os.path.join(place, prefix + "min_freq_mhz"),
                           os.path.join(place, prefix + "max_freq_mhz"), chosen,
                           _number(_value(root, os.path.join(place, prefix + "max_freq_mhz"))))
    return Target(what, card["card"], tuple(writes))


def xe_target(root, card, level):
    folder = "sys/class/drm/%s/device" % card["card"]
    what = "%s (xe)" % card["card"]
    writes = []
    for gt in sorted(glob.glob(os.path.join(root, folder, "tile*/gt*/freq0"))):
        relative = os.path.relpath(gt, root)
        chosen = _number(_value(root, os.path.join(relative, "rpe_freq" if level == "standard"
                                                   else "rp0_freq")))
        if chosen is None:
            continue
        writes += _min_max(os.path.join(relative, "min_freq"), os.path.join(relative, "max_freq"),
                           chosen, _number(_value(root, os.path.join(relative, "max_freq"))))
    if not writes:
        return Target(what, card["card"], why_not="%s shows no rpe or rp0 frequency"
                      % card["card"])
    return Target(what, card["card"], tuple(writes))


NVIDIA_CLOCKS = "clocks.default_applications.graphics,clocks.max.graphics,clocks.max.memory"


# NVIDIA's architectures by the compute capability nvidia-smi gives
# (compute_cap; CUDA's table of GPUs), and what their clocks may be locked
# to: NVML's nvmlDeviceSetGpuLockedClocks "for Volta or newer",
# nvmlDeviceSetMemoryLockedClocks "for Ampere or newer", which nvidia-smi's
# -lgc and -lmc call.
ARCHITECTURES = ((5.0, "Maxwell"), (6.0, "Pascal"), (7.0, "Volta"), (7.5, "Turing"),
                 (8.0, "Ampere"), (8.9, "Ada Lovelace"), (9.0, "Hopper"), (10.0, "Blackwell"))
GRAPHICS_LOCKS, MEMORY_LOCKS = 7.0, 8.0


def architecture(capability):
    """The architecture of a compute capability, or None before Maxwell."""
    found = [name for first, name in ARCHITECTURES if capability >= first]
    return found[-1] if found else None


def _query(smi, slot, fields):
    """nvidia-smi's first line of --query-gpu for these fields, split, or
    [] where it gives none."""
    try:
        out = subprocess.run([smi, "-i", slot, "--query-gpu=" + fields,
                              "--format=csv,noheader,nounits"], stdin=subprocess.DEVNULL,
                             capture_output=True, text=True, timeout=20).stdout
    except (OSError, subprocess.TimeoutExpired):
        return []
    return [f.strip() for f in (out.splitlines() or [""])[0].split(",")]


def nvidia_target(card, level, smi):
    """`smi`: the machine's nvidia-smi. The memory clock is locked only
    where the architecture can (an older nvidia-smi that gives no compute
    capability leaves that to the holder, which takes -lmc's "not
    supported" for it)."""
    what = "%s (nvidia, %s)" % (card["card"], card.get("slot"))
    if not os.access(smi, os.X_OK) or not card.get("slot"):
        return Target(what, card["card"], why_not="nvidia-smi is not installed")
    fields = [_number(f) for f in _query(smi, card["slot"], NVIDIA_CLOCKS)]
    if len(fields) != 3 or not fields[0] or not fields[1]:
        return Target(what, card["card"], why_not="nvidia-smi gave no clocks for %s"
                      % card["slot"])
    capability = number((_query(smi, card["slot"], "compute_cap") or [""])[0])
    named = architecture(capability) if capability else None
    if capability and capability < GRAPHICS_LOCKS:
        return Target(what, card["card"], why_not="%s is a%s GPU: NVIDIA locks graphics "
                      "clocks from Volta on" % (what, " %s" % named if named else "n older"))
    graphics = fields[0] if level == "standard" else fields[1]
    if capability and capability < MEMORY_LOCKS:
        return Target(what, card["card"], locks=((card["slot"], graphics, 0),),
                      unpinned="the memory clock of %s is not locked: NVIDIA locks memory "
                      "clocks from Ampere on, and it is a %s GPU (its graphics clock is)"
                      % (what, named))
    return Target(what, card["card"], locks=((card["slot"], graphics, fields[2] or 0),))


CPU = "sys/devices/system/cpu"


def cpu_target(root):
    writes = [(os.path.relpath(g, root), "performance") for g in sorted(
        glob.glob(os.path.join(root, CPU, "cpu[0-9]*/cpufreq/scaling_governor")),
        key=lambda p: int(os.path.basename(os.path.dirname(os.path.dirname(p)))[3:]))]
    for name, off in (("intel_pstate/no_turbo", "1"), ("cpufreq/boost", "0")):
        if _value(root, os.path.join(CPU, name)) is not None:
            writes.append((os.path.join(CPU, name), off))
    if not writes:
        return Target("the CPU", None, why_not="the CPU shows no cpufreq governor")
    return Target("the CPU", None, tuple(writes))


def targets(machine, drawing, software, level):
    """What to pin on the machine: each drawing GPU (its GPU records), and
    the CPU when a software rasteriser draws."""
    found, root = [], machine.root
    for card in drawing:
        driver = card.get("driver")
        if driver == "amdgpu":
            found.append(amdgpu_target(root, card, level))
        elif driver == "i915":
            found.append(i915_target(root, card, level))
        elif driver == "xe":
            found.append(xe_target(root, card, level))
        elif driver == "nvidia":
            found.append(nvidia_target(card, level, machine.nvidia_smi))
        else:
            found.append(Target("%s (%s)" % (card["card"], driver), card["card"],
                                why_not="fillrate cannot hold %s's clocks" % driver))
    if software:
        found.append(cpu_target(root))
    return found


# Rights ----------------------------------------------------------------------

def sudo_allows(holder):
    """Whether sudo runs the holder without asking for a password."""
    sudo = shutil.which("sudo")
    if not sudo:
        return False
    try:
        return subprocess.run([sudo, "-n", "-l", holder], stdin=subprocess.DEVNULL,
                              capture_output=True, timeout=10).returncode == 0
    except (OSError, subprocess.TimeoutExpired):
        return False


class Route(NamedTuple):
    command: list          # the holder's command line
    routes: dict           # target's what -> the route it is pinned by


def command(machine, holder, mode):
    """The holder's command line for `mode` (hold, restore, status): the
    installed holder knows no machine but this one; a test's is told its
    fake machine's root."""
    return [holder, mode] + (["--root", os.path.abspath(machine.root)]
                             if os.path.realpath(machine.root) != "/" else [])


def plan(chosen, ask, machine):
    """The holder's command and each target's route; PinError, in one line,
    saying which right is missing."""
    impossible = [t for t in chosen if t.why_not]
    if impossible:
        raise PinError("; ".join(t.why_not for t in impossible), missing=True)
    root_rights = machine.is_root()
    contexts = [t for t in chosen if t.context and os.access(
        os.path.join(machine.dev_dri, t.context), os.R_OK | os.W_OK)]
    rest = [t for t in chosen if t not in contexts]
    prefix = []
    privileged = "sysfs"
    if rest and not root_rights:
        if not sudo_allows(ask.holder):
            closed = [t for t in rest if t.context]
            raise PinError("holding %s needs %s" % (
                " and ".join(t.what for t in rest),
                "the render group (to open %s: sudo usermod -aG render $USER), or root, or "
                "sudo -n for %s" % (", ".join("/dev/dri/" + t.context for t in closed), HOLDER)
                if closed
                else "root, or sudo -n for %s (sudo asks for a password, or is not allowed it)"
                % HOLDER), missing=True)
        prefix, privileged = [shutil.which("sudo"), "-n"], "sysfs through sudo -n"
    line = prefix + command(machine, ask.holder, "hold")
    routes = {}
    for t in contexts:
        line += ["--context", "%s=%s" % (t.context, ask.level)]
        routes[t.what] = "amdgpu context"
    for t in rest:
        line += ["--wake", t.wake] if t.wake else []
        line += [w for path, value in t.writes for w in ("--write", "%s=%s" % (path, value))]
        line += [w for bus, graphics, memory in t.locks for w in (
            "--nvidia", "%s=%d%s" % (bus, graphics, ",%d" % memory if memory else ""))]
        routes[t.what] = "nvidia-smi" + (" through sudo -n" if prefix else "") if t.locks \
            else privileged
    return Route(line, routes)


# The holder ------------------------------------------------------------------

def _lines(process, seconds, until=None):
    """The holder's lines until one starts with `until` (or it ends),
    within `seconds`."""
    found, pending, deadline = [], b"", time.monotonic() + seconds
    while True:
        left = deadline - time.monotonic()
        if left <= 0 or not select.select([process.stdout], [], [], left)[0]:
            return found, False
        chunk = os.read(process.stdout.fileno(), 4096)
        if not chunk:
            if pending:
                found.append(pending.decode("utf-8", "replace"))
            return found, True
        pending += chunk
        while b"\n" in pending:
            line, pending = pending.split(b"\n", 1)
            found.append(line.decode("utf-8", "replace"))
            if until and found[-1].startswith(until):
                return found, False


class Holder:
    """A running holder: hold() starts it and waits until it holds
    everything; release() closes its pipe and returns what it gave back."""

    def __init__(self, route):
        self.route, self.process, self.said = route, None, []

    def hold(self):
        try:
            self.process = subprocess.Popen(
                self.route.command, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                stderr=subprocess.DEVNULL, start_new_session=True)
        except OSError as error:
            raise PinError("%s could not be started: %s" % (
                self.route.command[0], error.strerror or error)) from None
        lines, ended = _lines(self.process, START_SECONDS, ("holding", "error:"))
        self.said = lines
        if lines and lines[-1] == "holding":
            return lines[:-1]
        errors = [line[len("error: "):] for line in lines if line.startswith("error: ")]
        self.release()
        raise PinError(errors[0] if errors else "the holder ended without holding the clocks"
                       if ended else "the holder did not answer within %.0f s" % START_SECONDS)

    def release(self):
        """Closes its pipe: the holder gives back what it changed. Returns
        its lines of what it gave back."""
        if self.process is None:
            return []
        process, self.process = self.process, None
        try:
            process.stdin.close()
        except OSError:
            pass
        lines, _ = _lines(process, RESTORE_SECONDS)
        try:
            process.wait(5)
        except subprocess.TimeoutExpired:
            console.error("the clocks' holder (process %d) did not end: it gives them back "
                          "when it does" % process.pid)
        process.stdout.close()
        return lines


def changes(lines):
    """The holder's lines of what it set, as the results file keeps them."""
    found = []
    for line in lines:
        words = line.split()
        if words[:1] == ["wrote"] and len(words) == 4:
            found.append({"path": "/" + words[1], "old": words[2], "new": words[3]})
        elif words[:1] == ["context"] and len(words) == 3:
            found.append({"node": words[1], "stable_pstate": words[2]})
        elif words[:1] == ["locked"] and len(words) == 3:
            clocks = words[2].split(",")
            found.append({"nvidia": words[1], "graphics_mhz": int(clocks[0]),
                          "memory_mhz": int(clocks[1]) if len(clocks) > 1 else None})
    return found


def given_back(lines):
    """The holder's lines of what it gave back, and of what it could not."""
    return [line for line in lines if line.split()[:1] in (
        ["restored"], ["released"], ["unlocked"], ["not"], ["error:"])]


class Pinned:
    """A session's pinned clocks: the pin block of each configuration, and
    the holder to let go of."""

    def __init__(self, ask, chosen, route, holder, lines, machine):
        self.ask, self.chosen, self.route, self.holder = ask, chosen, route, holder
        self.machine = machine
        self.set = changes(lines)
        self.restored = None
        # What of the targets is not held: parts the architecture cannot
        # lock, and what the holder found the GPU does not support.
        named = {bus: t.what for t in chosen for bus, _, _ in t.locks}
        self.warnings = [Kind.UNPINNED.warning(t.unpinned) for t in chosen if t.unpinned] + [
            Kind.UNPINNED.warning("the memory clock of %s is not locked: its GPU does not "
                                  "support it (NVIDIA locks memory clocks from Ampere on); its "
                                  "graphics clock is" % named.get(bus, bus))
            for line in lines if line.startswith("memory clock not locked ")
            for bus in [line.split()[4].rstrip(":")]]

    def block(self, cards, software):
        """The pin block of a configuration that drew on these cards (and
        on the CPU)."""
        mine = [t for t in self.chosen if (t.card in cards) or (t.card is None and software)]
        return {"asked": self.ask.level, "pinned": True, "targets": [
            {"what": t.what, "route": self.route.routes.get(t.what),
             "set": [c for c in self.set if self._of(c, t)]} for t in mine],
            "restored": self.restored}

    @staticmethod
    def _of(change, target):
        if "path" in change:
            return change["path"].lstrip("/") in [p for p, _ in target.writes]
        if "node" in change:
            return os.path.basename(change["node"]) == target.context
        return any(change["nvidia"] == bus for bus, _, _ in target.locks)

    def lost(self):
        """Why the holder holds the clocks no more while the session goes
        on (it was ended or killed), or None while it holds them."""
        process = self.holder and self.holder.process
        code = process.poll() if process else None
        if code is None:
            return None
        return "the clocks' holder (process %d) ended, %s" % (
            process.pid, "killed by signal %d" % -code if code < 0 else "exit status %d" % code)

    def release(self):
        """Gives the clocks back: the holder does, as its pipe closes; what
        a holder that was killed left, its journal gives back. Returns the
        lines of what was given back."""
        if self.holder is None:
            return self.restored
        holder, self.holder = self.holder, None
        lines = holder.release()
        if "done" not in lines:
            lines += ["released /dev/dri/%s (by the kernel, as its holder ended)" % t.context
                      for t in self.chosen if self.route.routes.get(t.what) == "amdgpu context"]
            if any(t.writes or t.locks for t in self.chosen
                   if self.route.routes.get(t.what) != "amdgpu context"):
                lines += _restore_lines(self.machine, self.ask.holder)[1]
        self.restored = given_back(lines)
        failed = [line for line in self.restored if line.startswith(("not ", "error:"))]
        for line in failed:
            console.error("--pin-clocks: %s" % line)
        return self.restored

    def describe(self):
        return "Clocks held (%s): %s." % (self.ask.level, "; ".join(
            "%s by %s" % (t.what, self.route.routes.get(t.what)) for t in self.chosen))


def unpinned(ask, why):
    """The pin block of a configuration that --pin-clocks=try left
    unpinned, and its warning."""
    return {"asked": ask.level, "pinned": False, "why": why}, \
        Kind.UNPINNED.warning("the clocks are not pinned: %s" % why)


def hold(ask, machine, drawing, software):
    """Pins the clocks: a Pinned, or PinError."""
    chosen = targets(machine, drawing, software, ask.level)
    if not chosen:
        raise PinError("no GPU that drew is known, and no CPU drew")
    route = plan(chosen, ask, machine)
    holder = Holder(route)
    lines = holder.hold()
    return Pinned(ask, chosen, route, holder, lines, machine)


# The journal, as the holder reads it ----------------------------------------

class Journal(NamedTuple):
    """What the holder says its journal holds."""
    path: str
    readable: bool = True
    why: Optional[str] = None     # why the holder could not look at all
    pid: Optional[int] = None
    running: bool = False
    this_boot: bool = True
    files: tuple = ()             # (path below the root, old, new, now)
    nvidia: tuple = ()            # (bus, graphics MHz, memory MHz or 0)


def journal(machine, holder):
    """The journal below the machine's root as its holder reads it, or None
    where there is none (or no holder to ask)."""
    path = os.path.join(machine.root, JOURNAL)
    if not os.path.lexists(path):
        return None
    try:
        asked = subprocess.run(command(machine, holder, "status"), stdin=subprocess.DEVNULL,
                               capture_output=True, text=True, errors="replace",
                               timeout=RESTORE_SECONDS)
    except (OSError, subprocess.TimeoutExpired):
        return None
    found = Journal(path)
    for line in asked.stdout.splitlines():
        words = line.split()
        if words[:2] == ["journal", "none"]:
            return None
        if words[:2] == ["journal", "unreadable"]:
            return found._replace(readable=False)
        if words[:1] == ["error:"]:
            return found._replace(why=line[len("error: "):])
        if words[:1] == ["holder"] and len(words) == 3 and words[1].isdigit():
            found = found._replace(pid=int(words[1]), running=words[2] == "running")
        elif words[:1] == ["boot"]:
            found = found._replace(this_boot=words[1:] == ["this"])
        elif words[:1] == ["file"] and len(words) == 5:
            found = found._replace(files=found.files + (tuple(words[1:]),))
        elif words[:1] == ["nvidia"] and len(words) == 4:
            found = found._replace(nvidia=found.nvidia + (tuple(words[1:]),))
    return found


def _restore_lines(machine, holder):
    """The holder's restore of a journal whose holder is gone, as root, or
    through sudo -n: (its exit status, its lines), (None, why) where it
    cannot be asked."""
    line = command(machine, holder, "restore")
    folder = os.path.dirname(os.path.join(machine.root, JOURNAL))
    if not machine.is_root() or not os.access(folder, os.W_OK):
        if not sudo_allows(holder):
            return None, []
        line = [shutil.which("sudo"), "-n"] + line
    try:
        done = subprocess.run(line, stdin=subprocess.DEVNULL, capture_output=True, text=True,
                              errors="replace", timeout=RESTORE_SECONDS)
    except (OSError, subprocess.TimeoutExpired) as error:
        return None, ["error: %s" % error]
    return done.returncode, done.stdout.splitlines()


def restore(machine, holder):
    """Gives back what a gone holder's journal holds: (status, lines)."""
    found = journal(machine, holder)
    if found is None:
        return 0, ["nothing is pinned: no journal in %s" % os.path.join(machine.root, JOURNAL)]
    if found.running:
        return 0, ["the clocks are held by a running session (holder process %d): they are "
                   "given back when it ends" % found.pid]
    return _give_back(machine, holder, found)


def _give_back(machine, holder, found):
    """The holder's restore of a journal (`found`) whose holder is gone, in
    words: (status, lines)."""
    status, lines = _restore_lines(machine, holder)
    if status is None and not lines:
        return 1, ["the clocks an earlier session pinned are not given back (its holder, "
                   "process %s, is gone): run fillrate pin --restore as root" % found.pid]
    aside = [line[len("moved aside "):] for line in lines if line.startswith("moved aside ")]
    if status == 0 and aside:
        return 0, ["moved aside a journal of pinned clocks that cannot be read, to %s; it "
                   "held:" % aside[0]] + ["  " + line[len("held: "):] for line in lines
                                          if line.startswith("held: ")]
    if status == 0 and lines[:1] and lines[0].startswith("dropped"):
        return 0, ["dropped the journal of clocks pinned before the machine last started: "
                   "its restart gave them back"]
    if status == 0 and lines[-1:] == ["done"]:
        return 0, ["gave back the clocks an earlier session pinned (its holder, process %s, "
                   "had ended):" % found.pid] + ["  " + line for line in lines[:-1]]
    if status == 3:
        return 0, ["the clocks are held by a running session: they are given back when it "
                   "ends"]
    return 1, ["the clocks could not all be given back:"] + ["  " + line for line in lines]


def recover(machine, holder):
    """Before any command: gives back what a holder that died left pinned,
    and says so on standard error."""
    found = journal(machine, holder)
    if found is None or found.running or found.why:
        return
    _, lines = _give_back(machine, holder, found)
    for line in lines:
        console.error(line)


def status(machine, holder):
    """fillrate pin --status: what a journal says is pinned, and each
    file's value now."""
    found = journal(machine, holder)
    path = os.path.join(machine.root, JOURNAL)
    if found is None:
        return ["Nothing is pinned by a holder with a journal (%s absent). An amdgpu context "
                "holds its GPU only while its holder lives." % path]
    if found.why:
        return [found.why]
    if not found.readable:
        return ["%s is not a journal of pinned clocks: fillrate pin --restore moves it aside"
                % path]
    lines = ["Pinned by holder process %s (%s), %s." % (
        found.pid, "running" if found.running else "gone: fillrate pin --restore gives them back",
        "in this boot" if found.this_boot else "before the machine last started, whose "
        "restart gave them back")]
    for changed, new, old, now in ((f[0], f[2], f[1], f[3]) for f in found.files):
        lines.append("  /%s: %s, was %s, now %s" % (changed, new, old, now))
    for bus, graphics, memory in found.nvidia:
        lines.append("  NVIDIA %s: locked at %s MHz%s" % (
            bus, graphics, ", memory %s MHz" % memory if memory != "0" else ""))
    return lines
