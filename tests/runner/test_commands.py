"""The fillrate command as a user runs it, with stand-ins for the probe and
the programs (shell scripts that print what real ones printed), so that it
runs in moments without a display."""
import csv
import json
import os
import re
import shutil
import subprocess
import sys

import pytest

from helpers import FILLRATE, LLVMPIPE_PROBE, PIXEL_REPORT, PROBE_OUTPUT, SHADERS_MISSING, \
    TEXEL_REPORT, ZINK_REPORT, bench_machine, fake, fillrate, png_size, results_file, run, \
    validate


def test_sound_runs(bench):
    done = run(bench, "--runs", "2", "--csv", bench / "runs.csv")
    assert done.returncode == 0, done.stdout
    out = done.stdout
    for line in ["Display: X server of DISPLAY :fake, The X.Org Foundation 12101007 "
                 "(DISPLAY=:fake is set)",
                 "GL renderer: llvmpipe (LLVM 15.0.6, 256 bits)",
                 "Software rasteriser: yes (llvmpipe)",
                 "pixel_rate window: framebuffer 1280x1024, score counts 1280x1024, depth 24 bits",
                 "Monitor refresh: unknown",
                 "Vsync: off for the runs (vblank_mode=0 __GL_SYNC_TO_VBLANK=0)",
                 "pixel_rate run 2 of 2 ...",
                 "pixel_rate: median 3.127 GPixels/s, min 3.127, max 3.127, spread 0.0% (2 runs)",
                 "texel_rate: median 2.362 GTexels/s"]:
        assert line in out
    assert "warning" not in out, "no render node, right sizes: nothing to warn of"
    data = validate(bench / "results.json")
    assert [(r["program"], r["round"], r["ok"], r["paced"]) for r in data["runs"]] == [
        ("pixel_rate", 1, True, True), ("texel_rate", 1, True, True),
        ("pixel_rate", 2, True, True), ("texel_rate", 2, True, True)]
    assert data["complete"] is True and data["stopped"] is None
    for r in data["runs"]:
        assert r["started"] < r["ended"]
        assert "cpu" in r["state_before"] and "gpus" in r["state_after"]
    assert data["runs"][0]["report"] == {"name": "PixelFillTest", "frame_count": 97,
                                         "draws_per_frame": 80, "used_time_s": 3.02919,
                                         "score": 3.12713, "unit": "GPixels/s"}
    (configuration,) = data["configurations"]
    assert configuration["environment"]["vblank_mode"] == "0" and data["vsync_off"] is True
    assert data["summary"]["texel_rate"]["default"]["runs"] == 2
    with open(bench / "runs.csv") as f:
        rows = list(csv.DictReader(f))
    assert [(r["program"], r["score"]) for r in rows][1:3] == [("texel_rate", "2.36179"),
                                                              ("pixel_rate", "3.12713")]
    # Vsync is turned off in the programs' processes only.
    assert (bench / "pixel_rate.env").read_text() == "vblank_mode=0 __GL_SYNC_TO_VBLANK=0\n" * 2


def test_keep_vsync_and_one_program(bench):
    done = run(bench, "--runs", "1", "--keep-vsync", "--only", "texel_rate",
               env={"vblank_mode": "3"})
    assert done.returncode == 0, done.stdout
    assert "Vsync: left at the platform's default" in done.stdout
    assert not (bench / "pixel_rate.count").exists()
    assert (bench / "texel_rate.env").read_text() == "vblank_mode=3 __GL_SYNC_TO_VBLANK=unset\n"


def test_warnings_before_and_after_the_runs(bench):
    (bench / "dri").mkdir()
    (bench / "dri" / "renderD128").touch()
    fake(bench, "fillrate-probe", PROBE_OUTPUT)  # texel window 800x540, 60 Hz, waiting swaps
    slow = PIXEL_REPORT.replace("3.12713", "2.80474")
    fake(bench, "pixel_rate", [PIXEL_REPORT, slow.replace("frame count: 97", "frame count: 87")])
    fake(bench, "texel_rate", ZINK_REPORT)
    done = run(bench, "--runs", "2")
    assert done.returncode == 0, done.stdout
    warnings = [l for l in done.stdout.splitlines() if l.startswith("warning: ")]
    assert warnings[0].startswith("warning: measuring the CPU, not the GPU: the renderer is llvmpipe")
    assert "texel_rate's framebuffer is 800x540" in warnings[1] and "1.11x too high" in warnings[1]
    assert "the buffer swaps did not pace the frames" in done.stdout
    assert "pixel_rate's runs spread by 10.9%" in done.stdout
    assert "2 of texel_rate's runs were not paced" in done.stdout
    data = validate(bench / "results.json")
    assert [r["paced"] for r in data["runs"] if r["program"] == "texel_rate"] == [False, False]
    assert data["render_nodes"] == [{"node": str(bench / "dri" / "renderD128")}]


@pytest.mark.parametrize("program, output, status, why", [
    ("texel_rate", "Texture failed to load at path:/d/128NO3.jpg\n"
                   "Failed to initialize testTexFillTest!\n", 255, "exited with status 255"),
    ("pixel_rate", SHADERS_MISSING.replace("texel", "pixel") + PIXEL_REPORT, 0,
     "printed messages before its report"),
    ("pixel_rate", "", 0, "printed no report"),
    ("pixel_rate", PIXEL_REPORT.replace("used time: 3.02919", "used time: x"), 0,
     "printed a malformed report"),
    ("pixel_rate", PIXEL_REPORT.replace("frame count: 97", "frame count: 0")
     .replace("3.12713", "0"), 0, "printed a malformed report"),
    ("pixel_rate", PIXEL_REPORT.replace("3.12713", "nan"), 0, "printed a malformed report"),
    ("pixel_rate", PIXEL_REPORT.replace("3.02919", "inf").replace("3.12713", "0"), 0,
     "printed a malformed report"),
])
def test_failed_runs(bench, program, output, status, why):
    fake(bench, program, output, status)
    done = run(bench, "--runs", "1")
    assert done.returncode == 1
    assert "%s run 1 failed: it %s" % (program, why) in done.stdout
    assert done.stderr == "fillrate: 1 of 2 runs failed\n"
    data = validate(bench / "results.json")
    assert data["complete"] is True
    failed = [r for r in data["runs"] if not r["ok"]]
    assert len(failed) == 1 and failed[0]["stdout"] == output
    assert failed[0]["exit_status"] == status
    # The session's own file is one fillrate reads.
    done = fillrate("compare", bench / "results.json", bench / "results.json")
    assert done.returncode == 0, done.stderr


@pytest.mark.parametrize("args, message", [
    ([], "the programs' folder {bench} holds no executable texel_rate"),
    (["--config", "a:", "--config", "b: --programs=~/build"],
     "configuration b: the programs' folder {home}/build does not exist"),
    (["--config", "a:", "--config", "b: --programs={bench}/empty"],
     "configuration b: the programs' folder {bench}/empty holds no executable pixel_rate"),
    (["--config", "a:", "--config", "b: --programs={bench}/pixel_rate"],
     "configuration b: the programs' folder {bench}/pixel_rate is not a folder"),
    (["--config", "a:", "--config", "b: --programs="], "--programs= names no folder"),
    (["--config", "a:", "--config", "b: DISPLAY=:151"], "DISPLAY is the whole session's"),
    (["--config", "a: XAUTHORITY=/x", "--config", "b:"], "XAUTHORITY is the whole session's"),
])
def test_configurations_refused_before_measuring(bench, tmp_path_factory, args, message):
    """A program that is not there, in one line, before a run: not after
    the other configuration's rounds."""
    home = tmp_path_factory.mktemp("home")
    (bench / "empty").mkdir()
    os.unlink(bench / "texel_rate")
    args = [a.format(bench=bench) for a in args]
    done = run(bench, *args, *(["--only", "pixel_rate"] if args else []),
               env={"HOME": str(home)})
    assert done.returncode in (1, 2)
    assert done.stderr == "fillrate: %s\n" % message.format(bench=bench, home=home) or \
        message.format(bench=bench, home=home) in done.stderr
    assert done.stderr.count("\n") == 1 and done.stdout == ""
    assert not (bench / "pixel_rate.count").exists(), "nothing is measured"


@pytest.mark.parametrize("probe, env, message", [
    ("Failed to initialize GLFW\n", {}, "fillrate: no display: the X server of DISPLAY=:fake does "
                                       "not answer. "),
    ("Failed to create GLFW window\n", {}, "gives no OpenGL window"),
    ("window: pixel_rate\n", {}, "the probe's output is incomplete"),
])
def test_probe_failures(bench, probe, env, message):
    fake(bench, "fillrate-probe", probe, 255 if probe.startswith("Failed") else 0)
    done = run(bench, env=env)
    assert done.returncode == 1
    assert done.stdout == ""
    assert message in done.stderr
    if "no display" in message:
        assert 'xvfb-run -a -s "-screen 0 1920x1080x24" fillrate run' in done.stderr
        assert "measures the CPU, not the GPU" in done.stderr
    assert not (bench / "pixel_rate.count").exists(), "nothing is measured"
    assert not (bench / "results.json").exists()


@pytest.mark.parametrize("args, message", [
    (["run", "--runs", "0"], "is not a whole number of at least 1"),
    (["run", "--only", "fill"], "invalid choice"),
    (["run", "--output", "/nonexistent/r.json"], "cannot write /nonexistent/r.json: its folder "
                                                 "/nonexistent does not exist"),
    (["run", "--programs", "/nonexistent", "--probe", "/nonexistent/probe"],
     "the probe /nonexistent/probe is missing"),
    (["compare", "/nonexistent.json"], "fillrate: /nonexistent.json: No such file or directory"),
    (["plot", "/nonexistent.json", "-o", "x.png"], "No such file or directory"),
    (["frobnicate"], "invalid choice"),
])
def test_user_errors(tmp_path, args, message):
    done = fillrate(*args, cwd=tmp_path)
    assert done.returncode in (1, 2)
    assert message in done.stderr and done.stdout == ""


def test_compare(tmp_path):
    a = results_file(tmp_path / "a.json", "llvmpipe", "box2", [1.0, 1.02, 0.98, 1.01],
                     [0.5, 0.51, 0.49, 0.5])
    b = results_file(tmp_path / "b.json", "llvmpipe", "box4", [1.9, 2.0, 2.1, 1.95],
                     [0.5, 0.52, 0.48, 0.5])
    c = results_file(tmp_path / "c.json", "llvmpipe", "box4", [1.0, 1.1], [])
    done = fillrate("compare", a, b, c)
    assert done.returncode == 0, done.stdout
    out = done.stdout
    assert "differ in LP_NUM_THREADS: 2 (llvmpipe @ box2), 4 (llvmpipe @ box4 (b.json)), " \
        "4 (llvmpipe @ box4 (c.json))" in out
    pixel = out[out.index("pixel_rate ("):out.index("texel_rate (")]
    assert "llvmpipe @ box2" in pixel and "(baseline)" in pixel
    assert "llvmpipe @ box4 (b.json)" in pixel, "two files of one renderer and host are told apart"
    assert "1.970  +97.0% (+86.3% to +114.3%)  1.863 to 2.143        0.029  faster" in pixel
    assert "too few runs for a verdict (4 and 2 runs; needs 4 of each)" in pixel
    texel = out[out.index("texel_rate ("):]
    assert "not detected (these files could detect about ±9.0%)" in texel
    assert "no sound run" in texel
    assert "Across files a ratio also holds whatever the machine did between the sessions " \
           "(drift, other load, its clocks); besides, the files record these differences: " \
           "LP_NUM_THREADS." in out


def test_plots(tmp_path):
    pytest.importorskip("matplotlib")
    a = results_file(tmp_path / "a.json", "llvmpipe", "box2", [1.0, 1.1], [0.5, 0.6])
    b = results_file(tmp_path / "b.json", "AMD Radeon RX 6800", "box4", [40.0], [])
    done = fillrate("plot", a, b, "-o", tmp_path / "chart.png")
    assert done.returncode == 0, done.stdout
    assert png_size(tmp_path / "chart.png") == (1000, 450)


def test_a_plot_of_the_runs_in_their_order(tmp_path):
    pytest.importorskip("matplotlib")
    session = os.path.join(os.path.dirname(__file__), "..", "fixtures", "results-v2.json")
    done = fillrate("plot", "--kind", "runs", session, "-o", tmp_path / "runs.png")
    assert done.returncode == 0, done.stderr
    assert png_size(tmp_path / "runs.png") == (1600, 585), "a column a program"
    done = fillrate("plot", "--kind", "runs", session, session, "-o", tmp_path / "two.png")
    assert done.returncode == 2 and "name one file" in done.stderr


def test_a_plot_shows_the_programs_that_ran_with_names_that_fit(tmp_path):
    pytest.importorskip("matplotlib")
    from fillratelib.record import results
    from fillratelib.show import plot

    a = results_file(tmp_path / "a.json", "x" * 300, "box2", [1.0, 1.1], [])
    b = results_file(tmp_path / "b.json", "llvmpipe", "box4", [2.0], [])
    figure = plot.results_figure([results.load(a), results.load(b)], [str(a), str(b)])
    (axes,) = figure.axes
    assert axes.get_title().splitlines()[0] == "pixel_rate: median, min to max"
    labels = [t.get_text() for t in axes.get_xticklabels()]
    assert max(len(line) for label in labels for line in label.split("\n")) <= \
        plot.LABEL_CHARACTERS and labels[0].startswith("xxx") and "…" in labels[0]


def test_labels_by_what_differs_shortened_by_whole_words():
    pytest.importorskip("matplotlib")
    from fillratelib.show import plot

    gpu = "Mesa Intel(R) UHD Graphics 620 (KBL GT2) @ box-uhd"
    assert plot.shorts([gpu + " (a.json)", gpu + " (b.json)"]) == ["(a.json)", "(b.json)"]
    assert plot.shorts([gpu, "llvmpipe"]) == [plot.short(gpu), "llvmpipe"], "nothing shared"
    label = "card0 clock 1800 MHz before the run, held for the whole session"
    cut = plot.short(label, 24)
    assert len(cut) <= 24 and cut.startswith("card0 clock") and cut.endswith(" session")
    assert set(cut.split(" ")) - {"…"} <= set(label.split(" ")), "no word cut through"


@pytest.mark.parametrize("command, module, package", [
    (["plot", "a.json", "-o", "c.png"], "matplotlib", "python3-matplotlib"),
])
def test_missing_libraries_name_their_package(tmp_path, command, module, package):
    (tmp_path / (module + ".py")).write_text("raise ImportError('not installed')\n")
    done = fillrate(*command, cwd=tmp_path, env={"PYTHONPATH": str(tmp_path)})
    assert done.returncode == 1
    assert done.stderr == "fillrate: fillrate %s needs %s: apt-get install %s\n" % (
        command[0], module, package)


FAST_PIXEL_REPORT = PIXEL_REPORT.replace("PerFrame: 80", "PerFrame: 160").replace("3.12713", "6.25426")


def fake_by_threads(folder, name, slow, fast, sleep=0.0):
    """A program that prints `slow` when LP_NUM_THREADS is set, else `fast`,
    after `sleep` seconds, and records the LP_NUM_THREADS it got."""
    (folder / (name + ".slow")).write_text(slow)
    (folder / (name + ".fast")).write_text(fast)
    script = folder / name
    script.write_text("#!/bin/sh\n"
                      "echo \"${LP_NUM_THREADS-unset}\" >>\"$0.threads\"\n"
                      "sleep %g\n"
                      "if [ -n \"$LP_NUM_THREADS\" ]; then cat \"$0.slow\"; else cat \"$0.fast\"; fi\n"
                      % sleep)
    script.chmod(0o755)


TWO_CONFIGURATIONS = ("--config", "a: LP_NUM_THREADS=4", "--config", "b:", "--only", "pixel_rate")


def test_two_configurations_interleaved(bench):
    fake_by_threads(bench, "pixel_rate", PIXEL_REPORT, FAST_PIXEL_REPORT)
    done = run(bench, *TWO_CONFIGURATIONS, "--seed", "5", "--runs", "6")
    assert done.returncode == 0, done.stderr
    out = done.stdout
    assert out.split(": ", 1)[1].startswith(
        "pixel_rate in 2 configurations (a, b), interleaved: 6 rounds, the order of each round "
        "shuffled (seed 5)\n")
    assert "Configuration a: LP_NUM_THREADS=4\n  Display: X server of DISPLAY :fake" in out
    assert "Configuration b: (nothing changed)\n  Display:" in out
    assert "pixel_rate round 6 of 6 in b ..." in out
    assert "pixel_rate in a: median 3.127 GPixels/s" in out
    assert "pixel_rate in b: median 6.254 GPixels/s" in out
    assert "  b against a: ratio 2.000 (+100.0%), 95% interval 2.000 to 2.000 (+100.0% to " \
           "+100.0%), p = 0.031 (6 rounds): faster" in out
    assert "warning" not in out, "only a tuning variable differs: the same driver is no news"
    data = validate(bench / "results.json")
    assert [c["name"] for c in data["configurations"]] == ["a", "b"]
    assert data["configurations"][0]["assignments"] == {"LP_NUM_THREADS": "4"}
    assert data["configurations"][0]["environment"]["LP_NUM_THREADS"] == "4"
    assert data["configurations"][1]["environment"]["LP_NUM_THREADS"] is None
    rounds = data["schedule"]["rounds"]
    assert data["schedule"]["seed"] == 5 and len(rounds) == 6
    assert all(sorted(r) == ["a", "b"] for r in rounds)
    assert [r[0] for r in rounds].count("a") == 3, "each goes first in half the rounds"
    assert [(r["configuration"], r["round"]) for r in data["runs"]] == [
        (name, i + 1) for i, order in enumerate(rounds) for name in order]
    assert data["stop_rule"] == {"rule": "6 rounds", "reason": "made its 6 rounds"}
    threads = (bench / "pixel_rate.threads").read_text().split()
    assert threads == ["4" if name == "a" else "unset" for order in rounds for name in order]

    done = fillrate("compare", bench / "results.json")
    assert done.returncode == 0, done.stderr
    assert "Configurations of %s (each compared with the first, paired by round):" % (
        bench / "results.json") in done.stdout
    assert "differ in LP_NUM_THREADS: 4 (a), (unset) (b)" in done.stdout
    assert "b     6.254   6 rounds  2.000  +100.0% (+100.0% to +100.0%)  2.000 to 2.000  0.031  " \
        "faster" in done.stdout

    done = fillrate("plot", bench / "results.json", "-o", bench / "chart.png")
    assert done.returncode == 0, done.stderr
    assert png_size(bench / "chart.png") == (1000, 450)


def test_rounds_until_the_interval_is_narrow(bench):
    fake(bench, "pixel_rate", [PIXEL_REPORT, PIXEL_REPORT.replace("3.12713", "2.80474")
                               .replace("frame count: 97", "frame count: 87")])
    done = run(bench, "--only", "pixel_rate", "--runs", "2", "--until-interval", "5",
               "--max-runs", "7")
    assert done.returncode == 0, done.stderr
    assert "pixel_rate run 7 of at most 7 ..." in done.stdout
    data = validate(bench / "results.json")
    assert len(data["runs"]) == 7
    assert data["stop_rule"] == {
        "rule": "at least 2 rounds, then until every 95% interval is at most 5% wide, at most 7 "
                "rounds",
        "reason": "reached its 7 rounds with an interval's width 10.3%, wider than 5%"}
    assert "\nThe rounds ended: reached its 7 rounds with an interval's width 10.3%, wider than " \
        "5%.\n" in done.stdout
    fake(bench, "pixel_rate", PIXEL_REPORT)
    done = run(bench, "--only", "pixel_rate", "--runs", "2", "--until-spread", "5")
    assert done.stderr == "fillrate: --until-spread stops on the width of the 95% interval now: " \
                          "--until-interval 5\n"
    assert len(validate(bench / "results.json")["runs"]) == 6, "the fewest an interval needs"


@pytest.mark.parametrize("args, message", [
    (["--config", "a: X=1"], "--config names one configuration"),
    (["--config", "a:", "--config", "a: X=1", "--config", "b:"],
     "two configurations share a name: a\n"),
    (["--config", "a b: X=1", "--config", "c:"], "give NAME: VAR=VALUE"),
    (["--config", "a: X", "--config", "b:"], "'X' is not VAR=VALUE"),
    (["--config", "a: X='1", "--config", "b:"], "No closing quotation"),
    (["--max-runs", "4"], "--max-runs goes with --until-interval"),
    (["--runs", "5", "--until-interval", "3", "--max-runs", "4"], "--max-runs 4 is fewer than"),
    (["--until-interval", "3", "--until-spread", "3"], "the old name of --until-interval"),
])
def test_configuration_errors(bench, args, message):
    done = run(bench, *args)
    assert done.returncode == 2
    assert message in done.stderr
    assert not (bench / "pixel_rate.count").exists() and not (bench / "results.json").exists()


def test_a_configuration_with_its_own_programs(bench, tmp_path_factory):
    other = tmp_path_factory.mktemp("other")
    fake(other, "pixel_rate", FAST_PIXEL_REPORT)
    done = run(bench, "--config", "old:", "--config", "new: --programs=%s" % other, "--only",
               "pixel_rate", "--runs", "1")
    assert done.returncode == 0, done.stderr
    assert "Configuration new: --programs=%s" % other in done.stdout
    data = validate(bench / "results.json")
    assert data["configurations"][1]["programs"] == str(other)
    assert [r["report"]["score"] for r in data["runs"] if r["configuration"] == "new"] == [6.25426]
    done = fillrate("compare", bench / "results.json")
    assert "differ in programs folder: %s (old), %s (new)" % (bench, other) in done.stdout


def test_compare_lists_every_setting_that_differs(bench):
    done = run(bench, "--config", "a:", "--config", "p: LD_PRELOAD=/lib/spy.so PLAIN=1",
               "--only", "pixel_rate", "--runs", "1")
    assert done.returncode == 0, done.stderr
    done = fillrate("compare", bench / "results.json")
    assert "differ in LD_PRELOAD: (unset) (a), /lib/spy.so (p)" in done.stdout
    assert "differ in PLAIN: (unset) (a), 1 (p)" in done.stdout


SLOWER_PIXEL_REPORT = PIXEL_REPORT.replace("frame count: 97", "frame count: 87") \
    .replace("3.12713", "2.80474")


@pytest.mark.parametrize("b, args, status, outcome", [
    (SLOWER_PIXEL_REPORT, [], 3, "slower"),
    (SLOWER_PIXEL_REPORT, ["--bisect"], 1, "slower"),
    (PIXEL_REPORT, [], 0, "pass"),
    (PIXEL_REPORT, ["--bisect"], 0, "pass"),
    (SLOWER_PIXEL_REPORT, ["--runs", "2", "--max-runs", "2", "--force"], 4, "inconclusive"),
    (SLOWER_PIXEL_REPORT, ["--runs", "2", "--max-runs", "2", "--bisect", "--force"], 125,
     "inconclusive"),
])
def test_the_gate_of_a_session(bench, b, args, status, outcome):
    """b runs 10% slower than a in every round, or as fast."""
    fake_by_threads(bench, "pixel_rate", PIXEL_REPORT, b)
    done = run(bench, *TWO_CONFIGURATIONS, "--fail-if-slower", "5", *args)
    assert done.returncode == status, done.stdout + done.stderr
    assert "Gate (--fail-if-slower 5%s): %s, exit status %d" % (
        ", --bisect" if "--bisect" in args else "", outcome, status) in done.stdout
    data = validate(bench / "results.json")
    assert data["verdicts"]["gate"]["outcome"] == outcome
    assert data["verdicts"]["gate"]["checks"][0]["side"] == "b"
    # compare gives the same of the session's file.
    done = fillrate("compare", bench / "results.json", "--format", "json", "--fail-if-slower", "5",
                    *[a for a in args if a == "--bisect"])
    assert done.returncode == status
    assert json.loads(done.stdout)["gate"] == data["verdicts"]["gate"]


def test_a_build_that_did_not_take_is_no_verdict(bench):
    """b chose another driver build, and drew with the same one."""
    done = run(bench, "--config", "a:", "--config", "b: LIBGL_DRIVERS_PATH=/opt/new",
               "--only", "pixel_rate", "--fail-if-slower", "5", "--bisect")
    assert done.returncode == 125, done.stdout + done.stderr
    assert "did not take" in done.stdout


def by_configuration(folder, name, outputs, statuses=None):
    """A program that prints what `outputs` gives the configuration named by
    its WHICH variable, and exits with its status (0 unless named)."""
    for which, text in outputs.items():
        (folder / ("%s.%s" % (name, which))).write_text(text)
    script = folder / name
    script.write_text("#!/bin/sh\n"
                      'cat "$0.$WHICH"\n'
                      'case "$WHICH" in %s esac\n' % "".join(
                          "%s) exit %d ;; " % item for item in (statuses or {}).items()))
    script.chmod(0o755)


BROKEN_PROBE = "Failed to create GLFW window\n"
LOADER = ("libGL error: MESA-LOADER: failed to open swrast: /opt/new/dri/swrast_dri.so: cannot open "
          "shared object file: No such file or directory (search paths /opt/new/dri, suffix _dri)\n"
          "libGL error: failed to load driver: swrast\n")


def gate_case(bench, case):
    """The stand-ins of a gated session of a (the reference) and b."""
    if case == "texel_rate fails in both":
        by_configuration(bench, "texel_rate", {"a": "", "b": ""}, {"a": 1, "b": 1})
    elif case == "texel_rate fails in b":
        by_configuration(bench, "texel_rate", {"a": TEXEL_REPORT, "b": ""}, {"b": 1})
    elif case in ("b's probe fails", "a's probe fails"):
        which = case[0]
        by_configuration(bench, "fillrate-probe", {which: BROKEN_PROBE, "ab".replace(which, ""):
                                                   LLVMPIPE_PROBE}, {which: 255})
        (bench / "fillrate-probe.err").write_text(LOADER)
        script = bench / "fillrate-probe"
        script.write_text(script.read_text().replace(
            'cat "$0.$WHICH"\n', 'cat "$0.$WHICH"\n[ "$WHICH" = %s ] && cat "$0.err" >&2\n'
            % which))
    elif case == "b's programs cannot start":
        (bench / "broken").mkdir()
        for name in ("pixel_rate", "texel_rate"):
            (bench / "broken" / name).write_text("#!/nonexistent/interpreter\n")
            (bench / "broken" / name).chmod(0o755)


@pytest.mark.parametrize("case, bisect, status, outcome, words", [
    ("texel_rate fails in both", False, 1, "the reference failed",
     "texel_rate: b against a: the reference failed (a, the reference, ran it soundly in no "
     "round)"),
    ("texel_rate fails in both", True, 255, "the reference failed", None),
    ("texel_rate fails in b", False, 4, "inconclusive",
     "texel_rate: b against a: inconclusive (no sound runs to compare)"),
    ("texel_rate fails in b", True, 125, "inconclusive", None),
    ("b's probe fails", False, 4, "broken build",
     "pixel_rate: b against a: broken build (it cannot draw: a driver file could not be loaded: "
     "/opt/new/dri/swrast_dri.so: cannot open shared object file: No such file or directory, so "
     "the display :fake gave no OpenGL window)"),
    ("b's probe fails", True, 125, "broken build", None),
    ("b's programs cannot start", True, 125, "broken build",
     "it cannot draw: its pixel_rate could not be started"),
    ("a's probe fails", True, 255, None, None),
    ("a's probe fails", False, 1, None, None),
])
def test_the_gate_holds_every_program_and_configuration(bench, case, bisect, status, outcome,
                                                        words):
    gate_case(bench, case)
    programs = ["--programs=%s" % (bench / "broken")] if case.startswith("b's programs") else []
    done = run(bench, "--config", "a: WHICH=a", "--config", " ".join(["b: WHICH=b"] + programs),
               "--runs", "6", "--fail-if-slower", "5", *(["--bisect"] if bisect else []))
    assert done.returncode == status, done.stdout + done.stderr
    if outcome is None:   # the reference cannot draw: fillrate's failure, before any run
        assert done.stderr.startswith("fillrate: configuration a cannot draw: a driver file "
                                      "could not be loaded: /opt/new/dri/swrast_dri.so")
        assert "  libGL error: failed to load driver: swrast" in done.stderr
        assert not (bench / "pixel_rate.count").exists()
        return
    gate_line = "Gate (--fail-if-slower 5%s): %s, exit status %d" % (
        ", --bisect" if bisect else "", outcome, status)
    assert gate_line in done.stdout
    if words:
        assert words in done.stdout, done.stdout
    data = validate(bench / "results.json")
    assert data["complete"] and data["verdicts"]["gate"]["outcome"] == outcome
    assert {c["program"] for c in data["verdicts"]["gate"]["checks"]} == {"pixel_rate",
                                                                         "texel_rate"}
    if "cannot" in case or "probe" in case:
        b = data["configurations"][1]
        assert b["failure"]["why"].startswith("a driver file" if "probe" in case else
                                              "its pixel_rate could not be started")
        assert "cannot draw" in done.stderr
        assert not any(r["configuration"] == "b" and r["round"] > 1 for r in data["runs"]), \
            "a gated session stops at a candidate that cannot draw"


@pytest.mark.parametrize("b, gate", [
    ("b: LIBGL_DRIVER_PATH=/opt/new/dri", ["--fail-if-slower", "5", "--bisect"]),
    ("b: LP_NUM_THRAEDS=4", []),
])
def test_a_typo_in_a_variable_is_said_before_the_runs(bench, b, gate):
    """A driver ignores a variable it does not know: b draws as a does,
    and is measured as a is, not held to have chosen another driver."""
    done = run(bench, "--config", "a:", "--config", b, "--only", "pixel_rate", "--runs", "6",
               *gate)
    assert done.returncode == 0, done.stdout + done.stderr
    before = done.stdout.split("[    0 s]", 1)[0]
    meant = "LIBGL_DRIVERS_PATH" if "DRIVER_PATH" in b else "LP_NUM_THREADS"
    assert "warning: %s, set by the configuration, is no variable of" % b.split()[1].split("=")[0] \
        in before and "did you mean %s?" % meant in before
    assert "same driver" not in done.stdout
    if gate:
        assert "did not take" not in done.stdout
    kinds = [w["kind"] for w in validate(bench / "results.json")["configurations"][1]["warnings"]]
    assert kinds == ["unknown_variable"]


@pytest.mark.parametrize("b, gate, status", [
    ("b: GALLIUM_DRIVER=panfrost", [], 1),
    ("b: GALLIUM_DRIVER=panfrost", ["--force"], 0),
    ("b: __GL_THREADED_OPTIMIZATIONS=1 __GL_SYNC_TO_VBLANK=0", ["--fail-if-slower", "5"], 4),
])
def test_a_configuration_for_a_driver_that_did_not_draw_it_stops_after_the_probes(
        bench, b, gate, status):
    """The stand-in draws with llvmpipe: a session that asks for panfrost
    or tunes NVIDIA's driver would measure llvmpipe twice."""
    done = run(bench, "--config", "a:", "--config", b, "--only", "pixel_rate", "--runs", "6",
               *gate)
    assert done.returncode == status, done.stdout + done.stderr
    named = "GALLIUM_DRIVER=panfrost, for panfrost" if "panfrost" in b else \
        "__GL_THREADED_OPTIMIZATIONS=1, for nvidia"
    assert "warning: configuration b sets %s, but drew with llvmpipe: the machine lacks that " \
        "driver, or the choice fell back" % named in done.stdout
    measured = (bench / "pixel_rate.count").exists()
    assert measured is ("--force" in gate), "measured only when asked to"
    if status == 1:
        assert "fillrate: b would measure another driver than it is for: stopped after the " \
            "probes (--force to measure it all the same)" in done.stderr
    if "--fail-if-slower" in gate:
        assert validate(bench / "results.json")["verdicts"]["gate"]["outcome"] == "did not take"


@pytest.mark.parametrize("args, status", [
    (["--bisect"], 255),                             # a misuse stops a bisect
    (["--fail-if-slower", "5"], 2),                  # one configuration
    (["--fail-if-slower", "0"], 2),
    (["--config", "a:", "--config", "b:", "--fail-if-slower", "100"], 2),   # any build passes
    (["--config", "a:", "--config", "b:", "--fail-if-slower", "150", "--bisect"], 255),
    (["--fail-if-slower", "5", "--bisect", "--runs", "0"], 255),
])
def test_gate_usage(bench, args, status):
    done = run(bench, *args)
    assert done.returncode == status, done.stderr
    assert not (bench / "results.json").exists()
    if "100" in args:
        assert "argument --fail-if-slower: '100' is not a percentage above 0 and below 100" in \
            done.stderr


@pytest.mark.parametrize("args, status, words", [
    (["--rounds", "3", "--max-runs", "3"], 2, "fillrate: --fail-if-slower needs 6 rounds for a "
                                              "verdict, and 3 rounds give none: --runs 6 or "
                                              "more (or --force to run it all the same)\n"),
    (["--rounds", "3", "--max-runs", "3", "--bisect"], 255, None),
    (["--rounds", "3", "--until-interval", "5", "--max-runs", "6"], 0, None),
    (["--roudns", "6"], 2, "fillrate: run: unknown option --roudns (did you mean --rounds?)\n"),
])
def test_a_gated_session_says_up_front_what_it_can_answer(bench, args, status, words):
    done = run(bench, "--config", "a:", "--config", "b: LP_NUM_THREADS=2", "--only",
               "pixel_rate", "--fail-if-slower", "50", *args)
    assert done.returncode == status, done.stdout + done.stderr
    if words:
        assert done.stderr.endswith(words) and "usage:" in done.stderr if "unknown" in words \
            else done.stderr == words
    if status == 0:
        assert "Verdicts: each configuration against the first needs 6 rounds with a sound run " \
            "of both; this session's 6 rounds can give one" in done.stdout
    else:
        assert not (bench / "pixel_rate.count").exists(), "nothing measured"


def test_a_gated_candidate_that_did_not_take_stops_after_the_probes(bench):
    shutil.copytree(bench, bench / "other")
    done = run(bench, "--config", "a:", "--config", "b: LIBGL_DRIVERS_PATH=/opt/new",
               "--config", "c: LD_LIBRARY_PATH=/opt/c --programs=%s" % (bench / "other"), "--only",
               "pixel_rate", "--fail-if-slower", "5")
    assert done.returncode == 4, done.stdout + done.stderr
    assert not (bench / "pixel_rate.count").exists(), "no round for a verdict known already"
    assert "they differ only in LD_LIBRARY_PATH, --programs" in done.stdout
    data = validate(bench / "results.json")
    assert data["stop_rule"]["reason"] == "the build of b, c did not take: it drew with a's"
    assert data["verdicts"]["gate"]["outcome"] == "did not take"


def test_compare_as_markdown_and_json(tmp_path):
    a = results_file(tmp_path / "a.json", "llvmpipe", "box2", [1.0, 1.02, 0.98, 1.01],
                     [0.5, 0.51, 0.49, 0.5])
    b = results_file(tmp_path / "b.json", "llvmpipe", "box4", [1.9, 2.0, 2.1, 1.95],
                     [0.5, 0.52, 0.48, 0.5])
    done = fillrate("compare", a, b, "--format", "markdown")
    assert done.returncode == 0, done.stderr
    assert "| llvmpipe @ box4 | 1.975 | 4 | 1.970 | +97.0% \\(+86.3% to +114.3%\\) | 1.863 to " \
        "2.143 | 0.029 | faster |" in \
        done.stdout
    done = fillrate("compare", a, b, "--format", "json", "--fail-if-slower", "5")
    assert done.returncode == 4, "texel_rate's interval straddles 0.95"
    done = fillrate("compare", a, b, "--format", "json", "--fail-if-slower", "10")
    assert done.returncode == 0, "faster, and as fast within 10%, pass the gate"
    record = json.loads(done.stdout)
    assert [row["comparison"]["verdict"] for p in record["programs"] for row in p["rows"]
            if row["comparison"]] == ["faster", "not detected"]
    assert "the files record these differences: LP_NUM_THREADS" in record["across_files"]


def test_a_configurations_own_vsync_wins_and_is_said(bench):
    done = run(bench, "--config", "on: vblank_mode=3 __GL_SYNC_TO_VBLANK=1", "--config", "off:",
               "--only", "pixel_rate", "--runs", "1")
    assert done.returncode == 0, done.stderr
    assert "  Vsync: as the configuration sets it (vblank_mode=3 __GL_SYNC_TO_VBLANK=1)" in \
        done.stdout
    assert "  Vsync: off for the runs (vblank_mode=0 __GL_SYNC_TO_VBLANK=0)" in done.stdout
    assert sorted((bench / "pixel_rate.env").read_text().splitlines()) == [
        "vblank_mode=0 __GL_SYNC_TO_VBLANK=0", "vblank_mode=3 __GL_SYNC_TO_VBLANK=1"]
    done = fillrate("compare", bench / "results.json")
    assert "differ in vblank_mode: 3 (on), 0 (off)" in done.stdout


def test_on_a_terminal_the_time_left_is_one_line_that_updates(bench):
    """At a terminal's foot, rewritten after each run and cleared at the
    end; the runs' lines scroll above it."""
    import pty

    leader, follower = pty.openpty()
    process = subprocess.Popen(
        [sys.executable, FILLRATE, *bench_machine(bench), "run", "--programs", str(bench), "-o",
         str(bench / "results.json"), "--config", "a:", "--config", "b:", "--runs", "2",
         "--only", "pixel_rate"], stdout=follower, stderr=subprocess.PIPE,
        env=dict(os.environ, DISPLAY=":fake"))
    os.close(follower)
    seen = b""
    while True:
        try:
            chunk = os.read(leader, 4096)
        except OSError:   # the terminal closed: every writer is gone
            break
        if not chunk:
            break
        seen += chunk
    os.close(leader)
    assert process.wait() == 0, process.stderr.read()
    text = seen.decode().replace("\r\n", "\n")
    assert "left, 4 runs more" in text and "runs more\n" not in text, "never a line of its own"
    assert text.count("\r\x1b[K") >= 4
    screen = re.sub(r"\r\x1b\[K[^\r\n]*(?=\r\x1b\[K)", "", text)   # as the terminal shows it
    assert "left," not in screen.rsplit("\n", 1)[-1], "cleared at the end"


@pytest.mark.parametrize("args, status, words", [
    (["--sweep", "LP_NUM_THREADS=1,2,4"], 0, None),
    (["--config", "all:", "--sweep", "LP_NUM_THREADS=1,2"], 0, None),
    (["--sweep", "LP_NUM_THREADS=1"], 2, "two or more values"),
    (["--sweep", "LP_NUM_THREADS=1,,2"], 2, "two or more values"),
    (["--sweep", "DISPLAY=:1,:2"], 2, "two or more values"),
    (["--sweep", "DISPLAY=a,b"], 2, "the whole session's"),
])
def test_a_sweep_of_one_variable(bench, args, status, words):
    done = run(bench, "--only", "pixel_rate", "--runs", "1", *args)
    assert done.returncode == status, done.stderr
    if words:
        assert words in done.stderr
        return
    data = validate(bench / "results.json")
    values = args[-1].split("=")[1].split(",")
    names = ["all"] * ("--config" in args) + values
    assert [c["name"] for c in data["configurations"]] == names
    assert [c["assignments"] for c in data["configurations"]][-len(values):] == [
        {"LP_NUM_THREADS": v} for v in values]
    assert sorted(data["schedule"]["rounds"][0]) == sorted(names), "interleaved in rounds"
