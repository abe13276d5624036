"""Child processes' two ends: each starts with no signal blocked and dies
with fillrate (its parent-death signal), and is ended, with the process
group it leads, by a request and then, after a grace, by force."""
import ctypes
import os
import signal
import subprocess

GRACE_SECONDS = 3.0    # between asking a process to end and killing it
PR_SET_PDEATHSIG = 1


def die_with_parent(number=signal.SIGTERM):
    """For preexec_fn: the child gets `number` when fillrate dies, however
    it dies, and starts with no signal blocked."""
    def preexec():
        signal.pthread_sigmask(signal.SIG_SETMASK, set())
        ctypes.CDLL(None, use_errno=True).prctl(PR_SET_PDEATHSIG, int(number), 0, 0, 0)
    return preexec


def end(process, first=signal.SIGTERM, group=False, grace=GRACE_SECONDS):
    """Asks a process (with `group`, the process group it leads, whose
    leader may be gone already) to end, then kills what is left after a
    grace: nothing of it outlives it."""
    def send(number):
        try:
            if group:
                os.killpg(process.pid, number)
            else:
                process.send_signal(number)   # nothing once it has been waited for
        except OSError:
            pass

    send(first)
    try:
        process.wait(grace)
    except subprocess.TimeoutExpired:
        pass
    send(signal.SIGKILL)
    process.wait()
