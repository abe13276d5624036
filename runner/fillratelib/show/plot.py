"""fillrate's charts, drawn with matplotlib: `fillrate plot`'s bar chart
of results files (one bar per configuration of each file) and its chart
of one file's runs as they happened, and the report's charts of a fleet
and a history. Each is a figure, saved to a file or given as SVG text."""
import datetime
import html
import io
import os
import re

import matplotlib

matplotlib.use("Agg")
import matplotlib.pyplot as plt
from matplotlib import transforms

from ..base import console, output, signals
from . import fleet
from ..verdict import answer, checks, stats, verdicts
from ..base.programs import PROGRAMS

WIDTH_IN, HEIGHT_IN, DPI = 10.0, 4.5, 100  # every chart 1000 x 450 pixels
LABEL_CHARACTERS = 48
BUILD_LABELS = 12   # on a history's axis, at the most
# Okabe and Ito's palette, told apart by readers of every colour vision;
# each configuration has a marker of its own besides.
OKABE_ITO = ("#0072B2", "#E69F00", "#009E73", "#CC79A7", "#56B4E9", "#D55E00", "#F0E442",
             "#000000")
# Darkened where a colour of theirs has less than the 3:1 against white that
# a chart's marks need (orange 2.25:1, sky blue 2.31:1).
COLOURS = ("#0072B2", "#A86A00", "#009E73", "#CC79A7", "#3A87BE", "#D55E00")
MARKERS = ("o", "s", "^", "D", "v", "P")
FASTER_TEXT = "#007a55"   # Okabe and Ito's green, dark enough for text (5.4:1 on white)
DISTRUSTED = "#e0e0e0"   # a bar that cannot be trusted: light, hatched, edged dark
FAILED_COLOUR = "#c03030"
OUTSIDE = {"loc": "upper left", "bbox_to_anchor": (1.01, 1.0), "borderaxespad": 0.0}   # a legend
SVG = {"svg.hashsalt": "fillrate",   # the same files, the same page
       "svg.fonttype": "none"}       # text as text: found, copied and read aloud
# An SVG's own ids and the references to them.
SVG_IDS = re.compile(r'(\bid="|xlink:href="#|\bhref="#|url\(#)([^")]+)')
# Labels come from files: a $ in one is a dollar, not mathematics.
matplotlib.rcParams["text.parse_math"] = False


class PlotError(Exception):
    pass


def output_path(path):
    """The chart's file: PNG, unless the suffix names another format that
    matplotlib writes; a folder, a device or a symbolic link is refused."""
    try:
        output.check_writable(path)
    except output.OutputError as error:
        raise PlotError(str(error)) from None
    root, suffix = os.path.splitext(path)
    if not suffix:
        path += ".png"
    elif suffix[1:].lower() not in plt.figure().canvas.get_supported_filetypes():
        plt.close("all")
        raise PlotError("%s: matplotlib writes no %s files; name a .png, .svg or .pdf file"
                        % (path, suffix))
    plt.close("all")
    try:
        output.check_writable(path)
    except output.OutputError as error:
        raise PlotError(str(error)) from None
    return path


def results_chart(datasets, paths, path):
    save(results_figure(datasets, paths), path)


def results_figure(datasets, paths):
    """The chart of results files: per program, the median of each side
    (configuration of a file) with min-max whiskers."""
    if len(datasets) == 1 and len(datasets[0].configurations) == 1:
        if not any(run.ok for run in datasets[0].runs):
            raise PlotError("no sound run in %s" % paths[0])
        found = [verdicts.Side(datasets[0], datasets[0].configurations[0], paths[0],
                               datasets[0].label())]
    else:
        try:
            found = verdicts.sides(datasets, paths)
            verdicts.refuse_unsound(datasets, paths)
        except verdicts.VerdictsError as error:
            raise PlotError(str(error)) from None
    drawn = [p for p in PROGRAMS
             if any(s.results.scores(p.name, s.configuration.name) for s in found)]
    record = verdicts.build(datasets, paths, None) if len(found) > 1 else None
    figure, axes = panels(len(drawn))
    for ax, program in zip(axes, drawn):
        summaries = [stats.summarize(s.results.scores(program.name, s.configuration.name))
                     for s in found]
        rows = record.program(program.name).rows if record else [None]
        distrusted = [verdicts.untrusted(s, program) for s in found]
        positions = range(len(found))
        medians = [s.median if s else 0 for s in summaries]
        below = [s.median - s.minimum if s else 0 for s in summaries]
        above = [s.maximum - s.median if s else 0 for s in summaries]
        bars = ax.bar(positions, medians, yerr=[below, above], capsize=6,
                      color=[DISTRUSTED if why else COLOURS[0] for why in distrusted],
                      edgecolor=["#404040" if why else COLOURS[0] for why in distrusted])
        for bar, why in zip(bars.patches, distrusted):
            if why:
                bar.set_hatch("//")
                titled(figure, bar, "not to be trusted: " + why)
        for x, s, row, why in zip(positions, summaries, rows, distrusted):
            note = "%.4g (%d runs)" % (s.median, s.runs) if s else "no run"
            if row is not None and not row.baseline:
                note += "\n" + answer.short(row)
            if why:
                note += "\nnot to be trusted"
            ax.annotate(note, (x, s.maximum if s else 0), textcoords="offset points",
                        xytext=(0, 3), ha="center", fontsize=8)
        ax.set_xticks(list(positions))
        ax.set_xticklabels([label.replace(" @ ", "\n@ ") for label in shorts(
            [s.label for s in found])], fontsize=7)
        ax.set_title("%s: median, min to max" % program.name + (
            "\n" + short(answer.title(rows[1]), LABEL_CHARACTERS + 12) if len(rows) == 2 else
            "\neach against %s" % short(found[0].label) if len(rows) > 2 else ""), fontsize=9)
        ax.set_ylabel(program.unit + " (G = 2^30)")
        bars_from_zero(ax, [s.maximum for s in summaries if s])
    return figure


def bars_from_zero(ax, highest):
    """A bar chart's scale: from 0, as bars must start, to a margin above
    the highest whisker, so that every mark is inside the frame."""
    top = max(highest, default=0)
    ax.set_ylim(0, top * 1.2 if top > 0 else 1)


def around_the_points(ax):
    """A chart of points: its scale fits them with a margin, not from 0,
    so that a difference of a few percent is seen."""
    ax.margins(y=0.1)
    ax.autoscale(axis="y")


def short(label, most=LABEL_CHARACTERS):
    """A label from a file, shown (its control characters escaped) and
    shortened to fit below its bar by whole words from its middle, so that
    its start (the GPU) and its end (a build's hash, a file's name), where
    labels differ, stay; a single word too long is cut in its middle."""
    label = console.shown(label)
    if len(label) <= most:
        return label
    words = label.split(" ")
    head, tail = [], []
    while words:
        front = len(head) <= len(tail)   # a word from the front, then one from the end
        word = words[0] if front else words[-1]
        if len(" ".join(head + ["…"] + [word] + tail)) > most:
            break
        if front:
            head.append(words.pop(0))
        else:
            tail.insert(0, words.pop())
    if not head and not tail:
        keep = (most - 1) // 2
        return label[:keep] + "…" + label[len(label) - (most - 1 - keep):]
    return " ".join(head + ["…"] + tail)


def shorts(labels, most=LABEL_CHARACTERS):
    """Labels by what differs between them: the words that all of them
    begin or end with left out where one is too long, then each shortened
    as short() does, unless that would make two alike: then as they are."""
    shown = [console.shown(label) for label in labels]
    if len(shown) > 1 and max(len(label) for label in shown) > most:
        split = [label.split(" ") for label in shown]
        ahead = len(os.path.commonprefix(split))
        behind = len(os.path.commonprefix([words[::-1] for words in split]))
        if all(len(words) > ahead + behind for words in split):
            shown = [" ".join(words[ahead:len(words) - behind]) for words in split]
    cut = [short(label, most) for label in shown]
    return cut if len(set(cut)) == len(set(labels)) else [console.shown(label) for label in labels]


def panels(count):
    """A chart of `count` panels side by side: the figure and its axes."""
    figure, axes = plt.subplots(1, count, figsize=(WIDTH_IN, HEIGHT_IN), dpi=DPI, squeeze=False)
    return figure, list(axes[0])


def save(figure, path):
    """The chart in the format its suffix names, written whole."""
    figure.tight_layout()
    drawn = io.BytesIO()
    try:
        figure.savefig(drawn, dpi=DPI, format=os.path.splitext(path)[1][1:].lower() or "png")
    finally:
        plt.close(figure)
    try:
        output.write_atomically(path, drawn.getvalue())
    except output.OutputError as error:
        raise PlotError(str(error)) from None


def svg(figure, prefix=""):
    """A figure as the text of an inline SVG element, closed after; each
    mark given a title (titled) carries it, which a browser shows on it;
    each id and reference to one begun with `prefix`, which a page gives
    each of its charts so that no id is another chart's."""
    signals.check()
    out = io.StringIO()
    with matplotlib.rc_context(SVG):
        figure.savefig(out, format="svg", metadata={"Date": None})
    titles = getattr(figure, "titles", {})
    plt.close(figure)
    text = out.getvalue()
    for gid, title in titles.items():
        text = text.replace('<g id="%s">' % gid, "<g><title>%s</title>" % html.escape(
            console.shown(title)), 1)
    text = text[text.index("<svg"):]
    opened = text.index(">") + 1
    heads = [t for t in (getattr(figure, "_suptitle", None) and figure._suptitle.get_text(),)
             if t] + [ax.get_title() for ax in figure.axes if ax.get_title()]
    words = "<title>%s</title>" % html.escape(console.shown("; ".join(heads) or "a chart"))
    if getattr(figure, "description", None):
        words += "<desc>%s</desc>" % html.escape(console.shown(figure.description))
    text = text[:opened] + words + text[opened:]
    return SVG_IDS.sub(lambda m: m.group(1) + prefix + m.group(2), text) if prefix else text


def titled(figure, artist, title):
    """Gives a mark of a figure a title, as svg writes it."""
    titles = figure.__dict__.setdefault("titles", {})
    gid = "titled-%d" % len(titles)
    artist.set_gid(gid)
    titles[gid] = title


# One file's runs as they happened --------------------------------------------

def _times(data):
    """Each run's start in seconds from the session's first, or its index
    where the file holds no times (version 1)."""
    starts = []
    for run in data.runs:
        try:
            starts.append(datetime.datetime.fromisoformat(run.started))
        except (TypeError, ValueError):
            starts = None
            break
    if not starts or len({s.tzinfo is None for s in starts}) > 1:   # some with an offset
        return [float(i) for i in range(len(data.runs))], "run"
    first = min(starts)
    return [(s - first).total_seconds() for s in starts], "seconds from the first run's start"


def runs_figure(data, programs):
    """For each program a column: every run against its start, coloured by
    configuration, failed ones marked, over the machine's state on the same
    time axis."""
    figure, axes = plt.subplots(2, len(programs), figsize=(
        WIDTH_IN * (1 if len(programs) == 1 else 1.6), HEIGHT_IN * 1.3), dpi=DPI,
        sharex="col", squeeze=False, gridspec_kw={"height_ratios": [3, 2]})
    for column, program in enumerate(programs):
        draw_runs(data, program, axes[0][column], axes[1][column])
    figure.description = (
        "Each run's score against when it started, a colour and a marker per configuration, "
        "a failed run marked on the frame's floor with its reason; below it the machine: "
        "other processes' load before each run, the cores a virtual machine's host took, "
        "the GPU's clock.")
    figure.tight_layout()
    return figure


def ratios_figure(data, programs):
    """For a session of several configurations, each program's rounds as
    the paired test sees them (draw_ratios); None for one configuration."""
    if len(data.configurations) < 2:
        return None
    ratios, raxes = plt.subplots(1, len(programs), figsize=(
        WIDTH_IN * (1 if len(programs) == 1 else 1.6), HEIGHT_IN * 0.8), dpi=DPI,
        squeeze=False)
    for column, program in enumerate(programs):
        draw_ratios(data, program, raxes[0][column])
    ratios.description = (
        "The ratio of each round, each configuration against the first, the test's own "
        "figures: its estimate as a line, its interval as a band, 1 as a dotted line.")
    ratios.tight_layout()
    return ratios


def draw_ratios(data, program, ax):
    """Each round's ratio of each configuration against the first, around
    1, with the paired comparison's estimate and interval drawn."""
    first = data.configurations[0].name
    for colour, marker, c in zip(COLOURS[1:] * 4, MARKERS[1:] * 4, data.configurations[1:]):
        numbered = data.numbered_rounds(program.name, (first, c.name))
        if not numbered:
            continue
        rounds, pairs = zip(*numbered)   # a round lost to a failed run has no point
        ax.plot(rounds, [b / a for a, b in pairs], marker, linestyle="none", color=colour,
                label="%s / %s" % (short(c.name, 20), short(first, 20)))
        found = stats.compare_paired(pairs, verdicts.alpha(data, program.name))
        if found.p_value is not None:
            ax.axhspan(found.low, found.high, color=colour, alpha=0.15, linewidth=0)
            ax.axhline(found.ratio, color=colour, linewidth=1)
    ax.axhline(1.0, color="#555555", linestyle=":", linewidth=1)
    ax.set_xlabel("round")
    ax.set_ylabel("ratio")
    around_the_points(ax)
    ax.set_title("%s: each round's ratio against %s, with the interval" % (program.name,
                                                                          short(first, 24)))
    if ax.get_lines():
        ax.legend(fontsize=8, **OUTSIDE)


def draw_runs(data, program, scores, machine):
    times, axis = _times(data)
    names = [c.name for c in data.configurations]
    for colour, marker, name in zip(COLOURS * 4, MARKERS * 4, names):
        points = [(t, r.score) for t, r in zip(times, data.runs)
                  if r.program == program.name and r.configuration == name and r.ok]
        if points:
            scores.plot(*zip(*points), marker, linestyle="none", color=colour,
                        label=short(name, 24))
    failed = [(t, r) for t, r in zip(times, data.runs) if r.program == program.name and not r.ok]
    # A failed run has no score: its mark sits on the frame's floor, whatever the scale.
    floor = transforms.blended_transform_factory(scores.transData, scores.transAxes)
    for i, (t, r) in enumerate(failed):
        mark, = scores.plot([t], [0.04], "x", color=FAILED_COLOUR, markersize=9,
                            transform=floor, label="failed" if i == 0 else None)
        titled(scores.figure, mark, "%s run %d in %s, round %d%s: it %s" % (
            r.program, r.run, r.configuration, r.round, ", attempt %d" % r.attempt
            if r.attempt > 1 else "", r.failure or "failed"))
    scores.set_ylabel(program.unit + " (G = 2^30)")
    around_the_points(scores)
    scores.legend(fontsize=8, **OUTSIDE)
    scores.set_title("%s: every run as it happened" % program.name)
    width = max(1.0, (max(times) - min(times)) / 80 or 1.0) if times else 1.0
    cores = [(t, (r.state_before or {}).get("others_cores")) for t, r in zip(times, data.runs)]
    cores = [(t, c) for t, c in cores if isinstance(c, (int, float))]
    if cores:
        machine.bar([t for t, _ in cores], [c for _, c in cores], width=width,
                    color="#777777", label="other processes' cores before the run")
    # A virtual machine's host taking its CPUs, during the run: beside the load.
    steal = [(t + width, (r.state_after or {}).get("steal_cores")) for t, r in
             zip(times, data.runs)]
    steal = [(t, c) for t, c in steal if isinstance(c, (int, float)) and c > 0]
    if steal:
        machine.bar([t for t, _ in steal], [c for _, c in steal], width=width,
                    color=OKABE_ITO[5], label="cores the host took (steal) during the run")
        cores = cores or steal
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
            mhz.plot(*zip(*points), ".-", color=colour, label=short(card, 24))
        mhz.set_ylabel("MHz")
        mhz.legend(fontsize=8, **OUTSIDE)
    governors = sorted({(r.state_before or {}).get("cpu", {}).get("governor") for r in data.runs}
                       - {None})
    machine.set_title("the machine: %s" % ("CPU governor " + ", ".join(governors) if governors
                                           else "no governor recorded"), fontsize=9)
    if cores:
        machine.legend(fontsize=8, **OUTSIDE)
    machine.set_xlabel(axis)


# The report's fleet and history ------------------------------------------------

FLEET_BARS = 40   # of a fleet's chart: the page's table has them all


def fleet_figure(program, entries):
    """A bar a fleet.Entry, in its order, the first FLEET_BARS: its median
    with min-max whiskers, grey where it cannot be trusted."""
    entries = entries[:FLEET_BARS]
    figure, ax = plt.subplots(figsize=(WIDTH_IN, max(2.0, 0.6 + 0.35 * len(entries))), dpi=DPI)
    positions = list(range(len(entries)))[::-1]
    ax.set_ylim(-0.75, len(entries) - 0.25)   # a bar of its height, one bar or forty
    bars = ax.barh(positions, [e.summary.median for e in entries],
                   xerr=[[e.summary.median - e.summary.minimum for e in entries],
                         [e.summary.maximum - e.summary.median for e in entries]],
                   color=[DISTRUSTED if e.untrusted else COLOURS[0] for e in entries],
                   edgecolor=["#444444" if e.untrusted else COLOURS[0] for e in entries],
                   hatch=None, capsize=3)
    for bar, e in zip(bars, entries):
        if e.untrusted:
            bar.set_hatch("//")
            titled(figure, bar, "%s: cannot be trusted: %s" % (e.side.label, e.untrusted))
        ax.annotate("%.4g (%s)" % (e.summary.median, "%d runs" % e.summary.runs),
                    (e.summary.maximum, bar.get_y() + bar.get_height() / 2),
                    textcoords="offset points", xytext=(4, 0), va="center", fontsize=7)
    ax.set_yticks(positions)
    ax.set_yticklabels(shorts(fleet.system_labels(entries)), fontsize=7)
    ax.set_xlabel(program.unit + " (G = 2^30); hatched: cannot be trusted")
    ax.set_xlim(0, max(e.summary.maximum for e in entries) * 1.25 if entries else 1)
    ax.set_title("%s: each side's median, min to max" % program.name)
    figure.description = ("Each side's median as a bar with its min to max, its value and runs "
                          "beside it, in the fleet's order; a hatched bar cannot be trusted, "
                          "its reason on it.")
    figure.tight_layout()
    return figure


def history_figure(program, series, found=(), marks=()):
    """A history's series (fleet.series) by driver build: each file's
    median with min-max whiskers, its changes (fleet.history_changes)
    drawn where they are, and where the machine's kernel or LLVM changed
    (fleet.machine_marks)."""
    figure, ax = plt.subplots(figsize=(WIDTH_IN, HEIGHT_IN), dpi=DPI)
    summaries = [stats.summarize(scores) for _, _, scores in series]
    x = list(range(len(series)))
    ax.errorbar(x, [s.median for s in summaries],
                yerr=[[s.median - s.minimum for s in summaries],
                      [s.maximum - s.median for s in summaries]],
                fmt="o-", color=COLOURS[0], capsize=4)
    hollow = [i for i, (data, path, _) in enumerate(series)
              if fleet.distrusted(data, path, program)]
    if hollow:   # no part of a change: drawn, and told apart
        ax.plot(hollow, [summaries[i].median for i in hollow], "o", markerfacecolor="white",
                markeredgecolor=COLOURS[0], zorder=3)
    paths = [path for _, path, _ in series]
    for f in found:
        at = paths.index(f.after) - 0.5
        colour = FAILED_COLOUR if f.change.ratio < 1 else FASTER_TEXT
        ax.axvline(at, color=colour, linestyle="-" if f.confirmed else "--", linewidth=1)
        ax.annotate("%+.1f%%%s" % (100 * (f.change.ratio - 1), "" if f.confirmed else " ?"),
                    (at, 0.96), xycoords=("data", "axes fraction"), ha="center", va="top",
                    fontsize=8, color=colour, backgroundcolor="white")
    for i, words in marks:
        ax.axvline(i - 0.5, color="#777777", linestyle=":", linewidth=1)
        ax.annotate(words, (i - 0.5, 0.04), xycoords=("data", "axes fraction"), rotation=90,
                    ha="right", va="bottom", fontsize=7, color="#555555")
    # As many build labels as fit, each with its session's date; the
    # others' ticks stay.
    every = max(1, -(-len(series) // BUILD_LABELS))
    ax.set_xticks(x)
    ax.set_xticklabels(["%s\n%s" % (fleet.build_label(data), data.created[:10])
                        if i % every == 0 or i == len(series) - 1 else ""
                        for i, (data, _, _) in enumerate(series)],
                       fontsize=7, rotation=20, ha="right")
    ax.set_ylabel(program.unit + " (G = 2^30)")
    around_the_points(ax)
    ax.set_title("%s: median, min to max, by driver build" % program.name)
    figure.description = ("Each build's median with its min to max, in the history's order "
                          "(hollow where the session cannot be trusted); a change drawn as a "
                          "line with its size (dashed while one session alone shows it), "
                          "kernel, LLVM and firmware updates as dotted lines.")
    figure.tight_layout()
    return figure
