"""The results file: JSON, in the versioned format that
results-schema.json describes, and its CSV form."""
import csv
import json
import os
import tempfile

SCHEMA = "fillrate-results"
VERSION = 1

CSV_COLUMNS = ("host", "renderer", "program", "run", "ok", "failure", "paced", "exit_status",
               "wall_s", "frame_count", "draws_per_frame", "used_time_s", "score", "unit")


class ResultsError(Exception):
    pass


def run_record(program, index, finished, parsed, failure, paced, warnings):
    """One run of a program (`finished`, as execute.run gives it) as the
    results file keeps it."""
    report = None
    if parsed.report is not None:
        r = parsed.report
        report = {"name": r.name, "frame_count": r.frame_count,
                  "draws_per_frame": r.draws_per_frame, "used_time_s": r.used_time,
                  "score": r.score, "unit": program.unit}
    return {
        "program": program.name,
        "run": index,
        "ok": failure is None,
        "failure": failure,
        "exit_status": finished.exit_status,
        "wall_s": round(finished.wall_s, 3),
        "report": report,
        "frame_ms": None if report is None else 1000 * parsed.report.frame_time,
        "paced": paced,
        "warnings": list(warnings),
        "stdout": finished.stdout,
        "stderr": finished.stderr,
    }


def window_record(window):
    return {
        "title": window.title,
        "counted_size": list(window.counted),
        "framebuffer_size": list(window.framebuffer),
        "depth_bits": window.depth_bits,
        "swap_interval_set_by_program": window.swap_interval_set,
        "empty_swap_ms": window.swap_ms,
        "empty_swaps_ms": list(window.swap_times),
    }


def scores(data, program):
    """The scores of a program's sound runs."""
    return [r["report"]["score"] for r in data["runs"] if r["program"] == program and r["ok"]]


def label(data):
    """Names a results file by what drew it and where."""
    return "%s @ %s" % (data["gl"]["renderer"], data["host"]["name"])


def write_json(path, data):
    """Writes the file whole or not at all."""
    folder = os.path.dirname(os.path.abspath(path))
    handle, temporary = tempfile.mkstemp(prefix=".fillrate-", suffix=".json", dir=folder)
    try:
        with os.fdopen(handle, "w", encoding="utf-8") as out:
            json.dump(data, out, indent=2)
            out.write("\n")
        os.replace(temporary, path)
    except BaseException:
        os.unlink(temporary)
        raise


def csv_rows(data):
    for run in data["runs"]:
        report = run["report"] or {}
        yield {
            "host": data["host"]["name"], "renderer": data["gl"]["renderer"],
            "program": run["program"], "run": run["run"], "ok": run["ok"],
            "failure": run["failure"] or "", "paced": run["paced"],
            "exit_status": run["exit_status"], "wall_s": run["wall_s"],
            "frame_count": report.get("frame_count", ""),
            "draws_per_frame": report.get("draws_per_frame", ""),
            "used_time_s": report.get("used_time_s", ""),
            "score": report.get("score", ""), "unit": report.get("unit", ""),
        }


def write_csv(path, data):
    with open(path, "w", newline="", encoding="utf-8") as out:
        writer = csv.DictWriter(out, fieldnames=CSV_COLUMNS)
        writer.writeheader()
        writer.writerows(csv_rows(data))


def check(data):
    """The problems that keep a parsed file from being read as results."""
    if not isinstance(data, dict) or data.get("schema") != SCHEMA:
        return ["not a fillrate results file"]
    version = data.get("version")
    if not isinstance(version, int) or version > VERSION:
        return ["results format version %r; this fillrate reads version %d or older"
                % (version, VERSION)]
    problems = []
    for section, keys in (("host", ("name",)), ("gl", ("renderer",))):
        if not isinstance(data.get(section), dict) or any(k not in data[section] for k in keys):
            problems.append("no %s section" % section)
    runs = data.get("runs")
    if not isinstance(runs, list):
        return problems + ["no runs"]
    for i, run in enumerate(runs, 1):
        try:
            ok = run["ok"]
            if ok and not (isinstance(run["report"]["score"], (int, float))
                           and run["report"]["score"] > 0):
                raise TypeError
            run["program"]
        except (KeyError, TypeError):
            problems.append("run %d is incomplete" % i)
    return problems


def load(path):
    """Reads a results file; raises ResultsError saying what is wrong."""
    try:
        with open(path, encoding="utf-8") as f:
            data = json.load(f)
    except OSError as error:
        raise ResultsError("%s: %s" % (path, error.strerror or error)) from None
    except (ValueError, UnicodeDecodeError) as error:
        raise ResultsError("%s: not JSON (%s)" % (path, error)) from None
    problems = check(data)
    if problems:
        raise ResultsError("%s: %s" % (path, "; ".join(problems)))
    return data
