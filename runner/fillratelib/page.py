"""fillrate report: one HTML page that needs nothing else (no network, no
script; its charts inline SVG) for the results files given: each session
with what drew, its verdicts, its runs in the order they happened beside
the machine's state, and its warnings; a fleet of machines or GPUs ranked
per program; and the history of each machine and GPU that has several
files. Every string that comes from a file is escaped."""
import datetime
import glob
import html
import io
import os
import re

import matplotlib

matplotlib.use("Agg")
import matplotlib.pyplot as plt

from . import checks, compare, identity, output, plot, results, stats, wording
from .report import PROGRAMS

matplotlib.rcParams["svg.hashsalt"] = "fillrate"   # the same files, the same page
matplotlib.rcParams["svg.fonttype"] = "path"       # text drawn, not markup
COLOURS = ("#4878a8", "#d1723a", "#5a9a5a", "#a04a8a", "#8a7a3a", "#3a8a9a")
FAILED_COLOUR = "#c03030"
MESA = re.compile(r"Mesa (\d+)\.(\d+)(?:\.(\d+))?(-devel)?(?: \(git-([0-9a-f]+)\))?")
UNTRUSTED = {
    "software": "a software rasteriser: the CPU, not a GPU",
    "vsync": "bounded by the display's refresh",
    "window": "a framebuffer of another size than the score counts",
}
STYLE = """
body { font-family: sans-serif; margin: 2em auto; max-width: 76em; color: #222; }
h1 { font-size: 1.6em; } h2 { font-size: 1.3em; margin-top: 2em; } h3 { font-size: 1.1em; }
table { border-collapse: collapse; margin: 0.5em 0; }
td, th { border: 1px solid #ccc; padding: 0.2em 0.6em; text-align: left; vertical-align: top; }
th { background: #f0f0f0; } td.number { text-align: right; font-variant-numeric: tabular-nums; }
.warning { color: #8a4a00; } .untrusted { color: #999; } .incomplete { color: #c03030; }
figure { margin: 0.5em 0; } figure svg { max-width: 100%; height: auto; }
details > summary { cursor: pointer; font-weight: bold; font-size: 1.2em; margin: 1em 0; }
code { font-size: 0.95em; }
"""


class PageError(Exception):
    pass


def e(text):
    """A string from a file, as HTML text."""
    return html.escape("" if text is None else str(text), quote=True)


# The files ------------------------------------------------------------------

def inputs(names):
    """The results files that the arguments name: files, and the .json
    files of folders; (loaded, paths, skipped), where skipped lists the JSON
    files of folders that are no results files."""
    loaded, paths, skipped = [], [], []
    for name in names:
        if os.path.isdir(name):
            for path in sorted(glob.glob(os.path.join(name, "*.json"))):
                try:
                    loaded.append(results.load(path))
                    paths.append(path)
                except results.ResultsError as error:
                    skipped.append(str(error))
        else:
            loaded.append(results.load(name))
            paths.append(name)
    if not loaded:
        raise PageError("no results file in %s" % ", ".join(names))
    return loaded, paths, skipped


def _sides(data, path):
    return [compare.Side(data, c, path, c.name if len(data.configurations) > 1
                         else data.label(c)) for c in data.configurations]


def _svg(figure):
    out = io.StringIO()
    figure.savefig(out, format="svg", metadata={"Date": None})
    plt.close(figure)
    text = out.getvalue()
    return text[text.index("<svg"):]


def _table(head, rows, numbers=()):
    """An HTML table of already escaped cells, under a head row unless
    `head` is None; the columns named in `numbers` right-aligned."""
    lines = ["<table>"]
    if head:
        lines.append("<tr>" + "".join("<th>%s</th>" % h for h in head) + "</tr>")
    for row in rows:
        lines.append("<tr>" + "".join(
            '<td class="number">%s</td>' % cell if head and head[i] in numbers
            else "<td>%s</td>" % cell for i, cell in enumerate(row)) + "</tr>")
    return lines + ["</table>"]


# One session -----------------------------------------------------------------

def _times(data):
    """Each run's start in seconds from the session's first, or its index
    where the file holds no times (version 1)."""
    starts = []
    for run in data.runs:
        try:
            starts.append(datetime.datetime.fromisoformat(run.started))
        except (TypeError, ValueError):
            return [float(i) for i in range(len(data.runs))], "run"
    first = min(starts)
    return [(s - first).total_seconds() for s in starts], "seconds from the first run's start"


def runs_figure(data, programs):
    """For each program a column: every run against its start, coloured by
    configuration, failed ones marked, over the machine's state on the same
    time axis."""
    figure, axes = plt.subplots(2, len(programs), figsize=(
        plot.WIDTH_IN * (1 if len(programs) == 1 else 1.6), plot.HEIGHT_IN * 1.3), dpi=plot.DPI,
        sharex="col", squeeze=False, gridspec_kw={"height_ratios": [3, 2]})
    for column, program in enumerate(programs):
        draw_runs(data, program, axes[0][column], axes[1][column])
    figure.tight_layout()
    return figure


def draw_runs(data, program, scores, machine):
    times, axis = _times(data)
    names = [c.name for c in data.configurations]
    for colour, name in zip(COLOURS * 4, names):
        points = [(t, r.score) for t, r in zip(times, data.runs)
                  if r.program == program.name and r.configuration == name and r.ok]
        if points:
            scores.plot(*zip(*points), "o", color=colour, label=plot.short(name, 24))
    failed = [t for t, r in zip(times, data.runs) if r.program == program.name and not r.ok]
    if failed:
        scores.plot(failed, [0] * len(failed), "x", color=FAILED_COLOUR, markersize=9,
                    label="failed")
    scores.set_ylabel(program.unit + " (G = 2^30)")
    scores.set_ylim(bottom=0)
    scores.legend(fontsize=8, loc="lower right")
    scores.set_title("%s: every run as it happened" % program.name)
    cores = [(t, (r.state_before or {}).get("others_cores")) for t, r in zip(times, data.runs)]
    cores = [(t, c) for t, c in cores if isinstance(c, (int, float))]
    if cores:
        machine.bar([t for t, _ in cores], [c for _, c in cores],
                    width=max(1.0, (max(times) - min(times)) / 80 or 1.0), color="#999999",
                    label="other processes' cores before the run")
    machine.set_ylabel("cores")
    clocks = {}
    for t, r in zip(times, data.runs):
        under_load, found = checks.run_clocks(r)
        for card, _, mhz in found:
            if isinstance(mhz, (int, float)):
                clocks.setdefault("%s clock %s" % (card, "under load" if under_load
                                                   else "before the run"), []).append((t, mhz))
    if clocks:
        mhz = machine.twinx()
        for colour, (card, points) in zip(COLOURS[2:] * 4, sorted(clocks.items())):
            mhz.plot(*zip(*points), ".-", color=colour, label=plot.short(card, 24))
        mhz.set_ylabel("MHz")
        mhz.legend(fontsize=8, loc="upper right")
    governors = sorted({(r.state_before or {}).get("cpu", {}).get("governor") for r in data.runs}
                       - {None})
    machine.set_title("the machine: %s" % ("CPU governor " + ", ".join(governors) if governors
                                           else "no governor recorded"), fontsize=9)
    if cores:
        machine.legend(fontsize=8, loc="upper left")
    machine.set_xlabel(axis)


def _what_drew(data):
    host = data.host
    rows = [["host", e("%s: %s, %s cores, %s" % (host.get("name"), host.get("cpu"),
                                                 host.get("cores"), host.get("kernel")))],
            ["display", e("%s %s (%s)" % (data.display.get("server"),
                                         data.display.get("DISPLAY"), data.display.get("why")))],
            ["vsync", e("off for the runs" if data.vsync_off else "left at the platform's"
                        if data.vsync_off is False else "not recorded")],
            ["fillrate", e(data.fillrate.get("commit") or data.fillrate.get("version"))]]
    for c in data.configurations:
        where = "" if len(data.configurations) == 1 else " (%s)" % c.name
        rows.append(["GL%s" % e(where), e("%s; %s; %s%s" % (
            c.gl.get("vendor"), c.gl.get("renderer"), c.gl.get("version"),
            "; a software rasteriser" if c.gl.get("software_rasteriser") else ""))])
        if c.gpu:
            rows.append(["drew on%s" % e(where), e(identity.gpu_text(c.gpu,
                                                                    c.gl.get("renderer")))])
        if c.assignments or c.programs:
            rows.append(["set%s" % e(where), e(" ".join(
                ["%s=%s" % kv for kv in c.assignments.items()]
                + (["--programs=%s" % c.programs] if c.programs else [])))])
        files = ["%s%s" % (f.get("path"), " (build-id %s)" % f["build_id"] if f.get("build_id")
                           else "") for f in c.driver_files]
        if files:
            rows.append(["driver files%s" % e(where), "<br>".join(e(f) for f in files)])
        for program, window in sorted(c.windows.items()):
            rows.append(["%s window%s" % (e(program), e(where)), e(
                "framebuffer %s, score counts %s, empty swap %s ms" % (
                    "x".join(map(str, window.get("framebuffer_size") or [])),
                    "x".join(map(str, window.get("counted_size") or [])),
                    window.get("empty_swap_ms")))])
    return ["<h3>What drew</h3>"] + _table(None, rows)


def _verdict_rows(data, program, record):
    """The session's figures for a program, as fillrate compare gives them
    in its `record` of a session of several configurations."""
    if record is not None:
        for entry in record["programs"]:
            if entry["program"] == program.name:
                return [[e(cell) for cell in compare._cells(row)] for row in entry["rows"]]
        return []
    s = stats.summarize(data.scores(program.name))
    if s is None:
        return []
    return [[e(data.label()), "%.4g" % s.median, str(s.runs), "", "", "",
             e("min %.4g, max %.4g, spread %.1f%%" % (s.minimum, s.maximum, s.spread_percent))]]


def session_section(data, path):
    lines = ["<h2>%s</h2>" % e(path),
             "<p>%s%s</p>" % (e(data.created), "" if data.complete else
                              ' <span class="incomplete">incomplete (%s)</span>'
                              % e(data.stopped or "still running, or ended without clean-up"))]
    lines += _what_drew(data)
    for w in data.warnings:
        lines.append('<p class="warning">warning: %s</p>' % e(w))
    found = _sides(data, path)
    record = compare.verdicts([data], [path]) if len(data.configurations) > 1 else None
    for program in PROGRAMS:
        if not any(r.program == program.name for r in data.runs):
            continue
        lines.append("<h3>%s (%s; higher is faster)</h3>" % (e(program.name), e(program.unit)))
        lines += _table(["side", "median", "runs", "ratio", "95% interval", "p", "verdict"],
                        _verdict_rows(data, program, record),
                        numbers=("median", "ratio", "p"))
        lines.append("<figure>%s</figure>" % _svg(runs_figure(data, [program])))
        for w in compare._warnings(found, program):
            lines.append('<p class="warning">warning (%s): %s%s</p>' % (
                e(w["side"]), e(w["text"]), " (%d runs)" % w["runs"] if (w["runs"] or 1) > 1
                else ""))
    return lines


# A fleet ---------------------------------------------------------------------

def untrusted(side, program):
    """Why a side's figure for this program cannot be trusted, or None."""
    c = side.configuration
    if c.gl.get("software_rasteriser"):
        return UNTRUSTED["software"]
    if any("bounded by the refresh" in w for r in side.results.runs
           if r.program == program.name and r.configuration == c.name for w in r.warnings):
        return UNTRUSTED["vsync"]
    window = c.windows.get(program.name) or {}
    if window.get("framebuffer_size") and window.get("counted_size") and \
            list(window["framebuffer_size"]) != list(window["counted_size"]):
        return UNTRUSTED["window"]
    return None


def fleet_section(loaded, paths):
    found = [s for data, path, name in zip(loaded, paths, compare.file_names(paths))
             for s in _fleet_sides(data, path, name)]
    lines = ["<h2>The fleet</h2>",
             "<p>Each configuration of each file, ranked per program by its median; a figure "
             "that cannot be trusted is marked and ranked apart.</p>"]
    for program in PROGRAMS:
        rows = []
        for side in found:
            s = stats.summarize(side.results.scores(program.name, side.configuration.name))
            if s is not None:
                rows.append((side, s, untrusted(side, program)))
        if not rows:
            continue
        rows.sort(key=lambda row: (row[2] is not None, -row[1].median))
        lines.append("<h3>%s (%s)</h3>" % (e(program.name), e(program.unit)))
        table = []
        for rank, (side, s, why) in enumerate(rows, 1):
            c, data = side.configuration, side.results
            table.append([
                str(rank) if why is None else "-", e(side.label), e(data.host.get("name")),
                e(c.gl.get("renderer")), e(c.gl.get("version")),
                e(data.display.get("server")), e(data.created), "%.4g" % s.median,
                "%.1f%%" % s.spread_percent, str(s.runs),
                '<span class="untrusted">%s</span>' % e(why) if why else ""])
        lines += _table(["rank", "side", "host", "GPU", "driver", "display", "date", "median",
                         "spread", "runs", "cannot be trusted"], table,
                        numbers=("median", "spread", "runs"))
        lines.append("<figure>%s</figure>" % _svg(_fleet_figure(program, rows)))
    return lines


def _fleet_sides(data, path, name):
    return [s._replace(label="%s (%s)" % (s.label, name)) for s in _sides(data, path)]


def _fleet_figure(program, rows):
    figure, ax = plt.subplots(figsize=(plot.WIDTH_IN, 0.6 + 0.35 * len(rows)), dpi=plot.DPI)
    positions = list(range(len(rows)))[::-1]
    ax.barh(positions, [s.median for _, s, _ in rows],
            xerr=[[s.median - s.minimum for _, s, _ in rows],
                  [s.maximum - s.median for _, s, _ in rows]],
            color=["#bbbbbb" if why else COLOURS[0] for _, _, why in rows], capsize=3)
    ax.set_yticks(positions)
    ax.set_yticklabels([plot.short(side.label) for side, _, _ in rows], fontsize=7)
    ax.set_xlabel(program.unit + " (G = 2^30); grey: cannot be trusted")
    ax.set_xlim(left=0)
    figure.tight_layout()
    return figure


# A history -------------------------------------------------------------------

def driver_build(data):
    """How a file's driver sorts among builds: the Mesa version, -devel
    before its release, its git commit, the driver files' build-ids."""
    version = data.configurations[0].gl.get("version") or ""
    found = MESA.search(version)
    numbers = tuple(int(n or 0) for n in found.groups()[:3]) if found else ()
    devel = 0 if found and found.group(4) else 1
    ids = tuple(sorted(f.get("build_id") or "" for f in data.configurations[0].driver_files))
    return numbers, devel, data.created, ids


def histories(loaded, paths):
    """(machine and GPU, [(data, path)]) of each that several files share,
    ordered by driver build, then date."""
    groups = {}
    for data, path in zip(loaded, paths):
        if len(data.configurations) == 1:
            key = (data.host.get("name"), data.configurations[0].gl.get("renderer"))
            groups.setdefault(key, []).append((data, path))
    return [(key, sorted(files, key=lambda f: driver_build(f[0])))
            for key, files in sorted(groups.items(), key=lambda kv: str(kv[0])) if len(files) > 1]


def history_section(key, files):
    host, renderer = key
    lines = ["<h2>History of %s on %s</h2>" % (e(renderer), e(host)),
             "<p>Its files ordered by driver build, then date; a step is one that the verdict "
             "rule calls real between a file and the next (unpaired: it also holds whatever "
             "the machine did between the sessions).</p>"]
    for program in PROGRAMS:
        series = [(data, path, data.scores(program.name)) for data, path in files]
        series = [(data, path, scores) for data, path, scores in series if scores]
        if len(series) < 2:
            continue
        lines.append("<h3>%s (%s)</h3>" % (e(program.name), e(program.unit)))
        steps = []
        for (a, pa, sa), (b, pb, sb) in zip(series, series[1:]):
            c = stats.compare_unpaired(sa, sb)
            v = wording.verdict(c)
            steps.append((c, [e(pa), e(pb), e(b.configurations[0].gl.get("version")), v.ratio,
                              e(v.interval), v.p, e(v.verdict)]))
        lines += _table(["from", "to", "driver", "ratio", "95% interval", "p", "verdict"],
                        [row for _, row in steps], numbers=("ratio", "p"))
        lines.append("<figure>%s</figure>" % _svg(_history_figure(program, series, steps)))
    return lines


def _history_figure(program, series, steps):
    figure, ax = plt.subplots(figsize=(plot.WIDTH_IN, plot.HEIGHT_IN), dpi=plot.DPI)
    summaries = [stats.summarize(scores) for _, _, scores in series]
    x = list(range(len(series)))
    ax.errorbar(x, [s.median for s in summaries],
                yerr=[[s.median - s.minimum for s in summaries],
                      [s.maximum - s.median for s in summaries]],
                fmt="o-", color=COLOURS[0], capsize=4)
    for i, (c, _) in enumerate(steps):
        if c.verdict in (stats.FASTER, stats.SLOWER):
            ax.annotate(c.verdict, (i + 0.5, (summaries[i].median + summaries[i + 1].median) / 2),
                        ha="center", fontsize=8,
                        color=FAILED_COLOUR if c.verdict == stats.SLOWER else COLOURS[2])
    ax.set_xticks(x)
    ax.set_xticklabels([plot.short(_build_label(data), 28) for data, _, _ in series],
                       fontsize=7, rotation=20, ha="right")
    ax.set_ylabel(program.unit + " (G = 2^30)")
    ax.set_ylim(bottom=0)
    ax.set_title("%s: median, min to max, by driver build" % program.name)
    figure.tight_layout()
    return figure


def _build_label(data):
    version = data.configurations[0].gl.get("version") or ""
    found = MESA.search(version)
    return "%s %s" % (found.group(0) if found else version, data.created[:10])


# The page --------------------------------------------------------------------

def page(loaded, paths):
    """The whole page, as text."""
    lines = ["<!DOCTYPE html>", '<html lang="en">', "<head>", '<meta charset="utf-8">',
             "<title>fillrate report</title>", "<style>%s</style>" % STYLE, "</head>", "<body>",
             "<h1>fillrate report</h1>",
             "<p>%s: %s.</p>" % (wording.count(len(loaded), "results file"),
                                 ", ".join("<code>%s</code>" % e(p) for p in paths))]
    if len(loaded) > 1:
        lines += fleet_section(loaded, paths)
        for key, files in histories(loaded, paths):
            lines += history_section(key, files)
    for data, path in zip(loaded, paths):
        section = session_section(data, path)
        if len(loaded) > 1:
            section = ["<details>", "<summary>The session of %s</summary>" % e(path)] + \
                section + ["</details>"]
        lines += section
    lines += ["</body>", "</html>"]
    return "\n".join(lines) + "\n"


def write(loaded, paths, path):
    output.write_atomically(path, page(loaded, paths))
