"""git bisect run with fillrate run --bisect as its step, over a throwaway
repository whose commits "build" a driver for the stand-in programs: from
a known commit on it draws 15% slower, give or take its noise; one commit's
build does not take, and another's installs a driver that cannot load;
from an early commit on, the candidate carries a typo of a variable.
Each step runs the candidate interleaved against a fixed reference
build."""
import os
import shutil
import subprocess
import sys

import pytest

from helpers import FILLRATE, LLVMPIPE_PROBE, PIXEL_REPORT, bench_machine

pytestmark = pytest.mark.skipif(not shutil.which("git"), reason="needs git")

COMMITS = 12
FIRST_SLOW = 7         # 1-based: commits 7 to 12 draw slower
DID_NOT_TAKE = 9       # its build installs no driver
CANNOT_LOAD = 8        # its build installs a driver file that cannot be loaded
TYPO = 5               # from here on the candidate also sets LP_NUM_THREAD, a typo


def stand_ins(folder):
    """A probe and a pixel_rate that take their driver from
    LD_LIBRARY_PATH/dri/fake_dri.so, falling back to the reference's as a
    dynamic loader would: the probe names it among its mapped files, and
    pixel_rate draws at the speed the driver file holds, with a noise of
    a few percent that cycles from run to run."""
    probe_head, probe_tail = LLVMPIPE_PROBE.split("swap ms: 0.401\n", 1)
    (folder / "fillrate-probe.head").write_text(probe_head + "swap ms: 0.401\n")
    (folder / "fillrate-probe.tail").write_text(probe_tail)
    find = ('driver="$LD_LIBRARY_PATH/dri/fake_dri.so"; '
            '[ -f "$driver" ] || driver="$REFERENCE/lib/dri/fake_dri.so"\n')
    probe = folder / "fillrate-probe"
    probe.write_text("#!/bin/sh\n" + find +
                     '[ -s "$driver" ] || { echo "Failed to create GLFW window"; echo "libGL '
                     'error: MESA-LOADER: failed to open fake: $driver: file too short" >&2; '
                     'exit 255; }\n'
                     'cat "$0.head"\n'
                     'echo "mapped: 7f0000000000-7f0000001000 r-xp 00000000 08:01 1 $driver"\n'
                     'cat "$0.tail"\n')
    program = folder / "pixel_rate"
    program.write_text(
        "#!/bin/sh\n" + find +
        'n=$(cat "$0.count" 2>/dev/null || echo 0); echo $((n + 1)) >"$0.count"\n'
        'speed=$(head -n 1 "$driver")\n'
        'frames=$(( (97 + n % 5 - 2) * speed / 100 ))\n'
        'python3 -c "import sys; f = int(sys.argv[1]); '
        "print('PixelFillTest\\nframe count: %d\\ndraw count PerFrame: 80\\nused time: 3.02919 "
        "seconds\\nscore: %g' % (f, f * 80 * 1280 * 1024 / 3.02919 / 2 ** 30) + 'GPixels/s')\" "
        '"$frames"\n')
    for script in (probe, program):
        script.chmod(0o755)
    assert PIXEL_REPORT.startswith("PixelFillTest\nframe count: 97\ndraw count PerFrame: 80\n")


def git(repo, *args):
    subprocess.run(["git", "-C", str(repo)] + list(args), check=True, stdout=subprocess.DEVNULL,
                   stderr=subprocess.DEVNULL,
                   env=dict(os.environ, GIT_AUTHOR_NAME="t", GIT_AUTHOR_EMAIL="t@t.invalid",
                            GIT_COMMITTER_NAME="t", GIT_COMMITTER_EMAIL="t@t.invalid"))


def repository(repo):
    """Commits 1 to COMMITS, each a driver speed and a build script that
    installs it into a prefix; one commit's build installs nothing."""
    repo.mkdir()
    git(repo, "init", "-q")
    for n in range(1, COMMITS + 1):
        (repo / "version").write_text("%d\n" % n)
        (repo / "speed").write_text("%d\n" % (85 if n >= FIRST_SLOW else 100))
        # The variables the step sets for the candidate, as a commit's own
        # benchmark script may carry them: a typo from TYPO on.
        (repo / "variables").write_text("LP_NUM_THREAD=2\n" if n >= TYPO else "\n")
        (repo / "build").write_text(
            "#!/bin/sh\n# Installs the driver into $1.\n" +
            ("exit 0\n" if n == DID_NOT_TAKE else
             'mkdir -p "$1/lib/dri" && : >"$1/lib/dri/fake_dri.so"\n' if n == CANNOT_LOAD else
             # A build of its own: as long as the commit's number, as a build-id
             # would tell it apart from the others.
             'mkdir -p "$1/lib/dri" && { cat speed; printf "%0$(git rev-list --count HEAD)d\\n" 0; '
             '} >"$1/lib/dri/fake_dri.so"\n'))
        (repo / "build").chmod(0o755)
        git(repo, "add", "-A")
        git(repo, "commit", "-q", "-m", "commit %d" % n)
    return subprocess.run(["git", "-C", str(repo), "rev-list", "--reverse", "HEAD"], check=True,
                          stdout=subprocess.PIPE, text=True).stdout.split()


@pytest.mark.parametrize("step_test", ["--fail-if-slower 5", "--bad-end"])
def test_git_bisect_run_finds_the_first_slow_commit(tmp_path, step_test):
    """The gate against a threshold, or the step between the reference's
    level and the bad end's, measured once beforehand."""
    programs = tmp_path / "programs"
    programs.mkdir()
    stand_ins(programs)
    repo = tmp_path / "mesa"
    commits = repository(repo)
    reference = tmp_path / "builds" / "reference"
    git(repo, "checkout", "-q", commits[0])
    subprocess.run([str(repo / "build"), str(reference)], cwd=repo, check=True)
    if step_test == "--bad-end":
        bad = tmp_path / "builds" / "bad"
        git(repo, "checkout", "-q", commits[-1])
        subprocess.run([str(repo / "build"), str(bad)], cwd=repo, check=True)
        measured = subprocess.run(
            [sys.executable, FILLRATE, *bench_machine(programs), "run", "--only", "pixel_rate",
             "--programs", str(programs), "--runs", "8", "-o",
             str(tmp_path / "bad.json"), "--config", "reference: LD_LIBRARY_PATH=%s/lib"
             % reference, "--config", "bad: LD_LIBRARY_PATH=%s/lib" % bad],
            env=dict(os.environ, DISPLAY=":fake", REFERENCE=str(reference)),
            stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
        assert measured.returncode == 0 and ": slower" in measured.stdout, measured.stdout
        step_test = "--bad-end %s" % (tmp_path / "bad.json")
    step = tmp_path / "step"
    step.write_text(
        "#!/bin/sh\n"
        "# One step of the bisect: build the commit, then run it against the reference.\n"
        'prefix="$BUILDS/$(git rev-parse --short HEAD)"\n'
        './build "$prefix" || exit 125\n'
        'exec "$PYTHON" "$FILLRATE" --debug-machine "$MACHINE" run --only pixel_rate '
        '--programs "$PROGRAMS" -o "$prefix.json" '
        '--config "reference: LD_LIBRARY_PATH=$REFERENCE/lib" '
        '--config "candidate: LD_LIBRARY_PATH=$prefix/lib $(cat variables)" %s --bisect\n'
        % step_test)
    step.chmod(0o755)
    env = dict(os.environ, BUILDS=str(tmp_path / "builds"), REFERENCE=str(reference),
               PROGRAMS=str(programs), PYTHON=sys.executable, FILLRATE=FILLRATE,
               MACHINE=bench_machine(programs)[1],
               DISPLAY=":fake")
    git(repo, "bisect", "start", commits[-1], commits[0])
    done = subprocess.run(["git", "-C", str(repo), "bisect", "run", str(step)], env=env,
                          stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
    assert done.returncode == 0, done.stdout
    assert "%s is the first bad commit" % commits[FIRST_SLOW - 1] in done.stdout, done.stdout
    # git's midpoints come to the build that did not take and to the one that
    # cannot draw: each is skipped.
    log = subprocess.run(["git", "-C", str(repo), "bisect", "log"], stdout=subprocess.PIPE,
                         text=True).stdout
    assert "git bisect skip %s" % commits[DID_NOT_TAKE - 1] in log, log
    assert "git bisect skip %s" % commits[CANNOT_LOAD - 1] in log, log
