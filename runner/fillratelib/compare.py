"""fillrate compare: each side against the first, per program. A side is
one configuration of one results file. Two configurations of one file
ran interleaved in rounds, so their runs are paired by round; sides from
different files are not paired."""
import os
import re
import statistics
from typing import NamedTuple

from . import checks, drivers, gate, results, stats, wording
from .report import PROGRAMS

SCHEMA = "fillrate-verdicts"
VERSION = 1
NUMBERS = re.compile(r"[0-9]+(\.[0-9]+)?")


class CompareError(Exception):
    pass


class Side(NamedTuple):
    results: object        # results.Results
    configuration: object  # results.Configuration
    path: str
    label: str


def file_names(paths):
    """Each path by its file name, with as many of its folders as it takes
    to tell apart files of one name, and a file given twice by its place
    among the files (#1, #2)."""
    parts = [os.path.normpath(os.path.abspath(p)).split(os.sep) for p in paths]
    names = []
    for i, path in enumerate(paths):
        depth = 1
        while depth < len(parts[i]) and sum(
                1 for j, other in enumerate(parts) if j != i and
                other[-depth:] == parts[i][-depth:] and other != parts[i]):
            depth += 1
        name = os.path.join(*parts[i][-depth:])
        if parts.count(parts[i]) > 1:
            name += " #%d" % (i + 1)
        names.append(name)
    return names


def sides(loaded, paths):
    if len(loaded) == 1 and len(loaded[0].configurations) == 1:
        raise CompareError("%s holds one configuration: compare it with another file, or run "
                           "fillrate run with two or more --config" % paths[0])
    for data, path in zip(loaded, paths):
        if not any(run.ok for run in data.runs):
            raise CompareError("no sound run in %s" % path)
    found, names = [], []
    for data, path, name in zip(loaded, paths, file_names(paths)):
        for c in data.configurations:
            label = data.label(c)
            if len(loaded) > 1 and len(data.configurations) > 1:
                label = "%s (%s)" % (label, name)
            found.append(Side(data, c, path, label))
            names.append(name)
    labels = [s.label for s in found]
    return [s._replace(label="%s (%s)" % (s.label, name))
            if labels.count(s.label) > 1 and len(loaded) > 1 else s
            for s, name in zip(found, names)]


def _state_facts(side):
    """The state of the machine over a side's runs, as a few comparable
    words: the CPU governor, each GPU's power level, and the median of the
    clocks its runs are judged by (checks.run_clocks)."""
    runs = [r for r in side.results.runs if r.configuration == side.configuration.name]
    facts, clocks = {}, {}
    governors = {((r.state_before or {}).get("cpu") or {}).get("governor") for r in runs} - {None}
    if governors:
        facts["CPU governor"] = ", ".join(sorted(governors))
    for r in runs:
        for gpu in (r.state_before or {}).get("gpus", []):
            if gpu.get("power_level"):
                facts["%s power level" % gpu.get("card")] = gpu["power_level"]
        under_load, found = checks.run_clocks(r)
        for card, _, mhz in found:
            clocks.setdefault("%s clock %s (MHz)" % (card, "under load" if under_load
                                                      else "before the runs"), []).append(mhz)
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
    fact.update({k: v for k, v in c.assignments.items() if k not in c.environment})
    fact["programs folder"] = c.programs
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


def _same_driver(base, side):
    """Whether the side drew with the first's driver builds although the
    two chose the driver differently: a build that did not take."""
    a, b = base.configuration, side.configuration
    return checks.same_driver_warning(a, b, drivers.same_driver(a, b)) is not None


def _lost(base, side, program):
    """Rounds that the side and the first lost to failed runs: counted once
    where a round is lost to both, as when they are paired."""
    lost = [set(s.results.lost_rounds(program, s.configuration.name)) for s in (base, side)]
    return len(lost[0] | lost[1]) if side.results is base.results else len(lost[0]) + len(lost[1])


def _row(base, side, program):
    """A side's row for a program: its figures and its comparison with the
    first side (a stats.Comparison, or None), and what the gate needs."""
    scores = side.results.scores(program.name, side.configuration.name)
    row = {"side": side.label, "runs": len(scores),
           "median": stats.summarize(scores).median if scores else None,
           "comparison": None, "note": None}
    found = None
    if not scores:
        row["note"] = "no sound run"
    elif side is base:
        row["note"] = "(baseline)"
    elif side.results is base.results:
        pairs = side.results.paired_scores(program.name, base.configuration.name,
                                           side.configuration.name)
        if pairs:
            found = stats.compare_paired(pairs)
        else:
            row["note"] = "no round with both"
    else:
        base_scores = base.results.scores(program.name, base.configuration.name)
        if base_scores:
            found = stats.compare_unpaired(base_scores, scores)
        else:
            row["note"] = "the first has no sound run"
    if found is not None:
        row["comparison"] = results.comparison_record(found, base.label)
    return row, found


def _cells(row):
    if row["median"] is None:
        return [row["side"], "-", "0", "", "", "", row["note"]]
    median = "%.4g" % row["median"]
    if row["note"] == "(baseline)":
        return [row["side"], median, str(row["runs"]), "1", "", "", row["note"]]
    if row["comparison"] is None:
        return [row["side"], median, str(row["runs"]), "", "", "", row["note"]]
    v = wording.verdict(results.comparison_from_record(row["comparison"]))
    runs = v.samples if row["comparison"]["paired"] else str(row["runs"])
    return [row["side"], median, runs, v.ratio, v.interval, v.p, v.verdict]


def _warnings(found, program):
    """The warnings the sides' files hold about this program's figures:
    each configuration's own, and its runs', once each (a run's with how
    many runs said the like)."""
    others = [p.name for p in PROGRAMS if p is not program]
    found_warnings = []
    for side in found:
        texts = [w for w in side.configuration.warnings
                 if program.name in w or not any(o in w for o in others)]
        seen = {}
        for run in side.results.runs:
            if run.program == program.name and run.configuration == side.configuration.name:
                for w in run.warnings:
                    key = NUMBERS.sub("#", w)
                    first, count = seen.get(key, (w, 0))
                    seen[key] = (first, count + 1)
        found_warnings += [{"side": side.label, "program": program.name, "text": w, "runs": None}
                           for w in texts]
        found_warnings += [{"side": side.label, "program": program.name, "text": w, "runs": n}
                           for w, n in seen.values()]
    return found_warnings


def verdicts(loaded, paths, threshold_percent=None, bisect=False):
    """The comparison of these results files (loaded from `paths`) as one
    record: the sides, what differs between them, each program's rows with
    each side's comparison against the first, the warnings the files hold,
    and with a threshold the gate. compare prints it as text, JSON or
    Markdown, and run keeps it in its file."""
    found = sides(loaded, paths)
    one_file = len(loaded) == 1
    record = {"schema": SCHEMA, "version": VERSION, "paired": one_file,
              "sides": [], "differences": [], "file_warnings": [], "programs": [],
              "across_files": None, "gate": None}
    for side in found:
        data = side.results
        record["sides"].append({
            "side": side.label, "file": side.path, "configuration": side.configuration.name,
            "renderer": side.configuration.gl.get("renderer"), "host": data.host.get("name"),
            "created": data.created, "complete": data.complete, "stopped": data.stopped})
    record["differences"] = [{"fact": key, "values": values} for key, values in differences(found)]
    for data, path in zip(loaded, paths):
        record["file_warnings"] += [{"file": path, "text": w} for w in data.warnings]
    checks_found = []
    for program in PROGRAMS:
        if not any(s.results.scores(program.name, s.configuration.name) for s in found):
            continue
        rows = []
        for side in found:
            row, comparison = _row(found[0], side, program)
            rows.append(row)
            if threshold_percent is not None and side is not found[0]:
                checks_found.append(gate.check(
                    program.name, side.label, found[0].label, comparison, threshold_percent,
                    _lost(found[0], side, program.name), _same_driver(found[0], side)))
        record["programs"].append({"program": program.name, "unit": program.unit, "rows": rows,
                                   "warnings": _warnings(found, program)})
    across = [s for s in found if s.results is not found[0].results]
    if across:
        record["across_files"] = wording.across_files(
            [key for key, _ in differences([found[0]] + across)])
    if threshold_percent is not None:
        record["gate"] = gate.record(checks_found, threshold_percent, bisect)
    return record


def text_lines(record):
    """The record as fillrate compare prints it."""
    one_file = record["paired"]
    lines = ["Configurations of %s (each compared with the first, paired by round):"
             % record["sides"][0]["file"] if one_file else "Files (each compared with the first):"]
    for side in record["sides"]:
        what = ", ".join(filter(None, (
            side["file"] if not one_file else None,
            "%s @ %s" % (side["renderer"], side["host"]) if one_file else None,
            side["created"],
            None if side["complete"] else "incomplete (%s)" % (
                side["stopped"] or "still running, or ended without clean-up"))))
        lines.append("  %s: %s" % (side["side"], what))
    for difference in record["differences"]:
        lines.append("  differ in %s: %s" % (difference["fact"],
                                            ", ".join(str(v) for v in difference["values"])))
    for w in record["file_warnings"]:
        lines.append("  warning (%s): %s" % (w["file"], w["text"]))
    for program in record["programs"]:
        lines += ["", "%s (%s; higher is faster)" % (program["program"], program["unit"])]
        rows = [["side", "median", "runs", "ratio", "95% interval", "p", "verdict"]]
        rows += [_cells(row) for row in program["rows"]]
        lines += ["  " + line for line in table(rows)]
        lines += ["  warning (%s): %s%s" % (w["side"], w["text"], "" if not w["runs"] or
                                             w["runs"] == 1 else " (%d runs)" % w["runs"])
                  for w in program["warnings"]]
    if record["across_files"]:
        lines += ["", record["across_files"]]
    lines += ["", wording.statistics_note()]
    if record["gate"]:
        lines += [""] + gate.lines(record["gate"])
    return lines


def _markdown_cell(text):
    return str(text).replace("\\", "\\\\").replace("|", "\\|").replace("\n", " ").strip()


def markdown_lines(record):
    """The record as a Markdown comment for a merge request or a review."""
    lines = ["**fillrate compare**: " + ("the configurations of `%s`, paired by round"
                                         % _markdown_cell(record["sides"][0]["file"])
                                         if record["paired"] else "files, unpaired"), ""]
    for side in record["sides"]:
        lines.append("- **%s**: %s @ %s, %s%s" % (
            _markdown_cell(side["side"]), _markdown_cell(side["renderer"]),
            _markdown_cell(side["host"]), _markdown_cell(side["created"]),
            "" if side["complete"] else ", incomplete"))
    for difference in record["differences"]:
        lines.append("- differ in %s: %s" % (_markdown_cell(difference["fact"]), ", ".join(
            _markdown_cell(v) for v in difference["values"])))
    for w in record["file_warnings"]:
        lines.append("- warning: %s" % _markdown_cell(w["text"]))
    for program in record["programs"]:
        lines += ["", "#### %s (%s; higher is faster)" % (program["program"], program["unit"]),
                  "", "| side | median | runs | ratio | 95% interval | p | verdict |",
                  "|---|---:|---:|---:|---|---:|---|"]
        lines += ["| " + " | ".join(_markdown_cell(cell) for cell in _cells(row)) + " |"
                  for row in program["rows"]]
        if program["warnings"]:
            lines.append("")
            lines += ["- warning (%s): %s" % (_markdown_cell(w["side"]), _markdown_cell(w["text"]))
                      for w in program["warnings"]]
    if record["across_files"]:
        lines += ["", _markdown_cell(record["across_files"])]
    if record["gate"]:
        gate_lines = gate.lines(record["gate"])
        lines += ["", "**%s**" % _markdown_cell(gate_lines[0]), ""]
        lines += ["- " + _markdown_cell(line.strip()) for line in gate_lines[1:]]
    return lines


def compare_lines(loaded, paths):
    return text_lines(verdicts(loaded, paths))
