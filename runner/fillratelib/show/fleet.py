"""What the report computes across results files: each configuration of
each file ranked per program, with the figures that cannot be trusted
(by the kinds of warning their files hold) ranked apart; the order of
driver builds; and the history of each machine and GPU that several
files share, with its real changes (changes)."""
import os
import re
from typing import NamedTuple, Optional

from ..verdict import history, stats, verdicts

INCOMPLETE = verdicts.INCOMPLETE
untrusted = verdicts.untrusted
MESA = re.compile(r"Mesa (\d+)\.(\d+)(?:\.(\d+))?(-devel)?(?: \(git-([0-9a-f]+)\))?")


def session_sides(data, path):
    """A file's sides, each labelled by its configuration's name in a file
    of several, else by what drew and where."""
    return [verdicts.Side(data, c, path, c.name if len(data.configurations) > 1
                          else data.label(c)) for c in data.configurations]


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


def by_machine(entries):
    """Of ranked entries, each machine and GPU's newest session, in the
    ranking's order."""
    newest = {}
    for entry in entries:
        key = history_key(entry.side.results) + (entry.side.configuration.name,)
        if key not in newest or entry.side.results.created > newest[key].side.results.created:
            newest[key] = entry
    kept = {id(e) for e in newest.values()}
    return [e for e in entries if id(e) in kept]


def unranked(loaded, paths, program):
    """(label, why) of each side that the fleet cannot rank for a program."""
    return [(side.label, "cannot draw" if side.configuration.failure else
             "no sound run" if side.runs(program.name) else "did not run it")
            for side in labelled(loaded, paths) if not side.scores(program.name)]


# Driver builds and histories ----------------------------------------------------

def _build(data):
    """What names a file's driver build: its Mesa version, -devel or not,
    its git commit and its driver files' build-ids."""
    c = data.configurations[0]
    found = MESA.search(c.gl.get("version") or "")
    numbers = tuple(int(n or 0) for n in found.groups()[:3]) if found else ()
    devel = 0 if found and found.group(4) else 1
    git = (found.group(5) or "") if found else ""
    ids = tuple(sorted(f.get("build_id") or "" for f in c.driver_files))
    return numbers, devel, git, ids


def driver_build(data, first_seen=None):
    """How a file's driver sorts among builds: the Mesa version, -devel
    before its release, then the date its build was first measured (by
    `first_seen`, {build: date}; its own date otherwise), its git commit
    and driver files' build-ids, which keep the files of one build
    together, and the file's own date."""
    numbers, devel, git, ids = _build(data)
    first = (first_seen or {}).get((numbers, devel, git, ids), data.created)
    return numbers, devel, first, git, ids, data.created


def build_label(data):
    """A file's driver build in a few words that tell builds apart: its
    version, and its git commit, else the start of its first build-id."""
    version = data.configurations[0].gl.get("version") or ""
    found = MESA.search(version)
    if not found:
        return version or "unknown build"
    label = "Mesa %s.%s%s%s" % (found.group(1), found.group(2),
                                ".%s" % found.group(3) if found.group(3) else "",
                                found.group(4) or "")
    _, _, git, ids = _build(data)
    if git:
        return "%s git-%s" % (label, git[:10])
    ids = [i for i in ids if i]
    return "%s %s" % (label, ids[0][:8]) if ids and found.group(4) else label


# A renderer's words that name a kernel, an LLVM or a DRM version: they move
# with updates of the machine, not with the GPU.
VERSIONS = re.compile(r"^(LLVM [0-9][\w.]*|DRM [0-9][\w.]*|[0-9]+\.[0-9]+\.[0-9]+[-\w.+]*)$")
LLVM = re.compile(r"LLVM ([0-9][\w.]*)")


def renderer_name(renderer):
    """A renderer without the versions of the kernel, LLVM and DRM it names."""
    def kept(match):
        parts = [p for p in match.group(1).split(", ") if not VERSIONS.match(p.strip())]
        return " (%s)" % ", ".join(parts) if parts else ""
    return re.sub(r" \(([^()]*)\)", kept, renderer or "")


def short_gpu(renderer):
    """A renderer by its model alone: without the driver's details in
    brackets, its bus and instruction sets after a slash, Mesa's prefix and
    the trade marks ("AMD Radeon RX 6800", "Intel UHD Graphics 620",
    "llvmpipe"); virgl and zink keep their names."""
    text = renderer or "unknown"
    text = re.sub(r"^Mesa ", "", text)
    text = re.sub(r"\((R|TM)\)", "", text, flags=re.IGNORECASE)
    text = text.split("/")[0] if re.search(r"/(PCIe|SSE2|AGP)", text) else text
    model = re.sub(r"\s*\(.*$", "", text).strip()
    return re.sub(r"\s+", " ", model) or text


def system_label(side, several=False):
    """A side as the fleet names it: host, GPU by its model, and its
    configuration where its file holds several."""
    c = side.configuration
    words = "%s · %s" % (side.results.host.get("name") or "?", short_gpu(c.gl.get("renderer")))
    return words + (" · %s" % c.name if several else "")


def system_labels(entries):
    """The fleet's labels of entries, each with its file's name where two
    would be alike."""
    labels = [system_label(e.side, len(e.side.results.configurations) > 1) for e in entries]
    return [label + (" (%s)" % os.path.basename(e.side.path) if labels.count(label) > 1 else "")
            for label, e in zip(labels, entries)]


def systems(loaded):
    """One row a machine and GPU, from its newest session: host, CPU, GPU by
    its model, driver, kernel, display."""
    newest = {}
    for data in loaded:
        for c in data.configurations:
            key = (data.host.get("name"), short_gpu(c.gl.get("renderer")))
            if key not in newest or data.created > newest[key][0].created:
                newest[key] = (data, c)
    return [[host, data.host.get("cpu") or "", gpu, c.gl.get("version") or "",
             data.host.get("kernel") or "", data.display.get("server") or ""]
            for (host, gpu), (data, c) in sorted(newest.items(), key=lambda kv: str(kv[0]))]


def history_key(data):
    """(host, GPU) of a file's history: the GPU by its PCI ids where they
    were recorded, else its renderer without the versions in it, so that
    a kernel or LLVM update is a mark on the trend, not a new history."""
    c = data.configurations[0]
    gpu, ids = c.gpu or {}, c.renderer_ids or {}
    pci = (gpu.get("vendor_id"), gpu.get("device_id")) if gpu.get("device_id") else \
        (ids.get("vendor_id"), ids.get("device_id")) if ids.get("device_id") else None
    if pci and "0xffffffff" in pci:
        pci = None   # a software rasteriser's, which are no GPU's
    name = renderer_name(c.gl.get("renderer"))
    return data.host.get("name"), "%s [%s:%s]" % ((name,) + tuple(
        str(i).replace("0x", "") for i in pci)) if pci else name


def histories(loaded, paths):
    """(machine and GPU, [(data, path)]) of each that several files share,
    ordered by driver build (driver_build)."""
    groups, copies = {}, {path for path, _ in verdicts.repeats(loaded, paths)}
    first_seen = {}
    for data, path in zip(loaded, paths):
        if len(data.configurations) == 1 and path not in copies:
            groups.setdefault(history_key(data), []).append((data, path))
            build = _build(data)
            first_seen[build] = min(first_seen.get(build, data.created), data.created)
    return [(key, sorted(files, key=lambda f: driver_build(f[0], first_seen)))
            for key, files in sorted(groups.items(), key=lambda kv: str(kv[0])) if len(files) > 1]


def machine_change(before, after):
    """The words of what changed on the machine between two files (its
    kernel, LLVM, the GPU's firmware), or None."""
    said = []
    for what, get in (("kernel", lambda d: d.host.get("kernel")),
                      ("LLVM", lambda d: (LLVM.search(
                          d.configurations[0].gl.get("renderer") or "") or [None, None])[1]),
                      ("firmware", lambda d: ((d.configurations[0].gpu or {}).get("firmware")))):
        a, b = get(before), get(after)
        if a and b and a != b:
            said.append("%s %s to %s" % (what, a, b))
    return "; ".join(said) or None


def machine_marks(files):
    """(index, words) of each file of a history whose kernel, LLVM or GPU
    firmware is not the file's before it: marks on the trend."""
    found = []
    for i, ((before, _), (after, _)) in enumerate(zip(files, files[1:]), 1):
        said = machine_change(before, after)
        if said:
            found.append((i, said))
    return found


def series(files, program):
    """A history's files that ran a program soundly: (data, path, scores)."""
    found = [(data, path, data.scores(program.name)) for data, path in files]
    return [(data, path, scores) for data, path, scores in found if scores]


def distrusted(data, path, program):
    """Why a history's session cannot be trusted for a program, or None."""
    return untrusted(session_sides(data, path)[0], program)


class Found(NamedTuple):
    """A change of a history's series: where, and its files either side."""
    change: history.Change
    before: str            # the path of the last file before it
    after: str             # of the first file after it
    data: object           # that file's results.Results
    confirmed: bool        # False: one session alone on a side, to confirm
    where: str             # the build it came with, or the machine's change under one build
    bisect: Optional[str]  # git bisect start BAD GOOD, where both builds carry a commit


def history_changes(found, program=None, min_effect=history.MIN_EFFECT):
    """The real changes of a series (from series()), at a new build or at
    a change of the machine under one build; sessions that cannot be
    trusted (for `program`) are no part of them."""
    trusted = [f for f in found if program is None or distrusted(f[0], f[1], program) is None]
    levels = [history.level(scores) for _, _, scores in trusted]
    builds = [_build(data) for data, _, _ in trusted]
    boundaries = [i for i in range(1, len(trusted)) if builds[i] != builds[i - 1]
                  or machine_change(trusted[i - 1][0], trusted[i][0])]
    called = []
    for c in history.find(levels, boundaries, min_effect):
        (before, before_path, _), (after, after_path, _) = trusted[c.at - 1], trusted[c.at]
        same = builds[c.at] == builds[c.at - 1]
        # Its bisect range holds every build its place could be.
        good, bad = builds[c.first - 1][2], builds[c.last][2]
        called.append(Found(c, before_path, after_path, after, c.confirmed,
                            ("the machine's %s" % machine_change(before, after) if same
                             else build_label(after))
                            + (" (or a build beside it)" if c.first < c.last else ""),
                            "git bisect start %s %s" % (bad, good) if good and bad and not same
                            else None))
    return called
