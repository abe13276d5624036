"""fillrate's output: results and their warnings on standard output,
errors on standard error. A standard output that is closed or full stops
the printing, not the session: `lost` then says why. What is printed is
shown, never obeyed: control characters, which a file or a program's
output may hold, are printed escaped."""
import logging
import os
import sys
import unicodedata

lost = None
# C0, DEL and C1 controls, and the invisible marks that reorder text, as
# Python would spell them.
CONTROLS = {c: "\\x%02x" % c for c in list(range(0x20)) + list(range(0x7f, 0xa0))}
CONTROLS.update({ord("\t"): "\\t", ord("\n"): "\\n", ord("\r"): "\\r"})
CONTROLS.update({c: "\\u%04x" % c for c in (0x61c, 0x200e, 0x200f, *range(0x202a, 0x202f),
                                            *range(0x2066, 0x206a))})


def shown(text):
    """A string as it may be shown anywhere: its controls escaped."""
    return str(text).translate(CONTROLS)


def right_to_left(text):
    """Whether a string holds letters written right to left."""
    return any(unicodedata.bidirectional(c) in ("R", "AL") for c in str(text))


status = None   # the progress line at a terminal's foot, which later lines keep below them
CLEAR = "\r\x1b[K"   # to the line's start, and the line cleared


def say(line=""):
    _write(CLEAR + shown(line) + "\n" + status if status is not None else shown(line) + "\n")


def progress(line):
    """A line of progress: on a terminal one line at its foot that each
    call updates, with what else is printed above it; elsewhere a plain
    line."""
    global status
    if not _terminal():
        say(line)
        return
    status = shown(line)
    _write(CLEAR + status)


def progress_done():
    """The progress line cleared from a terminal, at the session's end."""
    global status
    if status is not None:
        status = None
        _write(CLEAR)


def _terminal():
    try:
        return sys.stdout.isatty()
    except (OSError, ValueError):
        return False


def _write(text):
    global lost
    if lost:
        return
    try:
        sys.stdout.write(text)
        sys.stdout.flush()
    except OSError as error:
        lost = error.strerror or str(error)
        # Later writes, and Python's own flush at exit, go nowhere.
        devnull = os.open(os.devnull, os.O_WRONLY)
        os.dup2(devnull, sys.stdout.fileno())
        os.close(devnull)


def warning(line):
    """A warning's line; a note's (a Kind that is one) as a note."""
    kind = getattr(line, "kind", None)
    return "%s: %s" % (kind.label if kind else "warning", line)


def warn(line):
    say(warning(line))


def error(line):
    if status is not None:   # most likely the same terminal: the line above the progress
        _write(CLEAR)
    try:
        sys.stderr.write("fillrate: %s\n" % shown(line))
        sys.stderr.flush()
    except OSError:
        pass
    if status is not None:
        _write(status)


def route_notices(prefix):
    """Libraries' notices (matplotlib building its font cache, say) and
    Python's warnings: only errors are shown, on standard error."""
    logging.basicConfig(stream=sys.stderr, level=logging.ERROR, format=prefix + "%(message)s")
    logging.captureWarnings(True)
