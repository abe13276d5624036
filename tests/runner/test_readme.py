"""The sample outputs of the README and docs/verdicts.md, checked against
what fillrate prints: each sample (a text block after a "<!-- sample:
NAME -->" line) is made again with stand-ins for the probe and the
programs that report the sample's own figures, and must match it line by
line, numbers aside."""
import os
import re

from fillratelib.base.programs import BY_NAME, expected_score
from helpers import LLVMPIPE_PROBE, bench_machine, fake, fillrate

ROOT = os.path.join(os.path.dirname(__file__), "..", "..")
DOCUMENTS = [os.path.join(ROOT, name) for name in ("README.md", "docs/verdicts.md")]
NUMBER = re.compile(r"\d+(\.\d+)?(e[+-]?\d+)?")
RUN_LINE = re.compile(r"^ +(\w+) run \d+(?: in (\w+))?: ([0-9.e+-]+) G\w+/s in \d+ s$")


def samples():
    found = {}
    for document in DOCUMENTS:
        with open(document, encoding="utf-8") as f:
            text = f.read()
        found.update({m.group(1): m.group(2).splitlines() for m in re.finditer(
            r"<!-- sample: (\w+) -->\n```text\n(.*?)\n```", text, re.S)})
    return found


def masked(lines):
    """Numbers masked; the source tree's runner, which has no version, as
    one that has."""
    return [LEFT.sub("# left", re.sub(" +", " ", NUMBER.sub(
        "#", line.rstrip().replace("(source tree)", "0.0.0")))) for line in lines]


# The time left in its words, which the stand-ins' instant runs make another.
LEFT = re.compile(r"(a few seconds|about # (s|min)) left")


def report(program, score):
    """A sound report of `score`, its counts made to fit it: a best trial
    of just over three seconds, as a paced run has."""
    frames, draws = next((f, d) for d in range(1, 2000) for f in range(60, 200)
                         if 3.0 < expected_score(program, f, d, 1.0) / score < 3.03)
    seconds = expected_score(program, frames, draws, 1.0) / score
    return "%s\nframe count: %d\ndraw count PerFrame: %d\nused time: %g seconds\nscore: %g%s\n" % (
        program.test, frames, draws, seconds, score, program.unit)


def probe_output(sample):
    """The stand-in probe's output, naming the sample's driver files."""
    files = next((line.split(": ", 1)[1].split(", ") for line in sample
                  if line.strip().startswith("Driver files: ")), [])
    mapped = "".join("mapped: 7f0000000000-7f0000001000 r-xp 00000000 08:01 1 %s\n" % path
                     for path in files)
    return LLVMPIPE_PROBE.replace("swap ms: 0.401\n", "swap ms: 0.401\n" + mapped, 1)


def test_the_run_sample(tmp_path):
    sample = samples()["run"]
    fake(tmp_path, "fillrate-probe", probe_output(sample))
    scores = {}
    for line in sample:
        found = RUN_LINE.match(line)
        if found:
            scores.setdefault(found.group(1), []).append(float(found.group(3)))
    for name, values in scores.items():
        fake(tmp_path, name, [report(BY_NAME[name], s) for s in values])
    done = fillrate(*bench_machine(tmp_path), "run", "--runs", "2", "-o", "a.json", "--programs",
                    tmp_path, cwd=tmp_path,
                    env={"DISPLAY": None, "TMPDIR": str(tmp_path)})
    assert done.returncode == 0, done.stderr
    assert masked(done.stdout.splitlines()) == masked(sample)


def test_the_session_sample(tmp_path):
    sample = samples()["session"]
    figures = {m.group(1): [float(m.group(n)) for n in (2, 3, 4)] for m in (
        re.match(r"pixel_rate in (\w+): median ([0-9.]+) GPixels/s, min ([0-9.]+), max ([0-9.]+)",
                 line) for line in sample) if m}
    assert set(figures) == {"one", "all"}
    fake(tmp_path, "fillrate-probe", probe_output(sample))
    pixel = BY_NAME["pixel_rate"]
    for name, (median, low, high) in figures.items():
        # Six runs with the sample's median, minimum and maximum.
        for i, score in enumerate([median, low, high, median, median, median]):
            (tmp_path / ("pixel_rate.%s.%d" % (name, i))).write_text(report(pixel, score))
    script = tmp_path / "pixel_rate"
    script.write_text("#!/bin/sh\n"
                      "if [ -n \"$LP_NUM_THREADS\" ]; then which=one; else which=all; fi\n"
                      "n=$(cat \"$0.$which.count\" 2>/dev/null || echo 0)\n"
                      "echo $((n + 1)) >\"$0.$which.count\"\n"
                      "cat \"$0.$which.$((n % 6))\"\n")
    script.chmod(0o755)
    done = fillrate(*bench_machine(tmp_path), "run", "--config", "one: LP_NUM_THREADS=1",
                    "--config", "all:", "--only", "pixel_rate", "--programs", tmp_path,
                    cwd=tmp_path,
                    env={"DISPLAY": None, "TMPDIR": str(tmp_path)})
    assert done.returncode == 0, done.stderr
    tail = done.stdout.splitlines()[-len(sample):]
    assert masked(tail) == masked(sample)
