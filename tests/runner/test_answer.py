"""The answer first: a line a program, in hyperfine's words, that run ends
with and compare, show, plot and the report begin with; with what it
rests on, the runs that failed or were measured again, and why a figure
cannot be trusted."""
import re
import shutil

import pytest

from helpers import fake, fillrate, run
from fillratelib.base.programs import PIXEL_RATE
from fillratelib.base.warning import Kind
from fillratelib.record.results import Configuration, Results, Run
from fillratelib.verdict import answer, verdicts

LLVMPIPE = {"renderer": "llvmpipe (LLVM 15.0.6, 256 bits)", "software_rasteriser": "llvmpipe"}
NOISE = (1.0, 1.01, 0.99, 1.02, 0.98, 1.0, 1.01, 0.995)


def session(ratio, rounds=8, failed=(), again=(), spread=False):
    """a and b over `rounds` rounds of pixel_rate, b's scores `ratio` times
    a's give or take a little noise; b's run failed in the rounds `failed`
    (and in those of `again` too, then measured again soundly)."""
    data = Results("2026-12-19T10:00:00+00:00", {"name": "box"},
                   [Configuration(n, {}, None, {}, dict(LLVMPIPE)) for n in "ab"], complete=True)
    runs = {"a": 0, "b": 0}

    def add(name, round_, attempt, score):
        runs[name] += 1
        ok = score is not None
        data.runs.append(Run("pixel_rate", name, round_, runs[name], ok, None if ok else "exited "
                             "with status 1", 0 if ok else 1, 3.0, {"score": score} if ok else
                             None, True, attempt=attempt))

    for i in range(rounds):
        a = 3.0 * NOISE[i % len(NOISE)]
        b = a * ratio * NOISE[(i + 3) % len(NOISE)] / NOISE[i % len(NOISE)] ** 0.5
        if i + 1 in again:
            add("a", i + 1, 1, a)
            add("b", i + 1, 1, None)
        add("a", i + 1, 2 if i + 1 in again else 1, a)
        add("b", i + 1, 2 if i + 1 in again else 1, None if i + 1 in failed else b)
    if spread:
        data.warnings.append(Kind.SPREAD.warning("b's runs spread", "pixel_rate", "b", 9.0))
    return data


@pytest.mark.parametrize("data, words", [
    (session(1.13), r"pixel_rate: b ran 1\.1\d\d ± 0\.0\d\d times faster than a \(95% interval "
                    r"1\.\d{3} to 1\.\d{3}, 8 rounds\)$"),
    (session(0.8), r"pixel_rate: b ran 1\.2\d\d ± 0\.0\d\d times slower than a \(95% interval "
                   r"1\.\d{3} to 1\.\d{3}, 8 rounds\)$"),
    (session(1.0), r"pixel_rate: b against a: no difference detected, ratio \d\.\d{3} \(95% "
                   r"interval 0\.\d{3} to 1\.\d{3}, 8 rounds, could detect about ±\d"),
    (session(1.85, rounds=3), r"pixel_rate: b ran 1\.8\d\d times faster than a so far, no "
                              r"verdict: too few rounds for a verdict \(3 rounds; needs 6\)$"),
    (session(1.13, failed=(2, 5), again=(3,), spread=True),
     r"times faster than a \(95% interval .*, 6 rounds\); a: 1 measured again; b: 2 runs failed, "
     r"1 measured again, not to be trusted: its runs spread by more than 5%$"),
])
def test_the_answer_in_one_line(data, words):
    record = verdicts.build([data], ["s.json"], None)
    (line,) = answer.lines(record)
    assert re.search(words, line), line


def pixel_reports(frames):
    return ["PixelFillTest\nframe count: %d\ndraw count PerFrame: 80\nused time: 3.02919 seconds\n"
            "score: %gGPixels/s\n" % (f, f * 80 * 1280 * 1024 / 3.02919 / 2 ** 30)
            for f in frames]


def test_run_ends_and_compare_and_show_begin_with_the_answer(bench, tmp_path):
    faster = tmp_path / "faster"
    shutil.copytree(bench, faster)
    fake(bench, "pixel_rate", pixel_reports([97, 99, 96, 98, 97, 95]))
    fake(faster, "pixel_rate", pixel_reports([110, 111, 108, 112, 109, 110]))
    done = run(bench, "--only", "pixel_rate", "--runs", "6", "--config", "a:",
               "--config", "b: --programs=%s" % faster)
    assert done.returncode == 0, done.stderr
    last = done.stdout.splitlines()[-2:]
    assert last[0] == "" and re.fullmatch(
        r"pixel_rate: b ran 1\.1\d\d ± 0\.0\d\d times faster than a \(95% interval 1\.\d{3} to "
        r"1\.\d{3}, 6 rounds\)", last[1]), done.stdout
    for command in (["compare"], ["show"]):
        shown = fillrate(*command, bench / "results.json")
        assert shown.returncode == 0, shown.stderr
        assert shown.stdout.splitlines()[0] == last[1], shown.stdout


def test_without_a_verdict_the_report_says_the_direction_so_far_and_why():
    from fillratelib.show import page

    said = page.headline([session(1.85, rounds=3, failed=(2,))], ["s.json"])
    assert re.fullmatch(r"pixel_rate: b is 8\d\.\d% faster than a so far, no verdict: too few "
                        r"rounds for a verdict \(2 rounds; needs 6\) \(b: 1 run failed\)", said), \
        said


def test_the_chart_of_ratios_labels_each_round_by_its_number():
    pytest.importorskip("matplotlib")
    from fillratelib.show import plot

    figure = plot.ratios_figure(session(1.1, rounds=5, failed=(2,)), [PIXEL_RATE])
    (points,) = [line for line in figure.axes[0].get_lines() if line.get_marker() != "None"]
    assert list(points.get_xdata()) == [1, 3, 4, 5], "round 2 was lost"
