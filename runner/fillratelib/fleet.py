"""What the report computes across results files: each configuration of
each file ranked per program, with the figures that cannot be trusted
(by the kinds of warning their files hold) ranked apart; the order of
driver builds; and the history of each machine and GPU that several
files share, with the verdict of each step."""
import re
from typing import NamedTuple, Optional

from . import stats, verdicts

INCOMPLETE = "an incomplete session (%s)"
MESA = re.compile(r"Mesa (\d+)\.(\d+)(?:\.(\d+))?(-devel)?(?: \(git-([0-9a-f]+)\))?")


def session_sides(data, path):
    """A file's sides, each labelled by its configuration's name in a file
    of several, else by what drew and where."""
    return [verdicts.Side(data, c, path, c.name if len(data.configurations) > 1
                          else data.label(c)) for c in data.configurations]


def untrusted(side, program) -> Optional[str]:
    """Why a side's figure for this program cannot be trusted, or None: one
    of its runs, its configuration or its file was warned of with a kind
    that distrusts a figure (a software rasteriser where the machine has a
    GPU among them), or its session is incomplete."""
    c = side.configuration
    found = [w for run in side.runs(program.name) for w in run.warnings]
    found += [w for w in c.warnings + side.results.warnings if w.concerns(program.name)
              and w.configuration in (None, c.name)]
    why = next((w.kind.distrust for w in found if w.kind.distrust), None)
    if why is None and not side.results.complete:
        why = INCOMPLETE % (side.results.stopped or "unfinished")
    return why


class Entry(NamedTuple):
    """A side's place in the fleet for one program."""
    side: object               # verdicts.Side
    summary: stats.Summary
    untrusted: Optional[str]   # why it cannot be trusted, or None
    software: Optional[str]    # the software rasteriser that drew, where one did


def labelled(loaded, paths):
    """Every file's sides, each labelled with its file's name."""
    for data, path, name in zip(loaded, paths, verdicts.file_names(paths)):
        for side in session_sides(data, path):
            yield side._replace(label="%s (%s)" % (side.label, name))


def ranked(loaded, paths, program):
    """The fleet's entries for a program: the GPUs', then the software
    rasterisers' (ranked among themselves), in each the trusted ones first,
    each part by its median, highest first; a side with no sound run is
    left out (unranked says which)."""
    found = []
    for side in labelled(loaded, paths):
        summary = stats.summarize(side.scores(program.name))
        if summary is not None:
            found.append(Entry(side, summary, untrusted(side, program),
                               side.configuration.gl.get("software_rasteriser")))
    return sorted(found, key=lambda e: (e.software is not None, e.untrusted is not None,
                                        -e.summary.median))


def unranked(loaded, paths, program):
    """(label, why) of each side that the fleet cannot rank for a program."""
    return [(side.label, "cannot draw" if side.configuration.failure else
             "no sound run" if side.runs(program.name) else "did not run it")
            for side in labelled(loaded, paths) if not side.scores(program.name)]


# Driver builds and histories ----------------------------------------------------

def driver_build(data):
    """How a file's driver sorts among builds: the Mesa version, -devel
    before its release, its git commit, the driver files' build-ids."""
    version = data.configurations[0].gl.get("version") or ""
    found = MESA.search(version)
    numbers = tuple(int(n or 0) for n in found.groups()[:3]) if found else ()
    devel = 0 if found and found.group(4) else 1
    ids = tuple(sorted(f.get("build_id") or "" for f in data.configurations[0].driver_files))
    return numbers, devel, data.created, ids


def build_label(data):
    """A file's driver build and date, in a few words."""
    version = data.configurations[0].gl.get("version") or ""
    found = MESA.search(version)
    return "%s %s" % (found.group(0) if found else version, data.created[:10])


def histories(loaded, paths):
    """(machine and GPU, [(data, path)]) of each that several files share,
    ordered by driver build, then date."""
    groups, copies = {}, {path for path, _ in verdicts.repeats(loaded, paths)}
    for data, path in zip(loaded, paths):
        if len(data.configurations) == 1 and path not in copies:
            key = (data.host.get("name"), data.configurations[0].gl.get("renderer"))
            groups.setdefault(key, []).append((data, path))
    return [(key, sorted(files, key=lambda f: driver_build(f[0])))
            for key, files in sorted(groups.items(), key=lambda kv: str(kv[0])) if len(files) > 1]


class Step(NamedTuple):
    """One file of a history against the one before it."""
    before: str                  # its path
    after: str
    data: object                 # the later file's results.Results
    comparison: stats.Comparison


def series(files, program):
    """A history's files that ran a program soundly: (data, path, scores)."""
    found = [(data, path, data.scores(program.name)) for data, path in files]
    return [(data, path, scores) for data, path, scores in found if scores]


def steps(found):
    """Each step of a series (from series()), unpaired: it also holds
    whatever the machine did between the sessions."""
    return [Step(pa, pb, b, stats.compare_unpaired(sa, sb))
            for (_, pa, sa), (b, pb, sb) in zip(found, found[1:])]
