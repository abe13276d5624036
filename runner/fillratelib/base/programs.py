"""The two programs and the five-line report each prints. The programs'
facts come from their own folders (pixel/PixelBenchmark.h,
texel/TexelBenchmark.h, framework/Measurement.h); a test holds this table
against what a program built from those headers prints."""
import math
import re
from typing import NamedTuple, Optional

TRIAL_SECONDS = 3.0  # a trial ends at the first frame that starts after this
COUNT_DIGITS = 15    # of a count a report may print: more is no count a run can reach


class Benchmark(NamedTuple):
    name: str         # the command
    test: str         # first line of its report
    unit: str
    width: int        # the window size its score counts
    height: int
    samples: int      # per covered pixel


PIXEL_RATE = Benchmark("pixel_rate", "PixelFillTest", "GPixels/s", 1280, 1024, 1)
TEXEL_RATE = Benchmark("texel_rate", "TexFillTest", "GTexels/s", 800, 600, 8)
PROGRAMS = (PIXEL_RATE, TEXEL_RATE)
BY_NAME = {p.name: p for p in PROGRAMS}


class Report(NamedTuple):
    name: str
    frame_count: int
    draws_per_frame: int
    used_time: float  # seconds
    score: float      # in units of 2^30 per second

    @property
    def frame_time(self) -> float:
        """The mean frame time of the best trial, in seconds."""
        return self.used_time / self.frame_count


class Parsed(NamedTuple):
    report: Optional[Report]
    messages: list      # lines printed before the report
    problem: Optional[str]  # why the output is no sound report


_NUMBER = r"([-+]?(?:\d+\.?\d*|\.\d+)(?:[eE][-+]?\d+)?|inf|nan|-inf)"


def _patterns(program):
    return [
        re.escape(program.test),
        r"frame count: (-?\d{1,%d})" % COUNT_DIGITS,
        r"draw count PerFrame: (-?\d{1,%d})" % COUNT_DIGITS,
        r"used time: " + _NUMBER + " seconds",
        r"score: " + _NUMBER + re.escape(program.unit),
    ]


def expected_score(program, frames, draws, seconds):
    return frames * draws * program.samples * program.width * program.height / seconds / 2**30


def parse_report(program, output):
    """Splits a run's standard output into the messages before its report
    and the report, the last five lines, and says what is wrong with it."""
    lines = output.splitlines()
    if len(lines) < 5:
        return Parsed(None, lines, "printed no report")
    messages, tail = lines[:-5], lines[-5:]
    matches = [re.fullmatch(p, line) for p, line in zip(_patterns(program), tail)]
    if not all(matches):
        if not any(matches[1:]):
            return Parsed(None, lines, "printed no report")
        return Parsed(None, lines, "printed a malformed report")
    frames, draws = int(matches[1].group(1)), int(matches[2].group(1))
    seconds, score = float(matches[3].group(1)), float(matches[4].group(1))
    report = Report(program.test, frames, draws, seconds, score)
    if frames < 1 or draws < 1 or not seconds > 0 or not math.isfinite(seconds) \
            or not math.isfinite(score) or score <= 0:
        return Parsed(report, messages, "printed a malformed report")
    # The report is printed to six significant digits.
    if not math.isclose(score, expected_score(program, frames, draws, seconds), rel_tol=1e-3):
        return Parsed(report, messages, "printed a report whose score does not follow from its counts")
    if messages:
        return Parsed(report, messages,
                      "printed messages before its report, so its draws may have drawn nothing "
                      "and its score means nothing")
    return Parsed(report, messages, None)
