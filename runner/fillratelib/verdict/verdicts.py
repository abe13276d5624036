"""The verdict record: each side against the first, per program, computed
once from results files. A side is one configuration of one file; two
configurations of one file ran interleaved in rounds, so their runs are
paired by round, while sides from different files are not. `compare`
renders the record as text, Markdown and JSON, `run` prints its lines and
keeps its JSON in the results file, `report` shows it; the gate's checks
are made here, from the same comparisons."""
import dataclasses
import os
import statistics
from typing import Dict, List, NamedTuple, Optional, Tuple

from . import checks, gate, sequential, stats, wording
from ..base.warning import Kind
from ..machine import drivers
from ..base.programs import PROGRAMS

SCHEMA = "fillrate-verdicts"
VERSION = 1
NO_SOUND_RUN = "no sound run"
BASELINE = "(baseline)"
FIRST_HAS_NONE = "the first has no sound run"
INCOMPLETE = "an incomplete session (%s)"
FEWEST_RUNS = 2   # of a trusted figure: one run has no spread to judge it by


class VerdictsError(Exception):
    pass


class Side(NamedTuple):
    results: object        # results.Results
    configuration: object  # results.Configuration
    path: str
    label: str

    def scores(self, program):
        return self.results.scores(program, self.configuration.name)

    def runs(self, program=None):
        return [r for r in self.results.runs if r.configuration == self.configuration.name
                and (program is None or r.program == program)]

    def counted(self, program):
        """Its runs of the program that count (results.Results.counted)."""
        return self.results.counted(program, self.configuration.name)


def untrusted(side, program) -> Optional[str]:
    """Why a side's figure for this program cannot be trusted, or None: one
    of its runs, its configuration or its file was warned of with a kind
    that distrusts a figure (a software rasteriser where the machine has a
    GPU, a spread, unpaced swaps, a remote display among them), its session
    is incomplete, a virtual GPU drew it, or it has too few runs."""
    c = side.configuration
    found = [w for run in side.runs(program.name) for w in run.warnings]
    found += [w for w in c.warnings + side.results.warnings if w.concerns(program.name)
              and w.configuration in (None, c.name)]
    why = next((w.kind.distrust for w in found if w.kind.distrust), None)
    summary = stats.summarize(side.scores(program.name))
    if why is None and summary and summary.spread_percent > checks.SPREAD_WARNING_PERCENT:
        why = Kind.SPREAD.distrust   # as an older file, which did not warn of it, holds it
    if why is None and not side.results.complete:
        why = INCOMPLETE % (side.results.stopped or "unfinished")
    virtual = drivers.virtual_gpu(c.gl.get("renderer") or "")
    if why is None and virtual:
        why = "a virtual GPU (%s): the host's GPU, through another driver" % virtual
    runs = len(side.scores(program.name))
    if why is None and 0 < runs < FEWEST_RUNS:
        why = "a single run: its spread is unknown"
    return why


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
    """The sides of these results files, each labelled: a configuration by
    its name in a file of several, else by what drew and where, with the
    file's name wherever two labels would be alike."""
    if len(loaded) == 1 and len(loaded[0].configurations) == 1:
        raise VerdictsError("%s holds one configuration: compare it with another file, or run "
                            "fillrate run with two or more --config (fillrate show prints the "
                            "file's summary)" % paths[0])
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


def repeats(loaded, paths):
    """(path, the earlier path) of each file that holds a session an earlier
    one holds too: the same file twice, or a copy."""
    seen, found = {}, []
    for data, path in zip(loaded, paths):
        key = (data.created, data.host.get("name"), tuple(
            (r.program, r.configuration, r.round, r.attempt, r.score) for r in data.runs))
        if key in seen:
            found.append((path, seen[key]))
        else:
            seen[key] = path
    return found


def refuse_unsound(loaded, paths):
    """For the commands that compare what they are given: a file without a
    sound run has nothing to compare."""
    for data, path in zip(loaded, paths):
        if not any(run.ok for run in data.runs):
            raise VerdictsError("no sound run in %s" % path)


def sound_files(loaded, paths):
    """Of several files, those with a sound run, and the paths of those
    left out; VerdictsError where too few are left to compare (as
    refuse_unsound says of one)."""
    kept = [(data, path) for data, path in zip(loaded, paths) if any(r.ok for r in data.runs)]
    left_out = [path for data, path in zip(loaded, paths) if (data, path) not in kept]
    if len(paths) == 1 or not kept or (len(kept) == 1 and len(kept[0][0].configurations) == 1):
        refuse_unsound(loaded, paths)
    return [data for data, _ in kept], [path for _, path in kept], left_out


# What differs between the sides ----------------------------------------------

def _state_facts(side):
    """The state of the machine over a side's runs, as a few comparable
    words: the CPU governor, each GPU's power level, and the median of the
    clocks its runs are judged by (checks.run_clocks)."""
    runs = side.runs()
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
    fact["clocks pinned"] = pin_words(c.pin)
    fact.update(_state_facts(side))
    return fact


def pin_words(block):
    """A configuration's pinned clocks in a few words."""
    if not block:
        return "no"
    if not block.get("pinned"):
        return "no (--pin-clocks=try could not)"
    return "%s (%s)" % (block.get("asked"), ", ".join(
        "%s by %s" % (t.get("what"), t.get("route")) for t in block.get("targets") or []))


def differences(found):
    """What differs between the sides: environment, GL strings, driver
    files, state; (fact, [its value on each side])."""
    facts = [_facts(s) for s in found]
    keys = sorted(set().union(*facts))
    return [(key, [f.get(key) for f in facts]) for key in keys
            if len({repr(f.get(key)) for f in facts}) > 1]


def reference_failure(base, side, program):
    """How the first failed a program, so that no side can be held against
    it: it ran the program and never soundly, or, in one session, its runs
    failed in rounds (it died as the session went on); None."""
    if base.runs(program) and not base.scores(program):
        return "ran it soundly in no round"
    failed = base.results.lost_rounds(program, base.configuration.name) \
        if side.results is base.results else []
    if failed:
        return "failed in %s (%s)" % (wording.count(len(failed), "round"),
                                      ", ".join(map(str, failed)))
    return None


def lost(base, side, program):
    """Rounds that the side and the first lost to failed runs: counted once
    where a round is lost to both, as when they are paired."""
    found = [set(s.results.lost_rounds(program, s.configuration.name)) for s in (base, side)]
    return len(found[0] | found[1]) if side.results is base.results \
        else len(found[0]) + len(found[1])


# The record ---------------------------------------------------------------------

class Row(NamedTuple):
    """A side's figures for a program, and its comparison with the first
    (None with a note that says why there is none)."""
    side: str
    runs: int                     # sound runs
    median: Optional[float]
    against: str                  # the first side's label
    comparison: Optional[stats.Comparison] = None
    note: Optional[str] = None
    watts: Optional[float] = None   # the drawing GPU's median power under load

    @property
    def baseline(self):
        return self.note == BASELINE

    def to_json(self):
        c = self.comparison
        return {"side": self.side, "runs": self.runs, "median": self.median,
                "watts": self.watts,
                "comparison": None if c is None else {
                    "against": self.against, "paired": c.paired, "statistic": c.statistic,
                    "samples": list(c.samples), "ratio": c.ratio, "low": c.low, "high": c.high,
                    "p": c.p_value, "verdict": c.verdict,
                    "detectable_percent": c.detectable_percent},
                "note": self.note}


class Warned(NamedTuple):
    """A warning the files hold about a side's figures for a program, with
    how many of its runs gave one of its kind (None: the configuration's
    own): the worst of them, by its figure, or else the first."""
    side: str
    program: str
    warning: object    # warning.Warning
    runs: Optional[int] = None

    def to_json(self):
        return {"side": self.side, "program": self.program, "kind": self.warning.kind.value,
                "text": self.warning.text, "runs": self.runs}

    def words(self):
        """Its text with how many runs gave its kind."""
        if not self.runs or self.runs == 1:
            return self.warning.text
        return "%s (%s of %d runs)" % (self.warning.text, "the worst" if self.warning.figure
                                       is not None else "the first", self.runs)


class ProgramVerdicts(NamedTuple):
    program: object    # report.Benchmark
    rows: list         # of Row, the first side's first
    warnings: list     # of Warned

    def to_json(self):
        return {"program": self.program.name, "unit": self.program.unit,
                "rows": [row.to_json() for row in self.rows],
                "warnings": [w.to_json() for w in self.warnings]}


@dataclasses.dataclass
class Record:
    """What a comparison of results files finds. Its JSON is what `compare
    --format json` prints and a session's file keeps (verdicts-schema.json)."""
    paired: bool                  # the configurations of one file
    sides: List[Side]
    differences: list             # (fact, values)
    file_warnings: list           # (path, warning.Warning)
    programs: List[ProgramVerdicts]
    across_files: Optional[str] = None
    gate: "Optional[gate.Gate]" = None
    repeats: list = dataclasses.field(default_factory=list)   # (path, the earlier path)

    def program(self, name) -> Optional[ProgramVerdicts]:
        return next((p for p in self.programs if p.program.name == name), None)

    def to_json(self):
        return {
            "schema": SCHEMA, "version": VERSION, "paired": self.paired,
            "sides": [{"side": s.label, "file": s.path, "configuration": s.configuration.name,
                       "renderer": s.configuration.gl.get("renderer"),
                       "host": s.results.host.get("name"), "created": s.results.created,
                       "complete": s.results.complete, "stopped": s.results.stopped}
                      for s in self.sides],
            "differences": [{"fact": key, "values": values} for key, values in self.differences],
            "file_warnings": [{"file": path, "kind": w.kind.value, "text": w.text}
                              for path, w in self.file_warnings],
            "programs": [p.to_json() for p in self.programs],
            "across_files": self.across_files,
            "gate": self.gate.to_json() if self.gate else None,
            "repeats": [{"file": path, "same_as": earlier} for path, earlier in self.repeats]}


def row(base, side, program):
    """A side's Row for a program."""
    scores = side.scores(program.name)
    found = Row(side.label, len(scores), stats.summarize(scores).median if scores else None,
                base.label, watts=side.results.watts(program.name, side.configuration.name))
    if side.configuration.failure:
        return found._replace(note=wording.CANNOT_DRAW)
    if not scores:
        return found._replace(note=NO_SOUND_RUN)
    if side is base:
        return found._replace(note=BASELINE)
    if side.results is base.results:
        pairs = side.results.paired_scores(program.name, base.configuration.name,
                                           side.configuration.name)
        return found._replace(comparison=stats.compare_paired(pairs, alpha(side.results,
                                                                           program.name))) \
            if pairs else found._replace(note=wording.NO_ROUND)
    base_scores = base.scores(program.name)
    return found._replace(comparison=stats.compare_unpaired(base_scores, scores)) \
        if base_scores else found._replace(note=FIRST_HAS_NONE)


def alpha(data, program):
    """The level of a paired comparison: ALPHA, or in a session whose gate
    looked as it went, the level of the look its rounds of the program
    stopped at. A bisect step's session (bad_end) decides by its sequential
    test, not by this interval: its comparison is the plain 95% one."""
    looks = sequential.Looks.from_json(data.stop_rule.get("looks"))
    if looks is None or data.stop_rule.get("bad_end"):
        return stats.ALPHA
    return looks.alpha(len(data.rounds_run(program)))


def warnings(found, program):
    """The warnings the sides' files hold about this program's figures:
    each configuration's own that concern it, and its runs' once a kind,
    with how many runs gave one of that kind."""
    listed = []
    for side in found:
        listed += [Warned(side.label, program.name, w) for w in side.configuration.warnings
                   if w.concerns(program.name)]
        kinds = {}
        for run in side.runs(program.name):
            for w in run.warnings:
                worst, count = kinds.get(w.kind, (w, 0))
                if (w.figure or 0) > (worst.figure or 0):
                    worst = w
                kinds[w.kind] = (worst, count + 1)
        listed += [Warned(side.label, program.name, w, n) for w, n in kinds.values()]
    return listed


def build(loaded, paths, threshold_percent=None, bisect=False, bad_end=None):
    """The Record of these results files (loaded from `paths`): every
    program that a session planned or that ran on some side, and with a
    threshold the gate; with `bad_end` (bad_end_levels'), a bisect step's
    gate between the reference's level and the bad end's instead."""
    found = sides(loaded, paths)
    base = found[0]
    record = Record(paired=len(loaded) == 1, sides=found, differences=differences(found),
                    file_warnings=[(path, w) for data, path in zip(loaded, paths)
                                   for w in data.warnings], programs=[],
                    repeats=repeats(loaded, paths))
    differ = checks.pin_differs_warning([(s.label, s.configuration) for s in found])
    if differ:
        record.file_warnings.append((paths[0], differ))
    gated = threshold_percent is not None or bad_end is not None
    gate_checks = []
    planned = {name for data in loaded for name in data.schedule.get("programs") or []}
    for program in PROGRAMS:
        if program.name not in planned and not any(side.runs(program.name) for side in found):
            continue
        rows = [row(base, side, program) for side in found]
        record.programs.append(ProgramVerdicts(program, rows, warnings(found, program)))
        if not gated:
            continue
        level = bad_end.levels.get(program.name) if bad_end else None
        if bad_end and level is None:
            continue   # no slower at the bad end: nothing for the step to find in it
        for side, r in zip(found[1:], rows[1:]):
            unfit = (lost(base, side, program.name),
                     checks.did_not_take(base.configuration, side.configuration) is not None
                     or any(checks.absent_driver_warning(c) for c in (base.configuration,
                                                                      side.configuration)),
                     (side.configuration.failure or {}).get("why"),
                     reference_failure(base, side, program.name))
            if level:
                pairs = side.results.paired_scores(program.name, base.configuration.name,
                                                   side.configuration.name) \
                    if side.results is base.results else []
                gate_checks.append(gate.step_check(program.name, side.label, base.label, pairs,
                                                   level.ratio, level.noise,
                                                   bad_end.most, *unfit))
            else:
                gate_checks.append(gate.check(program.name, side.label, base.label,
                                              r.comparison, threshold_percent, *unfit))
    across = [s for s in found if s.results is not base.results]
    if across:
        record.across_files = wording.across_files([key for key, _ in differences([base] +
                                                                                  across)])
        own = [path for data, path in zip(loaded, paths) if len(data.configurations) == 1
               and "interval is at most" in (data.stop_rule.get("rule") or "")]
        if own:
            record.across_files += " " + wording.stopped_on_spread(own)
    if gated:
        looked = len(loaded) == 1 and loaded[0].stop_rule.get("looks")
        record.gate = gate.record(gate_checks, threshold_percent, bisect,
                                  loaded[0].stop_rule.get("reason") if looked else None,
                                  bad_end and bad_end.file)
    return record


class Level(NamedTuple):
    """A program's level at the bad end: its ratio to the reference, and
    its rounds' noise."""
    ratio: float
    noise: float


@dataclasses.dataclass(frozen=True)
class BadEnd:
    """A bisect step's levels, from a session of the reference against the
    bad end (`file`): each program the bad end is slower in; the most
    rounds a step may take, and what it errs each way within them (a good
    build called bad, a bad one called good) once step_rounds has
    simulated it."""
    file: str
    levels: Dict[str, Level]
    most: int
    host: Optional[str]
    renderer: Optional[str]
    errors: Dict[str, Tuple[float, float]] = dataclasses.field(default_factory=dict)

    def to_json(self):
        found = {"file": self.file, "levels": {p: l._asdict() for p, l in self.levels.items()},
                 "most": self.most, "host": self.host, "renderer": self.renderer}
        if self.errors:
            found["errors"] = {p: list(e) for p, e in self.errors.items()}
        return found


def bad_end_levels(data, path, most) -> BadEnd:
    """A bisect step's levels from a session of the reference (its first
    configuration) against the bad end (its second): for each program the
    bad end is slower in, its ratio and its rounds' noise."""
    if len(data.configurations) < 2:
        raise VerdictsError("%s holds one configuration: the bad end's levels come from a "
                            "session of the reference against the bad end (fillrate run "
                            "--config 'ref: ...' --config 'bad: ...')" % path)
    a, b = data.configurations[0].name, data.configurations[1].name
    levels = {}
    for program in PROGRAMS:
        pairs = data.paired_scores(program.name, a, b)
        if not pairs:
            continue
        c = stats.compare_paired(pairs)
        if c.verdict == stats.SLOWER:
            levels[program.name] = Level(c.ratio, sequential.round_noise(pairs))
    if not levels:
        raise VerdictsError("%s: %s is slower than %s in no program: no level for a bisect "
                            "step to tell from the reference's" % (path, b, a))
    return BadEnd(path, levels, most, data.host.get("name"),
                  data.configurations[0].gl.get("renderer"))


def check_bad_end(bad_end, programs, host):
    """Before anything is measured: a bad end measured on another machine,
    or slower in none of the programs this session runs, gives a step no
    levels to tell a build by."""
    if bad_end.host != host:
        raise VerdictsError("--bad-end %s was measured on %s, not on this machine (%s): a step "
                            "tells a build by levels of its own machine" % (
                                bad_end.file, bad_end.host, host))
    if not set(programs) & set(bad_end.levels):
        raise VerdictsError("--bad-end %s is slower only in %s, which this session does not run"
                            % (bad_end.file, " and ".join(sorted(bad_end.levels))))


def bad_end_differs(bad_end, renderer):
    """After the probes: why the reference drew with another renderer than
    the bad end's reference did (another GPU or driver, whose levels are
    others), or None."""
    if bad_end is None or bad_end.renderer in (None, renderer):
        return None
    return "--bad-end %s: its reference drew with %s, this session's with %s: a step tells a " \
           "build by levels of the same GPU and driver" % (bad_end.file, bad_end.renderer,
                                                          renderer)
