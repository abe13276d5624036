"""The machine's state that moves a fill-rate figure, read before and after
each run: the CPU's governor, clock, load and steal time (from /proc and
sysfs below the machine's root), and each GPU's (the machine's readers,
gpu). A value the machine does not offer is left out, never guessed."""
import datetime
import glob
import os
import time

from ..base import signals
from .files import number, read_text


def cpu_times(root="/"):
    """(busy seconds, all seconds, steal seconds) of every CPU since boot,
    from /proc/stat's cpu line; busy leaves out idle, I/O wait and steal
    (the time a virtual machine's host took); None when it cannot be
    read."""
    first = (read_text(os.path.join(root, "proc/stat")) or "").split("\n", 1)[0].split()
    if len(first) < 5 or first[0] != "cpu":
        return None
    ticks = [int(v) for v in first[1:] if v.isdigit()]
    idle = ticks[3] + (ticks[4] if len(ticks) > 4 else 0)  # idle and waiting for I/O
    steal = ticks[7] if len(ticks) > 7 else 0
    hz = os.sysconf("SC_CLK_TCK")
    return (sum(ticks[:8]) - idle - steal) / hz, sum(ticks[:8]) / hz, steal / hz


def cpu_state(root="/"):
    cpus = sorted(glob.glob(os.path.join(root, "sys/devices/system/cpu/cpu[0-9]*/cpufreq")))
    governors = sorted({g for g in (read_text(os.path.join(c, "scaling_governor")) for c in cpus)
                        if g})
    khz = [v for v in (number(read_text(os.path.join(c, "scaling_cur_freq"))) for c in cpus)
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


def read(machine):
    """The state of the machine (machine.Machine) now: a dict that the
    results file keeps as it is."""
    return {"time": datetime.datetime.now().astimezone().isoformat(timespec="milliseconds"),
            "cpu": cpu_state(machine.root), "gpus": machine.gpu_states()}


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


def before_run(machine, quiet_seconds=0.0):
    """The state just before a run, and the cores other processes kept busy
    (and the host stole) in a quiet time of `quiet_seconds` before it, None
    without one. The GPUs are read before that time starts, so that no
    reader of fillrate's own (nvidia-smi starts in seconds) counts as
    another process; the time's own length is measured."""
    root = machine.root
    before = read(machine)
    before["others_cores"] = before["steal_cores"] = None
    if quiet_seconds > 0:
        start, own, began = {"cpu": cpu_state(root)}, own_cpu(), time.monotonic()
        signals.sleep(quiet_seconds)
        end, used, length = {"cpu": cpu_state(root)}, own_cpu() - own, time.monotonic() - began
        before["quiet_s"] = round(length, 3)
        before["others_cores"] = other_cores(start, end, used, length)
        before["steal_cores"] = other_cores(start, end, used, length, "steal_s")
        before["cpu"].update({k: v for k, v in end["cpu"].items() if k in ("busy_s", "total_s",
                                                                          "steal_s")})
    return before


def after_run(before, own_cpu_s, wall_s, machine):
    """The state just after a run, with the cores other processes kept busy
    (and the host stole) during it, given the CPU time the run and this
    process used. The CPU is read before the GPUs."""
    cpu = {"cpu": cpu_state(machine.root)}
    after = read(machine)
    after["cpu"].update({k: v for k, v in cpu["cpu"].items() if k in ("busy_s", "total_s",
                                                                    "steal_s")})
    after["others_cores"] = other_cores(before, cpu, own_cpu_s, wall_s)
    after["steal_cores"] = other_cores(before, cpu, own_cpu_s, wall_s, "steal_s")
    return after
