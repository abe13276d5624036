"""fillrate plot: bar charts of results files, and the scaling chart of
bench/compare --scaling."""
import csv
import os

import matplotlib

matplotlib.use("Agg")
import matplotlib.pyplot as plt  # noqa: E402

from . import results, stats  # noqa: E402
from .compare import CompareError, Side, sides  # noqa: E402
from .report import PROGRAMS  # noqa: E402

WIDTH_IN, HEIGHT_IN, DPI = 10.0, 4.5, 100  # 1000 x 450 pixels


class PlotError(Exception):
    pass


def output_path(path):
    """The chart's file: PNG, unless the suffix names another format that
    matplotlib writes; a folder, a device or a symbolic link is refused."""
    try:
        results.check_writable(path)
    except results.ResultsError as error:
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
        results.check_writable(path)
    except results.ResultsError as error:
        raise PlotError(str(error)) from None
    return path


def results_chart(datasets, paths, output):
    if len(datasets) == 1 and len(datasets[0].configurations) == 1:
        if not any(run.ok for run in datasets[0].runs):
            raise PlotError("no sound run in %s" % paths[0])
        found = [Side(datasets[0], datasets[0].configurations[0], paths[0], datasets[0].label())]
    else:
        try:
            found = sides(datasets, paths)
        except CompareError as error:
            raise PlotError(str(error)) from None
    figure, axes = plt.subplots(1, len(PROGRAMS), figsize=(WIDTH_IN, HEIGHT_IN), dpi=DPI)
    for ax, program in zip(axes, PROGRAMS):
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
        ax.set_xticklabels([s.label.replace(" @ ", "\n@ ") for s in found], fontsize=7)
        ax.set_title("%s: median, min to max" % program.name)
        ax.set_ylabel(program.unit + " (G = 2^30)")
        ax.set_ylim(bottom=0)
    figure.tight_layout()
    _save(figure, output)


def _save(figure, output):
    try:
        figure.savefig(output, dpi=DPI)
    except OSError as error:
        raise PlotError("cannot write %s: %s" % (output, error.strerror or error)) from None
    finally:
        plt.close(figure)


def read_scaling(path):
    """{scene: [(threads, reported, reference best)]} from the CSV of
    bench/compare --scaling, in thread order."""
    series = {}
    try:
        with open(path, newline="", encoding="utf-8") as f:
            for number, row in enumerate(csv.DictReader(f), 2):
                try:
                    if row["threads"] == "all":
                        continue
                    point = (int(row["threads"]), float(row["reported"]),
                             float(row["reference_best"]))
                    series.setdefault(row["scene"] or "?", []).append(point)
                except (KeyError, TypeError, ValueError):
                    raise PlotError("%s: row %d is not a row of bench/compare --scaling"
                                    % (path, number)) from None
    except OSError as error:
        raise PlotError("%s: %s" % (path, error.strerror or error)) from None
    except UnicodeDecodeError:
        raise PlotError("%s: not a CSV file of bench/compare --scaling" % path) from None
    if not series:
        raise PlotError("%s: no rows of bench/compare --scaling" % path)
    return {scene: sorted(points) for scene, points in series.items()}


def scaling_chart(series, output):
    units = {"pixel": "GPixels/s", "texel": "GTexels/s"}
    figure, axes = plt.subplots(1, len(series), figsize=(WIDTH_IN, HEIGHT_IN), dpi=DPI,
                                squeeze=False)
    for ax, (scene, points) in zip(axes[0], sorted(series.items())):
        threads = [p[0] for p in points]
        ax.plot(threads, [p[1] for p in points], "o-", label="reported by %s_rate" % scene)
        ax.plot(threads, [p[2] for p in points], "s--", label="reference best")
        one = points[0]
        ideal = [one[2] * t / one[0] for t in threads]
        ax.plot(threads, ideal, ":", color="grey", label="linear from the first reference")
        ax.set_xscale("log", base=2)
        ax.set_xticks(threads)
        ax.set_xticklabels([str(t) for t in threads])
        ax.set_xlabel("llvmpipe threads (LP_NUM_THREADS)")
        ax.set_ylabel(units.get(scene, "G/s") + " (G = 2^30)")
        ax.set_title("%s scene" % scene)
        ax.legend(fontsize=8)
        ax.grid(True, alpha=0.3)
    figure.tight_layout()
    _save(figure, output)
