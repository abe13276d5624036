"""The programs as the runner knows them: their table against their own
headers, their reports parsed, and a run judged by its exit and report."""
import os
import subprocess

import pytest

from fillratelib.base import context
from fillratelib.verdict import checks
from fillratelib.run.execute import Finished
from fillratelib.base.programs import PIXEL_RATE, PROGRAMS, TEXEL_RATE, TRIAL_SECONDS, Report, \
    parse_report
from helpers import PIXEL_REPORT, SHADERS_MISSING, TEXEL_REPORT, ZINK_REPORT



@pytest.mark.skipif(not os.environ.get("FILLRATE_FACTS"), reason="needs FILLRATE_FACTS, "
                    "the build's benchmark_facts")
def test_the_runner_knows_the_programs_as_they_are_built():
    """The runner's table of the programs matches their own headers, as a
    program built from them prints it."""
    printed = subprocess.run([os.environ["FILLRATE_FACTS"]], stdout=subprocess.PIPE, text=True,
                             check=True).stdout
    assert printed.splitlines() == ["%s %s %s %d %d %d %g" % (
        p.name, p.test, p.unit, p.width, p.height, p.samples, TRIAL_SECONDS) for p in PROGRAMS]


@pytest.mark.parametrize("program, output, problem, messages", [
    (PIXEL_RATE, PIXEL_REPORT, None, 0),
    (TEXEL_RATE, TEXEL_REPORT, None, 0),
    (TEXEL_RATE, ZINK_REPORT, None, 0),
    (TEXEL_RATE, "", "printed no report", 0),
    (TEXEL_RATE, "Failed to initialize GLFW\n", "printed no report", 1),
    (TEXEL_RATE, "Texture failed to load at path:/d/128NO3.jpg\n"
                 "Failed to initialize testTexFillTest!\n", "printed no report", 2),
    (PIXEL_RATE, TEXEL_REPORT, "printed a malformed report", 5),          # the other program's
    (PIXEL_RATE, PIXEL_REPORT.replace("GPixels/s", " GPixels/s"), "printed a malformed report", 5),
    (PIXEL_RATE, PIXEL_REPORT.replace("frame count: 97", "frame count: 0"),
     "printed a malformed report", 0),
    (PIXEL_RATE, PIXEL_REPORT.replace("3.12713", "nan"), "printed a malformed report", 0),
    (PIXEL_RATE, PIXEL_REPORT.replace("3.12713", "3.2"),
     "printed a report whose score does not follow from its counts", 0),
    (PIXEL_RATE, PIXEL_REPORT[:-1], None, 0),                            # no final newline
    (TEXEL_RATE, SHADERS_MISSING + TEXEL_REPORT, "printed messages before its report", 8),
    (PIXEL_RATE, PIXEL_REPORT.replace("97", "9" * 400), "printed a malformed report", 5),
    (PIXEL_RATE, PIXEL_REPORT.replace("97", "9" * 5000), "printed a malformed report", 5),
])
def test_report_parsing(program, output, problem, messages):
    parsed = parse_report(program, output)
    if problem is None:
        assert parsed.problem is None
        assert parsed.report.name == program.test
    else:
        assert parsed.problem.startswith(problem)
    assert len(parsed.messages) == messages


def test_report_fields():
    report = parse_report(PIXEL_RATE, PIXEL_REPORT).report
    assert report == Report("PixelFillTest", 97, 80, 3.02919, 3.12713)
    assert report.frame_time == pytest.approx(3.02919 / 97)


def finished(stdout, status=0, error=None):
    return Finished(status, stdout, "", 40.0, error)


@pytest.mark.parametrize("run, failure, paced, warning", [
    (finished(PIXEL_REPORT), None, True, None),
    (finished(ZINK_REPORT), None, False, "the buffer swaps did not pace the frames"),
    (finished(PIXEL_REPORT, 255), "exited with status 255", None, None),
    (finished(PIXEL_REPORT, -2), "was ended by signal 2", None, None),
    (finished("", None, "pixel_rate: No such file or directory"),
     "could not be started: pixel_rate: No such file or directory", None, None),
    (finished(SHADERS_MISSING + PIXEL_REPORT), "printed messages before its report", None, None),
])
def test_judging_a_run(run, failure, paced, warning):
    program = TEXEL_RATE if "TexFillTest" in run.stdout else PIXEL_RATE
    _, found, was_paced, warnings = checks.judge_run(program, run, None, context.VSYNC_TURNED_OFF)
    assert (found or "").startswith(failure or "")
    assert (found is None) == (failure is None)
    assert was_paced is paced
    if warning:
        assert any(w.startswith(warning) for w in warnings), warnings
    else:
        assert warnings == []
