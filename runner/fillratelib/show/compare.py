"""fillrate compare: a verdicts.Record rendered as fillrate compare
prints it, as text or as a Markdown comment for a merge request (its JSON
is the record's own)."""
import re

from ..base import console
from ..machine import bound
from ..verdict import answer, gate, wording


def table(rows):
    widths = [max(len(row[i]) for row in rows) for i in range(len(rows[0]))]
    return ["  ".join(cell.ljust(w) for cell, w in zip(row, widths)).rstrip() for row in rows]


def text_lines(record):
    """The record as fillrate compare prints it."""
    one_file = record.paired
    lines = answer.lines(record) + [""]
    lines += ["Configurations of %s (each compared with the first, paired by round):"
             % record.sides[0].path if one_file else "Files (each compared with the first):"]
    for side in record.sides:
        data = side.results
        what = ", ".join(filter(None, (
            side.path if not one_file else None,
            "%s @ %s" % (side.configuration.gl.get("renderer"), data.host.get("name"))
            if one_file else None,
            data.created,
            None if data.complete else "incomplete (%s)" % (
                data.stopped or "still running, or ended without clean-up"))))
        lines.append("  %s: %s" % (side.label, what))
    labels = [side.label for side in record.sides]
    for fact, values in record.differences:
        lines.append("  differ in %s: %s" % (fact, wording.differs(values, labels)))
    lines += ["  " + wording.repeat(path, earlier) for path, earlier in record.repeats]
    for path, w in record.file_warnings:
        lines.append("  warning (%s): %s" % (path, w.text))
    for program in record.programs:
        lines += ["", "%s (%s; higher is faster)" % (program.program.name, program.program.unit)]
        rows = [list(wording.CELLS)] + [wording.cells(row) for row in program.rows]
        if all(row.watts for row in program.rows):   # a column where every side has it
            rows = [cells + [extra] for cells, extra in zip(rows, ["per W"] + [
                "%.4g" % (row.median / row.watts) for row in program.rows])]
        lines += ["  " + line for line in table(rows)]
        lines += ["  " + line for line in bound.side_lines(record.sides, program.program)]
        lines += ["  warning (%s): %s" % (w.side, w.words()) for w in program.warnings]
    if record.across_files:
        lines += ["", record.across_files]
    lines += ["", wording.statistics_note()]
    if record.gate:
        lines += [""] + gate.lines(record.gate)
    return lines


# Every character that CommonMark, or GitHub's and GitLab's Markdown (math,
# strikethrough), gives a meaning inside a line; and an @ before a name,
# which mentions someone.
MARKDOWN = {ord(c): "\\" + c for c in "\\`*_{}[]()<>#!|~&$"}
MENTION = re.compile(r"@(?=\w)")


def markdown_cell(text):
    """Text from a file as it reads in Markdown: shown, never obeyed."""
    return MENTION.sub(r"\\@", console.shown(text).translate(MARKDOWN)).strip()


def markdown_lines(record):
    """The record as a Markdown comment for a merge request or a review."""
    lines = ["**fillrate compare**: " + ("the configurations of %s, paired by round"
                                         % markdown_cell(record.sides[0].path)
                                         if record.paired else "files, unpaired"), ""]
    lines += ["- " + markdown_cell(line) for line in answer.lines(record)] + [""]
    for side in record.sides:
        data = side.results
        lines.append("- **%s**: %s @ %s, %s%s" % (
            markdown_cell(side.label), markdown_cell(side.configuration.gl.get("renderer")),
            markdown_cell(data.host.get("name")), markdown_cell(data.created),
            "" if data.complete else ", incomplete"))
    labels = [side.label for side in record.sides]
    for fact, values in record.differences:
        lines.append("- differ in %s: %s" % (markdown_cell(fact), ", ".join(
            "%s \\(%s\\)" % (markdown_cell(wording.value(v)), markdown_cell(side))
            for v, side in zip(values, labels))))
    lines += ["- " + markdown_cell(wording.repeat(path, earlier))
              for path, earlier in record.repeats]
    for _, w in record.file_warnings:
        lines.append("- warning: %s" % markdown_cell(w.text))
    for program in record.programs:
        lines += ["", "#### %s (%s; higher is faster)" % (program.program.name,
                                                          program.program.unit),
                  "", "| " + " | ".join(wording.CELLS) + " |", "|---|---:|---:|---:|---:|---|---:|---|"]
        lines += ["| " + " | ".join(markdown_cell(cell) for cell in wording.cells(row)) + " |"
                  for row in program.rows]
        limits = bound.side_lines(record.sides, program.program)
        if program.warnings or limits:
            lines.append("")
            lines += ["- " + markdown_cell(line) for line in limits]
            lines += ["- warning (%s): %s" % (markdown_cell(w.side), markdown_cell(w.words()))
                      for w in program.warnings]
    if record.across_files:
        lines += ["", markdown_cell(record.across_files)]
    if record.gate:
        gate_lines = gate.lines(record.gate)
        lines += ["", "**%s**" % markdown_cell(gate_lines[0]), ""]
        lines += ["- " + markdown_cell(line.strip()) for line in gate_lines[1:]]
    return lines
