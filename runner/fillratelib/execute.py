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


def run(argv, env):
    """Runs a command to its end, keeping both of its output streams. On
    Ctrl-C the command gets the interrupt too and is waited for."""
    start = time.monotonic()
    try:
        done = subprocess.run(argv, env=env, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                              stderr=subprocess.PIPE, text=True, errors="replace")
    except OSError as error:
        return Finished(None, "", "", time.monotonic() - start,
                        "%s: %s" % (argv[0], error.strerror or error))
    return Finished(done.returncode, done.stdout, done.stderr, time.monotonic() - start)


def run_attached(argv, env):
    """Runs a command with this process's own output streams."""
    start = time.monotonic()
    try:
        done = subprocess.run(argv, env=env)
    except OSError as error:
        return Finished(None, "", "", time.monotonic() - start,
                        "%s: %s" % (argv[0], error.strerror or error))
    return Finished(done.returncode, "", "", time.monotonic() - start)
