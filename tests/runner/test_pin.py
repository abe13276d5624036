"""fillrate run --pin-clocks on fake machines (tests/runner/gpus.py)
through --debug-machine, with the holder's test build (which alone takes a
fake machine's root): each target pinned while the programs run, and every
file given back byte for byte however the session ends (a normal end,
Ctrl-C, SIGTERM, kill -9 of fillrate, kill -9 of fillrate and its holder,
a reboot); the rights each route needs, and a refusal in one line."""
import json
import os
import signal
import subprocess
import sys
import time

import pytest

import gpus
from helpers import FILLRATE, LLVMPIPE_PROBE, PIXEL_REPORT, fillrate, machine
from test_gpus import INTEL, NVIDIA, probe_output

# The holder's test build, which the build of the tests makes.
HOLDER = os.environ.get("FILLRATE_TEST_HOLDER", "")
pytestmark = pytest.mark.skipif(not os.access(HOLDER, os.X_OK),
                                reason="needs fillrate-pin-test, which the build makes")

CPU = {"sys/devices/system/cpu/cpu%d/cpufreq/scaling_governor" % n: "schedutil\n"
       for n in (0, 1, 10)}
CPU["sys/devices/system/cpu/intel_pstate/no_turbo"] = "0\n"
I915 = dict(gpus.I915, gt_RP1_freq_mhz="900\n", gt_min_freq_mhz="300\n")
# Meteor Lake's two GTs, render and media, each with its own frequencies
# (intel_gt_sysfs_pm.c's gt/gtN/rps_*); the card's files give the largest.
I915_GTS = dict(I915, gt_RP1_freq_mhz="1200\n", **{
    "gt/gt%d/rps_%s_freq_mhz" % (n, name): "%d\n" % mhz for n, rp1, rp0 in ((0, 1200, 2250),
                                                                             (1, 800, 1300))
    for name, mhz in (("RP1", rp1), ("RP0", rp0), ("min", 300), ("max", rp0))})
XE = {"tile0/gt0/freq0/act_freq": "0\n", "tile0/gt0/freq0/rp0_freq": "2400\n",
      "tile0/gt0/freq0/rpe_freq": "1700\n", "tile0/gt0/freq0/min_freq": "300\n",
      "tile0/gt0/freq0/max_freq": "2400\n"}
XE_PROBE = ("Mesa Intel(R) Arc(tm) A770 Graphics (DG2)", "/dev/dri/renderD128 0000:03:00.0")
AMD_PROBE = ("AMD Radeon RX 6800 (radeonsi, navi21, LLVM 15.0.6)",
             "/dev/dri/renderD128 0000:03:00.0")
AMD_LEVEL = "sys/class/drm/card0/device/power_dpm_force_performance_level"

# target: (machine, what the probe says drew, the file to watch, its value while pinned)
TARGETS = {
    "amdgpu": (gpus.card(0, "0000:03:00.0", "amdgpu", "0x1002", "0x73bf",
                         dict(gpus.AMDGPU, power_dpm_force_performance_level="high\n")),
               AMD_PROBE, AMD_LEVEL, "profile_standard"),
    "i915": (gpus.card(0, "0000:00:02.0", "i915", "0x8086", "0x9a49", card_files=I915),
             INTEL, "sys/class/drm/card0/gt_max_freq_mhz", "900"),
    # The media GT at its own RP1, not the render GT's, which it would refuse.
    "i915, two GTs": (gpus.card(0, "0000:00:02.0", "i915", "0x8086", "0x7d55",
                                card_files=I915_GTS), INTEL,
                      "sys/class/drm/card0/gt/gt1/rps_max_freq_mhz", "800"),
    "xe": (gpus.card(0, "0000:03:00.0", "xe", "0x8086", "0x56a0", XE), XE_PROBE,
           "sys/class/drm/card0/device/tile0/gt0/freq0/min_freq", "1700"),
    "cpu": ({}, None, "sys/devices/system/cpu/cpu10/cpufreq/scaling_governor", "performance"),
}


def bench_for(tmp_path, target, seconds=0):
    """Stand-ins whose pixel_rate writes down the watched file's value while
    it runs (after `seconds`), on a fake machine of this target (a name of
    TARGETS, or a target of its own)."""
    tree, drawn, watched, _ = TARGETS[target] if isinstance(target, str) else target
    bench = tmp_path / "bench"
    bench.mkdir(parents=True)
    root = gpus.files(tmp_path / "root", dict(tree, **CPU))
    (root / "dev/dri").mkdir(parents=True)
    (bench / "fillrate-probe").write_text("#!/bin/sh\ncat <<'EOF'\n%sEOF\n" % (
        LLVMPIPE_PROBE if drawn is None else probe_output(*drawn)))
    (bench / "pixel_rate").write_text(
        "#!/bin/sh\ntouch \"$0.started\"\nsleep %s\ncat '%s' >>\"$0.seen\"\ncat <<'EOF'\n%sEOF\n"
        % (seconds, root / watched, PIXEL_REPORT))
    for name in ("fillrate-probe", "pixel_rate"):
        (bench / name).chmod(0o755)
    return bench, root


def snapshot(root):
    """Every file below the root but the journal's folder, byte for byte."""
    found = {}
    for folder, _, names in os.walk(root):
        for name in names:
            path = os.path.join(folder, name)
            if "/run/fillrate" not in path and not os.path.islink(path):
                with open(path, "rb") as f:
                    found[os.path.relpath(path, root)] = f.read()
    return found


def on(root, **settings):
    """fillrate's option for the fake machine below `root`, with the
    holder's test build."""
    return machine(**dict({"root": root, "dev_dri": root / "dev/dri", "holder": HOLDER,
                           "quiet_seconds": 0, "sample_seconds": 0.05}, **settings))


def arguments(bench, root, *extra, **settings):
    return on(root, **settings) + ["run", "--programs", bench, "--only", "pixel_rate",
                                   "--runs", "1", "-o", bench / "results.json",
                                   "--pin-clocks"] + list(extra)


def environment(path_first=None):
    env = dict(os.environ, DISPLAY=":fake")
    if path_first:
        env["PATH"] = "%s:%s" % (path_first, env["PATH"])
    return env


def journal(root):
    """The journal's facts, a line each: {"pid": [...], "file": [...]...}."""
    path = root / "run/fillrate/pin.json"
    if not path.exists():
        return None
    found = {}
    for line in path.read_text().splitlines():
        word, _, rest = line.partition(" ")
        found.setdefault(word, []).append(rest)
    return found


def wait_for(test, what, seconds=600):
    """Waits for an event of another process (never a timing assertion:
    the limit only keeps a broken holder from hanging the tests)."""
    deadline = time.monotonic() + seconds
    while not test():
        assert time.monotonic() < deadline, "no %s within %d s" % (what, seconds)
        time.sleep(0.05)


@pytest.mark.parametrize("target", sorted(TARGETS))
def test_each_target_is_pinned_while_the_programs_run_and_given_back(tmp_path, target):
    bench, root = bench_for(tmp_path, target)
    before = snapshot(root)
    done = fillrate(*arguments(bench, root), env={"DISPLAY": ":fake"})
    assert done.returncode == 0, done.stdout + done.stderr
    assert (bench / "pixel_rate.seen").read_text().strip() == TARGETS[target][3]
    assert snapshot(root) == before
    assert journal(root) is None
    assert "Clocks held (standard): " in done.stdout
    data = json.loads((bench / "results.json").read_text())
    (block,) = [c["pin"] for c in data["configurations"]]
    assert block["pinned"] and block["targets"][0]["route"] == "sysfs"
    assert block["targets"][0]["set"] and block["restored"]


def test_i915_and_xe_take_their_minimum_and_maximum_in_an_order_the_driver_takes(tmp_path):
    # Raising both above the maximum writes the maximum first; lowering
    # both below the minimum, the minimum first.
    bench, root = bench_for(tmp_path, "i915")
    fillrate(*arguments(bench, root, "peak"), env={"DISPLAY": ":fake"})
    data = json.loads((bench / "results.json").read_text())
    written = [c["path"].rsplit("/", 1)[1] for c in data["configurations"][0]["pin"]["targets"][0]
               ["set"]]
    assert written == ["gt_max_freq_mhz", "gt_min_freq_mhz"]   # RP0 1300 >= the maximum


def nvidia_machine(tmp_path, capability=None, unsupported=""):
    """A machine with an NVIDIA GPU whose nvidia-smi (the machine's own, for
    fillrate and the holder) logs its arguments, answers its clocks and,
    where given, its compute capability, and exits with 3 (the operation
    is not supported) for the options `unsupported` names."""
    bench, root = bench_for(tmp_path, (gpus.TWO_NVIDIA, NVIDIA,
                                       "sys/devices/system/cpu/cpu0/cpufreq/scaling_governor",
                                       "schedutil"))
    tools = root / "usr/bin"
    tools.mkdir(parents=True)
    (tools / "nvidia-smi").write_text(
        "#!/bin/sh\necho \"$@\" >>\"$0.args\"\n"
        "case \"$*\" in *clocks.max.graphics*) echo '1710, 2100, 9501' ;;\n"
        "  *compute_cap*) %s ;;\n  %s) exit 3 ;;\nesac\n"
        % ("echo %s" % capability if capability else "exit 2", unsupported or "-never-"))
    (tools / "nvidia-smi").chmod(0o755)
    return bench, root, tools


# (compute capability, what nvidia-smi does not support, the locks asked
# for, the session's words): NVML locks graphics clocks from Volta on, memory
# clocks from Ampere on (nvmlDeviceSetGpuLockedClocks,
# nvmlDeviceSetMemoryLockedClocks); an older nvidia-smi gives no compute
# capability, and exits with 3 for a lock the GPU cannot take.
@pytest.mark.parametrize("capability, unsupported, asked, said", [
    ("8.6", "", ["-lgc 1710,1710", "-lmc 9501,9501"], None),
    ("7.5", "", ["-lgc 1710,1710"],
     "warning: the memory clock of card0 (nvidia, 0000:01:00.0) is not locked: NVIDIA locks "
     "memory clocks from Ampere on, and it is a Turing GPU (its graphics clock is)"),
    (None, "*-lmc*|*-rmc*", ["-lgc 1710,1710", "-lmc 9501,9501"],
     "warning: the memory clock of card0 (nvidia, 0000:01:00.0) is not locked: its GPU does "
     "not support it (NVIDIA locks memory clocks from Ampere on); its graphics clock is"),
    ("6.1", "", [], "fillrate: --pin-clocks: card0 (nvidia, 0000:01:00.0) is a Pascal GPU: "
     "NVIDIA locks graphics clocks from Volta on"),
    (None, "*-lgc*", ["-lgc 1710,1710"], "fillrate: --pin-clocks: 0000:01:00.0: its GPU cannot "
     "lock its graphics clock (NVIDIA locks graphics clocks from Volta on)"),
])
def test_nvidia_clocks_are_locked_as_far_as_the_gpus_architecture_can(
        tmp_path, capability, unsupported, asked, said):
    bench, root, tools = nvidia_machine(tmp_path, capability, unsupported)
    done = fillrate(*arguments(bench, root), env={"DISPLAY": ":fake"})
    held = "-lgc" not in unsupported and capability != "6.1"
    assert done.returncode == (0 if held else 1), done.stdout + done.stderr
    calls = (tools / "nvidia-smi.args").read_text().splitlines()
    assert [c.split(" ", 2)[2] for c in calls if " -l" in c] == asked
    if said:
        assert said in (done.stdout if held else done.stderr)
    if held:
        (block,) = [c["pin"] for c in json.loads((bench / "results.json").read_text())[
            "configurations"]]
        (lock,) = block["targets"][0]["set"]
        assert lock["memory_mhz"] == (9501 if capability == "8.6" else None)
    assert journal(root) is None


def test_nvidia_is_locked_through_nvidia_smi_and_unlocked(tmp_path):
    bench, root, tools = nvidia_machine(tmp_path)
    done = fillrate(*arguments(bench, root), env={"DISPLAY": ":fake"})
    assert done.returncode == 0, done.stdout + done.stderr
    calls = (tools / "nvidia-smi.args").read_text().splitlines()
    assert "-i 0000:01:00.0 -lgc 1710,1710" in calls
    assert "-i 0000:01:00.0 -lmc 9501,9501" in calls
    assert calls.index("-i 0000:01:00.0 -rgc") > calls.index("-i 0000:01:00.0 -lgc 1710,1710")
    assert "-i 0000:01:00.0 -rmc" in calls
    assert journal(root) is None


def start(bench, root, env=None):
    """fillrate in a process group of its own, as a shell starts a job,
    once its program runs."""
    process = subprocess.Popen([sys.executable, FILLRATE] + [str(a) for a in arguments(
        bench, root)], env=env or environment(), stdout=subprocess.PIPE,
        stderr=subprocess.PIPE, text=True, start_new_session=True)
    wait_for(lambda: (bench / "pixel_rate.started").exists() or process.poll() is not None,
             "run")
    assert process.poll() is None, process.communicate()
    return process


@pytest.mark.parametrize("sent", [signal.SIGINT, signal.SIGTERM])
def test_a_stopped_session_gives_everything_back(tmp_path, sent):
    bench, root = bench_for(tmp_path, "i915", seconds=600)
    before = snapshot(root)
    process = start(bench, root)
    assert (root / TARGETS["i915"][2]).read_text().strip() == "900"
    os.killpg(process.pid, sent)   # as the terminal sends Ctrl-C to the job
    out, err = process.communicate(timeout=600)
    assert process.returncode == 128 + sent, err
    assert snapshot(root) == before and journal(root) is None
    data = json.loads((bench / "results.json").read_text())
    assert data["configurations"][0]["pin"]["restored"]


def test_the_holder_gives_back_when_fillrate_is_killed(tmp_path):
    bench, root = bench_for(tmp_path, "cpu", seconds=600)
    before = snapshot(root)
    process = start(bench, root)
    assert journal(root) is not None
    os.kill(process.pid, signal.SIGKILL)
    process.communicate(timeout=600)
    wait_for(lambda: journal(root) is None, "restore after fillrate's end")
    assert snapshot(root) == before


def holder_pid(root):
    return int(journal(root)["pid"][0])


@pytest.mark.parametrize("sent", [signal.SIGTERM, signal.SIGKILL])
def test_a_session_whose_holder_ends_stops_and_gives_everything_back(tmp_path, sent):
    # Ended by hand it gives back what it changed itself; killed, the
    # session gives back what its journal holds. Either way no run is made
    # unpinned after it, and the run it ended during is warned of.
    bench, root = bench_for(tmp_path, "cpu", seconds=3)
    before = snapshot(root)
    process = subprocess.Popen([sys.executable, FILLRATE] + [str(a) for a in arguments(
        bench, root)[:-1]] + ["--runs", "3", "--pin-clocks"], env=environment(),
        stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    wait_for(lambda: (bench / "pixel_rate.started").exists(), "run")
    holder = holder_pid(root)
    os.kill(holder, sent)
    out, err = process.communicate(timeout=600)
    assert process.returncode == 1, err
    how = "exit status 0" if sent == signal.SIGTERM else "killed by signal 9"
    assert "fillrate: --pin-clocks: the clocks' holder (process %d) ended, %s, so the clocks " \
        "are pinned no more: the session stopped" % (holder, how) in err
    assert snapshot(root) == before and journal(root) is None
    data = json.loads((bench / "results.json").read_text())
    assert data["complete"] is False and len(data["runs"]) == 1
    assert [w["kind"] for w in data["runs"][0]["warnings"]] == ["pin_lost"]
    block = data["configurations"][0]["pin"]
    assert block["lost"].startswith("the clocks' holder (process %d) ended" % holder)
    assert "restored sys/devices/system/cpu/cpu10/cpufreq/scaling_governor schedutil" in \
        block["restored"]


def test_one_holder_at_a_time(tmp_path):
    bench, root = bench_for(tmp_path, "cpu", seconds=600)
    first = start(bench, root)
    holder = holder_pid(root)
    second = fillrate(*arguments(bench, root)[:-3], "-o", tmp_path / "second.json",
                      "--pin-clocks", env={"DISPLAY": ":fake"})
    assert second.returncode == 1
    assert second.stderr == "fillrate: --pin-clocks: clocks are already pinned by another " \
        "session's holder (process %d): fillrate pin --status\n" % holder
    assert holder_pid(root) == holder, "the first's journal stands"
    assert (root / TARGETS["cpu"][2]).read_text() == "performance\n"
    os.killpg(first.pid, signal.SIGINT)
    first.communicate(timeout=600)
    assert journal(root) is None


@pytest.mark.parametrize("planted", ["cut short", "fifo", "pid of 2^40", "an old JSON journal"])
def test_a_journal_that_cannot_be_read_is_moved_aside_with_what_it_held(tmp_path, planted):
    bench, root = bench_for(tmp_path, "cpu")
    folder = root / "run/fillrate"
    folder.mkdir(parents=True)
    folder.chmod(0o755)
    path = folder / "pin.json"
    text = {"cut short": "fillrate-pin journal 1\nboot 6a1c\npid 7\nfile sys/devi",
            "pid of 2^40": "fillrate-pin journal 1\nboot 6a1c\npid 1099511627776\nend\n",
            "an old JSON journal": '{"boot_id": "6a1c", "pid": 7, "files": [], "nvidia": []}\n'}
    if planted == "fifo":
        os.mkfifo(path)
    else:
        path.write_text(text[planted])
    status = fillrate(*on(root), "pin", "--status")
    assert status.returncode == 0
    assert status.stdout == "%s is not a journal of pinned clocks: fillrate pin --restore moves " \
        "it aside\n" % path
    done = fillrate(*on(root), "pin", "--restore")
    assert done.returncode == 0, done.stdout
    assert done.stdout.startswith("moved aside a journal of pinned clocks that cannot be read, "
                                  "to %s/pin.json.unreadable-" % folder)
    if planted != "fifo":
        assert "\n  %s\n" % text[planted].splitlines()[-1] in done.stdout
    assert not os.path.lexists(path)
    again = fillrate(*arguments(bench, root), env={"DISPLAY": ":fake"})
    assert again.returncode == 0, again.stderr


def killed_with_its_holder(tmp_path, target="xe"):
    bench, root = bench_for(tmp_path, target, seconds=600)
    before = snapshot(root)
    process = start(bench, root)
    os.kill(holder_pid(root), signal.SIGKILL)
    os.killpg(process.pid, signal.SIGKILL)
    process.communicate(timeout=600)
    assert snapshot(root) != before   # left pinned
    return bench, root, before


def test_the_next_command_gives_back_what_a_killed_holder_left(tmp_path):
    bench, root, before = killed_with_its_holder(tmp_path)
    status = fillrate(*on(root), "pin", "--status")
    assert "gone: fillrate pin --restore gives them back" in status.stdout
    assert "tile0/gt0/freq0/min_freq: 1700, was 300, now 1700" in status.stdout
    (bench / "pixel_rate.started").unlink()
    os.unlink(bench / "results.json")
    bench_text = (bench / "pixel_rate").read_text().replace("sleep 600", "sleep 0")
    (bench / "pixel_rate").write_text(bench_text)
    done = fillrate(*arguments(bench, root), env={"DISPLAY": ":fake"})
    assert done.returncode == 0, done.stderr
    assert "fillrate: gave back the clocks an earlier session pinned (its holder, process" \
        in done.stderr
    assert "restored sys/class/drm/card0/device/tile0/gt0/freq0/min_freq 300" in done.stderr
    assert snapshot(root) == before and journal(root) is None


def test_a_journal_of_another_boot_is_dropped_not_applied(tmp_path):
    bench, root, before = killed_with_its_holder(tmp_path, "cpu")
    pinned = snapshot(root)
    path = root / "run/fillrate/pin.json"
    path.write_text(path.read_text().replace("\nboot ", "\nboot 0123abcd-", 1))
    done = fillrate(*on(root), "pin", "--restore")
    assert done.returncode == 0
    assert "dropped the journal of clocks pinned before the machine last started" in done.stdout
    assert journal(root) is None
    assert snapshot(root) == pinned   # a reboot gave them back; nothing is written


def fake_sudo(folder, allowed):
    """sudo -n as sudoers would answer: -l says whether the holder may be
    run without a password; then it runs it."""
    folder.mkdir(exist_ok=True)
    (folder / "sudo").write_text(
        "#!/bin/sh\n[ \"$1\" = -n ] && shift\n%s\n"
        "[ \"$1\" = -l ] && exit 0\nexec \"$@\"\n" % (
            "" if allowed else "echo 'sudo: a password is required' >&2; exit 1"))
    (folder / "sudo").chmod(0o755)
    return folder


def test_rights_sudo_the_refusal_and_try(tmp_path):
    bench, root = bench_for(tmp_path, "i915")
    before = snapshot(root)
    refused = fake_sudo(tmp_path / "refusing", False)
    done = subprocess.run([sys.executable, FILLRATE] + [str(a) for a in arguments(
        bench, root, rights="user")], env=environment(refused), capture_output=True,
        text=True)
    assert done.returncode == 1
    assert done.stderr == "fillrate: --pin-clocks: holding card0 (i915) needs root, or sudo -n " \
        "for fillrate-pin (sudo asks for a password, or is not allowed it); --pin-clocks=try " \
        "goes on unpinned, with a warning\n"
    assert not (bench / "pixel_rate.started").exists()

    tried = subprocess.run([sys.executable, FILLRATE] + [str(a) for a in arguments(
        bench, root, "try", rights="user")], env=environment(refused),
        capture_output=True, text=True)
    assert tried.returncode == 0, tried.stderr
    assert "warning: the clocks are not pinned: holding card0 (i915) needs root" in tried.stdout
    data = json.loads((bench / "results.json").read_text())
    assert data["configurations"][0]["pin"]["pinned"] is False
    assert [w["kind"] for w in data["warnings"]] == ["unpinned"]

    allowed = fake_sudo(tmp_path / "allowing", True)
    sudone = subprocess.run([sys.executable, FILLRATE] + [str(a) for a in arguments(
        bench, root, rights="user")], env=environment(allowed), capture_output=True,
        text=True)
    assert sudone.returncode == 0, sudone.stderr
    assert "card0 (i915) by sysfs through sudo -n" in sudone.stdout
    assert snapshot(root) == before


def test_amdgpu_at_auto_is_held_through_a_context_on_its_render_node(tmp_path):
    # A fake machine's render node is no device at all: the holder opens
    # only DRM's character devices, and the session is refused in one line.
    bench, root = bench_for(tmp_path, (gpus.card(0, "0000:03:00.0", "amdgpu", "0x1002", "0x73bf",
                                                 dict(gpus.AMDGPU, **{"drm/renderD128/dev":
                                                                      "226:128\n"})),
                                       AMD_PROBE, AMD_LEVEL, "auto"))
    (root / "dev/dri/renderD128").write_text("")
    before = snapshot(root)
    done = fillrate(*arguments(bench, root), env={"DISPLAY": ":fake"})
    assert done.returncode == 1
    assert done.stderr == "fillrate: --pin-clocks: /dev/dri/renderD128: not a DRM render node " \
        "it can open\n"
    assert snapshot(root) == before and journal(root) is None


def test_a_sleeping_amdgpu_is_woken_by_its_render_node(tmp_path):
    # Asleep, it answers neither a read nor a write of its level (EPERM):
    # the holder wakes it by its render node, which must be DRM's own (a
    # fake machine's is a plain file, refused as any other would be).
    said = "/dev/dri/renderD128: not a DRM render node it can open"
    tree = gpus.card(0, "0000:03:00.0", "amdgpu", "0x1002", "0x73bf", dict(
        gpus.AMDGPU, power_dpm_force_performance_level="high\n",
        **{"power/runtime_status": "suspended\n"}))
    bench, root = bench_for(tmp_path, (tree, AMD_PROBE, AMD_LEVEL, "profile_standard"))
    (root / "dev/dri/renderD128").write_text("")
    before = snapshot(root)
    done = fillrate(*arguments(bench, root), env={"DISPLAY": ":fake"})
    assert done.returncode == 1
    assert done.stderr == "fillrate: --pin-clocks: %s\n" % said
    assert snapshot(root) == before and journal(root) is None


def test_compare_and_report_name_a_pinned_side_against_an_unpinned_one(tmp_path):
    bench, root = bench_for(tmp_path, "i915")
    pinned, loose = tmp_path / "pinned.json", tmp_path / "loose.json"
    done = fillrate(*arguments(bench, root)[:-1], "--pin-clocks", "-o", pinned,
                    env={"DISPLAY": ":fake"})
    assert done.returncode == 0, done.stderr
    done = fillrate(*arguments(bench, root)[:-1], "-o", loose, env={"DISPLAY": ":fake"})
    assert done.returncode == 0, done.stderr
    compared = fillrate("compare", pinned, loose)
    side = "Mesa Intel(R) Xe Graphics (TGL GT2) @ vm (%s)"
    assert "  differ in clocks pinned: standard (card0 (i915) by sysfs) (%s), no (%s)" % (
        side % "pinned.json", side % "loose.json") in compared.stdout, compared.stdout
    assert "%s was measured with pinned clocks and %s was not" % (
        side % "pinned.json", side % "loose.json") in compared.stdout
    page = tmp_path / "report.html"
    made = fillrate("report", pinned, loose, "-o", page)
    assert made.returncode == 0, made.stderr
    assert "measured with pinned clocks and" in page.read_text()


# What a caller who may run the holder as root (as docs/gpu.md's sudoers
# rule lets a CI job) might hand it to reach past the clock files. The
# installed holder knows no machine but this one, and these change nothing
# on it: each is refused before anything is opened.
INSTALLED = os.environ.get("FILLRATE_HOLDER", "")
GOVERNOR = "sys/devices/system/cpu/cpu0/cpufreq/scaling_governor"


@pytest.mark.skipif(not os.access(INSTALLED, os.X_OK), reason="needs the build's fillrate-pin")
@pytest.mark.parametrize("words, said", [
    (["hold", "--root", "{t}", "--write", GOVERNOR + "=performance"],
     "error: unknown option or value: --root {t}"),
    (["restore", "--root", "{t}"], "error: unknown option or value: --root {t}"),
    (["status", "--root", "{t}"], "error: unknown option or value: --root {t}"),
    (["hold", "--write", "sys/class/drm/card0/../../../../{t}/secret=x"],
     "error: not a file or value a holder changes: sys/class/drm/card0/../../../../{t}/secret=x"),
    (["hold", "--write", GOVERNOR + "=$(reboot)"],
     "error: not a file or value a holder changes: %s=$(reboot)" % GOVERNOR),
    (["hold", "--context", "{t}/renderD128=standard"],
     "error: unknown option or value: --context {t}/renderD128=standard"),
    (["hold", "--context", "renderD250=standard"],
     "error: /dev/dri/renderD250: not a DRM render node it can open"),
    (["hold", "--nvidia", "-rgc=1"], "error: unknown option or value: --nvidia -rgc=1"),
    (["give"], "error: give hold, restore or status"),
])
def test_the_installed_holder_refuses_what_its_caller_names(tmp_path, words, said):
    (tmp_path / "secret").write_text("s3cretTOKEN123\n")
    done = subprocess.run([INSTALLED] + [w.format(t=tmp_path) for w in words],
                          stdin=subprocess.DEVNULL, capture_output=True, text=True, timeout=60)
    assert (done.returncode, done.stdout, done.stderr) == (1, said.format(t=tmp_path) + "\n", "")
    assert sorted(os.listdir(tmp_path)) == ["secret"], "nothing made in the caller's folder"
    assert (tmp_path / "secret").read_text() == "s3cretTOKEN123\n"


def planted_link(root, secret):
    governor = root / GOVERNOR
    governor.unlink()
    governor.symlink_to(secret)


def planted_folder(root, secret):
    (root / "run/fillrate").mkdir(parents=True)
    (root / "run/fillrate").chmod(0o777)


def planted_partial(root, secret):
    (root / "run/fillrate").mkdir(parents=True)
    (root / "run/fillrate").chmod(0o755)
    (root / "run/fillrate/pin.json.new").symlink_to(secret)


def planted_context(root, secret):
    (root / "dev/dri/renderD128").symlink_to(secret)


# The same through the holder's test build, on a tree whose files a caller
# planted: each reaches nothing outside the tree's clock files.
@pytest.mark.parametrize("plant, words, status, said", [
    (planted_link, ["hold", "--write", GOVERNOR + "=performance"], 1,
     "error: cannot read %s: not a file of the machine's /sys" % GOVERNOR),
    (planted_folder, ["hold", "--write", GOVERNOR + "=performance"], 1,
     "error: {root}/run/fillrate is not a folder of root's alone: remove it"),
    (planted_partial, ["hold", "--write", GOVERNOR + "=performance"], 0, None),
    (planted_context, ["hold", "--context", "renderD128=peak"], 1,
     "error: /dev/dri/renderD128: not a DRM render node it can open"),
])
def test_the_holder_reaches_nothing_a_caller_planted(tmp_path, plant, words, status, said):
    root = gpus.files(tmp_path / "root", CPU)
    (root / "dev/dri").mkdir(parents=True)
    secret = tmp_path / "secret"
    secret.write_text("s3cretTOKEN123\n")
    secret.chmod(0o600)
    plant(root, secret)
    done = subprocess.run([HOLDER, words[0], "--root", str(root)] + words[1:],
                          stdin=subprocess.DEVNULL, capture_output=True, text=True, timeout=60)
    assert done.returncode == status, done.stdout
    if said:
        assert done.stdout.splitlines()[-1] == said.format(root=root)
    else:
        assert done.stdout.splitlines()[-1] == "done"
    assert "s3cret" not in done.stdout
    assert secret.read_text() == "s3cretTOKEN123\n"


def test_a_planted_journal_gives_back_only_clock_files(tmp_path):
    # A journal naming a clock file that a link turns into another file:
    # restore writes nothing there, and keeps the journal.
    root = gpus.files(tmp_path / "root", CPU)
    secret = tmp_path / "secret"
    secret.write_text("s3cretTOKEN123\n")
    planted_link(root, secret)
    (root / "run/fillrate").mkdir(parents=True)
    (root / "run/fillrate").chmod(0o755)
    boot = open("/proc/sys/kernel/random/boot_id").read().strip()
    (root / "run/fillrate/pin.json").write_text(
        "fillrate-pin journal 1\nboot %s\npid 7\nfile %s ATTACKER_CHOSEN performance\nend\n"
        % (boot, GOVERNOR))
    done = subprocess.run([HOLDER, "restore", "--root", str(root)], stdin=subprocess.DEVNULL,
                          capture_output=True, text=True, timeout=60)
    assert done.returncode == 1
    assert done.stdout.splitlines() == [
        "not restored %s ATTACKER_CHOSEN: not a file of the machine's /sys" % GOVERNOR,
        "error: not everything was given back: the journal is kept"]
    assert secret.read_text() == "s3cretTOKEN123\n"
