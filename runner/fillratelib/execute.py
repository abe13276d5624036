"""Starting the probe and the programs."""
import subprocess
import time
from typing import NamedTuple, Optional


class Finished(NamedTuple):
    exit_status: Optional[int]  # None when it could not be started
    stdout: str
    stderr: str
    wall_s: float
    error: Optional[str] = None  # why it could not be started


def run(argv, env, keep_output=True):
    """Runs a command to its end, keeping both of its output streams (or,
    with keep_output false, leaving them this process's own, and its
    standard input too). On Ctrl-C the command gets the interrupt too and
    is waited for."""
    streams = dict(stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                   text=True, errors="replace") if keep_output else {}
    start = time.monotonic()
    try:
        done = subprocess.run(argv, env=env, **streams)
    except OSError as error:
        return Finished(None, "", "", time.monotonic() - start,
                        "%s: %s" % (argv[0], error.strerror or error))
    return Finished(done.returncode, done.stdout or "", done.stderr or "",
                    time.monotonic() - start)
