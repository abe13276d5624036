"""fillrate plot: bar charts of results files, and the scaling chart of
bench/compare --scaling."""
import csv

import matplotlib

matplotlib.use("Agg")
import matplotlib.pyplot as plt  # noqa: E402

from . import results, stats  # noqa: E402
from .compare import names  # noqa: E402
from .report import PROGRAMS  # noqa: E402

WIDTH_IN, HEIGHT_IN, DPI = 10.0, 4.5, 100  # 1000 x 450 pixels


def results_chart(datasets, paths, output):
    labels = names(datasets, paths)
    figure, axes = plt.subplots(1, len(PROGRAMS), figsize=(WIDTH_IN, HEIGHT_IN), dpi=DPI)
    for ax, program in zip(axes, PROGRAMS):
        summaries = [stats.summarize(results.scores(d, program.name)) for d in datasets]
        positions = range(len(datasets))
        medians = [s.median if s else 0 for s in summaries]
        below = [s.median - s.minimum if s else 0 for s in summaries]
        above = [s.maximum - s.median if s else 0 for s in summaries]
        ax.bar(positions, medians, yerr=[below, above], capsize=6, color="#4878a8")
        for x, s in zip(positions, summaries):
            ax.annotate("%.3g" % s.median if s else "no run", (x, s.median if s else 0),
                        textcoords="offset points", xytext=(6, 3), fontsize=8)
        ax.set_xticks(list(positions))
        ax.set_xticklabels([label.replace(" @ ", "\n@ ") for label in labels], fontsize=7)
        ax.set_title("%s: median, min to max" % program.name)
        ax.set_ylabel(program.unit + " (G = 2^30)")
        ax.set_ylim(bottom=0)
    figure.tight_layout()
    figure.savefig(output, dpi=DPI)
    plt.close(figure)


def read_scaling(path):
    """{scene: [(threads, reported, reference best)]} from the CSV of
    bench/compare --scaling, in thread order."""
    series = {}
    with open(path, newline="", encoding="utf-8") as f:
        for row in csv.DictReader(f):
            if row["threads"] == "all":
                continue
            series.setdefault(row["scene"], []).append(
                (int(row["threads"]), float(row["reported"]), float(row["reference_best"])))
    return {scene: sorted(points) for scene, points in series.items()}


def scaling_chart(path, output):
    series = read_scaling(path)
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
    figure.savefig(output, dpi=DPI)
    plt.close(figure)
