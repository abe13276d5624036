"""The commands that read results files (compare, plot, report), given
bad, hostile or many files: each refused in one line or shown as it is,
nothing it holds obeyed by a terminal, a Markdown renderer, a browser or
matplotlib, nothing it names followed, blocked on or written over, and
every command stopped by a signal."""
import json
import os
import re
import signal
import subprocess
import sys
import time

import pytest

from helpers import FILLRATE, fillrate, results_file, run, run_within


# Bad files for compare and plot -----------------------------------------------

@pytest.mark.parametrize("change, message", [
    (lambda d: d.update(environment=[1]), "environment is [1]"),
    (lambda d: d.update(fillrate="0.1.0"), 'fillrate is "0.1.0"'),
    (lambda d: d.update(version=True), "version true"),
    (lambda d: d["runs"][0]["report"].update(score="Infinity"), 'score is "Infinity"'),
])
def test_bad_files_get_one_line(tmp_path, change, message):
    path = results_file(tmp_path / "a.json", "llvmpipe", "box", [1.0], [1.0])
    data = json.loads(path.read_text())
    change(data)
    path.write_text(json.dumps(data))
    for command in (["compare", path, path], ["plot", path, "-o", tmp_path / "c.png"]):
        done = fillrate(*command)
        assert done.returncode == 1
        assert done.stderr.startswith("fillrate: %s: " % path) and message in done.stderr
        assert done.stderr.count("\n") == 1


def test_infinity_is_not_a_score(tmp_path):
    path = tmp_path / "a.json"
    path.write_text(results_file(tmp_path / "a.json", "llvmpipe", "box", [1.0], [1.0])
                    .read_text().replace('"score": 1.0', '"score": Infinity', 1))
    done = fillrate("compare", path, path)
    assert done.returncode == 0, done.stderr
    pixel = done.stdout.split("pixel_rate (", 1)[1].split("texel_rate (", 1)[0]
    assert pixel.count("  -       0  ") == 2 and pixel.count("no sound run") == 2, \
        "a run of an infinite score counts as failed"
    assert "texel_rate (" in done.stdout


def test_files_without_a_sound_run(tmp_path):
    path = results_file(tmp_path / "a.json", "llvmpipe", "box", [1.0], [])
    data = json.loads(path.read_text())
    for r in data["runs"]:
        r.update(ok=False, report=None)
    path.write_text(json.dumps(data))
    for command in (["compare", path, path], ["plot", path, "-o", tmp_path / "c.png"]):
        done = fillrate(*command)
        assert done.returncode == 1
        assert done.stderr == "fillrate: no sound run in %s\n" % path


def test_a_file_of_one_configuration_alone(tmp_path):
    path = results_file(tmp_path / "a.json", "llvmpipe", "box", [1.0], [1.0])
    done = fillrate("compare", path)
    assert done.returncode == 1 and "holds one configuration" in done.stderr
    assert "fillrate show" in done.stderr


def test_many_files_leave_out_one_without_a_sound_run(tmp_path):
    """As a bisect's folder of steps holds one for each build that was
    skipped."""
    paths = [results_file(tmp_path / ("%s.json" % name), "llvmpipe", "box" + name, [1.0, 1.1],
                          [0.5, 0.6]) for name in "abc"]
    data = json.loads(paths[1].read_text())
    for r in data["runs"]:
        r.update(ok=False, report=None)
    paths[1].write_text(json.dumps(data))
    done = fillrate("compare", *paths)
    assert done.returncode == 0, done.stderr
    assert done.stderr == "fillrate: %s has no sound run: left out\n" % paths[1]
    assert "boxc" in done.stdout and "boxb" not in done.stdout


@pytest.mark.parametrize("edited, lines", [(2, 2), (6, 1)])
def test_runs_a_file_calls_sound_and_are_not_said_a_line_a_reason(tmp_path, edited, lines):
    """A hand-edited file: scores that do not follow from their counts."""
    path = results_file(tmp_path / "a.json", "llvmpipe", "box", [1.0] * 6, [0.5] * 6)
    data = json.loads(path.read_text())
    for r in data["runs"][:edited]:
        r["report"].update(frame_count=97, draws_per_frame=80, used_time_s=3.0)
    path.write_text(json.dumps(data))
    done = fillrate("compare", path, path)
    assert done.returncode == 0, done.stderr
    said = done.stderr.splitlines()
    assert len(said) == lines and all(line.startswith("fillrate: %s: " % path) for line in said), \
        "a line a run, or one for them all; a file given twice told once"
    if lines == 1:
        assert said[0] == "fillrate: %s: 6 runs the file calls sound count as failed, runs[0] " \
            "(pixel_rate run 1 in default) and 5 more: each printed a score that does not follow from its " \
            "counts" % path


@pytest.mark.parametrize("output, written, message", [
    ("chart", "chart.png", None),
    ("chart.svg", "chart.svg", None),
    ("chart.xyz", None, "matplotlib writes no .xyz files"),
    ("folder", None, "is a folder"),
    ("fifo", None, "exists and is not a regular file"),
])
def test_plot_outputs(tmp_path, output, written, message):
    pytest.importorskip("matplotlib")
    (tmp_path / "folder").mkdir()
    os.mkfifo(tmp_path / "fifo")
    path = results_file(tmp_path / "a.json", "llvmpipe", "box", [1.0, 1.1], [0.5])
    done = fillrate("plot", path, "-o", tmp_path / output)
    if message:
        assert done.returncode == 1 and message in done.stderr
        assert not (tmp_path / (output + ".png")).exists()
    else:
        assert done.returncode == 0, done.stderr
        assert done.stdout == "Chart written to %s\n" % (tmp_path / written)
        assert (tmp_path / written).stat().st_size > 1000


# What the commands read, and what they may not write over ----------------------

def no_results_file(tmp_path, kind):
    """Something named like a results file that is none to read."""
    path = tmp_path / "odd.json"
    if kind == "fifo":
        os.mkfifo(path)
    elif kind == "a device":
        return "/dev/zero"
    elif kind == "too large":
        with open(path, "wb") as f:
            f.truncate(300 * 1024 * 1024)   # sparse: no disk taken
    elif kind == "too dense":   # 26 times its size in memory, were it parsed
        path.write_bytes(b'{"schema": "fillrate-results", "runs": [' + b"{}," * 400000 + b"{}]}")
    elif kind == "a folder holding a FIFO":
        folder = tmp_path / "folder"
        folder.mkdir()
        os.mkfifo(folder / "odd.json")
        results_file(folder / "good.json", "llvmpipe", "box", [1.0, 1.1], [0.5])
        return folder
    return path


READS = {  # what each command says of it
    "fifo": "odd.json: not a regular file",
    "a device": "/dev/zero: not a regular file",
    "too large": "odd.json: 300 MiB, larger than any results file",
    "too dense": "odd.json: not a results file (a value in every 1.5 bytes, denser than any)",
}


@pytest.mark.parametrize("kind", sorted(READS))
@pytest.mark.parametrize("command", ["compare", "plot", "report"])
def test_only_regular_files_are_read_and_none_blocks(tmp_path, kind, command):
    path = no_results_file(tmp_path, kind)
    good = results_file(tmp_path / "good.json", "llvmpipe", "box", [1.0, 1.1], [0.5])
    args = {"compare": ["compare", good, path], "plot": ["plot", good, path, "-o",
                                                         tmp_path / "c.png"],
            "report": ["report", good, path, "-o", tmp_path / "r.html"]}[command]
    done = run_within(tmp_path, args, 30)
    assert done.returncode == 1 and READS[kind] in done.stderr, done.stderr
    assert done.stderr.count("\n") == 1
    assert not (tmp_path / "c.png").exists() and not (tmp_path / "r.html").exists()


def test_a_folder_for_the_report_skips_what_it_cannot_read(tmp_path):
    folder = no_results_file(tmp_path, "a folder holding a FIFO")
    done = run_within(tmp_path, ["report", folder, folder / "good.json", "-o",
                                 tmp_path / "r.html"], 30)
    assert done.returncode == 0, done.stderr
    assert done.stderr.splitlines() == [
        "fillrate: skipped %s: not a regular file" % (folder / "odd.json"),
        "fillrate: skipped %s: the same file as %s, read once" % (folder / "good.json",
                                                                 folder / "good.json")]
    assert (tmp_path / "r.html").read_text().count("<h2>%s</h2>" % (folder / "good.json")) == 1


def catches(pid, number):
    """Whether a process has a handler of its own for a signal."""
    try:
        with open("/proc/%d/status" % pid) as f:
            mask = next(line.split()[1] for line in f if line.startswith("SigCgt:"))
    except (OSError, StopIteration):
        return False
    return bool(int(mask, 16) >> (number - 1) & 1)


@pytest.mark.parametrize("number", [signal.SIGINT, signal.SIGTERM, signal.SIGHUP])
def test_a_report_stops_on_a_signal_and_writes_nothing(tmp_path, number):
    folder = tmp_path / "many"
    folder.mkdir()
    for i in range(12):   # each in full, its runs charted
        results_file(folder / ("%02d.json" % i), "llvmpipe", "box%d" % i, [1.0, 1.1, 0.9] * 100,
                     [0.5, 0.6, 0.55] * 100)
    process = subprocess.Popen([sys.executable, FILLRATE, "report", str(folder), "-o",
                                str(tmp_path / "r.html")], stdout=subprocess.PIPE,
                               stderr=subprocess.PIPE, text=True)
    # The witness that fillrate listens for its signals, not a guess at how
    # soon: SIGUSR1, which Python leaves alone and fillrate catches with the
    # rest, in its caught-signal mask in /proc. The signal is sent as soon as
    # it is there, long before the page of 12 files in full is drawn.
    deadline = time.monotonic() + 30
    while not catches(process.pid, signal.SIGUSR1):
        assert time.monotonic() < deadline and process.poll() is None
        time.sleep(0.01)
    assert process.poll() is None, "a report of 12 files of 600 runs takes longer"
    process.send_signal(number)
    out, err = process.communicate(timeout=10)
    assert process.returncode == 128 + number, err
    assert err.startswith("fillrate: interrupted" if number == signal.SIGINT else
                          "fillrate: stopped by %s" % signal.Signals(number).name)
    assert sorted(os.listdir(tmp_path)) == ["many"], "no page, no part of one"


@pytest.mark.parametrize("args, message", [
    (lambda t: ["report", t / "a.json", "-o", t / "a.json"], "a.json is one of the files to read"),
    (lambda t: ["report", t / "a.json", "-o", t / "b.json"], "b.json is a results file"),
    (lambda t: ["report", t, "-o", t / "b.json"], "b.json is a results file"),
    (lambda t: ["plot", t / "a.json", "-o", t / "b.json.svg"], None),
    (lambda t: ["plot", t / "a.json", "-o", t / "link.svg"], "is a symbolic link"),
])
def test_no_output_replaces_a_results_file_or_an_input(tmp_path, args, message):
    for name in ("a.json", "b.json"):
        results_file(tmp_path / name, "llvmpipe", "box", [1.0, 1.1], [0.5])
    os.symlink(tmp_path / "b.json", tmp_path / "link.svg")
    before = {name: (tmp_path / name).read_bytes() for name in ("a.json", "b.json")}
    done = fillrate(*args(tmp_path))
    if message is None:
        assert done.returncode == 0, done.stderr
    else:
        assert done.returncode == 1 and message in done.stderr, done.stderr
        assert done.stderr.count("\n") == 1
    assert {name: (tmp_path / name).read_bytes() for name in before} == before


def test_the_runs_csv_replaces_no_results_file(bench):
    results_file(bench / "old.json", "llvmpipe", "box", [1.0], [0.5])
    before = (bench / "old.json").read_bytes()
    done = run(bench, "--csv", bench / "old.json")
    assert done.returncode == 1 and "old.json is a results file" in done.stderr
    assert (bench / "old.json").read_bytes() == before and not (bench / "pixel_rate.count").exists()


# What files hold is shown, never obeyed ------------------------------------------

FORGED_ROW = "\r\x1b[2K\x1b[1A\x1b[2K  b 3.440 ... faster"
TURNED = "ab\u202e-gnp.exe"
RAW = ("\x1b", "\r", "\x00", "\x07", "\x7f", "\x85", "\u202e")


def hostile(tmp_path):
    """Two files whose strings a terminal, a Markdown renderer, a browser
    or matplotlib would obey."""
    paths = []
    for i, (renderer, host) in enumerate((("llvmpipe `x` *y* [l](http://x) <b>$m$ @me\r\nz",
                                           "box\x00\x07\x7f\x85"),
                                          (TURNED, "שלום $\\e$"))):
        path = results_file(tmp_path / ("x$\\e$%d.json" % i), renderer, host,
                            [1.0, 1.1, 0.9, 1.05], [0.5, 0.51, 0.49, 0.5])
        data = json.loads(path.read_text())
        data["runs"][0]["warnings"] = [FORGED_ROW]
        path.write_text(json.dumps(data))
        paths.append(path)
    return paths


@pytest.mark.parametrize("form", ["text", "markdown", "json"])
def test_compare_shows_what_files_hold(tmp_path, form):
    a, b = hostile(tmp_path)
    done = fillrate("compare", a, b, "--format", form)
    assert done.returncode == 0, done.stderr
    assert not any(c in done.stdout for c in RAW), "nothing for the terminal to obey"
    if form == "json":
        record = json.loads(done.stdout)
        assert record["sides"][1]["renderer"] == TURNED, "the JSON keeps the strings whole"
        assert record["programs"][0]["warnings"][0]["text"] == FORGED_ROW
    else:
        assert "\\x1b" in done.stdout and "\\u202e" in done.stdout
    if form == "markdown":
        assert "llvmpipe \\`x\\` \\*y\\* \\[l\\]\\(http://x\\) \\<b\\>\\$m\\$ \\@me" in done.stdout
        assert "\n- warning (llvmpipe" in done.stdout


def test_report_and_plot_show_what_files_hold(tmp_path):
    a, b = hostile(tmp_path)
    done = fillrate("report", a, b, "-o", tmp_path / "r.html")
    assert done.returncode == 0, done.stderr
    page = (tmp_path / "r.html").read_text()
    assert not any(c in page for c in RAW)
    assert not re.search("[\x00-\x08\x0b\x0c\x0e-\x1f]", page), "no invalid code point"
    assert "ab\\u202e-gnp.exe" in page and "<bdi>שלום" in page
    assert "&lt;b&gt;" in page and "<b>$m$" not in page
    for kind in ("medians", "runs"):
        done = fillrate("plot", "--kind", kind, a, *([b] if kind == "medians" else []),
                        "-o", tmp_path / ("%s.png" % kind))
        assert done.returncode == 0, done.stderr


# Large inputs -------------------------------------------------------------------

def test_a_report_of_two_thousand_files(tmp_path, capsys):
    """Every file in the tables; charts within what a browser and
    matplotlib take. Its time and memory go to the log, as a benchmark's
    figures, not as a test."""
    import resource

    folder = tmp_path / "many"
    folder.mkdir()
    for i in range(2000):
        results_file(folder / ("%04d.json" % i), "GPU %d" % (i % 300), "box%d" % (i % 300),
                     [1.0 + i % 7 / 100, 1.1, 0.9, 1.05], [0.5, 0.51])
    begun = time.monotonic()
    done = run_within(tmp_path, ["report", folder, "-o", tmp_path / "r.html"], 600)
    seconds = time.monotonic() - begun
    assert done.returncode == 0, done.stderr
    page = (tmp_path / "r.html").read_text()
    assert page.count("<tr>") > 2 * 2000, "every file in the fleet's tables and the sessions'"
    assert "The chart shows the first 40 of the 300." in page, "a bar a machine and GPU"
    assert "The charts of 12 histories are drawn, those with changes first" in page
    assert len(page) < 12 * 1024 * 1024
    with capsys.disabled():
        print("\nfillrate report of 2000 files: %.1f s, %.0f MB resident at most, a page of "
              "%.1f MB" % (seconds, resource.getrusage(resource.RUSAGE_CHILDREN).ru_maxrss / 1024,
                           len(page) / 1e6))
