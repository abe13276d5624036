"""fillrate's output: results and their warnings on standard output,
errors on standard error. A standard output that is closed or full stops
the printing, not the session: `lost` then says why."""
import logging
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


def warning(line):
    return "warning: " + line


def warn(line):
    say(warning(line))


def error(line):
    try:
        sys.stderr.write("fillrate: %s\n" % line)
        sys.stderr.flush()
    except OSError:
        pass


def route_notices(prefix):
    """Libraries' notices (matplotlib building its font cache, say) and
    Python's warnings: only errors are shown, on standard error."""
    logging.basicConfig(stream=sys.stderr, level=logging.ERROR, format=prefix + "%(message)s")
    logging.captureWarnings(True)
