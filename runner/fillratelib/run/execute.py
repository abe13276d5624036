"""Running the probe and the programs: each to its end within a time
limit, in a process group of its own that ends with it, what it printed
kept, and a guard that ends the groups under way when fillrate dies."""
import atexit
import ctypes
import os
import resource
import selectors
import signal
import subprocess
import sys
import time
from typing import NamedTuple, Optional

from ..base import signals
from ..base.processes import GRACE_SECONDS, die_with_parent, end

SLICE_SECONDS = signals.SLICE_SECONDS   # how often a wait looks up from the process
PIPE_SECONDS = 2.0     # that a program's output may stay open after it exited
HEAD_BYTES = TAIL_BYTES = 64 * 1024   # of a stream's output kept
PR_SET_CHILD_SUBREAPER = 36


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


# The guard: a process of its own that outlives fillrate, told of each run's
# process group as it starts (+PGID) and ends (-PGID); when its pipe ends,
# fillrate is gone, however it went (kill -9 included), and it kills the
# groups still under way, whatever a wrapper of a program started in them.
GUARD = """
import os, signal, sys
signal.signal(signal.SIGINT, signal.SIG_IGN)
groups = set()
for line in sys.stdin:
    word = line.strip()
    if word[1:].isdigit():
        (groups.add if word[0] == "+" else groups.discard)(int(word[1:]))
for group in groups:
    try:
        os.killpg(group, signal.SIGKILL)
    except OSError:
        pass
"""
_guard = None


def start_guard():
    """Starts the guard, once; it ends when fillrate does."""
    global _guard
    if _guard is not None:
        return
    try:
        _guard = subprocess.Popen([sys.executable, "-I", "-c", GUARD], stdin=subprocess.PIPE,
                                  stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                                  start_new_session=True)
    except OSError:
        return
    atexit.register(_end_guard)


def _end_guard():
    try:
        _guard.stdin.close()
        _guard.wait(GRACE_SECONDS)
    except (OSError, subprocess.TimeoutExpired):
        pass


def guard(group, watched=True):
    """Tells the guard of a run's process group that starts (or, with
    `watched` false, has ended)."""
    if _guard is None:
        return
    try:
        _guard.stdin.write(b"%s%d\n" % (b"+" if watched else b"-", group))
        _guard.stdin.flush()
    except (OSError, ValueError):
        pass


_adopting = False


def adopt_orphans():
    """Makes this process the one that orphans of its descendants are given
    to (a child subreaper), so that a program's child that left its
    process group, setsid() and all, is still found and ended with it."""
    global _adopting
    if not _adopting:
        ctypes.CDLL(None, use_errno=True).prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0)
        _adopting = True


def children():
    """The process ids of this process's children, living or not yet
    reaped."""
    me, found = os.getpid(), set()
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open("/proc/%s/stat" % entry, "rb") as f:
                fields = f.read().rsplit(b")", 1)[1].split()
        except (OSError, IndexError):
            continue
        if len(fields) > 1 and int(fields[1]) == me:
            found.add(int(entry))
    return found


def end_orphans(known):
    """Ends the children this process adopted, those not in `known`: the
    descendants of a run that outlived it (SIGTERM, a grace, then
    SIGKILL), and those whose parents ending them gives it in turn; each is
    reaped."""
    def reap(pids):
        for pid in pids:
            try:
                os.waitpid(pid, os.WNOHANG)
            except ChildProcessError:
                pass

    for number in (signal.SIGTERM, signal.SIGKILL):
        deadline = time.monotonic() + GRACE_SECONDS
        signalled = set()
        while True:
            orphans = children() - known
            reap(orphans)
            orphans = children() - known
            if not orphans:
                return
            for pid in orphans - signalled:
                try:
                    os.kill(pid, number)
                except OSError:
                    pass
            signalled |= orphans
            if time.monotonic() > deadline:
                break
            time.sleep(0.05)


class Kept:
    """What a process wrote to one stream: its head and its tail, with how
    much between them was left out, so that a program that writes without
    end costs neither memory nor a huge file."""

    def __init__(self, head=HEAD_BYTES, tail=TAIL_BYTES):
        self.head, self.tail = bytearray(), bytearray()
        self.head_bytes, self.tail_bytes, self.left_out = head, tail, 0

    def add(self, data):
        room = self.head_bytes - len(self.head)
        self.head += data[:room]
        self.tail += data[room:]
        extra = len(self.tail) - self.tail_bytes
        if extra > 0:
            del self.tail[:extra]
            self.left_out += extra

    def text(self):
        cut = "\n[fillrate: %d bytes of its output left out]\n" % self.left_out \
            if self.left_out else ""
        return (self.head.decode(errors="replace") + cut + self.tail.decode(errors="replace"))


def run(argv, env, keep_output=True, timeout=None):
    """Runs a command to its end, keeping the head and tail of both its
    output streams, in a process group of its own that is ended with it:
    after `timeout` seconds, when this process is stopped meanwhile (Ctrl-C,
    a signal: see stopping; the command is stopped and waited for before
    the stop goes on), and when it has exited and a child of its still
    holds its output after PIPE_SECONDS; whatever of its descendants left
    the group is ended then too (adopt_orphans). With keep_output false
    the command shares this process's streams and terminal, as fillrate
    exec needs."""
    if not keep_output:
        return _run_attached(argv, env)
    adopt_orphans()
    start_guard()
    known = children()
    start, cpu = time.monotonic(), _children_cpu()
    try:
        process = subprocess.Popen(argv, env=env, stdin=subprocess.DEVNULL,
                                   stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                   start_new_session=True,
                                   preexec_fn=die_with_parent(signal.SIGKILL))
    except OSError as error:
        return Finished(None, "", "", time.monotonic() - start,
                        "%s: %s" % (argv[0], error.strerror or error))
    guard(process.pid)
    kept = {process.stdout: Kept(), process.stderr: Kept()}
    timed_out, exited = False, None
    with selectors.DefaultSelector() as streams:
        for stream in kept:
            os.set_blocking(stream.fileno(), False)
            streams.register(stream, selectors.EVENT_READ)
        try:
            while streams.get_map():
                for key, _ in streams.select(SLICE_SECONDS):
                    data = os.read(key.fileobj.fileno(), 65536)
                    if data:
                        kept[key.fileobj].add(data)
                    else:
                        streams.unregister(key.fileobj)
                signals.check()
                now = time.monotonic()
                if exited is None and process.poll() is not None:
                    exited = now
                if timeout is not None and now - start > timeout and exited is None:
                    timed_out = True
                    break
                if exited is not None and now - exited > PIPE_SECONDS:
                    break    # a child of its holds its output: it goes with the group
        except BaseException:
            end(process, signal.SIGINT, group=True)
            raise
        finally:
            end(process, group=True)
            guard(process.pid, watched=False)
            end_orphans(known)
            for stream, output in kept.items():
                _drain(stream, output)
                stream.close()
    return Finished(process.returncode, kept[process.stdout].text(),
                    kept[process.stderr].text(), time.monotonic() - start,
                    timed_out=timed_out, cpu_s=_children_cpu() - cpu)


def _drain(stream, output):
    """What is left in a stream whose writers are gone."""
    while True:
        try:
            data = os.read(stream.fileno(), 65536)
        except (BlockingIOError, ValueError, OSError):
            return
        if not data:
            return
        output.add(data)


def _run_attached(argv, env):
    """A command on this process's own streams, stopped with this process."""
    start = time.monotonic()
    try:
        process = subprocess.Popen(argv, env=env, preexec_fn=die_with_parent(signal.SIGKILL))
    except OSError as error:
        return Finished(None, "", "", time.monotonic() - start,
                        "%s: %s" % (argv[0], error.strerror or error))
    try:
        while True:
            try:
                process.wait(SLICE_SECONDS)
                break
            except subprocess.TimeoutExpired:
                signals.check()
    except BaseException:
        end(process, signal.SIGINT)
        raise
    return Finished(process.returncode, "", "", time.monotonic() - start)
