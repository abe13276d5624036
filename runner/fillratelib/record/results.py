"""The results file: the whole record of a session as typed values that
write and read their own JSON (the format results-schema.json describes,
version 3; versions 1 and 2 are read too, see results-history.md), and the
CSV of its runs, written through output."""
import csv
import dataclasses
import io
import json
import math
import os
import re
import stat
import statistics
from typing import List, Optional

from ..base import output, signals
from ..verdict import stats
from ..base.programs import BY_NAME, PROGRAMS, expected_score
from ..base.warning import Kind, Warning, kind_named
from . import shape

SCHEMA = "fillrate-results"
SCORES = (1e-9, 1e9)   # GPixels/s or GTexels/s that a run may report: far beyond any GPU's
COUNTS = 2 ** 53       # frames or draws a report may count, exactly as a float
VERSION = 3
READS = (1, 2, 3)

CSV_COLUMNS = ("host", "configuration", "renderer", "program", "round", "run", "ok", "failure",
               "paced", "exit_status", "started", "wall_s", "frame_count", "draws_per_frame",
               "used_time_s", "score", "unit", "attempt")


class ResultsError(Exception):
    pass


@dataclasses.dataclass
class Run:
    """One run of a program in one configuration."""
    program: str
    configuration: str
    round: int
    run: int                      # of this program in this configuration, from 1
    ok: bool
    failure: Optional[str]
    exit_status: Optional[int]    # negative: ended by that signal; None: not started
    wall_s: float
    report: Optional[dict]        # name, frame_count, draws_per_frame, used_time_s, score, unit
    paced: Optional[bool]
    warnings: List[Warning] = dataclasses.field(default_factory=list)
    stdout: str = ""
    stderr: str = ""
    started: Optional[str] = None  # ISO 8601, local time with offset
    ended: Optional[str] = None
    state_before: Optional[dict] = None  # state.read() just before and after
    state_after: Optional[dict] = None
    attempt: int = 1                     # of its round: a round whose run failed is run again
    state_during: Optional[dict] = None  # the drawing GPU sampled while it drew

    @property
    def score(self):
        return self.report["score"] if self.ok else None

    @property
    def watts(self):
        """The drawing GPU's median power while it drew, in W, or None."""
        w = ((self.state_during or {}).get("power_w") or {}).get("median")
        return w if isinstance(w, (int, float)) and w > 0 else None

    @property
    def frame_ms(self):
        r = self.report
        if r is None or not r.get("frame_count") or r.get("used_time_s") is None:
            return None
        return 1000.0 * r["used_time_s"] / r["frame_count"]

    def to_json(self):
        data = dataclasses.asdict(self)
        data["warnings"] = [w.to_json() for w in self.warnings]
        data["frame_ms"] = self.frame_ms
        return data


@dataclasses.dataclass
class Configuration:
    """What one configuration set, and what its probe found."""
    name: str
    assignments: dict             # the variables it sets for its probe and runs
    programs: Optional[str]       # its folder of programs
    environment: dict             # the driver variables as its processes got them
    gl: dict                      # vendor, renderer, version, software_rasteriser
    display: dict = dataclasses.field(default_factory=dict)   # refresh, swaps, X server
    windows: dict = dataclasses.field(default_factory=dict)   # by program
    renderer_ids: Optional[dict] = None   # GLX_MESA_query_renderer, where offered
    driver_files: list = dataclasses.field(default_factory=list)
    warnings: List[Warning] = dataclasses.field(default_factory=list)
    gpu: Optional[dict] = None    # the GPU that drew: card, driver, slot, ids, found_by
    failure: Optional[dict] = None   # why it cannot draw (why, stdout, stderr): no runs then
    pin: Optional[dict] = None    # --pin-clocks: what was asked, set, by which route, given back
    bound: Optional[dict] = None  # the GPU's theoretical rates and what they come from

    def to_json(self):
        data = dataclasses.asdict(self)
        data["warnings"] = [w.to_json() for w in self.warnings]
        return data


@dataclasses.dataclass
class Results:
    created: str
    host: dict
    configurations: List[Configuration]
    runs: List[Run] = dataclasses.field(default_factory=list)
    fillrate: dict = dataclasses.field(default_factory=dict)
    vsync_off: Optional[bool] = None
    render_nodes: list = dataclasses.field(default_factory=list)
    display: dict = dataclasses.field(default_factory=dict)
    schedule: dict = dataclasses.field(default_factory=dict)
    stop_rule: dict = dataclasses.field(default_factory=dict)
    warnings: List[Warning] = dataclasses.field(default_factory=list)
    summary: dict = dataclasses.field(default_factory=dict)
    verdicts: Optional[dict] = None   # what fillrate compare --format json says of the file
    complete: bool = False
    stopped: Optional[str] = None     # why an incomplete session ended
    version: int = VERSION            # of the file it was read from
    notes: List[str] = dataclasses.field(default_factory=list, compare=False)  # of its reading

    def runs_of(self, program, configuration):
        """How many runs of a program a configuration has made so far."""
        return sum(1 for r in self.runs if r.program == program and r.configuration == configuration)

    def counted(self, program, configuration=None):
        """A program's runs (in one configuration) that count: in each round,
        those of its last attempt, as the paired verdict takes them; an
        attempt measured again stays in the file and counts for nothing."""
        last = self._last_attempts(program)
        return [r for r in self.runs if r.program == program and r.attempt == last[r.round]
                and (configuration is None or r.configuration == configuration)]

    def scores(self, program, configuration=None):
        """The scores of a program's sound runs that count (in one
        configuration)."""
        return [r.score for r in self.counted(program, configuration) if r.ok]

    def watts(self, program, configuration):
        """The median power of the GPU that drew the program's sound runs in
        a configuration, under load, in W; None where none was read."""
        found = [r.watts for r in self.counted(program, configuration) if r.ok and r.watts]
        return statistics.median(found) if found else None

    def configuration(self, name):
        return next(c for c in self.configurations if c.name == name)

    def cannot_draw(self):
        """The configurations that cannot draw: their probe failed, or their
        programs could not be started."""
        return [c.name for c in self.configurations if c.failure]

    def did_not_take(self):
        """The configurations whose build did not take: they drew with the
        first's driver builds although they chose the driver otherwise, or
        not with the driver their variables are for."""
        return list(dict.fromkeys(w.configuration for w in self.warnings
                                  if w.kind in (Kind.SAME_DRIVER, Kind.ABSENT_DRIVER)))

    def paired_scores(self, program, a, b):
        """(score in a, score in b) for each round in which both
        configurations ran the program soundly, in the round's last
        attempt."""
        return self.round_scores(program, (a, b))

    def round_scores(self, program, names):
        """A tuple of the scores in these configurations for each round in
        which all of them ran the program soundly, in its last attempt."""
        return [scores for _, scores in self.numbered_rounds(program, names)]

    def numbered_rounds(self, program, names):
        """(round, the tuple of round_scores) of each such round."""
        last, by_round = self._last_attempts(program), {}
        for r in self.runs:
            if r.program == program and r.ok and r.configuration in names \
                    and r.attempt == last[r.round]:
                by_round.setdefault(r.round, {})[r.configuration] = r.score
        return [(n, tuple(s[name] for name in names)) for n, s in sorted(by_round.items())
                if all(name in s for name in names)]

    def summarize(self, program):
        """(configuration, stats.Summary or None) for each configuration:
        the program's sound runs in it summed up."""
        return [(c.name, stats.summarize(self.scores(program, c.name)))
                for c in self.configurations]

    def keep_summaries(self, program):
        """The program's summaries, kept in `summary` as the file holds them."""
        kept = self.summary.setdefault(program, {})
        for name, s in self.summarize(program):
            if s is not None:
                kept[name] = s._asdict()

    def lost_rounds(self, program, configuration):
        """The rounds in which the configuration's run of the program failed
        in the round's last attempt."""
        last = self._last_attempts(program)
        ran = {r.round: r.ok for r in self.runs if r.program == program
               and r.configuration == configuration and r.attempt == last[r.round]}
        return sorted(n for n, ok in ran.items() if not ok)

    def measured_again(self, run):
        """Whether a later attempt of the run's round was made."""
        return any(r.attempt > run.attempt and (r.program, r.round) == (run.program, run.round)
                   for r in self.runs)

    def rounds_run(self, program):
        """The rounds in which the program ran, in order."""
        return sorted(self._last_attempts(program))

    def recovered(self, run):
        """Whether a failed run's round was run again and its configuration
        ran soundly in a later attempt."""
        return not run.ok and any(
            r.ok and r.attempt > run.attempt and (r.program, r.configuration, r.round) ==
            (run.program, run.configuration, run.round) for r in self.runs)

    def _last_attempts(self, program):
        """{round: its last attempt} of a program's runs: each attempt runs
        the program in every configuration."""
        last = {}
        for r in self.runs:
            if r.program == program:
                last[r.round] = max(last.get(r.round, 1), r.attempt)
        return last

    def label(self, configuration=None):
        """Names what drew and where: the configuration's name when the file
        holds several, else its renderer and the host."""
        if configuration is not None and len(self.configurations) > 1:
            return configuration.name
        c = configuration or self.configurations[0]
        return "%s @ %s" % (c.gl.get("renderer"), self.host.get("name"))

    def to_json(self):
        return {
            "schema": SCHEMA, "version": VERSION, "created": self.created,
            "complete": self.complete, "stopped": self.stopped, "fillrate": self.fillrate,
            "host": self.host, "vsync_off": self.vsync_off, "render_nodes": self.render_nodes,
            "display": self.display,
            "configurations": [c.to_json() for c in self.configurations],
            "schedule": self.schedule, "stop_rule": self.stop_rule,
            "warnings": [w.to_json() for w in self.warnings],
            "runs": [r.to_json() for r in self.runs], "summary": self.summary,
            "verdicts": self.verdicts,
        }

    def csv_text(self):
        out = io.StringIO()
        writer = csv.DictWriter(out, fieldnames=CSV_COLUMNS, lineterminator="\n")
        writer.writeheader()
        for run in self.runs:
            report = run.report or {}
            writer.writerow({
                "host": self.host.get("name"), "configuration": run.configuration,
                "renderer": self.configuration(run.configuration).gl.get("renderer"),
                "program": run.program, "round": run.round, "run": run.run, "ok": run.ok,
                "failure": run.failure or "", "paced": run.paced,
                "exit_status": run.exit_status, "started": run.started or "",
                "wall_s": run.wall_s, "frame_count": report.get("frame_count", ""),
                "draws_per_frame": report.get("draws_per_frame", ""),
                "used_time_s": report.get("used_time_s", ""),
                "score": report.get("score", ""), "unit": report.get("unit", ""),
                "attempt": run.attempt})
        return out.getvalue()


def report_record(report, unit):
    """A run's parsed report.Report as the file keeps it: a time or score
    that is no finite number (which JSON cannot hold) as null."""
    if report is None:
        return None

    def finite(value):
        return value if math.isfinite(value) else None

    return {"name": report.name, "frame_count": report.frame_count,
            "draws_per_frame": report.draws_per_frame, "used_time_s": finite(report.used_time),
            "score": finite(report.score), "unit": unit}


def window_record(window):
    """A probe.Window as a configuration's record keeps it."""
    return {
        "title": window.title,
        "counted_size": list(window.counted),
        "framebuffer_size": list(window.framebuffer),
        "depth_bits": window.depth_bits,
        "swap_interval_set_by_program": window.swap_interval_set,
        "empty_swap_ms": window.swap_ms,
        "empty_swaps_ms": list(window.swap_times),
    }


# Writing ------------------------------------------------------------------

def write_json(path, results):
    output.write_atomically(path, json.dumps(results.to_json(), indent=2) + "\n")


def write_csv(path, results):
    output.write_atomically(path, results.csv_text())


# Older files' warnings ---------------------------------------------------

OLD_TEXTS = (
    (Kind.SOFTWARE_RASTERISER, r"measuring the CPU, not the GPU"),
    (Kind.CPU_AGAINST_GPU, r"draws? with a software rasteriser \(.*\) while .* on a GPU"),
    (Kind.REMOTE_DISPLAY, r"DISPLAY=\S* is a remote X display"),
    (Kind.WINDOW, r"\w+'s framebuffer is \d+x\d+"),
    (Kind.SWAPS_WAIT, r"\w+'s empty frames' swaps take"),
    (Kind.REFRESH_BOUND, r"the score is bounded by the refresh"),
    (Kind.UNPACED, r"did not pace the frames|were not paced by their swaps"),
    (Kind.SPREAD, r"'s runs spread by [0-9.]+%"),
    (Kind.SAME_DRIVER, r"configurations \S+ and \S+ drew with the same driver"),
    (Kind.OTHER_GPU, r"that drew in no configuration"),
    (Kind.GOVERNOR, r"the CPU frequency governor is"),
    (Kind.POWER_LEVEL, r"the power level of .* is .*: its clock is held down"),
    (Kind.THROTTLING, r" was throttled "),
    (Kind.CLOCKS, r"the clock of .* ranged from"),
    (Kind.BUSY, r"other processes kept [0-9.]+ cores busy"),
    (Kind.STEAL, r"\(steal time\)"),
)


def old_warning(text):
    """A warning that an older file kept as text alone, with the kind of
    the check whose words it has (Kind.UNKNOWN for none) and the program
    it names, where it names exactly one."""
    kind = next((kind for kind, pattern in OLD_TEXTS if re.search(pattern, text)), Kind.UNKNOWN)
    named = [p.name for p in PROGRAMS if re.search(r"\b%s\b" % p.name, text)]
    return kind.warning(text, named[0] if len(named) == 1 else None)


# Reading ------------------------------------------------------------------
# A file's shape is checked against the schema (shape.py) before it is read
# here: what follows reads fields of the types the schema gives them.

def _warnings(listed):
    """Warnings as a file holds them: each an object with its kind (a kind
    this fillrate does not know read as Kind.UNKNOWN), or, in an older
    file, its text alone (old_warning finds its kind)."""
    return [old_warning(w) if isinstance(w, str) else
            (kind_named(w["kind"]) or Kind.UNKNOWN).warning(
                w["text"], w.get("program"), w.get("configuration"), w.get("figure"))
            for w in listed or []]


def _finite(value):
    """A number, or None for null, NaN or an infinity (as fillrate 0.1.0
    wrote what a program did not print)."""
    return value if value is not None and math.isfinite(value) else None


def _report(data):
    """A run's report, or None; and why it is no sound report."""
    r = data.get("report")
    if r is None:
        return None, "printed no report"
    report = {"name": r.get("name"), "frame_count": r.get("frame_count"),
              "draws_per_frame": r.get("draws_per_frame"),
              "used_time_s": _finite(r.get("used_time_s")), "score": _finite(r["score"]),
              "unit": r.get("unit")}
    if report["score"] is None or not SCORES[0] <= report["score"] <= SCORES[1] or any(
            n is not None and not 0 < n <= COUNTS for n in (report["frame_count"],
                                                             report["draws_per_frame"])):
        return report, "printed a malformed report"
    program = BY_NAME.get(data["program"])
    counts = (report["frame_count"], report["draws_per_frame"], report["used_time_s"])
    if program and None not in counts:
        if counts[0] < 1 or counts[1] < 1 or counts[2] <= 0 or not math.isclose(
                report["score"], expected_score(program, *counts), rel_tol=1e-3):
            return report, "printed a score that does not follow from its counts"
    return report, None


def _run(data, where, version, configurations, notes):
    """A run; one that the file calls sound and is not, said in `notes`."""
    program = data["program"]
    if program not in BY_NAME:
        raise ResultsError("%s.program is %r" % (where, program))
    index = data.get("run", 1)
    configuration = data["configuration"] if version >= 2 else configurations[0]
    if configuration not in configurations:
        raise ResultsError("%s.configuration %r is not one of the file's" % (where, configuration))
    ok = data["ok"]
    report, problem = _report(data)
    failure = data.get("failure")
    if ok and problem:
        ok, failure = False, problem
        notes.append("%s (%s run %d in %s) counts as failed: it %s" % (
            where, program, index, configuration, problem))
    return Run(program=program, configuration=configuration,
               round=data["round"] if version >= 2 else index, run=index, ok=ok,
               failure=failure, exit_status=data.get("exit_status"),
               wall_s=data.get("wall_s") or 0.0, report=report, paced=data.get("paced"),
               warnings=_warnings(data.get("warnings")), stdout=data.get("stdout", ""),
               stderr=data.get("stderr", ""), started=data.get("started"),
               ended=data.get("ended"), state_before=data.get("state_before"),
               state_after=data.get("state_after"), attempt=data.get("attempt", 1),
               state_during=data.get("state_during"))


def _configuration(data, where):
    failure = data.get("failure")
    gl = data["gl"]
    if failure is None and "renderer" not in gl:
        raise ResultsError("no %s" % (where + ".gl.renderer" if where else "gl.renderer"))
    return Configuration(
        name=data["name"], assignments=data.get("assignments", {}),
        programs=data.get("programs"), environment=data.get("environment", {}), gl=gl,
        display=data.get("display", {}), windows=data.get("windows", {}),
        renderer_ids=data.get("renderer_ids"), driver_files=data.get("driver_files", []),
        warnings=_warnings(data.get("warnings")), gpu=data.get("gpu"), failure=failure,
        pin=data.get("pin"), bound=data.get("bound"))


def from_json(data):
    """Results from a parsed file of any version read; raises ResultsError
    naming the first field that is missing or of the wrong type."""
    if not isinstance(data, dict) or data.get("schema") != SCHEMA:
        raise ResultsError("not a fillrate results file")
    version = data.get("version")
    if type(version) is not int or version not in READS:
        raise ResultsError("results format version %s; this fillrate reads versions %s and %d"
                           % (json.dumps(version), ", ".join(map(str, READS[:-1])), READS[-1]))
    problem = shape.problem(data, version)
    if problem:
        raise ResultsError(problem)
    if version == 1:
        configurations = [_configuration(
            {"name": "default", "gl": data.get("gl", {}),
             "environment": data.get("environment", {}), "windows": data.get("windows", {}),
             "display": data.get("display", {})}, "")]
    else:
        configurations = [_configuration(c, "configurations[%d]" % i)
                          for i, c in enumerate(data["configurations"])]
    names = [c.name for c in configurations]
    for i, name in enumerate(names):
        if name in names[:i]:
            raise ResultsError("configurations[%d].name %r repeats configurations[%d]'s"
                               % (i, name, names.index(name)))
    notes = []
    runs = [_run(r, "runs[%d]" % i, version, names, notes) for i, r in enumerate(data["runs"])]
    seen = {}
    for i, r in enumerate(runs):
        key = (r.program, r.configuration, r.round, r.attempt)
        if version >= 2 and key in seen:
            raise ResultsError("runs[%d] repeats runs[%d]: %s in %s, round %d, attempt %d"
                               % ((i, seen[key]) + key))
        seen[key] = i
    return Results(
        created=data.get("created", "undated"), host=data["host"],
        configurations=configurations, runs=runs, fillrate=data.get("fillrate", {}),
        vsync_off=data.get("vsync_off"), render_nodes=data.get("render_nodes", []),
        display=data.get("display", {}), schedule=data.get("schedule", {}),
        stop_rule=data.get("stop_rule", {}), warnings=_warnings(data.get("warnings")),
        summary=data.get("summary", {}), verdicts=data.get("verdicts"),
        complete=data.get("complete", True) if version >= 2 else True,
        stopped=data.get("stopped"), version=version, notes=notes)


LARGEST = 256 * 1024 * 1024   # bytes of a results file: far beyond a session's
CHUNK = 1024 * 1024
# A results file's JSON holds about one value in 14 bytes, which Python
# holds in about 3.5 times the file's size; text of one value in 3 bytes
# ("[{},{},...") takes 26 times. Values, as their commas and opening
# brackets count them, are refused before they are parsed beyond one in
# DENSEST bytes (about 7 times the size in memory) or MOST_VALUES in all.
DENSEST = 8
MOST_VALUES = 8 * 1000 * 1000


def check_density(data, path):
    """ResultsError, before it is parsed, for a text with more values than
    any results file of its size holds."""
    values = data.count(b",") + data.count(b"[") + data.count(b"{")
    if values > MOST_VALUES:
        raise ResultsError("%s: about %d million values, more than any results file" % (
            path, values // 1000000))
    if values > max(len(data) // DENSEST, 4096):
        raise ResultsError("%s: not a results file (a value in every %.1f bytes, denser than "
                           "any)" % (path, len(data) / values))


def read_regular(path, largest=LARGEST):
    """The bytes of a regular file, read without blocking on a FIFO or a
    device and a chunk at a time, so that a stop cuts a long read short;
    OSError, or ResultsError for what is no results file to read."""
    handle = os.open(path, os.O_RDONLY | os.O_NONBLOCK | os.O_CLOEXEC)
    try:
        info = os.fstat(handle)
        if not stat.S_ISREG(info.st_mode):
            raise ResultsError("%s: not a regular file" % path)
        if info.st_size > largest:
            raise ResultsError("%s: %d MiB, larger than any results file" % (
                path, info.st_size // (1024 * 1024)))
        chunks, size = [], 0
        while True:
            signals.check()
            chunk = os.read(handle, CHUNK)
            if not chunk:
                return b"".join(chunks)
            size += len(chunk)
            if size > largest:
                raise ResultsError("%s: larger than any results file" % path)
            chunks.append(chunk)
    finally:
        os.close(handle)


def is_results_file(path):
    """Whether a file that exists holds a results file, by its first
    bytes: an output that must not replace it."""
    try:
        handle = os.open(path, os.O_RDONLY | os.O_NONBLOCK | os.O_CLOEXEC)
    except OSError:
        return False
    try:
        head = os.read(handle, 4096) if stat.S_ISREG(os.fstat(handle).st_mode) else b""
    except OSError:
        head = b""
    finally:
        os.close(handle)
    return re.search(rb'"schema"\s*:\s*"%s"' % SCHEMA.encode(), head) is not None


def load(path):
    """Reads a results file; raises ResultsError naming the file and what
    is wrong with it."""
    try:
        text = read_regular(path)
        check_density(text, path)
        data = json.loads(text.decode("utf-8"), parse_constant=lambda name: float(name))
    except MemoryError:
        raise ResultsError("%s: too large to read in the memory fillrate may use" % path) \
            from None
    except OSError as error:
        raise ResultsError("%s: %s" % (path, error.strerror or error)) from None
    except (ValueError, UnicodeDecodeError) as error:
        raise ResultsError("%s: not JSON (%s)" % (path, error)) from None
    except RecursionError:
        raise ResultsError("%s: not a results file (nested too deeply)" % path) from None
    try:
        return from_json(data)
    except ResultsError as error:
        raise ResultsError("%s: %s" % (path, error)) from None
