"""fillrate report's page, opened in a real browser (Debian's chromium,
headless, driven by chromedriver through python3-selenium): a recorded
session, a fleet of three files and a history of four. It renders, every
chart has a size, the browser logs no error and asks for nothing beyond
the file, strings from the files stay text, and its figures are those of
fillrate compare. docs/report.png is a screenshot of the recorded
session's page, and holds the SHA-256 of the page it shows:
FILLRATE_UPDATE_SCREENSHOT=1 takes it anew."""
import base64
import html
import copy
import hashlib
import json
import os
import re
import shutil
import struct
import subprocess
import zlib

import pytest

from fillratelib.record import results
from fillratelib.show import fleet, page, plot
from fillratelib.verdict import checks, verdicts, wording
from fillratelib.base.programs import PIXEL_RATE
from fillratelib.base.warning import Kind
from helpers import fillrate

FIXTURES = os.path.join(os.path.dirname(__file__), "..", "fixtures")
SESSION = os.path.join(FIXTURES, "results-v2.json")
SCREENSHOT = os.path.join(os.path.dirname(__file__), "..", "..", "docs", "report.png")
EVIL = "<script>alert(1)</script></td><b>x"
CHROMIUM = shutil.which("chromium") and shutil.which("chromedriver") and shutil.which("pdftotext")


def v2(renderer, host, created, pixel, texel, version="4.5 (Compatibility Profile) Mesa 22.3.6",
       software=None):
    """A results file of one configuration and these scores."""
    data = json.loads(open(SESSION).read())
    c = copy.deepcopy(data["configurations"][0])
    c.update(name="default", assignments={}, warnings=[])
    c["gl"].update(renderer=renderer, version=version, software_rasteriser=software)
    template = data["runs"][0]
    runs = []
    for program, scores in (("pixel_rate", pixel), ("texel_rate", texel)):
        for i, score in enumerate(scores):
            run = copy.deepcopy(template)
            frames = 100
            draws = score * 2 ** 30 * 3.0 / (frames * (1280 * 1024 if program == "pixel_rate"
                                                       else 800 * 600 * 8))
            run.update(program=program, configuration="default", round=i + 1, run=i + 1,
                       warnings=[], started="2026-12-%sT10:%02d:00.000+00:00" % (created, i),
                       report=dict(template["report"], frame_count=frames,
                                   draws_per_frame=max(1, round(draws)), used_time_s=3.0))
            run["report"]["score"] = round(run["report"]["frame_count"] *
                                           run["report"]["draws_per_frame"] * (
                                               1280 * 1024 if program == "pixel_rate"
                                               else 800 * 600 * 8) / 3.0 / 2 ** 30, 5)
            runs.append(run)
    data.update(created="2026-12-%sT10:00:00+00:00" % created, configurations=[c], runs=runs,
                host=dict(data["host"], name=host), warnings=[], verdicts=None)
    return data


def plain(text):
    """A page's cells without the labels its cards show them by."""
    return re.sub(r' data-label="[^"]*"', "", text)


def write(folder, name, data):
    path = folder / name
    path.write_text(json.dumps(data))
    return str(path)


@pytest.fixture
def files(tmp_path):
    fleet = tmp_path / "fleet"
    fleet.mkdir()
    write(fleet, "radeon.json", v2("AMD Radeon RX 6800 (radeonsi, navi21)", "box-amd", "10",
                                   [40, 40.4, 39.6, 40, 40.8], [300, 301, 299, 305, 302]))
    write(fleet, "evil.json", v2(EVIL, "box-" + EVIL, "11", [10, 10.2, 10, 10.3, 10.1],
                                 [80, 81, 79, 80, 82]))
    write(fleet, "cpu.json", v2("llvmpipe (LLVM 15.0.6, 256 bits)", "box-cpu", "12",
                                [2.5, 2.55, 2.45, 2.5, 2.5], [2.0, 2.05, 2.0, 1.95, 2.0],
                                software="llvmpipe"))
    (fleet / "notes.json").write_text("{}")
    history = tmp_path / "history"
    history.mkdir()
    for day, version, factor in (("14", "26.1.0", 1.0), ("15", "26.2.0-devel (git-12db716fff)", 1.0),
                                 ("16", "26.2.0-devel (git-3a4b5c6d7e)", 0.8),
                                 ("17", "26.2.0-devel (git-09f8e7d6c5)", 0.8),
                                 ("13", "26.0.3", 1.0)):
        write(history, "%s.json" % day, v2("AMD Radeon RX 6800 (radeonsi, navi21)", "box-amd",
                                           day, [40 * factor + d for d in (0, 0.3, -0.3, 0.1, 0)],
                                           [300 * factor + d for d in (0, 2, -2, 1, 0)],
                                           version="4.6 (Core Profile) Mesa %s" % version))
    return {"session": SESSION, "fleet": str(fleet), "history": str(history)}


def test_the_report_command(files, tmp_path):
    done = fillrate("report", files["fleet"], files["history"], "-o", tmp_path / "page.html")
    assert done.returncode == 0, done.stderr
    assert done.stdout == "Report written to %s\n" % (tmp_path / "page.html")
    assert done.stderr.startswith("fillrate: skipped %s: not a fillrate results file"
                                  % os.path.join(files["fleet"], "notes.json"))
    text = (tmp_path / "page.html").read_text()
    assert "<script" not in text
    assert text.count("<svg") == 2 + 2 + 8 * 2, "the fleet's, the history's, each session's"
    assert "History of AMD Radeon RX 6800 (radeonsi, navi21) on box-amd" in text
    done = fillrate("report", tmp_path / "nowhere.json", "-o", tmp_path / "x.html")
    assert done.returncode == 1 and "nowhere.json: No such file or directory" in done.stderr


def test_a_history_is_ordered_by_driver_build_and_names_its_real_change(files):
    loaded, paths, _ = page.inputs([files["history"]])
    ((host, gpu), ordered), = fleet.histories(loaded, paths)
    assert [os.path.basename(path) for _, path in ordered] == [
        "13.json", "14.json", "15.json", "16.json", "17.json"], \
        "26.0.3, 26.1.0, then 26.2.0-devel's builds as they were first measured"
    lines = plain("\n".join(page.history_section((host, gpu), ordered)))
    assert lines.count("<td>Mesa 26.2.0-devel git-3a4b5c6d7e</td>") == 2, \
        "one real change, per program, where the builds after it agree"
    assert page.history_headline((host, gpu), ordered) == \
        "2 changes: pixel_rate -20.0% at Mesa 26.2.0-devel git-3a4b5c6d7e, texel_rate " \
        "-20.0% at Mesa 26.2.0-devel git-3a4b5c6d7e"


HASHES = ["%010x" % (0x1a2b3c4d5e + 0x1111 * i) for i in range(8)]


@pytest.mark.parametrize("case, at, words", [
    ("after the oldest build", 1, "pixel_rate -12.0%% at Mesa 26.2.0-devel git-%s (to confirm)"
     % HASHES[1]),
    ("at the newest build", 7, "pixel_rate -12.0%% at Mesa 26.2.0-devel git-%s (to confirm)"
     % HASHES[7]),
    ("at a kernel update under one build", 4, "pixel_rate -12.0% at the machine's kernel "
     "Linux 6.1.0-18-amd64 to Linux 6.1.0-21-amd64"),
    ("over sessions that cannot be trusted", None, None),
    ("with a session halfway", 4, "pixel_rate -10.7%% at Mesa 26.2.0-devel git-%s (or a build "
     "beside it)" % HASHES[4]),
])
def test_a_history_names_the_build_of_its_change_at_either_end_or_the_kernel(tmp_path, case,
                                                                            at, words):
    """Eight sessions of a quiet GPU, pixel_rate 12% slower from one on."""
    folder = tmp_path / "history"
    folder.mkdir()
    for i in range(8):
        slower = at is not None and i >= at
        score = 37.4 if "halfway" in case and i == at else 35.2 if slower else 40.0
        data = v2("AMD Radeon RX 6800 (radeonsi, navi21)", "box-amd", "%02d" % (10 + i),
                  [score + d for d in (0, 0.05, -0.05, 0.02, 0)],
                  [300 + d for d in (0, 0.5, -0.5, 0.2, 0)],
                  version="4.6 (Core Profile) Mesa 26.2.0-devel (git-%s)" % (
                      HASHES[0] if "kernel" in case else HASHES[i]))
        data["host"]["kernel"] = "Linux 6.1.0-%d-amd64" % (21 if "kernel" in case and i >= 4
                                                           else 18)
        if "trusted" in case:
            data["warnings"] = [{"kind": "spread", "text": "its runs spread", "program": None,
                                 "configuration": "default", "figure": 9.0}]
            for run in data["runs"]:
                if run["program"] == "pixel_rate" and i >= 4:
                    run["report"]["score"] *= 0.88
                    run["report"]["frame_count"] = 88
        write(folder, "%d.json" % i, data)
    loaded, paths, _ = page.inputs([str(folder)])
    ((key, ordered),) = fleet.histories(loaded, paths)
    headline = page.history_headline(key, ordered)
    text = "\n".join(page.history_section(key, ordered, chart=False))
    if words is None:
        assert headline == "no change of more than 2%", headline
        assert "8 sessions cannot be trusted (its runs spread by more than 5%)" in text
        return
    assert headline == "1 change: " + words, headline
    if "kernel" in case:
        assert "git bisect start" not in text, "one build: nothing to bisect"
    elif "halfway" in case:
        # At the halfway session's build or the next: the range holds both.
        assert "<code>git bisect start %s %s</code>" % (HASHES[at + 1], HASHES[at - 1]) in text
    else:
        assert "<code>git bisect start %s %s</code>" % (HASHES[at], HASHES[at - 1]) in text


def test_a_kernel_or_llvm_update_is_a_mark_on_the_trend_not_a_new_history(files):
    loaded, paths, _ = page.inputs([files["history"]])
    for data, path in zip(loaded, paths):
        new = os.path.basename(path) in ("16.json", "17.json")
        data.host["kernel"] = "Linux 6.12.9" if new else "Linux 6.1.0-13-amd64"
        data.configurations[0].gl["renderer"] = "AMD Radeon RX 6800 (radeonsi, navi21, %s)" % (
            "LLVM 19.1.7, DRM 3.61, 6.12.9" if new else "LLVM 15.0.6, DRM 3.49, 6.1.0-13-amd64")
    ((host, gpu), ordered), = fleet.histories(loaded, paths)
    assert gpu == "AMD Radeon RX 6800 (radeonsi, navi21)" and len(ordered) == 5
    assert fleet.machine_marks(ordered) == [
        (3, "kernel Linux 6.1.0-13-amd64 to Linux 6.12.9; LLVM 15.0.6 to 19.1.7")]
    assert "The machine changed under it: before Mesa 26.2.0-devel git-3a4b5c6d7e, kernel " \
        in "\n".join(page.history_section((host, gpu), ordered))


def test_software_rasterisers_are_ranked_among_themselves(files):
    """On a machine with no GPU llvmpipe is what there is to measure: ranked
    among the software rasterisers; where the machine has a GPU, marked."""
    loaded, paths, _ = page.inputs([files["fleet"]])
    text = plain("\n".join(page.fleet_section(loaded, paths)))
    gpus, cpus = text.split("<h4>Software rasterisers: the CPU drew</h4>", 1)
    ranked = gpus.split("<h3>pixel_rate", 1)[1]
    assert ranked.index("box-amd") < ranked.index("box-&lt;script&gt;") and "box-cpu" not in ranked
    assert "<tr><td>1</td><td>box-cpu · llvmpipe</td>" in cpus
    cpu = next(data for data, path in zip(loaded, paths) if path.endswith("cpu.json"))
    cpu.configurations[0].warnings.append(checks.cpu_warning(cpu.configurations[0].gl[
        "renderer"], ["/dev/dri/renderD128"]))
    text = plain("\n".join(page.fleet_section(loaded, paths)))
    assert "<tr><td>-</td><td>box-cpu · llvmpipe</td>" in text
    tables = re.sub(r"<svg.*?</svg>", "", text, flags=re.S)
    assert tables.count(Kind.SOFTWARE_RASTERISER.distrust) == 2, "in both programs' tables"
    assert text.count(Kind.SOFTWARE_RASTERISER.distrust) == 4, "and on both charts' bars"


def marks_outside(figure):
    """The marks of a figure drawn outside their frame, or on its edge,
    where the frame cuts them in half: each point and whisker end in data
    coordinates not inside its axes' limits by 1% of their range."""
    figure.canvas.draw()
    found = []
    for ax in figure.axes:
        (x0, x1), (y0, y1) = sorted(ax.get_xlim()), sorted(ax.get_ylim())
        for line in ax.get_lines():
            if line.get_marker() in (None, "None", "", " "):
                continue   # a line across the frame, not a mark
            if line.get_transform() != ax.transData:
                (fx, fy), = ax.transAxes.inverted().transform(
                    line.get_transform().transform(list(zip(*line.get_data()))))[:1]
                if not (0.01 <= fy <= 0.99):
                    found.append((ax.get_title(), "floor", fy))
                continue
            dx, dy = (x1 - x0) / 100, (y1 - y0) / 100
            for x, y in zip(*line.get_data()):
                if not (x0 + dx <= x <= x1 - dx and y0 + dy <= y <= y1 - dy):
                    found.append((ax.get_title(), x, y))
        for patch in ax.patches:
            if not hasattr(patch, "get_bbox"):
                continue   # a band across the frame
            box = patch.get_bbox()
            if box.y1 > y1 or box.x1 > x1:
                found.append((ax.get_title(), "bar", box.x1, box.y1))
    return found


def points_outside_their_frames(text):
    """Of a page's SVG charts, each mark (a <use> of a marker inside a group
    clipped to its axes' frame) whose centre is outside that frame, or
    nearer its top or bottom than its marker's 3 px radius: a point the
    frame cuts. (A whisker's end may sit on a bar chart's baseline.)"""
    frames = {m.group(1): [float(m.group(n)) for n in (2, 3, 4, 5)] for m in re.finditer(
        r'<clipPath id="([^"]+)">\s*<rect x="([-0-9.]+)" y="([-0-9.]+)" width="([0-9.]+)" '
        r'height="([0-9.]+)"', text)}
    found = []
    for group in re.finditer(r'<g clip-path="url\(#([^)]+)\)">(.*?)</g>', text, re.S):
        x0, y0, width, height = frames[group.group(1)]
        for use in re.finditer(r'<use [^>]*x="([-0-9.]+)" y="([-0-9.]+)"', group.group(2)):
            x, y = float(use.group(1)), float(use.group(2))
            if not (x0 <= x <= x0 + width and y0 + 3 <= y <= y0 + height - 3):
                found.append((group.group(1), x, y))
    return found


def test_every_mark_is_inside_its_frame(files):
    session = results.load(SESSION)
    session.runs[3].ok, session.runs[3].failure = False, "killed by signal 11"
    loaded, paths, _ = page.inputs([files["history"]])
    series = fleet.histories(loaded, paths)
    figures = [plot.runs_figure(session, list(page.PROGRAMS)),
               plot.ratios_figure(session, list(page.PROGRAMS)),
               plot.results_figure([session], [SESSION])]
    for program in page.PROGRAMS:
        figures.append(plot.fleet_figure(program, fleet.ranked(loaded, paths, program)))
        for _, history in series:
            lines = fleet.series(history, program)
            if lines:
                figures.append(plot.history_figure(program, lines, fleet.history_changes(lines),
                                                   fleet.machine_marks(history)))
    for figure in figures:
        assert marks_outside(figure) == []
    # The page's own check, of the SVG's coordinates, sees a point on its frame's edge.
    assert points_outside_their_frames(
        '<clipPath id="p"><rect x="0" y="0" width="100" height="50"/></clipPath>'
        '<g clip-path="url(#p)"><use xlink:href="#m" x="40" y="20"/>'
        '<use xlink:href="#m" x="50" y="49"/></g>') == [("p", 50.0, 49.0)]
    # A chart of points is scaled to them, not from 0: a few percent shows.
    scores = figures[0].axes[0]
    assert scores.get_ylim()[0] > 0


def test_a_version_1_file_by_run_and_an_incomplete_session_marked(tmp_path):
    data = json.loads(open(SESSION).read())
    data.update(complete=False, stopped="SIGINT")
    unfinished = write(tmp_path, "unfinished.json", data)
    v1 = os.path.join(FIXTURES, "results-v1.json")
    loaded, paths, _ = page.inputs([v1, unfinished])
    text = page.page(loaded, paths)
    assert '<span class="incomplete">incomplete (SIGINT)</span>' in text
    figure = plot.runs_figure(loaded[0], [p for p in page.PROGRAMS])
    assert figure.axes[2].get_xlabel() == "run", "version 1 files hold no times"


def test_a_fleet_ranks_what_it_can_and_names_what_it_cannot(files, tmp_path):
    """An incomplete session ranked apart; a file with no sound run, a
    file named twice (by a link too) and a copy of another all said."""
    fleet_folder = tmp_path / "fleet"
    stopped = json.loads((fleet_folder / "radeon.json").read_text())
    stopped.update(complete=False, stopped="SIGINT")
    stopped["host"]["name"] = "box-stopped"
    write(fleet_folder, "stopped.json", stopped)
    failed = v2("GPU X", "box-failed", "13", [1.0], [])
    for run in failed["runs"]:
        run.update(ok=False, report=None, failure="exited with status 1")
    write(fleet_folder, "failed.json", failed)
    shutil.copy(fleet_folder / "radeon.json", fleet_folder / "radeon-copy.json")
    os.symlink(fleet_folder / "cpu.json", tmp_path / "link.json")
    loaded, paths, skipped = page.inputs([str(fleet_folder), str(tmp_path / "link.json")])
    assert [os.path.basename(p) for p in paths].count("cpu.json") == 1
    assert skipped[-1] == "%s: the same file as %s, read once" % (tmp_path / "link.json",
                                                                  fleet_folder / "cpu.json")
    text = page.page(loaded, paths, skipped)
    ranks = text[text.index("<h3>pixel_rate", text.index("<h2>The fleet</h2>")):]
    assert fleet.INCOMPLETE % "SIGINT" in ranks and ranks.index("box-amd") < ranks.index(
        "box-stopped") < ranks.index("box-cpu"), "ranked apart, before the CPU's"
    assert "Not ranked: GPU X @ box-failed (failed.json) (no sound run)" in text
    assert "radeon.json: the same session as %s" % (fleet_folder / "radeon-copy.json") in text
    assert "notes.json: not a fillrate results file" in text


def test_a_copy_is_no_step_of_a_history(files):
    history = files["history"]
    shutil.copy(os.path.join(history, "14.json"), os.path.join(history, "14-copy.json"))
    loaded, paths, _ = page.inputs([history])
    ((_, ordered),) = fleet.histories(loaded, paths)
    assert len(ordered) == 5, "the copy is left out"


@pytest.mark.parametrize("change, message", [
    (lambda d: d["configurations"][0]["gl"].update(version=5),
     "configurations[0].gl.version is 5"),
    (lambda d: d["configurations"][0]["windows"].update(pixel_rate=3),
     "configurations[0].windows.pixel_rate is 3"),
    (lambda d: d["configurations"][0]["windows"]["pixel_rate"].update(counted_size=[1]),
     "configurations[0].windows.pixel_rate.counted_size is no width and height"),
    (lambda d: d["configurations"][0].update(gpu={"card": 3}), "configurations[0].gpu.card is 3"),
    (lambda d: d["configurations"][0].update(gpu={"card": "card0"}), None),
    (lambda d: d["runs"][0].update(started="2026-12-19T10:34:41"), None),
    (lambda d: d.update(display={"server": ["xvfb"]}), 'display.server is ["xvfb"]'),
])
def test_hand_edited_types_are_refused_or_shown(tmp_path, change, message):
    data = json.loads(open(SESSION).read())
    change(data)
    path = write(tmp_path, "edited.json", data)
    for command in (["report", path, "-o", tmp_path / "r.html"], ["compare", path]):
        done = fillrate(*command)
        if message is None:
            assert done.returncode == 0, done.stderr
        else:
            assert done.returncode == 1 and message in done.stderr, done.stderr


def failed(run, why="exited with status 1"):
    run.update(ok=False, failure=why, report=None)


@pytest.mark.parametrize("case", ["probes only", "every run failed", "no sound run of texel_rate",
                                  "stopped in its first round", "a configuration cannot draw",
                                  "one configuration, every run failed"])
def test_a_report_of_any_file_run_writes(tmp_path, case):
    """It shows what there is and says what is missing."""
    data = json.loads(open(SESSION).read())
    data["verdicts"] = None
    if case == "probes only":
        data.update(runs=[], complete=False, stopped="SIGINT")
    elif case == "every run failed":
        for run in data["runs"]:
            failed(run)
    elif case == "no sound run of texel_rate":
        for run in data["runs"]:
            if run["program"] == "texel_rate":
                failed(run, "was ended by signal 11")
    elif case == "stopped in its first round":
        data.update(runs=data["runs"][:1], complete=False, stopped="SIGTERM")
    elif case == "one configuration, every run failed":
        data["configurations"] = data["configurations"][:1]
        data["runs"] = [failed(r, "was ended by signal 11") or r for r in data["runs"]
                        if r["configuration"] == "eight"]
    else:
        data["configurations"][1].update(failure={"why": "a driver file could not be loaded",
                                                  "stdout": "", "stderr": "libGL error"},
                                         gl={"vendor": None, "renderer": None, "version": None})
        data["runs"] = [r for r in data["runs"] if r["configuration"] == "eight"]
    path = write(tmp_path, "session.json", data)
    done = fillrate("report", path, "-o", tmp_path / "r.html")
    assert done.returncode == 0, done.stderr
    text = plain((tmp_path / "r.html").read_text())
    if case in ("every run failed", "no sound run of texel_rate"):
        assert "<p>Failed runs:</p>" in text and "<td>no sound run</td>" in text
        assert "<title>texel_rate run 1 in eight, round 1: it " in text, "the reason on its mark"
    if case == "one configuration, every run failed":
        assert "<td>no sound run: was ended by signal 11</td>" in text, "no table of heads alone"
    if case == "a configuration cannot draw":
        assert "<td>cannot draw</td>" in text and "a driver file could not be loaded" in text
    if "stopped" in case or "probes" in case:
        assert "incomplete (SIG" in text


def page_hash(path=SESSION, name="results-v2.json"):
    return hashlib.sha256(page.page([results.load(path)], [name]).encode()).hexdigest()


def png_text(path, key):
    """The text of a PNG's tEXt chunk of this key, or None."""
    with open(path, "rb") as f:
        data = f.read()
    at = 8
    while at < len(data):
        length, kind = struct.unpack(">I4s", data[at:at + 8])
        body = data[at + 8:at + 8 + length]
        if kind == b"tEXt" and body.split(b"\0", 1)[0] == key.encode():
            return body.split(b"\0", 1)[1].decode()
        at += 12 + length
    return None


def with_text(png, key, text):
    """A PNG with a tEXt chunk added before its end."""
    body = key.encode() + b"\0" + text.encode()
    chunk = struct.pack(">I", len(body)) + b"tEXt" + body + \
        struct.pack(">I", zlib.crc32(b"tEXt" + body) & 0xFFFFFFFF)
    end = png.rindex(b"IEND") - 4
    return png[:end] + chunk + png[end:]


def test_the_screenshot_in_docs_shows_the_page_as_it_is(tmp_path):
    current = page_hash()
    if os.environ.get("FILLRATE_UPDATE_SCREENSHOT"):
        html = tmp_path / "page.html"
        html.write_text(page.page([results.load(SESSION)], ["results-v2.json"]))
        with browser() as driver:
            driver.get("file://%s" % html)
            height = driver.execute_script("return document.body.scrollHeight")
            driver.set_window_size(1300, min(height + 40, 2400))
            png = driver.get_screenshot_as_png()
        with open(SCREENSHOT, "wb") as f:
            f.write(with_text(png, "fillrate-page-sha256", current))
    assert png_text(SCREENSHOT, "fillrate-page-sha256") == current, \
        "docs/report.png shows another page: FILLRATE_UPDATE_SCREENSHOT=1 takes it anew"


class browser:
    """Headless chromium through chromedriver, with its console and its
    network requests logged."""

    def __enter__(self):
        from selenium import webdriver
        from selenium.webdriver.chrome.options import Options
        from selenium.webdriver.chrome.service import Service

        options = Options()
        for argument in ("--headless", "--disable-gpu", "--no-first-run",
                         "--disable-background-networking", "--disable-component-update",
                         "--disable-sync", "--window-size=1300,1000"):
            options.add_argument(argument)
        if os.geteuid() == 0:
            options.add_argument("--no-sandbox")   # chromium will not start as root without
        options.set_capability("goog:loggingPrefs", {"browser": "ALL", "performance": "ALL"})
        self.driver = webdriver.Chrome(service=Service(shutil.which("chromedriver")),
                                       options=options)
        return self.driver

    def __exit__(self, *exc):
        self.driver.quit()


def requests(driver):
    found = []
    for entry in driver.get_log("performance"):
        message = json.loads(entry["message"])["message"]
        if message["method"] == "Network.requestWillBeSent":
            found.append(message["params"]["request"]["url"])
    return found


@pytest.mark.skipif(not CHROMIUM, reason="needs chromium and chromium-driver")
@pytest.mark.parametrize("what", ["session", "fleet", "history"])
def test_the_page_in_a_browser(files, tmp_path, what):
    pytest.importorskip("selenium")
    from selenium.webdriver.common.by import By

    html = tmp_path / "page.html"
    done = fillrate("report", files[what], "-o", html)
    assert done.returncode == 0, done.stderr
    with browser() as driver:
        driver.get("file://%s" % html)
        heading = driver.find_element(By.TAG_NAME, "h1").text
        assert driver.title == heading, "the answer is the page's title and its first heading"
        if what == "session":
            # The answer is fillrate compare's, word for word.
            record = json.loads(fillrate("compare", "--format", "json", files[what]).stdout)
            for program in record["programs"]:
                for row in program["rows"][1:]:
                    c = row["comparison"]
                    assert "%s: %s is %.1f%% %s than %s (95%% interval %+.1f%% to %+.1f%%" % (
                        program["program"], row["side"], 100 * abs(c["ratio"] - 1),
                        c["verdict"], c["against"], 100 * (c["low"] - 1),
                        100 * (c["high"] - 1)) in heading
        if what == "fleet":
            # The fastest against the baseline, as fillrate compare of the files has it.
            names = sorted(n for n in os.listdir(files[what]) if n != "notes.json")
            record = json.loads(fillrate("compare", "--format", "json", *[
                os.path.join(files[what], n) for n in names]).stdout)
            pixel = next(p for p in record["programs"] if p["program"] == "pixel_rate")
            radeon = next(r for r in pixel["rows"] if "box-amd" in r["side"])["comparison"]
            assert heading.startswith("pixel_rate: fastest box-amd · AMD Radeon RX 6800, "
                                      "%.3g× box-cpu · llvmpipe; " % radeon["ratio"]), heading
            assert len(heading) <= 160, "short names, one form of comparison"
        charts = driver.find_elements(By.TAG_NAME, "svg")
        assert charts and all(c.size["width"] > 100 and c.size["height"] > 100 for c in charts)
        assert driver.find_elements(By.TAG_NAME, "script") == []
        errors = [entry for entry in driver.get_log("browser") if entry["level"] == "SEVERE"]
        assert errors == []
        assert set(requests(driver)) == {"file://%s" % html}, "nothing beyond the file"
        if what == "fleet":
            body = driver.find_element(By.TAG_NAME, "body").text
            assert EVIL in body, "a renderer's markup stays text"
        if what == "session":
            # The page's figures are fillrate compare's.
            rows = [[td.text for td in tr.find_elements(By.TAG_NAME, "td")]
                    for table in driver.find_elements(By.TAG_NAME, "table")[1:]
                    for tr in table.find_elements(By.TAG_NAME, "tr")[1:]]
            record = verdicts.build([results.load(SESSION)], [SESSION])
            assert rows == [wording.cells(row) for p in record.programs for row in p.rows]
        assert points_outside_their_frames(driver.page_source) == []
        # Every chart's ids are its own: a reference finds its own chart's.
        ids = driver.execute_script(
            "return [...document.querySelectorAll('[id]')].map(e => e.id)")
        assert ids and len(ids) == len(set(ids))
        # Every table has its header cells.
        assert driver.execute_script(
            "return [...document.querySelectorAll('table')].every(t => t.querySelector('th'))")
        # A phone's width: nothing wider than the screen, no table either.
        driver.set_window_size(390, 900)
        widths = driver.execute_script("return [document.documentElement.scrollWidth, "
                                       "window.innerWidth]")
        assert widths[0] <= widths[1] <= 390, "the page is wider than the window: %s" % widths
        tables = driver.execute_script(
            "return [...document.querySelectorAll('table')].map(t => t.scrollWidth)")
        assert max(tables) <= widths[1], "a table wider than a phone: %s" % tables
        # The dark scheme, where the reader's system asks for it.
        background = "return getComputedStyle(document.body).backgroundColor"
        assert driver.execute_script(background) == "rgb(255, 255, 255)"
        driver.execute_cdp_cmd("Emulation.setEmulatedMedia", {"features": [
            {"name": "prefers-color-scheme", "value": "dark"}]})
        assert driver.execute_script(background) == "rgb(18, 18, 18)"
        # Printed, the sessions are there, opened.
        pdf = driver.execute_cdp_cmd("Page.printToPDF", {})["data"]
    printed = tmp_path / "page.pdf"
    printed.write_bytes(base64.b64decode(pdf))
    text = subprocess.run(["pdftotext", str(printed), "-"], capture_output=True,
                          text=True).stdout
    assert "What drew" in text and "every run as it happened" in text
    if what == "fleet":
        for column in ("rank", "system", "median", "against the baseline", "verdict",
                       "cannot be trusted", "kernel", "display"):
            assert column in text, "printed, every column of the ranking: %s" % column


def test_a_page_of_200_files_is_small_and_opens_in_seconds(tmp_path, capsys):
    """Eight machines, each with 25 builds: a page within 5 MB whose ids are
    each its own; the time it takes headless chromium to DOMContentLoaded
    is a benchmark figure for the log, not an assertion."""
    folder = tmp_path / "many"
    folder.mkdir()
    for i in range(200):
        machine, build = i % 8, i // 8
        write(folder, "f%03d.json" % i, v2(
            "AMD Radeon RX %d (radeonsi)" % (6400 + 100 * machine), "box-%d" % machine,
            "%02d" % (1 + build), [40 + machine + 0.1 * d for d in (0, 3, -3, 1, 0)],
            [300 + 3 * machine + d for d in (0, 2, -2, 1, 0)],
            version="4.6 (Core Profile) Mesa 26.%d.0" % build))
    html = tmp_path / "page.html"
    done = fillrate("report", folder, "-o", html)
    assert done.returncode == 0, done.stderr
    text = html.read_text()
    size = len(text.encode())
    assert size < 5 * 2 ** 20
    ids = re.findall(r'\bid="([^"]+)"', text)
    assert len(ids) == len(set(ids))
    assert "8 machines: each machine and GPU by its newest session; all 200 sessions below" \
        in text
    said = "fillrate report of 200 files: %.2f MB" % (size / 2 ** 20)
    if CHROMIUM:
        with browser() as driver:
            driver.get("file://%s" % html)
            loaded = driver.execute_script(
                "return performance.getEntriesByType('navigation')[0].domContentLoadedEventEnd")
        said += ", DOMContentLoaded after %.2f s in headless chromium" % (loaded / 1000)
    with capsys.disabled():
        print("\n" + said)


def test_a_title_of_ones_own_and_a_baseline_to_set_the_fleet_against(files, tmp_path):
    html = tmp_path / "page.html"
    done = fillrate("report", files["fleet"], "--baseline", "cpu.json", "--title",
                    "Nightly <fleet>", "-o", html)
    assert done.returncode == 0, done.stderr
    text = html.read_text()
    assert "<title>Nightly &lt;fleet&gt;</title>" in text
    assert '<h1 class="headline">Nightly &lt;fleet&gt;</h1>' in text
    assert '<p class="headline">pixel_rate: fastest box-amd · AMD Radeon RX 6800, 16.1× ' \
        "box-cpu · llvmpipe" in text
    fleet_table = plain(text[text.index("<h2>The fleet</h2>"):])
    assert "<td>box-cpu · llvmpipe</td>" in fleet_table
    assert "<td class=\"number\">baseline</td>" in fleet_table
    done = fillrate("report", files["fleet"], "--baseline", "nothing.json", "-o", html)
    assert done.returncode == 1
    assert done.stderr.endswith("fillrate: --baseline nothing.json names none of the files, "
                                "nor a configuration of them\n")


def contrast(colour, against="#ffffff"):
    """WCAG's contrast ratio of two colours."""
    def luminance(text):
        channels = [int(text.lstrip("#")[i:i + 2], 16) / 255 for i in (0, 2, 4)]
        r, g, b = [c / 12.92 if c <= 0.03928 else ((c + 0.055) / 1.055) ** 2.4
                   for c in channels]
        return 0.2126 * r + 0.7152 * g + 0.0722 * b
    high, low = sorted((luminance(colour), luminance(against)), reverse=True)
    return (high + 0.05) / (low + 0.05)


def test_every_chart_colour_stands_out_and_one_bar_is_a_bar(files):
    pytest.importorskip("matplotlib")
    assert min(contrast(c) for c in plot.COLOURS + (plot.FAILED_COLOUR, plot.FASTER_TEXT)) >= 3, \
        "a chart's marks need 3:1 against their white background"
    loaded, paths, _ = page.inputs([files["fleet"]])
    entries = fleet.ranked(loaded[:1], paths[:1], PIXEL_RATE)
    figure = plot.fleet_figure(PIXEL_RATE, entries)
    (bar,) = figure.axes[0].patches
    height = figure.axes[0].transData.transform((0, bar.get_height()))[1] - \
        figure.axes[0].transData.transform((0, 0))[1]
    assert height > 20, "drawn as a bar, not a line: %.1f px" % height


def test_a_history_page_has_no_fleet_and_every_section_an_anchor(files):
    loaded, paths, _ = page.inputs([files["history"]])
    text = page.page(loaded, paths)
    assert "<h2>The fleet</h2>" not in text, "one machine's history is no fleet"
    assert '<section id="history-1">' in text and '<figure id="chart-1">' in text
    assert text.count('<section id="session-') == len(loaded)
    markdown = text[text.index('<details id="markdown">'):].split("</details>", 1)[0]
    assert "**fillrate report** of 5 results files:\n\n- 2 changes: pixel\\_rate -20.0% at " \
        "Mesa 26.2.0-devel git-3a4b5c6d7e" in html.unescape(markdown)


def test_eight_machines_a_short_headline_of_each_ones_newest_trusted_session(tmp_path):
    """NVIDIA, two AMD, two Intel, llvmpipe, a virgl VM and a laptop bound
    at 60 Hz, with their whole renderer strings; the NVIDIA box also has an
    older, faster session."""
    folder = tmp_path / "fleet"
    folder.mkdir()
    machines = [
        ("a-cpu", "box-cpu", "llvmpipe (LLVM 15.0.6, 256 bits)", 2.5, "llvmpipe"),
        ("nv-old", "box-nv", "NVIDIA GeForce RTX 3080/PCIe/SSE2", 61.0, None),
        ("nv", "box-nv", "NVIDIA GeForce RTX 3080/PCIe/SSE2", 60.0, None),
        ("amd", "box-amd", "AMD Radeon RX 6800 (radeonsi, navi21, LLVM 15.0.6, DRM 3.49, "
         "6.1.0-18-amd64)", 40.0, None),
        ("polaris", "box-580", "AMD Radeon RX 580 Series (polaris10, LLVM 15.0.6, DRM 3.49, "
         "6.1.0-18-amd64)", 20.0, None),
        ("uhd", "box-uhd", "Mesa Intel(R) UHD Graphics 620 (KBL GT2)", 5.0, None),
        ("arc", "box-arc", "Mesa Intel(R) Arc(tm) A770 Graphics (DG2)", 30.0, None),
        ("vm", "vm", "virgl (AMD Radeon RX 6800 (radeonsi, navi21, LLVM 15.0.6, DRM 3.49, "
         "6.1.0-18-amd64))", 80.0, None),
        ("laptop", "laptop", "Mesa Intel(R) Iris(R) Xe Graphics (TGL GT2)", 90.0, None),
    ]
    for day, (name, host, renderer, score, software) in enumerate(machines, start=10):
        data = v2(renderer, host, "05" if name == "nv-old" else str(day),
                  [score * f for f in (1, 1.01, 0.99, 1, 1.005)],
                  [8 * score * f for f in (1, 1.01, 0.99, 1, 1.005)], software=software)
        if name == "laptop":
            for run in data["runs"]:
                run["warnings"] = ["%s: the score is bounded by the refresh" % run["program"]]
        write(folder, name + ".json", data)
    loaded, paths, _ = page.inputs([str(folder)])
    text = page.page(loaded, paths)
    heading = html.unescape(re.search(r"<h1 class=\"headline\">(.*?)</h1>", text).group(1))
    assert len(heading) <= 160, heading
    # The NVIDIA box's newest session (60, not the older 61) against the
    # first file; the VM and the refresh-bound laptop cannot be trusted.
    assert heading == "pixel_rate: fastest box-nv · NVIDIA GeForce RTX 3080, 24× box-cpu · " \
        "llvmpipe; texel_rate: fastest box-nv · NVIDIA GeForce RTX 3080, 24× box-cpu · " \
        "llvmpipe", heading
    fleet_part = html.unescape(plain(text[text.index("<h2>The fleet</h2>"):]))
    for program in ("pixel_rate", "texel_rate"):
        ranking = fleet_part[fleet_part.index("<h3>%s" % program):].split("<details>")[0]
        assert "<td>laptop · Intel Iris Xe Graphics</td>" in ranking
        assert "<span class=\"untrusted\">%s</span>" % Kind.REFRESH_BOUND.distrust in ranking
        assert "<td>box-arc · Intel Arc A770 Graphics</td>" in ranking
        assert "nv-old" not in ranking, "each machine's newest session, as the headline"
        assert ranking.index("box-nv") < ranking.index("box-amd")
