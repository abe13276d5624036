"""fillrate's output: results and their warnings on standard output,
errors on standard error. A standard output that is closed or full stops
the printing, not the session: `lost` then says why."""
import os
import sys

lost = None


def say(line=""):
    global lost
    if lost:
        return
    try:
        sys.stdout.write(line + "\n")
        sys.stdout.flush()
    except OSError as error:
        lost = error.strerror or str(error)
        # Later writes, and Python's own flush at exit, go nowhere.
        devnull = os.open(os.devnull, os.O_WRONLY)
        os.dup2(devnull, sys.stdout.fileno())
        os.close(devnull)


def warn(line):
    say("warning: " + line)


def error(line):
    try:
        sys.stderr.write("fillrate: %s\n" % line)
        sys.stderr.flush()
    except OSError:
        pass
