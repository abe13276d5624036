"""fillrate's outputs, written safely: checked before anything is
measured, held against a second session while one writes them, and
written whole or not at all (a temporary file renamed over the old one).
Results files, charts and pages all go through here."""
import errno
import fcntl
import glob
import os
import stat
import tempfile


class OutputError(Exception):
    """An output that cannot be written, in a line the user can act on."""


class NotOurs(OSError):
    """A lock file that is a link, no regular file, or another user's: not
    to be taken, written or removed."""


def real_place(path):
    """The folder an output goes into, as the kernel finds it (symbolic
    links and .. resolved in that order), and its name."""
    return os.path.realpath(os.path.dirname(path) or "."), os.path.basename(path)


def _ours(info):
    return stat.S_ISREG(info.st_mode) and info.st_uid == os.geteuid()


def check_writable(path):
    """Refuses, before anything is measured, an output that cannot be
    written or would replace something other than a results file."""
    folder = os.path.dirname(os.path.abspath(path)) or "/"
    if os.path.islink(path):
        raise OutputError("%s is a symbolic link: name the file itself" % path)
    if os.path.lexists(path):
        if os.path.isdir(path):
            raise OutputError("%s is a folder: name a file" % path)
        if not os.path.isfile(path):
            raise OutputError("%s exists and is not a regular file" % path)
        if not os.access(path, os.W_OK) or not os.stat(path).st_mode & 0o222:
            raise OutputError("%s is read-only" % path)
        if os.stat(path).st_uid != os.geteuid():
            raise OutputError("%s belongs to another user: name a file of yours" % path)
    if not os.path.isdir(folder):
        raise OutputError("cannot write %s: its folder %s does not exist" % (path, folder))
    if not os.access(folder, os.W_OK | os.X_OK):
        raise OutputError("cannot write %s: its folder is not writable" % path)
    try:
        longest = os.pathconf(folder, "PC_NAME_MAX")
    except (OSError, ValueError):
        longest = 255
    if len(os.fsencode(os.path.basename(path))) > longest:
        raise OutputError("cannot write %s: its name is longer than %d bytes" % (path, longest))


class Hold:
    """A session's hold on its output: an flock on a lock file beside it
    (.NAME.lock), for as long as the session writes it, so that a second
    session refuses to write the same file, or takes another default name.
    A session killed outright lets go with its process; the lock file it
    leaves is taken again, and removed, by the next session that finds it
    free. The lock lies in the output's real folder, however the path
    spells it; a lock file that is a link, a FIFO or another user's is
    refused (NotOurs), never followed, waited on or removed."""

    def __init__(self, path):
        folder, name = real_place(path)
        self.path = os.path.join(folder, "." + name + ".lock")
        while True:
            try:
                self.handle = os.open(self.path, os.O_RDONLY | os.O_CREAT | os.O_CLOEXEC |
                                      os.O_NOFOLLOW | os.O_NONBLOCK, 0o644)
            except OSError as error:
                if error.errno == errno.ELOOP:
                    raise NotOurs(errno.ELOOP, "a symbolic link") from None
                raise
            if not _ours(os.fstat(self.handle)):
                os.close(self.handle)
                raise NotOurs(errno.EPERM, "not a regular file of yours")
            try:
                fcntl.flock(self.handle, fcntl.LOCK_EX | fcntl.LOCK_NB)
                if os.stat(self.path).st_ino == os.fstat(self.handle).st_ino:
                    return
            except FileNotFoundError:
                pass   # the holder let go and removed it meanwhile: take a new one
            except OSError:
                os.close(self.handle)
                raise
            os.close(self.handle)

    def release(self):
        if self.handle is not None:
            try:
                os.unlink(self.path)
            except OSError:
                pass
            os.close(self.handle)
            self.handle = None


def hold(path):
    """The Hold on an output named by the user; OutputError when another
    session holds it."""
    try:
        return Hold(path)
    except BlockingIOError:
        raise OutputError("%s is being written by another fillrate session" % path) from None
    except NotOurs as error:
        raise OutputError("cannot write %s: its lock file %s is %s; remove it" % (
            path, os.path.join(real_place(path)[0], "." + real_place(path)[1] + ".lock"),
            error.strerror)) from None
    except OSError as error:
        raise OutputError("cannot write %s: %s" % (path, error.strerror or error)) from None


def reserve(pattern, now):
    """A new file name here from the time (fillrate-DATE-TIME.json), with
    -2, -3 ... when that name is taken or held, and the Hold on it: another
    fillrate started in the same second takes the next one. Nothing is
    written under the name until the session's first save. Lock files that
    killed sessions left here are removed."""
    for stale in glob.glob(".fillrate-*.json.lock"):
        try:
            Hold(stale[1:-len(".lock")]).release()
        except OSError:
            pass   # held, or not ours to take
    stem = now.strftime(pattern)
    for n in range(1, 1000):
        path = stem + ("" if n == 1 else "-%d" % n) + ".json"
        if os.path.lexists(path):
            continue
        try:
            held = Hold(path)
        except (BlockingIOError, NotOurs):
            continue
        except OSError as error:
            raise OutputError("cannot write %s: %s" % (path, error.strerror or error)) from None
        if os.path.lexists(path):   # saved meanwhile by the session that held it
            held.release()
            continue
        return path, held
    raise OutputError("cannot find a free name for %s.json" % stem)


def beside(path, word):
    """A name beside `path` that nothing has (NAME-WORD.json, -2 ...)."""
    stem = os.path.splitext(path)[0] + "-" + word
    for n in range(1, 100):
        name = stem + ("" if n == 1 else "-%d" % n) + ".json"
        if not os.path.lexists(name):
            return name
    raise OutputError("cannot find a free name beside %s" % path)


def write_atomically(path, content):
    """Writes `content` (text, or bytes) to a temporary file beside `path`,
    then renames it over it: a reader sees the old file or the new one,
    never half of one. A new file gets the usual mode under the umask, an
    existing one of the user's keeps its permissions (never more)."""
    folder = real_place(path)[0]
    try:
        info = os.stat(path)
        mode = info.st_mode & 0o777 if _ours(info) else None
    except OSError:
        mode = None
    if mode is None:
        umask = os.umask(0)
        os.umask(umask)
        mode = 0o666 & ~umask
    try:
        handle, temporary = tempfile.mkstemp(prefix=".fillrate-", dir=folder)
    except OSError as error:
        raise OutputError("cannot write %s: %s" % (path, error.strerror or error)) from None
    try:
        with (os.fdopen(handle, "wb") if isinstance(content, bytes)
              else os.fdopen(handle, "w", encoding="utf-8")) as out:
            out.write(content)
            out.flush()
            os.fchmod(out.fileno(), mode)
        os.replace(temporary, path)
    except OSError as error:
        _remove(temporary)
        raise OutputError("cannot write %s: %s" % (path, error.strerror or error)) from None
    except BaseException:
        _remove(temporary)
        raise


def _remove(path):
    try:
        os.unlink(path)
    except OSError:
        pass   # a folder that has become read-only keeps it
