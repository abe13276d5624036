"""fillrate report: one HTML page that needs nothing else (no network, no
script; its charts inline SVG) for the results files given: each session
with what drew, its verdicts, its runs in the order they happened beside
the machine's state, and its warnings; a fleet of machines or GPUs ranked
per program; and the history of each machine and GPU that has several
files. It writes HTML only: the figures come from verdicts, fleet and
stats, the charts from plot. Every cell and string is escaped where the
page is built, unless it is Markup the page made itself."""
import html
import os

from ..base import console, output, signals
from ..machine import bound, gpu
from ..record import results
from . import compare, fleet, plot
from ..verdict import answer, checks, history, stats, verdicts, wording
from ..base.programs import PROGRAMS

STYLE = """
:root { color-scheme: light dark; }
body { font-family: sans-serif; margin: 2em auto; max-width: 76em; padding: 0 1em;
       color: #222; background: #fff; overflow-wrap: break-word; }
h1 { font-size: 1.6em; } h2 { font-size: 1.3em; margin-top: 2em; } h3 { font-size: 1.1em; }
table { border-collapse: collapse; margin: 0.5em 0; display: block; max-width: 100%;
        overflow-x: auto; }
td, th { border: 1px solid #ccc; padding: 0.2em 0.6em; text-align: left; vertical-align: top; }
th { background: #f0f0f0; } td.number { text-align: right; font-variant-numeric: tabular-nums; }
.warning { color: #8a4a00; } .untrusted, .undetected { color: #666; }
.incomplete { color: #b00020; }
figure { margin: 0.5em 0; } figure svg { max-width: 100%; height: auto; }
details > summary { cursor: pointer; font-weight: bold; font-size: 1.2em; margin: 1em 0; }
code { font-size: 0.95em; overflow-wrap: anywhere; }
@media (prefers-color-scheme: dark) {
  body { color: #ddd; background: #121212; }
  td, th { border-color: #555; } th { background: #2a2a2a; }
  .warning { color: #ffb86b; } .untrusted, .undetected { color: #aaa; }
  .incomplete { color: #ff8080; }
  figure svg { background: #fff; border-radius: 2px; }
}
@media screen and (max-width: 40em) {
  td, th { overflow-wrap: anywhere; }
  table.cards, .cards tbody, .cards tr, .cards td { display: block; }
  .cards tr:first-child { display: none; }
  .cards tr { border: 1px solid #ccc; margin: 0.5em 0; }
  .cards td { border: none; overflow-wrap: anywhere; }
  .cards td.number { text-align: left; }
  .cards td::before { content: attr(data-label) ": "; font-weight: bold; }
}
@media print {
  body { max-width: none; margin: 0; color: #000; background: #fff; font-size: 10pt; }
  details::details-content { content-visibility: visible; display: contents; }
  details > summary { list-style: none; }
  table { display: table; overflow: visible; width: 100%; }
  td, th { overflow-wrap: anywhere; }
  tr, figure { break-inside: avoid; }
  h2, h3, h4 { break-after: avoid; }
}
"""


# Above this many files the page lists the sessions in one table, without
# their runs' charts (fillrate report FILE draws one whole), and draws the
# first HISTORY_CHARTS histories: it stays a page a browser opens at once.
SESSIONS_IN_FULL = 12
HISTORY_CHARTS = 12
FILES_LISTED = 3   # above this many, the files' list folded away


class PageError(Exception):
    pass


class Markup(str):
    """HTML the page made itself, which goes into the page as it is."""


def e(text):
    """Text, from a file or not, as HTML, shown and never obeyed: markup
    escaped, control characters and the marks that reorder text spelled
    out, and text written right to left isolated (<bdi>), so that it
    cannot turn the text around it. Markup goes in as it is."""
    if isinstance(text, Markup):
        return text
    text = html.escape(console.shown("" if text is None else text), quote=True)
    return Markup("<bdi>%s</bdi>" % text if console.right_to_left(text) else text)


# The files ------------------------------------------------------------------

def inputs(names):
    """The results files that the arguments name: files, and the .json
    files of folders, each once (by its real path); (loaded, paths,
    skipped), where skipped says of each JSON file of a folder that is no
    results file, and each file named again, why it was left out. Of more
    than SESSIONS_IN_FULL files only what the page shows of each is kept."""
    found, skipped, seen = [], [], {}
    for name in names:
        signals.check()
        if os.path.isdir(name):
            try:
                listed = sorted(entry for entry in os.listdir(name)
                                if entry.endswith(".json") and not entry.startswith("."))
            except OSError as error:
                raise PageError("cannot read the folder %s: %s" % (name, error.strerror)) \
                    from None
            paths = [(os.path.join(name, entry), False) for entry in listed]
        else:
            paths = [(name, True)]
        for path, named in paths:
            real = os.path.realpath(path)
            if real in seen:
                found.append((path, named, "%s: the same file as %s, read once"
                              % (path, seen[real])))
                continue
            seen[real] = path
            found.append((path, named, None))
    light = sum(1 for _, _, again in found if again is None) > SESSIONS_IN_FULL
    loaded, paths = [], []
    for path, named, again in found:
        if again:
            skipped.append(again)
            continue
        try:
            data = results.load(path)
        except results.ResultsError as error:
            if named:
                raise
            skipped.append(str(error))
            continue
        loaded.append(lightened(data) if light else data)
        paths.append(path)
    if not loaded:
        raise PageError("no results file in %s" % ", ".join(names))
    return loaded, paths, skipped


def lightened(data):
    """A file as a page of many files shows it (its row, its place in the
    fleet and its history): its runs without their output and the
    machine's state around them, its configurations without their windows,
    display and variables."""
    for run in data.runs:
        run.stdout = run.stderr = ""
        run.started = run.ended = run.state_before = run.state_after = run.state_during = None
        run.report = run.report and {"score": run.report.get("score")}
    for c in data.configurations:
        c.windows, c.display, c.environment, c.renderer_ids = {}, {}, {}, None
    data.render_nodes, data.schedule = [], {}
    return data


def _table(head, rows, numbers=()):
    """An HTML table of these cells, each escaped unless it is Markup,
    under a head row of header cells, or without one (`head` None) with
    each row's first cell its header; the columns named in `numbers`
    right-aligned."""
    # Below a phone's width a table with a head row is a card a row, each
    # cell labelled by its column.
    lines = ['<table class="cards">' if head else "<table>"]
    if head:
        lines.append("<tr>" + "".join('<th scope="col">%s</th>' % e(h) for h in head) + "</tr>")
    for row in rows:
        lines.append("<tr>" + "".join(
            '<th scope="row">%s</th>' % e(cell) if not head and i == 0
            else '<td class="number" data-label="%s">%s</td>' % (e(head[i]), e(cell))
            if head and head[i] in numbers
            else '<td data-label="%s">%s</td>' % (e(head[i]), e(cell)) if head
            else "<td>%s</td>" % e(cell) for i, cell in enumerate(row)) + "</tr>")
    return lines + ["</table>"]


class _Charts:
    """The page's charts and sections, counted so that each one's ids are
    its own: a browser looks every reference up among the whole page's
    ids."""
    drawn = 0
    sections = {}


def _figure(figure):
    _Charts.drawn += 1
    return '<figure id="chart-%d">%s</figure>' % (_Charts.drawn,
                                                  plot.svg(figure, "c%d-" % _Charts.drawn))


def _section(name, lines):
    """Lines as a section with an anchor of its own (name, numbered where
    the page has several)."""
    _Charts.sections[name] = _Charts.sections.get(name, 0) + 1
    anchor = name if name in ("fleet", "sessions") else "%s-%d" % (name, _Charts.sections[name])
    return ['<section id="%s">' % anchor] + lines + ["</section>"]


# One session -----------------------------------------------------------------

def _what_drew(data):
    host = data.host
    rows = [["host", "%s: %s, %s cores, %s" % (host.get("name"), host.get("cpu"),
                                               host.get("cores"), host.get("kernel"))],
            ["display", "%s %s (%s)" % (data.display.get("server"), data.display.get("DISPLAY"),
                                        data.display.get("why"))],
            ["vsync", "off for the runs" if data.vsync_off else "left at the platform's"
             if data.vsync_off is False else "not recorded"],
            ["fillrate", data.fillrate.get("commit") or data.fillrate.get("version")]]
    for c in data.configurations:
        where = "" if len(data.configurations) == 1 else " (%s)" % c.name
        rows.append(["GL%s" % where, "%s; %s; %s%s" % (
            c.gl.get("vendor"), c.gl.get("renderer"), c.gl.get("version"),
            "; a software rasteriser" if c.gl.get("software_rasteriser") else "")])
        if c.gpu:
            rows.append(["drew on%s" % where, gpu.drew_on(c.gpu, c.gl.get("renderer"))])
        if len(data.configurations) > 1:
            # Its folder of programs where the configurations' differ: as run said it.
            folders = {other.programs for other in data.configurations}
            rows.append(["set%s" % where, " ".join(
                ["%s=%s" % kv for kv in c.assignments.items()]
                + (["--programs=%s" % c.programs] if c.programs and len(folders) > 1 else []))
                or "(nothing changed)"])
        if c.failure:
            rows.append(["cannot draw%s" % where, c.failure.get("why")])
        files = ["%s%s" % (f.get("path"), " (build-id %s)" % f["build_id"] if f.get("build_id")
                           else "") for f in c.driver_files]
        if files:
            rows.append(["driver files%s" % where, Markup("<br>".join(e(f) for f in files))])
        for program, window in sorted(c.windows.items()):
            rows.append(["%s window%s" % (program, where),
                         "framebuffer %s, score counts %s, empty swap %s ms" % (
                             "x".join(map(str, window.get("framebuffer_size") or [])),
                             "x".join(map(str, window.get("counted_size") or [])),
                             window.get("empty_swap_ms"))])
    return ["<h3>What drew</h3>"] + _table(None, rows)


def _verdict_rows(data, program, record):
    """The session's figures for a program: the rows of the verdict record
    of a session of several configurations, else its summary."""
    if record is not None:
        found = record.program(program.name)
        return [_greyed(wording.cells(row), row) for row in found.rows] if found else []
    s = stats.summarize(data.scores(program.name))
    if s is None:
        why = sorted({r.failure or "failed" for r in data.runs
                      if r.program == program.name and not r.ok})
        return [[data.label(), "-", "0", "", "", "", "", "no sound run" + (
            ": " + "; ".join(why) if why else "")]]
    return [[data.label(), "%.4g" % s.median, str(s.runs), "", "", "", "",
             "min %.4g, max %.4g, spread %.1f%%" % (s.minimum, s.maximum, s.spread_percent)]]


def _greyed_change(text, row):
    """A row's change, greyed where its verdict found none."""
    found = row.comparison is not None and row.comparison.verdict in (stats.FASTER, stats.SLOWER)
    return Markup('<span class="undetected">%s</span>' % e(text)) if text and not found else text


def _greyed(cells, row):
    """A row's cells, its change greyed where its verdict found none."""
    at = wording.CELLS.index("change")
    return cells[:at] + [_greyed_change(cells[at], row)] + cells[at + 1:]


def session_section(data, path):
    signals.check()
    lines = ["<h2>%s</h2>" % e(path),
             "<p>%s%s</p>" % (e(data.created), "" if data.complete else
                              ' <span class="incomplete">incomplete (%s)</span>'
                              % e(data.stopped or "still running, or ended without clean-up"))]
    lines += _what_drew(data)
    for w in data.warnings:
        lines.append('<p class="warning">warning: %s</p>' % e(w.text))
    found = fleet.session_sides(data, path)
    record = verdicts.build([data], [path]) if len(data.configurations) > 1 else None
    for program in PROGRAMS:
        if not any(r.program == program.name for r in data.runs):
            continue
        lines.append("<h3>%s (%s; higher is faster)</h3>" % (e(program.name), e(program.unit)))
        lines += _table(wording.CELLS, _verdict_rows(data, program, record),
                        numbers=("median", "ratio", "change", "p"))
        rates = [(c.name, s.median / w) for c in data.configurations
                 for s, w in [(stats.summarize(data.scores(program.name, c.name)),
                               data.watts(program.name, c.name))] if s and w]
        if rates:
            lines.append("<p>Per W of the GPU that drew, as it read its power under load: %s "
                         "%s per W.</p>" % (e(", ".join("%s %.4g" % rate for rate in rates)),
                                            e(program.unit)))
        for line in bound.side_lines(found, program):
            lines.append("<p>%s</p>" % e(line))
        lines.append(_figure(plot.runs_figure(data, [program])))
        ratios = plot.ratios_figure(data, [program])
        if ratios is not None:
            lines.append(_figure(ratios))
        failed = [r for r in data.runs if r.program == program.name and not r.ok]
        if failed:
            lines += ["<p>Failed runs:</p>"] + _table(
                ["configuration", "round", "attempt", "run", "why"],
                [[r.configuration, str(r.round), str(r.attempt), str(r.run), r.failure or "-"]
                 for r in failed], numbers=("round", "attempt", "run"))
        for w in verdicts.warnings(found, program):
            lines.append('<p class="warning">warning (%s): %s</p>' % (e(w.side), e(w.words())))
    return lines


# A fleet ---------------------------------------------------------------------

def baseline_first(loaded, paths, baseline=None):
    """The files with the baseline first: the file of that path or name,
    else the file with a configuration of that label or name; the first by
    default. PageError where none is."""
    if baseline is None:
        return loaded, paths
    names = verdicts.file_names(paths)
    at = next((i for i, (path, name) in enumerate(zip(paths, names))
               if baseline in (path, name, os.path.basename(path))), None)
    if at is None:
        at = next((i for i, data in enumerate(loaded) for c in data.configurations
                   if baseline in (c.name, data.label(c))), None)
    if at is None:
        raise PageError("--baseline %s names none of the files, nor a configuration of them"
                        % baseline)
    order = [at] + [i for i in range(len(loaded)) if i != at]
    return [loaded[i] for i in order], [paths[i] for i in order]


def fleet_record(loaded, paths):
    """The verdict record of the fleet's files, each against the first (the
    baseline), as fillrate compare gives it; None where it cannot be made."""
    try:
        return verdicts.build(loaded, paths)
    except verdicts.VerdictsError:
        return None


def _fleet_rows(record, program):
    """{(path, configuration): the record's row} of a program."""
    found = record and record.program(program.name)
    if not found:
        return {}
    return {(side.path, side.configuration.name): row
            for side, row in zip(record.sides, found.rows)}


def pin_differs(loaded, paths):
    """A warning where some sides were measured with pinned clocks and
    others not."""
    differ = checks.pin_differs_warning([
        (side.label, side.configuration) for side in fleet.labelled(loaded, paths)])
    return ['<p class="warning">warning: %s</p>' % e(differ.text)] if differ else []


def fleet_section(loaded, paths, record=None):
    lines = ["<h2>The fleet</h2>",
             "<p>Each configuration of each file, ranked per program by its median, the GPUs "
             "and the software rasterisers each among themselves, and each against the "
             "baseline, %s, as <code>fillrate compare</code> of the files gives it (unpaired, "
             "across sessions, as a ratio); a figure that cannot be trusted is marked and "
             "ranked apart.</p>" % e(fleet.system_label(record.sides[0]) if record
                                     else paths[0])]
    lines += ["<h3>The systems</h3>"] + _table(
        ["host", "CPU", "GPU", "driver", "kernel", "display"], fleet.systems(loaded))
    lines += pin_differs(loaded, paths)
    for program in PROGRAMS:
        signals.check()
        entries = fleet.ranked(loaded, paths, program)
        if not entries:
            continue
        lines.append("<h3>%s (%s)</h3>" % (e(program.name), e(program.unit)))
        rows = _fleet_rows(record, program)
        whole, entries = entries, fleet.by_machine(entries)
        folded = len(entries) < len(whole)
        if folded:
            # A machine of several sessions: a row per machine and GPU, its
            # newest session, and every session behind it.
            lines.append("<p>%s: each machine and GPU by its newest session; all %s below."
                         "</p>" % (wording.count(len(entries), "machine"),
                                   wording.count(len(whole), "session")))
        for software in (False, True):
            kind = [entry for entry in entries if (entry.software is not None) is software]
            if kind:
                if software:
                    lines.append("<h4>Software rasterisers: the CPU drew</h4>")
                lines += _fleet_table(kind, rows)
        if folded:
            lines += ["<details>", "<summary>All %s of %s</summary>" % (
                wording.count(len(whole), "session"), e(program.name))]
            lines += _fleet_table(whole, rows) + ["</details>"]
        lines.append(_figure(plot.fleet_figure(program, entries)))
        if len(entries) > plot.FLEET_BARS:
            lines.append("<p>The chart shows the first %d of the %d.</p>"
                         % (plot.FLEET_BARS, len(entries)))
        left_out = fleet.unranked(loaded, paths, program)
        if left_out:
            lines.append("<p>Not ranked: %s.</p>" % ", ".join(
                "%s (%s)" % (e(label), e(why)) for label, why in left_out))
    return lines


def _fleet_table(entries, rows=None):
    """A ranking of fleet entries, those that cannot be trusted unranked,
    each with its verdict against the baseline (rows, from _fleet_rows):
    a system by its short name (the systems table says the rest)."""
    table = []
    for rank, (entry, label) in enumerate(zip(entries, fleet.system_labels(entries)), 1):
        side, s = entry.side, entry.summary
        row = (rows or {}).get((side.path, side.configuration.name))
        v = row and row.comparison and wording.verdict(row.comparison)
        c = row and row.comparison
        ratio = c and ("%.3g×" % c.ratio + (" (%.3g× to %.3g×)" % (c.low, c.high)
                                             if c.p_value is not None else ""))
        against = ["baseline", ""] if row and row.baseline else \
            [_greyed_change(ratio, row), v.verdict] if v else ["", ""]
        table.append([
            str(rank) if entry.untrusted is None else "-", label,
            "%.4g (spread %.1f%%, %s)" % (s.median, s.spread_percent,
                                          wording.count(s.runs, "run"))]
            + against + [Markup('<span class="untrusted">%s</span>' % e(entry.untrusted))
                         if entry.untrusted else ""])
    return _table(["rank", "system", "median", "against the baseline (95% interval)",
                   "verdict", "cannot be trusted"], table,
                  numbers=("median", "against the baseline (95% interval)"))


# A history -------------------------------------------------------------------

def history_section(key, files, chart=True):
    host, gpu = key
    lines = ["<h2>History of %s on %s</h2>" % (e(gpu), e(host)),
             "<p>Its files ordered by driver build. A change is called at a new build, or "
             "where the machine changed under one, only where the sessions on each side agree "
             "with each other and differ by more than %g%%, at %g%% confidence, each session "
             "one sample of its build's level (so that the drift between sessions, its walk "
             "included, is no change); a change with one session alone on a side, the oldest "
             "or the newest, is called at %g%% and stays to confirm.</p>" % (
                 100 * history.MIN_EFFECT, 100 * (1 - history.ALPHA),
                 100 * (1 - history.ALPHA_END))]
    marks = fleet.machine_marks(files)
    if marks:
        lines.append("<p>The machine changed under it: %s.</p>" % "; ".join(
            "before %s, %s" % (e(fleet.build_label(files[i][0])), e(words))
            for i, words in marks))
    for program in PROGRAMS:
        signals.check()
        series = fleet.series(files, program)
        if len(series) < 2:
            continue
        found = fleet.history_changes(series, program)
        lines.append("<h3>%s (%s)</h3>" % (e(program.name), e(program.unit)))
        distrusted = [fleet.distrusted(d, p, program) for d, p, _ in series]
        if any(distrusted):
            lines.append("<p>%s cannot be trusted (%s): drawn hollow, and no part of a "
                         "change.</p>" % (wording.count(sum(map(bool, distrusted)), "session"),
                                          e(next(w for w in distrusted if w))))
        if found:
            lines += _table(["change at", "the build before", "change", "interval",
                             "sessions before", "sessions after", "bisect"], [
                [f.where, fleet.build_label(next(d for d, p, _ in series if p == f.before)),
                 wording.change(f.change.ratio) + ("" if f.confirmed else " (to confirm)"),
                 "%s (%g%%)" % (wording.percent_interval(f.change.low, f.change.high),
                                100 * (1 - (history.ALPHA if f.confirmed else history.ALPHA_END))),
                 str(f.change.before), str(f.change.after),
                 Markup("<code>%s</code>" % e(f.bisect)) if f.bisect else ""] for f in found],
                numbers=("change", "sessions before", "sessions after"))
        else:
            lines.append("<p>No change of more than %g%% in %s.</p>" % (
                100 * history.MIN_EFFECT, wording.count(len(series), "session")))
        if chart:
            lines.append(_figure(plot.history_figure(program, series, found, marks)))
    return lines


def session_headline(record):
    """A session's answer in words, per program: each configuration against
    the first as its verdict has it."""
    said = []
    for found in record.programs:
        for side, row in list(zip(record.sides, found.rows))[1:]:
            c = row.comparison
            who = "%s: %s" % (found.program.name, row.side) if len(found.rows) > 2 \
                else found.program.name
            if c is None or c.p_value is None:
                # The direction so far, why there is no verdict, and what the
                # rounds stand on.
                direction = "%s is %.1f%% %s than %s so far" % (
                    row.side, 100 * abs(c.ratio - 1), "faster" if c.ratio >= 1 else "slower",
                    row.against) if c else "%s against %s" % (row.side, row.against)
                stands = "; ".join(answer.marks(side, record.sides[0], found.program))
                said.append("%s: %s, no verdict: %s%s" % (
                    found.program.name, direction, row.note or wording.verdict(c).verdict,
                    " (%s)" % stands if stands else ""))
            elif c.verdict in (stats.FASTER, stats.SLOWER):
                said.append("%s: %s is %.1f%% %s than %s (%s interval %s, %s)%s" % (
                    found.program.name, row.side, 100 * abs(c.ratio - 1), c.verdict, row.against,
                    wording.level(c), wording.percent_interval(c.low, c.high),
                    wording.count(c.samples[0], "paired round") if c.paired else
                    "%d and %s" % (c.samples[0], wording.count(c.samples[1], "run")),
                    _distrusted(side, record.sides[0], found.program)))
            else:
                said.append("%s: no difference detected (could detect ±%s%%)%s" % (
                    who, wording.percent(c.detectable_percent),
                    _distrusted(side, record.sides[0], found.program)))
    return "; ".join(said) or "no verdict"


def _distrusted(side, base, program):
    """Where a headline's figure cannot be trusted, its words: which sides
    and why."""
    found = {}
    for s in (base, side):
        why = verdicts.untrusted(s, program)
        if why:
            found.setdefault(why, []).append(s.configuration.name)
    return "".join(", not to be trusted (%s: %s)" % (" and ".join(names), why)
                   for why, names in found.items())


def fleet_headline(record, loaded, paths):
    """A fleet's answer in words: per program, the fastest machine's newest
    session that can be trusted, as the table shows it, by its short name,
    as a ratio to the baseline."""
    said = []
    base = fleet.system_label(record.sides[0]) if record else None
    for program in PROGRAMS:
        rows = _fleet_rows(record, program)
        entries = [e for e in fleet.by_machine(fleet.ranked(loaded, paths, program))
                   if e.untrusted is None]
        if not entries:
            continue
        top = entries[0]
        name = fleet.system_label(top.side, len(top.side.results.configurations) > 1)
        row = rows.get((top.side.path, top.side.configuration.name))
        if row is None or row.baseline or row.comparison is None:
            said.append("%s: fastest %s, the baseline" % (program.name, name))
            continue
        c = row.comparison
        said.append("%s: fastest %s, %.3g× %s%s" % (
            program.name, name, c.ratio, base,
            "" if c.verdict in (stats.FASTER, stats.SLOWER) else " (%s)" % (
                "no difference detected" if c.p_value is not None else "no verdict")))
    return "; ".join(said) or "no sound run"


def changes_headline(found):
    """The changes of a page's histories in words, the first few of them."""
    said = []
    for key, files in found:
        host = key[0]
        for program in PROGRAMS:
            series = fleet.series(files, program)
            for f in fleet.history_changes(series, program) if len(series) > 1 else []:
                said.append("%s %s %s at %s%s" % (host, program.name,
                                                  wording.change(f.change.ratio), f.where,
                                                  "" if f.confirmed else " (to confirm)"))
    if not said:
        return None
    shown = said[:HEADLINE_CHANGES]
    return "%s: %s%s" % (wording.count(len(said), "change"), ", ".join(shown),
                         " and %d more" % (len(said) - len(shown)) if len(said) > len(shown)
                         else "")


HEADLINE_CHANGES = 2   # a page's changes named in its headline; the rest below


def one_history(found, loaded):
    """Whether every file is of one history (fleet.histories): one
    machine's, whose history is the page's answer."""
    return bool(found) and len(found) == 1 and len(found[0][1]) == len(loaded)


def headline(loaded, paths, record=None, found=None):
    """The page's answer first: a session's verdicts, a history's changes, a
    fleet's fastest against its baseline."""
    if len(loaded) == 1:
        data = loaded[0]
        if len(data.configurations) > 1:
            return session_headline(verdicts.build([data], paths))
        medians = ["%s %.4g %s" % (p.name, s.median, p.unit) for p in PROGRAMS
                   for s in [stats.summarize(data.scores(p.name))] if s]
        return "%s: %s" % (data.label(), ", ".join(medians) or "no sound run")
    if one_history(found, loaded):
        return history_headline(*found[0])
    return changes_headline(found or []) or fleet_headline(record, loaded, paths)


def history_headline(key, files):
    """A history's answer in words: its changes, per program."""
    said = []
    for program in PROGRAMS:
        series = fleet.series(files, program)
        for f in fleet.history_changes(series, program) if len(series) > 1 else []:
            said.append("%s %s at %s%s" % (program.name, wording.change(f.change.ratio),
                                           f.where, "" if f.confirmed else " (to confirm)"))
    return "%s: %s" % (wording.count(len(said), "change"), ", ".join(said)) if said \
        else "no change of more than %g%%" % (100 * history.MIN_EFFECT)


def sessions_table(loaded, paths):
    """Every session in a row: when, where, what drew, its medians."""
    rows = []
    for data, path in zip(loaded, paths):
        medians = []
        for program in PROGRAMS:
            s = stats.summarize(data.scores(program.name))
            if s is not None:
                medians.append("%s %.4g %s" % (program.name, s.median, program.unit))
        rows.append([path, data.created, data.host.get("name"), "; ".join(
            c.gl.get("renderer") or "-" for c in data.configurations),
            "complete" if data.complete else "incomplete (%s)" % (data.stopped or "unfinished"),
            ", ".join(medians) or "no sound run"])
    return ["<h2>The sessions</h2>",
            "<p>%d files: each in a row; <code>fillrate report FILE</code> shows one with its "
            "runs.</p>" % len(loaded)] + _table(["file", "date", "host", "GPU", "session",
                                                 "medians"], rows)


# The page --------------------------------------------------------------------

def page(loaded, paths, skipped=(), title=None, baseline=None):
    """The whole page, as text; `skipped`, why files named were left out;
    `title`, the page's own, else its headline; `baseline`, a file or
    configuration a fleet is set against (the first by default)."""
    _Charts.drawn, _Charts.sections = 0, {}
    loaded, paths = baseline_first(loaded, paths, baseline)
    record = fleet_record(loaded, paths) if len(loaded) > 1 else None
    found = fleet.histories(loaded, paths) if len(loaded) > 1 else []
    answer = headline(loaded, paths, record, found)
    lines = ["<!DOCTYPE html>", '<html lang="en">', "<head>", '<meta charset="utf-8">',
             '<meta name="viewport" content="width=device-width, initial-scale=1">',
             "<title>%s</title>" % e(title or answer), "<style>%s</style>" % STYLE, "</head>",
             "<body>", '<h1 class="headline">%s</h1>' % e(title or answer)]
    if title:
        lines.append('<p class="headline">%s</p>' % e(answer))
    lines += ['<details id="markdown"><summary>The answer as Markdown, for a merge request'
              '</summary>', "<pre>%s</pre>" % "\n".join(e(line) for line in markdown_summary(
                  answer, len(loaded)).split("\n")),
              "</details>"]
    listed = ", ".join("<code>%s</code>" % e(p) for p in paths)
    if len(paths) > FILES_LISTED:
        lines += ["<details><summary>fillrate report of %s</summary>" % wording.count(
            len(loaded), "results file"), "<p>%s.</p></details>" % listed]
    else:
        lines.append("<p>fillrate report of %s: %s.</p>" % (
            wording.count(len(loaded), "results file"), listed))
    left_out = list(skipped) + ["%s: the same session as %s" % pair
                                for pair in verdicts.repeats(loaded, paths)]
    if left_out:
        lines += ['<p class="warning">Left out: %s.</p>' % "; ".join(e(w) for w in left_out)]
    if len(loaded) > 1:
        # The histories with changes first, each charted; of the rest, the
        # first few charted and all listed.
        changed = [any(fleet.history_changes(fleet.series(files, program), program)
                       for program in PROGRAMS if len(fleet.series(files, program)) > 1)
                   for _, files in found]
        order = sorted(range(len(found)), key=lambda i: not changed[i])
        histories, charted = [], 0
        for i in order:
            chart = changed[i] or charted < HISTORY_CHARTS
            charted += chart
            histories += _section("history", history_section(*found[i], chart=chart))
        if charted < len(found):
            histories.append("<p>The charts of %d histories are drawn, those with changes "
                             "first; the tables of all %d.</p>" % (charted, len(found)))
        # One machine's history is the page: no fleet of one machine.
        lines += pin_differs(loaded, paths) + histories if one_history(found, loaded) else \
            _section("fleet", fleet_section(loaded, paths, record)) + histories
    if len(loaded) > SESSIONS_IN_FULL:
        lines += _section("sessions", sessions_table(loaded, paths))
    for data, path in zip(loaded, paths) if len(loaded) <= SESSIONS_IN_FULL else ():
        section = session_section(data, path)
        if len(loaded) > 1:
            section = ["<details>", "<summary>The session of %s</summary>" % e(path)] + \
                section + ["</details>"]
        lines += _section("session", section)
    lines += ["</body>", "</html>"]
    return "\n".join(lines) + "\n"


def markdown_summary(answer, files):
    """The page's answer as a few Markdown lines to paste into a merge
    request: a line for each of its parts, its characters escaped."""
    parts = [part for part in answer.split("; ") if part]
    return "\n".join(["**fillrate report** of %s:" % wording.count(files, "results file"), ""]
                     + ["- " + compare.markdown_cell(part) for part in parts])


def write(loaded, paths, path, skipped=(), title=None, baseline=None):
    output.write_atomically(path, page(loaded, paths, skipped, title, baseline))
