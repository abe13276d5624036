"""fillrate under bad input, full or closed outputs, races and signals, with
the stand-in programs: each case a class of fault, in seconds, with no
real display."""
import json
import os
import re
import shutil
import signal
import stat
import subprocess
import sys
import time

import pytest

from conftest import processes_mentioning
from helpers import FILLRATE, bench_machine, fake, fillrate, machine, results_file, run, \
    run_within, slow, validate, wait_for_runs

IS_ROOT = os.geteuid() == 0


def start(bench, *args, cwd=None, stdout=subprocess.PIPE):
    """fillrate run in the background, on the fake display."""
    return subprocess.Popen(
        [sys.executable, FILLRATE, *bench_machine(bench), "run", "--programs", str(bench)]
        + [str(a) for a in args],
        cwd=cwd or bench, env=dict(os.environ, DISPLAY=":fake"), stdout=stdout,
        stderr=subprocess.PIPE, text=True)


# Outputs that are refused before anything is measured ----------------------

def long_name(bench):
    return bench / ("r" * 300 + ".json")


def bad_end(bench):
    """A bisect step's options whose output is its bad end's file."""
    (bench / "bad.json").write_text("{}")
    return ["--config", "ref:", "--config", "new:", "--bad-end", bench / "bad.json"]


@pytest.mark.parametrize("args, message", [
    (lambda b: ["-o", b], "is a folder: name a file"),
    (lambda b: ["-o", long_name(b)], "its name is longer than 255 bytes"),
    (lambda b: ["-o", b / "fifo"], "exists and is not a regular file"),
    (lambda b: ["-o", b / "same", "--csv", b / "same"], "--output and --csv name one file"),
    (lambda b: ["-o", b / "r.json", "--csv", b / "link"], "is a symbolic link"),
    (lambda b: ["-o", b / "gone" / "r.json"], "its folder %s does not exist"),
    (lambda b: ["--csv", b], "is a folder"),
    (lambda b: bad_end(b) + ["-o", b / "bad.json"], "is one of the files to read"),
    (lambda b: bad_end(b) + ["--csv", b / "bad.json"], "is one of the files to read"),
])
def test_outputs_refused_before_measuring(bench, args, message):
    os.mkfifo(bench / "fifo")
    (bench / "link").symlink_to(bench / "elsewhere.csv")
    done = fillrate(*machine(dev_dri=bench / "dri"), "run", "--programs", bench,
                    *args(bench), env={"DISPLAY": ":fake"})
    assert done.returncode == 2 if "name one file" in message else 1
    assert ("%s" in message and message % (bench / "gone") in done.stderr) or \
        message in done.stderr
    assert str(bench) in done.stderr, "the message names the user's path"
    assert ".fillrate-" not in done.stderr
    assert not (bench / "pixel_rate.count").exists(), "nothing was measured"


@pytest.mark.skipif(not IS_ROOT, reason="a read-only file is writable by root anyway")
def test_a_read_only_output_is_refused_even_for_root(bench):
    path = bench / "kept.json"
    path.write_text("{}")
    path.chmod(0o444)
    done = run(bench, "-o", path)
    assert done.returncode == 1 and "is read-only" in done.stderr
    assert path.read_text() == "{}"


@pytest.mark.skipif(not IS_ROOT, reason="needs root for a mount namespace and mknod")
@pytest.mark.parametrize("node", ["full c 1 7", "null c 1 3"])
def test_device_nodes_are_refused(bench, node):
    """In a private mount namespace, on copies of the nodes made there."""
    nodes = bench / "nodes"
    nodes.mkdir()
    name, kind = node.split(None, 1)
    script = ('mount -t tmpfs none "$1" && mknod "$1/%s" %s && "$2" "$3" --debug-machine "$5" '
              'run --programs "$4" -o "$1/%s"; echo "status $?"; ls -l "$1/%s"'
              % (name, kind, name, name))
    done = subprocess.run(["unshare", "-m", "sh", "-c", script, "sh", str(nodes), sys.executable,
                           FILLRATE, str(bench), machine(dev_dri=bench / "dri")[1]],
                          env=dict(os.environ, DISPLAY=":fake"),
                          stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    if "mount" in done.stderr and "status" not in done.stdout:
        pytest.skip("no private mount namespace here: " + done.stderr)
    assert "status 1" in done.stdout
    assert "exists and is not a regular file" in done.stderr
    assert done.stdout.splitlines()[-1].startswith("c"), "the node is still a device"


SAVE_FAILURES = {
    # A 48 KiB disk: full after a few runs.
    "full": 'mount -t tmpfs -o size=48k none "$DIR" && cd "$DIR" || exit 99\n'
            '"$PY" "$FILLRATE" --debug-machine "$MACHINE" run "$@" 2>"$LOG"; echo "status $?"\n',
    # Made read-only once two runs are in.
    "read-only": 'mount -t tmpfs none "$DIR" && cd "$DIR" || exit 99\n'
                 '"$PY" "$FILLRATE" --debug-machine "$MACHINE" run "$@" 2>"$LOG" & pid=$!\n'
                 'until [ "$(cat ./*.json 2>/dev/null | grep -c \'"program"\')" -ge 2 ]; do '
                 'sleep 0.05; done\n'
                 'mount -o remount,ro "$DIR"; wait $pid; echo "status $?"\n',
}


@pytest.mark.skipif(not IS_ROOT, reason="needs root for a mount namespace")
@pytest.mark.parametrize("how", sorted(SAVE_FAILURES))
@pytest.mark.parametrize("output", [[], ["-o", "r.json"]])
def test_a_failed_save_loses_no_earlier_save(bench, tmp_path_factory, how, output):
    """The disk fills, or the folder turns read-only, mid-session: the error
    is said once, naming the output, and the file of the last good save
    stays, or the finished runs go beside it."""
    slow(bench, 0.05 if how == "read-only" else 0)
    folder, logs = tmp_path_factory.mktemp("out"), tmp_path_factory.mktemp("logs")
    script = "ls >/dev/null; " + SAVE_FAILURES[how] + 'ls -a "$DIR" >"$LOGS/files"\n' \
        'for f in "$DIR"/*.json; do cp "$f" "$LOGS/"; done\n'
    done = subprocess.run(
        ["unshare", "-m", "sh", "-c", script, "sh", "--programs", str(bench), "--runs", "40",
         *output],
        env=dict(os.environ, DISPLAY=":fake", DIR=str(folder), PY=sys.executable,
                 MACHINE=bench_machine(bench)[1],
                 FILLRATE=FILLRATE, LOG=str(logs / "err"), LOGS=str(logs)),
        stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, timeout=120)
    if "status" not in done.stdout:
        pytest.skip("no private mount namespace here: " + done.stderr)
    assert "status 1" in done.stdout, done.stdout
    err = (logs / "err").read_text()
    lines = err.splitlines()
    assert "Traceback" not in err and ".fillrate-" not in err, err
    name = output[1] if output else next(f for f in (logs / "files").read_text().split()
                                         if f.startswith("fillrate-"))
    assert lines[0].startswith("fillrate: cannot write %s: " % name), err
    assert sum(1 for line in lines if line.startswith("fillrate: cannot write")) == 1, err
    assert re.fullmatch(r"fillrate: %s keeps (\d+) of the (\d+) finished runs, from its last save"
                        % re.escape(name), lines[1]), err
    kept = int(re.match(r".* keeps (\d+) of", lines[1]).group(1))
    assert kept >= 1 and len(validate(logs / name)["runs"]) == kept


def test_an_output_replaced_by_a_folder_keeps_the_runs_beside_it(bench):
    slow(bench, 0.2)
    path = bench / "r.json"
    session = start(bench, "-o", path, "--runs", "5")
    wait_for_runs(path, 2)
    os.unlink(path)
    path.mkdir()
    _, err = session.communicate(timeout=60)
    assert session.returncode == 1
    lines = err.splitlines()
    assert lines[0] == "fillrate: cannot write %s: Is a directory" % path, err
    beside = bench / "r-incomplete.json"
    assert lines[1].startswith("fillrate: the ") and lines[1].endswith(
        " finished runs are in %s, marked incomplete" % beside), err
    data = validate(beside)
    assert data["complete"] is False and len(data["runs"]) >= 3


# Files that are written whole, under their own names -----------------------

def test_two_sessions_in_one_second_take_two_files(bench):
    slow(bench, 0.3)
    first, second = (start(bench, "--runs", "1", "--only", "pixel_rate") for _ in range(2))
    outs = [p.communicate(timeout=60) for p in (first, second)]
    assert [p.returncode for p in (first, second)] == [0, 0], outs
    written = sorted(line.split()[-1] for out, _ in outs for line in out.splitlines()
                     if line.startswith("Results written to "))
    assert len(set(written)) == 2, written
    for name in written:
        assert validate(bench / name)["complete"] is True


def test_an_existing_output_is_replaced_only_by_whole_files(bench):
    slow(bench, 0.2)
    path = bench / "r.json"
    path.write_text('{"an": "older file"}\n')
    session = start(bench, "-o", path, "--runs", "3")
    seen = set()
    while True:
        ended = session.poll() is not None
        with open(path) as f:
            seen.add(json.load(f).get("complete"))   # never half a file
        if ended:
            break
        time.sleep(0.01)
    assert session.returncode == 0
    assert seen >= {None, False, True}, "the old file, then incomplete ones, then the whole"


def test_modes_of_written_files(bench):
    old = os.umask(0o022)
    try:
        done = run(bench, "--runs", "1", "--csv", bench / "runs.csv")
        existing = bench / "results.json"
        existing.chmod(0o640)
        again = run(bench, "--runs", "1")
    finally:
        os.umask(old)
    assert done.returncode == 0 and again.returncode == 0
    assert stat.S_IMODE(os.stat(bench / "runs.csv").st_mode) == 0o644
    assert stat.S_IMODE(os.stat(existing).st_mode) == 0o640


@pytest.mark.parametrize("how", ["closed", "full"])
def test_a_lost_standard_output_stops_the_printing_not_the_session(bench, how):
    if how == "closed":
        session = start(bench, "--runs", "2", "-o", bench / "r.json")
        session.stdout.readline()
        session.stdout.close()       # as `| head -1` does
        _, err = session.communicate(timeout=60)
    else:
        with open("/dev/full", "w") as full:
            session = start(bench, "--runs", "2", "-o", bench / "r.json", stdout=full)
            _, err = session.communicate(timeout=60)
    assert session.returncode == 1
    assert "standard output was lost" in err and "Traceback" not in err
    data = validate(bench / "r.json")
    assert data["complete"] is True and len(data["runs"]) == 4


# A shared folder: what another user left there is never followed -----------

OTHER_USER = 65534   # nobody


def planted(folder, kind):
    """What another user left where a session's lock or output goes."""
    target = folder / "target"
    lock = folder / ".r.json.lock"
    if kind == "a link as the lock":
        os.symlink(target, lock)
    elif kind == "a link as a default name's stale lock":
        os.symlink(target, folder / ".fillrate-20200101-000000.json.lock")
    elif kind == "a FIFO as the lock":
        os.mkfifo(lock)
    elif kind == "another user's lock":
        lock.write_text("")
        os.chown(lock, OTHER_USER, OTHER_USER)
    elif kind == "another user's output, mode 6777":
        (folder / "r.json").write_text("{}")
        os.chown(folder / "r.json", OTHER_USER, OTHER_USER)
        os.chmod(folder / "r.json", 0o6777)
    return target


@pytest.mark.skipif(not IS_ROOT, reason="plants another user's files")
@pytest.mark.parametrize("kind, output, message", [
    ("a link as the lock", ["-o", "r.json"], "its lock file %s is a symbolic link; remove it"),
    ("a FIFO as the lock", ["-o", "r.json"], "is not a regular file of yours; remove it"),
    ("another user's lock", ["-o", "r.json"], "is not a regular file of yours; remove it"),
    ("another user's output, mode 6777", ["-o", "r.json"], "r.json belongs to another user"),
    ("a link as a default name's stale lock", [], None),
])
def test_what_another_user_left_is_never_followed(bench, kind, output, message):
    target = planted(bench, kind)
    done = run_within(bench, [*bench_machine(bench), "run", "--programs", bench, "--runs", "1"]
                      + output, 30)
    assert not target.exists(), "no file made where a link points"
    if message is None:
        assert done.returncode == 0, done.stderr
        assert os.path.islink(bench / ".fillrate-20200101-000000.json.lock"), "not removed"
        (written,) = [name for name in os.listdir(bench)
                      if name.startswith("fillrate-") and name.endswith(".json")]
        assert stat.S_IMODE(os.stat(bench / written).st_mode) & 0o7000 == 0
        return
    assert done.returncode == 1 and done.stderr.count("\n") == 1, done.stderr
    assert (message % (bench / ".r.json.lock") if "%s" in message else message) in done.stderr
    assert not (bench / "pixel_rate.count").exists(), "nothing measured"


def test_a_lock_is_the_output_s_however_its_path_is_spelt(bench):
    """The same file through a link and .., and by its real path: one
    session (spelt as given, link/.. is not the link's folder)."""
    (bench / "real" / "sub").mkdir(parents=True)
    os.symlink(bench / "real" / "sub", bench / "link")
    slow(bench, 2)
    first = start(bench, "-o", bench / "link" / ".." / "r.json", "--runs", "1")
    deadline = time.monotonic() + 30
    while not (bench / "real" / ".r.json.lock").exists():
        assert time.monotonic() < deadline and first.poll() is None
        time.sleep(0.05)
    second = run(bench, "-o", bench / "real" / "r.json", "--runs", "1")
    first.communicate(timeout=60)
    assert second.returncode == 1 and "being written by another fillrate session" in second.stderr


@pytest.mark.skipif(not IS_ROOT, reason="writes over a file of its own, mode 6755")
def test_a_file_keeps_no_more_than_its_permissions(bench):
    (bench / "r.json").write_text("{}")
    os.chmod(bench / "r.json", 0o6755)
    done = run(bench, "--runs", "1", "-o", bench / "r.json")
    assert done.returncode == 0, done.stderr
    assert stat.S_IMODE(os.stat(bench / "r.json").st_mode) == 0o755


# Signals and hangs ----------------------------------------------------------

@pytest.mark.parametrize("number, words", [
    (signal.SIGINT, "fillrate: interrupted"),
    (signal.SIGTERM, "fillrate: stopped by SIGTERM"),
    (signal.SIGHUP, "fillrate: stopped by SIGHUP"),
    (signal.SIGQUIT, "fillrate: stopped by SIGQUIT"),
    # As scripts, timeout -s and job runners send them.
    (signal.SIGUSR1, "fillrate: stopped by SIGUSR1"),
    (signal.SIGUSR2, "fillrate: stopped by SIGUSR2"),
    (signal.SIGALRM, "fillrate: stopped by SIGALRM"),
    (signal.SIGXCPU, "fillrate: stopped by SIGXCPU"),
])
def test_a_stopped_session_keeps_its_finished_runs(bench, number, words):
    slow(bench, 0.3)
    path = bench / "r.json"
    session = start(bench, "-o", path, "--runs", "5", "--csv", bench / "r.csv")
    wait_for_runs(path, 2)
    session.send_signal(number)
    _, err = session.communicate(timeout=30)
    assert session.returncode == 128 + number
    assert words in err
    data = validate(path)
    assert data["complete"] is False and data["stopped"] == signal.Signals(number).name
    assert 2 <= len(data["runs"]) < 10
    assert len((bench / "r.csv").read_text().splitlines()) == 1 + len(data["runs"]), \
        "the CSV is written with every save"
    done = fillrate("compare", path, path)
    assert done.returncode == 0, done.stderr
    assert "incomplete (%s)" % signal.Signals(number).name in done.stdout


def test_two_sessions_of_one_output_are_one_too_many(bench):
    slow(bench, 0.2)
    first = start(bench, "-o", bench / "same.json", "--runs", "2")
    wait_for_runs(bench / "same.json", 1)
    second = run(bench, "-o", bench / "same.json", "--runs", "1")
    assert second.returncode == 1 and second.stderr == \
        "fillrate: %s is being written by another fillrate session\n" % (bench / "same.json")
    first.communicate(timeout=60)
    assert first.returncode == 0 and len(validate(bench / "same.json")["runs"]) == 4
    assert os.listdir(bench).count(".same.json.lock") == 0, "let go at the end"


def test_a_killed_session_leaves_no_empty_file_and_its_lock_is_taken_again(bench):
    (bench / "fillrate-probe").write_text("#!/bin/sh\nexec sleep 60\n")
    session = start(bench, "--runs", "1")
    deadline = time.monotonic() + 10
    while not any(name.endswith(".json.lock") for name in os.listdir(bench)):
        assert time.monotonic() < deadline
        time.sleep(0.05)
    session.kill()
    session.communicate()
    assert not [n for n in os.listdir(bench) if n.startswith("fillrate-20")], "no empty file"
    from helpers import LLVMPIPE_PROBE
    fake(bench, "fillrate-probe", LLVMPIPE_PROBE)
    done = fillrate(*bench_machine(bench), "run", "--programs", bench, "--runs", "1", cwd=bench,
                    env={"DISPLAY": ":fake"})
    assert done.returncode == 0, done.stderr
    assert not [n for n in os.listdir(bench) if n.endswith(".lock")], "the stale lock is gone"


GROUPS = {
    # Exits at once with its report; a child of its holds its output.
    "a child holding its output": '#!/bin/sh\n"$0.sleep" 600 &\ncat "$0.0"\n',
    # Waits for a child that never ends.
    "a hanging wrapper": '#!/bin/sh\n"$0.sleep" 600 &\nwait\n',
    # Runs the real program, which takes its time, and waits for it.
    "a wrapper around the program": '#!/bin/sh\n"$0.sleep" 600\ncat "$0.0"\n',
    # Leaves a child in a session of its own, its output closed.
    "a child in a session of its own": '#!/bin/sh\nsetsid "$0.sleep" 600 </dev/null >/dev/null '
                                       '2>&1 &\ncat "$0.0"\n',
    # Forks twice, the grandchild in a session of its own: an orphan at once.
    "a grandchild in a session of its own": '#!/bin/sh\n( setsid "$0.sleep" 600 </dev/null '
                                            '>/dev/null 2>&1 & )\ncat "$0.0"\n',
}


@pytest.mark.parametrize("how", ["--timeout", "SIGTERM"])
@pytest.mark.parametrize("case", sorted(GROUPS))
def test_nothing_of_a_run_outlives_it(bench, case, how):
    """The program runs in a process group of its own, ended with it: after
    its time limit, after a stop, and when a child of its holds its output
    once it has exited."""
    shutil.copy(shutil.which("sleep"), bench / "pixel_rate.sleep")
    (bench / "pixel_rate").write_text(GROUPS[case])
    session = start(bench, "-o", bench / "r.json", "--runs", "1", "--only", "pixel_rate",
                    *(["--timeout", "2"] if how == "--timeout" else []))
    if how == "SIGTERM":
        deadline = time.monotonic() + 10
        while not processes_mentioning(str(bench)) or not any(
                "pixel_rate" in open("/proc/%d/cmdline" % pid).read() for pid in processes_mentioning(str(bench))
                if os.path.exists("/proc/%d/cmdline" % pid)):
            assert time.monotonic() < deadline
            time.sleep(0.05)
        time.sleep(0.5)
        session.send_signal(signal.SIGTERM)
    # Its children sleep ten minutes: a session that waited for one of them
    # would not end within this limit.
    _, err = session.communicate(timeout=60)
    assert processes_mentioning(str(bench)) == [], "nothing of the run is left"
    if case != "a hanging wrapper" and case != "a wrapper around the program" and \
            how == "--timeout":
        assert session.returncode == 0, err
        assert validate(bench / "r.json")["runs"][0]["ok"], "its report was read"


@pytest.mark.parametrize("case", ["a hanging wrapper", "a wrapper around the program"])
def test_a_wrappers_children_end_with_fillrate_killed_outright(bench, case):
    """kill -9 of fillrate mid-run: what the program started in its process
    group ends with it too, not only the program (its parent-death
    signal)."""
    shutil.copy(shutil.which("sleep"), bench / "pixel_rate.sleep")
    (bench / "pixel_rate").write_text(GROUPS[case])
    session = start(bench, "-o", bench / "r.json", "--runs", "1", "--only", "pixel_rate")
    deadline = time.monotonic() + 60
    while not any(os.path.basename(os.readlink("/proc/%d/exe" % pid)) == "pixel_rate.sleep"
                  for pid in processes_mentioning(str(bench))
                  if os.path.exists("/proc/%d/exe" % pid)):
        assert time.monotonic() < deadline and session.poll() is None
        time.sleep(0.05)
    session.send_signal(signal.SIGKILL)
    session.communicate()
    deadline = time.monotonic() + 60   # a guard against a hang, not a measure
    while processes_mentioning(str(bench)):
        assert time.monotonic() < deadline, "a child of the run outlived fillrate"
        time.sleep(0.05)


def test_a_program_that_prints_without_end_costs_its_head_and_tail(bench):
    (bench / "pixel_rate").write_text(
        '#!/bin/sh\nyes "a line of what the program printed before its report" | '
        'head -n 1000000\ncat "$0.0"\n')
    done = run(bench, "--runs", "1", "--only", "pixel_rate")
    assert done.returncode == 1, done.stderr
    assert len(done.stdout) < 10000, "a few lines printed"
    assert "lines more: see the results file" in done.stdout
    data = validate(bench / "results.json")
    (failed,) = data["runs"]
    assert failed["failure"].startswith("printed messages before its report")
    assert "bytes of its output left out]" in failed["stdout"]
    assert os.path.getsize(bench / "results.json") < 1000000
    assert failed["report"]["score"] == 3.12713, "the report at its end was read"


def test_a_probe_that_hangs_is_stopped(bench):
    """A probe that would sleep ten minutes is stopped after its limit."""
    (bench / "fillrate-probe").write_text("#!/bin/sh\nexec sleep 600\n")
    done = run_within(bench, [*bench_machine(bench, probe_seconds=1), "run", "--programs", bench,
                              "-o", bench / "results.json"], 120, env={"DISPLAY": ":fake"})
    assert done.returncode == 1
    assert "the display :fake does not answer: the probe got no window within 1 s" in done.stderr
    assert not (bench / "results.json").exists()


def test_a_run_that_hangs_is_stopped_and_failed(bench):
    (bench / "texel_rate").write_text("#!/bin/sh\nexec sleep 60\n")
    done = run(bench, "--runs", "1", "--timeout", "0.5")
    assert done.returncode == 1
    assert "texel_rate run 1 failed: it did not finish within 0.5 s (--timeout) and was stopped" \
        in done.stdout
    (failed,) = [r for r in validate(bench / "results.json")["runs"] if not r["ok"]]
    assert failed["program"] == "texel_rate"


@pytest.mark.parametrize("probe, message", [
    ("", "the probe printed no window"),
    ("\n", "the probe printed no window"),
])
def test_a_probe_that_prints_nothing(bench, probe, message):
    fake(bench, "fillrate-probe", probe)
    done = run(bench)
    assert done.returncode == 1 and message in done.stderr


# Small ones -------------------------------------------------------------------

def test_exec_statuses(tmp_path):
    done = fillrate("exec", "--", "sh", "-c", "kill -SEGV $$", env={"DISPLAY": ":fake"})
    assert done.returncode == 128 + signal.SIGSEGV
    done = fillrate("exec", env={"DISPLAY": ":fake"})
    assert done.returncode == 2 and "name a command to run" in done.stderr


def test_one_program_named_twice_runs_once(bench):
    done = run(bench, "--only", "pixel_rate", "--only", "pixel_rate", "--runs", "1")
    assert done.returncode == 0
    assert done.stdout.count("pixel_rate: median") == 1
    assert (bench / "pixel_rate.count").read_text() == "1\n"


def test_files_of_one_name_are_told_apart_by_their_folders(tmp_path):
    for folder in ("x", "y"):
        (tmp_path / folder).mkdir()
        results_file(tmp_path / folder / "r.json", "llvmpipe", "vm", [1.0] * 4, [1.0] * 4)
    done = fillrate("compare", tmp_path / "x" / "r.json", tmp_path / "y" / "r.json")
    assert done.returncode == 0, done.stderr
    assert "llvmpipe @ vm (x/r.json)" in done.stdout and "llvmpipe @ vm (y/r.json)" in done.stdout
    done = fillrate("compare", tmp_path / "x" / "r.json", tmp_path / "x" / "r.json")
    assert "llvmpipe @ vm (r.json #1)" in done.stdout and "llvmpipe @ vm (r.json #2)" in done.stdout


def test_a_file_still_being_written_is_said_so(tmp_path):
    path = results_file(tmp_path / "r.json", "llvmpipe", "vm", [1.0] * 4, [1.0] * 4)
    data = json.loads(path.read_text())
    data.update(version=2, complete=False, configurations=[
        {"name": c, "gl": data["gl"]} for c in ("a", "b")])
    data["runs"] = [dict(r, configuration=c, round=r["run"]) for r in data["runs"]
                    for c in ("a", "b")]
    path.write_text(json.dumps(data))
    done = fillrate("compare", path)
    assert done.returncode == 0, done.stderr
    assert "incomplete (still running, or ended without clean-up)" in done.stdout

