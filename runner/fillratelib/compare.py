"""fillrate compare: each results file against the first, per program."""
import os

from . import results, stats
from .report import PROGRAMS


def names(datasets, paths):
    """Each file by its renderer and host; by its path too where two files
    share both."""
    labels = [results.label(d) for d in datasets]
    return [label if labels.count(label) == 1 else "%s (%s)" % (label, os.path.basename(path))
            for label, path in zip(labels, paths)]


def differences(datasets):
    """What differs between the files besides the GPU and host: the
    environment, vsync, the GL version and fillrate's version."""
    facts = []
    for d in datasets:
        fact = {"vsync off": d.get("vsync_off"), "GL version": d["gl"].get("version"),
                "fillrate": (d.get("fillrate") or {}).get("commit") or
                (d.get("fillrate") or {}).get("version")}
        fact.update({k: v for k, v in (d.get("environment") or {}).items() if k != "DISPLAY"})
        facts.append(fact)
    keys = sorted(set().union(*facts))
    return [(key, [f.get(key) for f in facts]) for key in keys
            if len({repr(f.get(key)) for f in facts}) > 1]


def table(rows):
    widths = [max(len(row[i]) for row in rows) for i in range(len(rows[0]))]
    return ["  ".join(cell.ljust(w) for cell, w in zip(row, widths)).rstrip() for row in rows]


def compare_lines(datasets, paths):
    labels = names(datasets, paths)
    lines = ["Files (each compared with the first):"]
    for label, path, d in zip(labels, paths, datasets):
        lines.append("  %s: %s, %s" % (path, label, d.get("created", "undated")))
    for key, values in differences(datasets):
        lines.append("  differ in %s: %s" % (key, ", ".join(str(v) for v in values)))
    needed = stats.runs_needed()
    for program in PROGRAMS:
        sets = [results.scores(d, program.name) for d in datasets]
        if not any(sets):
            continue
        lines += ["", "%s (%s; higher is faster)" % (program.name, program.unit)]
        rows = [["file", "median", "runs", "ratio", "95% interval", "p", "verdict"]]
        base = sets[0]
        for label, scores in zip(labels, sets):
            if not scores:
                rows.append([label, "-", "0", "", "", "", "no sound run"])
                continue
            median = stats.summarize(scores).median
            if scores is base:
                rows.append([label, "%.4g" % median, str(len(scores)), "1", "", "", "(baseline)"])
                continue
            if not base:
                rows.append([label, "%.4g" % median, str(len(scores)), "", "", "",
                             "the first file has no sound run"])
                continue
            c = stats.compare(base, scores)
            verdict = c.verdict
            if verdict == stats.TOO_FEW:
                verdict += " (%d and %d runs; needs %d of each)" % (len(base), len(scores), needed)
            rows.append([label, "%.4g" % median, str(len(scores)), "%.3f" % c.ratio,
                         "%.3f to %.3f" % (c.low, c.high),
                         "" if c.p_value is None else "%.3f" % c.p_value, verdict])
        lines += ["  " + line for line in table(rows)]
    lines += ["", "ratio: median over the first file's median; interval: 95%%, bootstrap over "
              "the runs; p: Mann-Whitney U test, a verdict below %g" % stats.ALPHA]
    return lines
