"""fillrate run on the real programs and the real OpenGL driver: needs a
display (the test script gives it Xvfb). FILLRATE_PROGRAMS names the test
builds' folders (short/, whose programs calibrate for two seconds and run
one trial; one-trial/, whose texel_rate calibrates as the program does;
no-image-3/), FILLRATE_PROBE the probe. A run takes seconds. Each test is a CTest case
of its own (tests/runner/cases.py lists them); one marked alone runs with
nothing beside it."""
import glob
import json
import os
import re
import shutil

import pytest

from conftest import processes_mentioning
from helpers import fillrate, machine, png_size, validate

PROGRAMS = os.environ.get("FILLRATE_PROGRAMS", "")
PROBE = os.environ.get("FILLRATE_PROBE", "")
pytestmark = pytest.mark.skipif(not (PROGRAMS and PROBE and os.environ.get("DISPLAY")),
                                reason="needs FILLRATE_PROGRAMS, FILLRATE_PROBE and a display")


SWRAST = "/usr/lib/x86_64-linux-gnu/dri/swrast_dri.so"
WESTON = shutil.which("weston") and shutil.which("Xwayland")
needs_weston = pytest.mark.skipif(not WESTON, reason="needs weston and xwayland")


def run(folder, tmp_path, *args, env=None, settings=None):
    """fillrate run of the test builds in `folder`, on this machine, or on
    one with these settings (machine.Machine's)."""
    return fillrate(*(machine(**settings) if settings else []), "run", "--programs",
                    os.path.join(PROGRAMS, folder), "--probe", PROBE,
                    "-o", tmp_path / "results.json", *args, cwd=tmp_path, env=env)


def test_two_runs_of_each_compared_and_plotted(tmp_path):
    done = run("short", tmp_path, "--runs", "2")
    assert done.returncode == 0, done.stderr
    assert "GL renderer: llvmpipe" in done.stdout
    assert "Software rasteriser: yes (llvmpipe)" in done.stdout
    assert "measuring the CPU" not in done.stdout, "this machine has no render node"
    assert "texel_rate run 2 of 2 ..." in done.stdout
    assert "pixel_rate: median " in done.stdout and "texel_rate: median " in done.stdout
    data = validate(tmp_path / "results.json")
    (configuration,) = data["configurations"]
    assert "llvmpipe" in configuration["gl"]["renderer"]
    assert configuration["windows"]["pixel_rate"]["framebuffer_size"] == [1280, 1024]
    assert configuration["windows"]["texel_rate"]["depth_bits"] == 24
    assert any(f["path"].endswith("/swrast_dri.so") and f["build_id"]
               for f in configuration["driver_files"]), "the driver llvmpipe loaded"
    assert [(r["program"], r["ok"], r["paced"], r["exit_status"]) for r in data["runs"]] == \
        [("pixel_rate", True, True, 0), ("texel_rate", True, True, 0)] * 2
    for r in data["runs"]:
        assert r["report"]["used_time_s"] > 3.0 and r["report"]["score"] > 0

    # Two runs each are too few for a verdict; the same runs twice over are
    # enough, and show no difference.
    done = fillrate("compare", tmp_path / "results.json", tmp_path / "results.json")
    assert done.returncode == 0, done.stdout + done.stderr
    answer, detail = done.stdout.split("\n\n", 1)
    assert answer.count("so far, no verdict: too few runs") == 2, "a line a program first"
    assert detail.count("too few runs for a verdict (2 and 2 runs; needs 4 of each)") == 2
    assert "the files record no other difference" in done.stdout
    doubled = dict(data, runs=data["runs"] + [dict(r, round=r["round"] + 2, run=r["run"] + 2)
                                              for r in data["runs"]])
    (tmp_path / "doubled.json").write_text(json.dumps(doubled))
    (tmp_path / "doubled-again.json").write_text(json.dumps(doubled))
    done = fillrate("compare", tmp_path / "doubled.json", tmp_path / "doubled-again.json")
    assert done.returncode == 0, done.stdout + done.stderr
    assert done.stdout.count("not detected (these files could detect about") == 2, done.stdout
    assert "1.000  " in done.stdout

    done = fillrate("plot", tmp_path / "results.json", tmp_path / "doubled.json",
                    "-o", tmp_path / "chart.png")
    assert done.returncode == 0, done.stdout + done.stderr
    assert png_size(tmp_path / "chart.png") == (1000, 450)


def test_a_failing_program_keeps_its_messages(tmp_path):
    """Also: without DISPLAY, on this machine without a render node, fillrate
    starts a private Xvfb and says why."""
    done = run("no-image-3", tmp_path, "--only", "texel_rate", "--runs", "1",
               env={"DISPLAY": None, "TMPDIR": str(tmp_path)})
    assert done.returncode == 1
    assert "Display: Xvfb (private) :" in done.stdout
    assert "(no DISPLAY and no GPU render node: a private Xvfb, which draws on the CPU)" \
        in done.stdout
    assert processes_mentioning(str(tmp_path)) == []
    assert glob.glob(str(tmp_path / "fillrate-xvfb-*")) == []
    assert "texel_rate run 1 failed: it exited with status 255" in done.stdout
    assert "Failed to initialize testTexFillTest!" in done.stdout
    data = validate(tmp_path / "results.json")
    (failed,) = data["runs"]
    assert failed["ok"] is False and failed["exit_status"] == 255
    assert failed["stdout"].endswith("128NO3.jpg\nFailed to initialize testTexFillTest!\n")


@pytest.mark.skipif(not shutil.which("vulkaninfo") and not os.path.exists(
    "/usr/share/vulkan/icd.d/lvp_icd.x86_64.json"), reason="needs lavapipe (mesa-vulkan-drivers)")
@pytest.mark.alone
def test_unpaced_swaps_on_zink(tmp_path):
    """zink over lavapipe returns swaps before the frame is drawn; its
    frames queue once calibration has made them long. Alone: it
    queues frames only while it keeps ahead of lavapipe, and under other
    tests' load its swaps can come to pace the frames after all."""
    runtime = tmp_path / "runtime"
    runtime.mkdir(mode=0o700)
    env = {"LIBGL_ALWAYS_SOFTWARE": "1", "GALLIUM_DRIVER": "zink",
           "XDG_RUNTIME_DIR": str(runtime)}
    done = run("one-trial", tmp_path, "--only", "texel_rate", "--runs", "1", env=env)
    assert done.returncode == 0, done.stdout + done.stderr
    assert "GL renderer: zink" in done.stdout
    assert "Software rasteriser: yes (zink over lavapipe)" in done.stdout
    assert "warning: the buffer swaps did not pace the frames" in done.stdout
    data = validate(tmp_path / "results.json")
    (configuration,) = data["configurations"]
    assert configuration["environment"]["GALLIUM_DRIVER"] == "zink"
    assert any("libvulkan_lvp" in f["path"] for f in configuration["driver_files"])
    assert [r["paced"] for r in data["runs"]] == [False]


@needs_weston
@pytest.mark.alone   # whether its swaps pace its frames is a matter of timing
def test_both_programs_under_a_private_weston(tmp_path):
    done = run("short", tmp_path, "--display", "weston", "--runs", "1",
               env={"TMPDIR": str(tmp_path)})
    assert done.returncode == 0, done.stdout + done.stderr
    assert "Display: weston (headless, private) with XWayland :" in done.stdout
    data = validate(tmp_path / "results.json")
    (configuration,) = data["configurations"]
    assert data["display"]["server"] == "weston" and configuration["display"]["xwayland"] is True
    assert "llvmpipe" in configuration["gl"]["renderer"]
    assert [(r["program"], r["ok"], r["paced"]) for r in data["runs"]] == \
        [("pixel_rate", True, True), ("texel_rate", True, True)]
    assert not any(w["kind"] == "refresh_bound" for r in data["runs"]
                   for w in r["warnings"]), "weston's 60 Hz does not pace these swaps"
    assert processes_mentioning(str(tmp_path)) == [], "the compositor and XWayland are gone"
    assert glob.glob(str(tmp_path / "fillrate-weston-*")) == [], "its runtime folder is gone"


@needs_weston
@pytest.mark.parametrize("settings, env, message", [
    ({"compositor_args": ["--no-such-option"]}, {}, "weston ended with status"),
    (None, {"PATH": "/nonexistent"},
     "weston and Xwayland are not installed: apt-get install weston xwayland"),
])
def test_compositor_start_failures(tmp_path, settings, env, message):
    done = run("short", tmp_path, "--display", "weston", env=dict(env, TMPDIR=str(tmp_path)),
               settings=settings)
    assert done.returncode == 1
    assert done.stderr.startswith("fillrate: cannot start the display (asked for with "
                                  "--display weston): ")
    assert message in done.stderr
    assert processes_mentioning(str(tmp_path)) == []
    assert glob.glob(str(tmp_path / "fillrate-weston-*")) == []
    assert not (tmp_path / "results.json").exists()


PACED_SWAPS = os.environ.get("FILLRATE_PACED_SWAPS", "")
WAITING = re.compile(r"Monitor refresh: unknown; swaps take [0-9.]+ ms: waiting for a "
                     r"([0-9]+) Hz display, it seems")


@pytest.mark.skipif(not PACED_SWAPS, reason="needs FILLRATE_PACED_SWAPS")
@pytest.mark.parametrize("keep_vsync", [True, False])
@pytest.mark.alone
def test_texel_rate_on_a_paced_display(tmp_path, keep_vsync):
    """Under the paced-swaps fixture (a stand-in for a display whose swaps
    wait for its 50 Hz refresh, not a driver), on Xvfb, whose refresh is
    unknown. With vsync off the fixture does not pace. Alone: its swaps
    wait for a clock, and no other test's load may make a present miss
    its period."""
    env = {"LD_PRELOAD": PACED_SWAPS, "PACED_SWAPS_HZ": "50"}
    done = run("short", tmp_path, "--only", "texel_rate", "--runs", "1",
               *(["--keep-vsync"] if keep_vsync else []), env=env)
    assert done.returncode == 0, done.stdout + done.stderr
    out = done.stdout
    before, after = out.split("texel_rate run 1 of 1 ...")
    data = validate(tmp_path / "results.json")
    if keep_vsync:
        inferred = WAITING.search(before)
        assert inferred and 48 <= int(inferred.group(1)) <= 52, before
        assert "texel_rate's empty frames' swaps take" in before
        assert "refresh periods at" in after and "run fillrate run without --keep-vsync" in after
        assert 48 <= data["configurations"][0]["display"]["swaps_wait_hz"] <= 52
        (run_,) = data["runs"]
        assert "refresh_bound" in [w["kind"] for w in run_["warnings"]]
    else:
        assert "Monitor refresh: unknown\n" in before
        assert "wait for the display" not in out and "refresh periods" not in out
        assert data["configurations"][0]["display"]["swaps_wait_hz"] is None


@needs_weston
@pytest.mark.skipif(not os.path.exists("/usr/share/vulkan/icd.d/lvp_icd.x86_64.json"),
                    reason="needs lavapipe (mesa-vulkan-drivers)")
def test_driver_variables_skip_the_display(tmp_path):
    """zink's variables reach the probe, and not the private weston or its
    XWayland (whose glamor would load zink too and hang)."""
    runtime = tmp_path / "runtime"
    runtime.mkdir(mode=0o700)
    script = ('"$0"; for e in /proc/[0-9]*/environ; do '
              'if grep -qz "^XDG_RUNTIME_DIR=$TMPDIR/fillrate-" "$e" 2>/dev/null; then '
              'echo "display process: $(tr "\\0" "\\n" <"$e" | grep -c "^GALLIUM_DRIVER=")"; fi; '
              'done')
    env = {"LIBGL_ALWAYS_SOFTWARE": "1", "GALLIUM_DRIVER": "zink",
           "XDG_RUNTIME_DIR": str(runtime), "TMPDIR": str(tmp_path)}
    done = fillrate("exec", "--display", "weston", "--", "sh", "-c", script, PROBE, env=env)
    # A weston whose glamor hung would not answer within fillrate's own limit
    # on its start: exec would fail.
    assert done.returncode == 0, done.stdout + done.stderr
    assert "renderer: zink" in done.stdout
    seen = re.findall(r"display process: (\d+)", done.stdout)
    assert seen and set(seen) == {"0"}, done.stdout
    assert processes_mentioning(str(tmp_path)) == []


@pytest.mark.alone
def test_an_interleaved_session_of_two_configurations(tmp_path):
    """One llvmpipe thread against the default (every core), with the second
    configuration's driver loaded from a copy of Mesa's driver: the same
    build at another path. On a machine of one core the two would not
    differ. Alone: other tests' load would blur the difference."""
    if (os.cpu_count() or 1) < 2:
        pytest.skip("needs two cores")
    copy = tmp_path / "dri"
    copy.mkdir()
    shutil.copy(SWRAST, copy)
    done = run("short", tmp_path, "--config", "one: LP_NUM_THREADS=1", "--config",
               "all: LIBGL_DRIVERS_PATH=%s" % copy, "--only", "pixel_rate", "--seed", "1",
               "--runs", "6")
    assert done.returncode == 0, done.stdout + done.stderr
    out = done.stdout
    assert "Configuration one: LP_NUM_THREADS=1" in out and "Configuration all: " in out
    assert "  Driver files: " in out and "%s/swrast_dri.so" % copy in out
    assert "warning: configurations all and one drew with the same driver (the same builds, by " \
           "build-id, at other paths: %s/swrast_dri.so" % copy in out
    verdict = re.search(r"  all against one: ratio ([0-9.]+) \(\+[0-9.]+%\), 95% interval ([0-9.]+) "
                        r"to ([0-9.]+) \(\+[0-9.]+% to \+[0-9.]+%\), p = 0.031 \(6 rounds\): faster",
                        out)
    assert verdict, out
    ratio, low, high = map(float, verdict.groups())
    assert 1 < low <= ratio <= high
    data = validate(tmp_path / "results.json")
    # A round whose runs the machine's load disturbed is run again: each
    # configuration's run of each round once at least.
    assert data["complete"] and len({(r["configuration"], r["round"]) for r in data["runs"]}) \
        == 12
    for r in data["runs"]:
        assert r["started"] < r["ended"]
        assert r["state_before"]["cpu"]["busy_s"] <= r["state_after"]["cpu"]["busy_s"]
        assert r["state_before"]["others_cores"] is not None
    ids = [{f["build_id"] for f in c["driver_files"] if f["path"].endswith("swrast_dri.so")}
           for c in data["configurations"]]
    assert ids[0] == ids[1] and None not in ids[0]
    done = fillrate("compare", tmp_path / "results.json")
    assert done.returncode == 0, done.stderr
    assert "differ in LIBGL_DRIVERS_PATH: (unset) (one), %s (all)" % copy in done.stdout
    assert re.search(r"all\s+\S+\s+6 rounds\s+[0-9.]+\s+\+[0-9.]+% \(\+[0-9.]+% to \+[0-9.]+%\)\s+"
                     r"[0-9.]+ to [0-9.]+\s+0.031\s+faster",
                     done.stdout), done.stdout


def test_an_interrupted_session_keeps_its_first_round(tmp_path):
    import signal
    import subprocess
    import sys

    from helpers import FILLRATE, wait_for_runs

    path = tmp_path / "results.json"
    session = subprocess.Popen(
        [sys.executable, FILLRATE, "run", "--programs", os.path.join(PROGRAMS, "short"),
         "--probe", PROBE, "-o", str(path), "--config", "a: LP_NUM_THREADS=1", "--config", "b:",
         "--only", "pixel_rate"], stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    wait_for_runs(path, 2, limit=600)
    session.send_signal(signal.SIGINT)
    _, err = session.communicate(timeout=60)
    assert session.returncode == 130 and "fillrate: interrupted" in err
    data = validate(path)
    assert data["complete"] is False and data["stopped"] == "SIGINT"
    assert [r["round"] for r in data["runs"]][:2] == [1, 1]
    done = fillrate("compare", path)
    assert done.returncode == 0, done.stderr
    assert "incomplete (SIGINT)" in done.stdout
    assert "too few rounds for a verdict" in done.stdout
