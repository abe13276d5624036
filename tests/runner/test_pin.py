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


def test_nvidia_is_locked_through_nvidia_smi_and_unlocked(tmp_path):
    bench, root = bench_for(tmp_path, (gpus.TWO_NVIDIA, NVIDIA,
                                       "sys/devices/system/cpu/cpu0/cpufreq/scaling_governor",
                                       "schedutil"))
    tools = root / "usr/bin"    # the machine's own nvidia-smi, for fillrate and the holder
    tools.mkdir(parents=True)
    (tools / "nvidia-smi").write_text(
        "#!/bin/sh\necho \"$@\" >>\"$0.args\"\n"
        "case \"$*\" in *clocks.max.graphics*) echo '1710, 2100, 9501' ;; esac\n")
    (tools / "nvidia-smi").chmod(0o755)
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


def killed_with_its_holder(tmp_path, target="xe"):
    bench, root = bench_for(tmp_path, target, seconds=600)
    before = snapshot(root)
    process = start(bench, root)
    os.kill(int(journal(root)["pid"][0]), signal.SIGKILL)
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
        "for fillrate-pin (sudo asks for a password, or is not allowed it)\n"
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
