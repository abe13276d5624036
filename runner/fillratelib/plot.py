"""fillrate plot: bar charts of results files, one bar per configuration
of each file."""
import os

import matplotlib

matplotlib.use("Agg")
import matplotlib.pyplot as plt

from . import output, stats
from .compare import CompareError, Side, sides
from .report import PROGRAMS

WIDTH_IN, HEIGHT_IN, DPI = 10.0, 4.5, 100  # every chart 1000 x 450 pixels
LABEL_CHARACTERS = 48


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
        found = [Side(datasets[0], datasets[0].configurations[0], paths[0], datasets[0].label())]
    else:
        try:
            found = sides(datasets, paths)
        except CompareError as error:
            raise PlotError(str(error)) from None
    drawn = [p for p in PROGRAMS
             if any(s.results.scores(p.name, s.configuration.name) for s in found)]
    figure, axes = panels(len(drawn))
    for ax, program in zip(axes, drawn):
        summaries = [stats.summarize(s.results.scores(program.name, s.configuration.name))
                     for s in found]
        positions = range(len(found))
        medians = [s.median if s else 0 for s in summaries]
        below = [s.median - s.minimum if s else 0 for s in summaries]
        above = [s.maximum - s.median if s else 0 for s in summaries]
        ax.bar(positions, medians, yerr=[below, above], capsize=6, color="#4878a8")
        for x, s in zip(positions, summaries):
            ax.annotate("%.3g" % s.median if s else "no run", (x, s.median if s else 0),
                        textcoords="offset points", xytext=(6, 3), fontsize=8)
        ax.set_xticks(list(positions))
        ax.set_xticklabels([short(s.label).replace(" @ ", "\n@ ") for s in found], fontsize=7)
        ax.set_title("%s: median, min to max" % program.name)
        ax.set_ylabel(program.unit + " (G = 2^30)")
        ax.set_ylim(bottom=0)
    return figure


def short(label, most=LABEL_CHARACTERS):
    """A label cut to fit below its bar."""
    return label if len(label) <= most else label[:most - 1] + "…"


def panels(count):
    """A chart of `count` panels side by side: the figure and its axes."""
    figure, axes = plt.subplots(1, count, figsize=(WIDTH_IN, HEIGHT_IN), dpi=DPI, squeeze=False)
    return figure, list(axes[0])


def save(figure, path):
    figure.tight_layout()
    try:
        figure.savefig(path, dpi=DPI)
    except OSError as error:
        raise PlotError("cannot write %s: %s" % (path, error.strerror or error)) from None
    finally:
        plt.close(figure)
