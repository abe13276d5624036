"""Starting the probe, the programs and the display servers."""
import ctypes
import resource
import signal
import subprocess
import time
from typing import NamedTuple, Optional

from . import stopping

SLICE_SECONDS = stopping.SLICE_SECONDS   # how often a wait looks up from the process
GRACE_SECONDS = 3.0    # between asking a process to end and killing it
PR_SET_PDEATHSIG = 1


class Finished(NamedTuple):
    exit_status: Optional[int]  # negative: ended by that signal; None: could not be started
    stdout: str
    stderr: str
    wall_s: float
    error: Optional[str] = None  # why it could not be started
    timed_out: bool = False      # stopped after its time limit
    cpu_s: float = 0.0           # the CPU time it used


def _children_cpu():
    usage = resource.getrusage(resource.RUSAGE_CHILDREN)
    return usage.ru_utime + usage.ru_stime


def die_with_parent(number=signal.SIGTERM):
    """For preexec_fn: the child gets `number` when fillrate dies, however
    it dies, and starts with no signal blocked."""
    def preexec():
        signal.pthread_sigmask(signal.SIG_SETMASK, set())
        ctypes.CDLL(None, use_errno=True).prctl(PR_SET_PDEATHSIG, int(number), 0, 0, 0)
    return preexec


def end(process, first=signal.SIGTERM):
    """Asks a process to end, then kills it after a grace."""
    if process.poll() is None:
        try:
            process.send_signal(first)
            process.wait(GRACE_SECONDS)
        except subprocess.TimeoutExpired:
            process.kill()
        except OSError:
            pass
    process.wait()


def run(argv, env, keep_output=True, timeout=None):
    """Runs a command to its end, keeping both of its output streams (or,
    with keep_output false, leaving them this process's own, and its
    standard input too). After `timeout` seconds it is stopped. When this
    process is stopped meanwhile (Ctrl-C, a signal: see stopping) the
    command is stopped too and waited for before the stop goes on."""
    streams = dict(stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                   text=True, errors="replace") if keep_output else {}
    start = time.monotonic()
    cpu = _children_cpu()
    try:
        process = subprocess.Popen(argv, env=env, preexec_fn=die_with_parent(signal.SIGKILL),
                                   **streams)
    except OSError as error:
        return Finished(None, "", "", time.monotonic() - start,
                        "%s: %s" % (argv[0], error.strerror or error))
    out, err, timed_out = "", "", False
    try:
        while True:
            left = None if timeout is None else timeout - (time.monotonic() - start)
            if left is not None and left <= 0:
                timed_out = True
                end(process)
                out, err = process.communicate()
                break
            try:
                out, err = process.communicate(timeout=min(SLICE_SECONDS, left or SLICE_SECONDS))
                break
            except subprocess.TimeoutExpired:
                stopping.check()
    except BaseException:
        end(process, signal.SIGINT)
        raise
    return Finished(process.returncode, out or "", err or "", time.monotonic() - start,
                    timed_out=timed_out, cpu_s=_children_cpu() - cpu)
