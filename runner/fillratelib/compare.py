"""fillrate compare: each side against the first, per program. A side is
one configuration of one results file. Two configurations of one file
ran interleaved in rounds, so their runs are paired by round; sides from
different files are not paired."""
import os
import statistics
from typing import NamedTuple

from . import stats, wording
from .report import PROGRAMS


class CompareError(Exception):
    pass


class Side(NamedTuple):
    results: object        # results.Results
    configuration: object  # results.Configuration
    path: str
    label: str


def file_names(paths):
    """Each path by its file name, with as many of its folders as it takes
    to tell apart files of one name."""
    parts = [os.path.normpath(os.path.abspath(p)).split(os.sep) for p in paths]
    names = []
    for i, path in enumerate(paths):
        depth = 1
        while depth < len(parts[i]) and sum(
                1 for j, other in enumerate(parts) if j != i and
                other[-depth:] == parts[i][-depth:] and other != parts[i]):
            depth += 1
        names.append(os.path.join(*parts[i][-depth:]))
    return names


def sides(loaded, paths):
    if len(loaded) == 1 and len(loaded[0].configurations) == 1:
        raise CompareError("%s holds one configuration: compare it with another file, or run "
                           "fillrate run with two or more --config" % paths[0])
    for data, path in zip(loaded, paths):
        if not any(run.ok for run in data.runs):
            raise CompareError("no sound run in %s" % path)
    names = file_names(paths)
    found = []
    for data, path, name in zip(loaded, paths, names):
        for c in data.configurations:
            label = data.label(c)
            if len(loaded) > 1 and len(data.configurations) > 1:
                label = "%s (%s)" % (label, name)
            found.append(Side(data, c, path, label))
    labels = [s.label for s in found]
    return [s._replace(label="%s (%s)" % (s.label, names[paths.index(s.path)]))
            if labels.count(s.label) > 1 and len(loaded) > 1 else s for s in found]


def _state_facts(side):
    """The state of the machine over a side's runs, as a few comparable
    words: the CPU governor, and the median clock of each GPU."""
    runs = [r for r in side.results.runs if r.configuration == side.configuration.name]
    facts, clocks = {}, {}
    governors = {((r.state_before or {}).get("cpu") or {}).get("governor") for r in runs} - {None}
    if governors:
        facts["CPU governor"] = ", ".join(sorted(governors))
    for r in runs:
        for gpu in (r.state_before or {}).get("gpus", []):
            if gpu.get("clock_mhz"):
                clocks.setdefault("%s clock (MHz)" % gpu.get("card"), []).append(gpu["clock_mhz"])
            if gpu.get("power_level"):
                facts["%s power level" % gpu.get("card")] = gpu["power_level"]
    for key, values in clocks.items():
        facts[key] = "%g" % statistics.median(values)
    return facts


def _facts(side):
    c, data = side.configuration, side.results
    fact = {"vsync off": data.vsync_off, "GL renderer": c.gl.get("renderer"),
            "GL version": c.gl.get("version"),
            "fillrate": data.fillrate.get("commit") or data.fillrate.get("version"),
            "driver files": ", ".join("%s%s" % (f.get("path"), " (%s)" % f["build_id"][:12]
                                                 if f.get("build_id") else "")
                                      for f in c.driver_files) or None}
    fact.update({k: v for k, v in c.environment.items() if k != "DISPLAY"})
    fact.update(_state_facts(side))
    return fact


def differences(found):
    """What differs between the sides: environment, GL strings, driver
    files, state."""
    facts = [_facts(s) for s in found]
    keys = sorted(set().union(*facts))
    return [(key, [f.get(key) for f in facts]) for key in keys
            if len({repr(f.get(key)) for f in facts}) > 1]


def table(rows):
    widths = [max(len(row[i]) for row in rows) for i in range(len(rows[0]))]
    return ["  ".join(cell.ljust(w) for cell, w in zip(row, widths)).rstrip() for row in rows]


def _row(base, side, program):
    scores = side.results.scores(program.name, side.configuration.name)
    if not scores:
        return [side.label, "-", "0", "", "", "", "no sound run"]
    median = "%.4g" % stats.summarize(scores).median
    if side is base:
        return [side.label, median, str(len(scores)), "1", "", "", "(baseline)"]
    if side.results is base.results:
        pairs = side.results.paired_scores(program.name, base.configuration.name,
                                           side.configuration.name)
        if not pairs:
            return [side.label, median, str(len(scores)), "", "", "", "no round with both"]
        v = wording.verdict(stats.compare_paired(pairs))
        return [side.label, median, v.samples, v.ratio, v.interval, v.p, v.verdict]
    base_scores = base.results.scores(program.name, base.configuration.name)
    if not base_scores:
        return [side.label, median, str(len(scores)), "", "", "", "the first has no sound run"]
    v = wording.verdict(stats.compare_unpaired(base_scores, scores))
    return [side.label, median, str(len(scores)), v.ratio, v.interval, v.p, v.verdict]


def compare_lines(loaded, paths):
    found = sides(loaded, paths)
    one_file = len(loaded) == 1
    lines = ["Configurations of %s (each compared with the first, paired by round):" % paths[0]
             if one_file else "Files (each compared with the first):"]
    for side in found:
        data = side.results
        what = ", ".join(filter(None, (
            side.path if not one_file else None,
            data.label() if one_file else None,
            data.created,
            None if data.complete else "incomplete (%s)" % (data.stopped or "stopped"))))
        lines.append("  %s: %s" % (side.label, what))
    for key, values in differences(found):
        lines.append("  differ in %s: %s" % (key, ", ".join(str(v) for v in values)))
    for program in PROGRAMS:
        if not any(s.results.scores(program.name, s.configuration.name) for s in found):
            continue
        lines += ["", "%s (%s; higher is faster)" % (program.name, program.unit)]
        rows = [["side", "median", "runs", "ratio", "95% interval", "p", "verdict"]]
        rows += [_row(found[0], side, program) for side in found]
        lines += ["  " + line for line in table(rows)]
    across = [s for s in found if s.results is not found[0].results]
    if across:
        lines += ["", wording.across_files([key for key, _ in differences([found[0]] + across)])]
    lines += ["", wording.statistics_note()]
    return lines
