"""The machine's small files (sysfs, /proc) as its readers read them: a
regular file's text, never a FIFO's or a device's wait, and a figure in it."""
import math
import os
import stat

READ_BYTES = 1024 * 1024   # of a sysfs or proc file: far more than any holds


def read_text(path):
    """A regular file's text, or None: read without waiting on a FIFO or a
    device, so that no file keeps a stop waiting."""
    try:
        handle = os.open(path, os.O_RDONLY | os.O_NONBLOCK | os.O_CLOEXEC)
    except OSError:
        return None
    try:
        if not stat.S_ISREG(os.fstat(handle).st_mode):
            return None
        return os.read(handle, READ_BYTES).decode("utf-8", errors="replace").strip()
    except OSError:
        return None
    finally:
        os.close(handle)


def number(text):
    """A finite number, or None."""
    try:
        value = float(text)
    except (TypeError, ValueError):
        return None
    return value if math.isfinite(value) else None
