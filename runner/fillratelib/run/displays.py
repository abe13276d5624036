"""The X display the probe and the programs draw on: the one DISPLAY names,
or a private server started for the run and stopped after it, a headless
weston with XWayland (which a GPU renders for) or Xvfb (always the CPU)."""
import contextlib
import glob
import os
import select
import shutil
import signal
import socket
import struct
import subprocess
import tempfile
import time

from ..base.context import display_environment
from ..base.processes import GRACE_SECONDS, die_with_parent
from ..base import signals
from ..base.signals import uninterrupted

WIDTH, HEIGHT = 1920, 1080
START_SECONDS = 30.0
X_SOCKETS = "/tmp/.X11-unix"
PID_FILE = "server.pid"       # in a server's private folder
DISPLAY_FILE = "display"      # its display number, and its socket's inode
FOLDER_PREFIXES = ("fillrate-xvfb-", "fillrate-weston-")
LOG_LINES = 8  # of a compositor that failed, shown to the user

AUTO, XVFB, WESTON = "auto", "xvfb", "weston"
EXISTING = "existing"
PACKAGES = {"Xvfb": "xvfb", "weston": "weston", "Xwayland": "xwayland"}


class DisplayError(Exception):
    pass


def choose(choice, env, render_nodes, problems=None):
    """Which display to use and why; `render_nodes`, those this user can
    draw on, `problems`, {node: why not} of the others."""
    if choice == AUTO:
        if env.get("DISPLAY"):
            return EXISTING, "DISPLAY=%s is set" % env["DISPLAY"]
        if render_nodes:
            return WESTON, ("no DISPLAY, and this machine has a GPU render node (%s): a private "
                            "headless weston, whose XWayland the GPU renders for"
                            % ", ".join(render_nodes))
        if problems:
            return XVFB, ("no DISPLAY, and no GPU render node to draw on (%s): a private Xvfb, "
                          "which draws on the CPU" % "; ".join(
                              "%s: %s" % (os.path.basename(n), p) for n, p in problems.items()))
        return XVFB, ("no DISPLAY and no GPU render node: a private Xvfb, which draws on "
                      "the CPU")
    return choice, "asked for with --display %s" % choice


def _require(*programs):
    missing = [p for p in programs if not shutil.which(p)]
    if missing:
        raise DisplayError("%s not installed: apt-get install %s" % (
            " and ".join(missing) + (" is" if len(missing) == 1 else " are"),
            " ".join(PACKAGES[p] for p in missing)))


def _tail(path):
    try:
        with open(path, encoding="utf-8", errors="replace") as f:
            lines = f.read().splitlines()
    except OSError:
        return "(no log)"
    return "\n".join("  " + line for line in lines[-LOG_LINES:]) or "  (an empty log)"


def _socket(number):
    """The X socket of display :number."""
    return os.path.join(X_SOCKETS, "X%d" % number)


def _answers(number, timeout=START_SECONDS):
    """Whether the X server of display :number accepts a client: the X
    protocol's connection set-up, little-endian, version 11.0, no
    authorisation. (weston starts XWayland at the first client, so this
    also waits for XWayland.)"""
    with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as s:
        s.settimeout(timeout)
        try:
            s.connect(_socket(number))
            s.sendall(struct.pack("<BxHHHHxx", ord("l"), 11, 0, 0, 0))
            reply = s.recv(8)
        except OSError:
            return False
    return reply[:1] == b"\x01"


class Server:
    """A display server of this run's own, stopped by its process id."""

    def __init__(self, kind, process, folder, number, env, log):
        self.kind, self.process, self.folder = kind, process, folder
        self.number, self.env, self.log = number, env, log
        self.socket_inode = socket_inode(number)
        if number is not None:
            _write(os.path.join(folder, DISPLAY_FILE), "%d %d\n" % (number, self.socket_inode or 0))

    @property
    def display(self):
        return ":%d" % self.number

    def stop(self):
        """Ends the server and whatever it started (XWayland, weston's own
        clients share its process group), and removes its files. No signal
        interrupts this."""
        with uninterrupted():
            if self.process.poll() is None:
                self.process.terminate()
                try:
                    self.process.wait(GRACE_SECONDS)
                except subprocess.TimeoutExpired:
                    pass
            try:
                os.killpg(self.process.pid, signal.SIGKILL)
            except OSError:
                pass
            self.process.wait()
            self._remove_own_x_files()
            shutil.rmtree(self.folder, ignore_errors=True)

    def _remove_own_x_files(self):
        """The lock and socket of its display, when a killed server left
        them: the lock if it names this server's process, the socket if it
        is the one this server made (the same inode as when it was ready)."""
        if self.number is None:
            return
        if lock_owner(self.number) == self.process.pid:
            try:
                os.unlink(_lock(self.number))
            except OSError:
                pass
        remove_socket(self.number, self.socket_inode)


def _lock(number):
    return "/tmp/.X%d-lock" % number


def lock_owner(number):
    """The process id in display :number's lock file, if any."""
    try:
        with open(_lock(number)) as f:
            return int(f.read().strip())
    except (OSError, ValueError):
        return None


def socket_inode(number):
    try:
        return os.stat(_socket(number)).st_ino
    except (OSError, TypeError):
        return None


def remove_socket(number, inode):
    """Removes display :number's socket if it is still the one of that
    inode and nothing answers on it."""
    if inode and socket_inode(number) == inode and not _answers(number, timeout=1.0):
        try:
            os.unlink(_socket(number))
        except OSError:
            pass


def _write(path, text):
    try:
        with open(path, "w") as f:
            f.write(text)
    except OSError:
        pass


def _alive(pid):
    """Whether a process runs (a zombie, dead but not yet waited for by its
    new parent, does not)."""
    try:
        os.kill(pid, 0)
    except ProcessLookupError:
        return False
    except OSError:
        pass   # someone else's
    try:
        with open("/proc/%d/stat" % pid) as f:
            return f.read().rsplit(")", 1)[1].split()[0] != "Z"
    except (OSError, IndexError):
        return True


def remove_leftovers(folder=None):
    """The private folders (and X sockets) of fillrate's servers that died
    with no clean-up: a folder is removed only when the server its pid file
    names is gone."""
    folder = folder or tempfile.gettempdir()
    for prefix in FOLDER_PREFIXES:
        for path in glob.glob(os.path.join(folder, prefix + "*")):
            try:
                with open(os.path.join(path, PID_FILE)) as f:
                    pid = int(f.read().strip())
            except (OSError, ValueError):
                continue
            if _alive(pid):
                continue
            try:
                with open(os.path.join(path, DISPLAY_FILE)) as f:
                    number, inode = (int(v) for v in f.read().split())
                remove_socket(number, inode)
            except (OSError, ValueError):
                pass
            shutil.rmtree(path, ignore_errors=True)


def _wait(process, ready, log, what):
    """Waits until ready() gives a display number, the process ends, or
    the start takes too long."""
    deadline = time.monotonic() + START_SECONDS
    while time.monotonic() < deadline:
        number = ready()
        if number is not None:
            return number
        if process.poll() is not None:
            raise DisplayError("%s ended with status %d before its display was ready; its "
                               "log ends:\n%s" % (what, process.returncode, _tail(log)))
        signals.sleep(0.05)
    raise DisplayError("%s gave no display within %.0f s; its log ends:\n%s"
                       % (what, START_SECONDS, _tail(log)))


def _started(kind, process, folder, ready, log, base_env, **variables):
    """The server once ready() gives its display; stopped and cleaned up
    when it never does. Its clients get DISPLAY (and `variables`), and no
    WAYLAND_DISPLAY."""
    try:
        number = _wait(process, ready, log, "weston" if kind == WESTON else "Xvfb")
    except BaseException:
        Server(kind, process, folder, None, {}, log).stop()
        raise
    env = dict(base_env, DISPLAY=":%d" % number, **variables)
    env.pop("WAYLAND_DISPLAY", None)
    return Server(kind, process, folder, number, env, log)


def _cookie_file(path):
    """An X authority file whose one cookie serves any display number
    (FamilyWild), so that the server and its clients share it."""
    def field(data):
        return len(data).to_bytes(2, "big") + data
    cookie = os.urandom(16)
    with open(path, "wb") as f:
        f.write((0xFFFF).to_bytes(2, "big") + field(b"") + field(b"")
                + field(b"MIT-MAGIC-COOKIE-1") + field(cookie))


def start_xvfb(base_env):
    _require("Xvfb")
    folder = tempfile.mkdtemp(prefix="fillrate-xvfb-")
    log = os.path.join(folder, "xvfb.log")
    authority = os.path.join(folder, "Xauthority")
    _cookie_file(authority)
    read_end, write_end = os.pipe()
    with open(log, "w") as out:
        process = subprocess.Popen(
            ["Xvfb", "-displayfd", str(write_end), "-screen", "0", "%dx%dx24" % (WIDTH, HEIGHT),
             "-nolisten", "tcp", "-noreset", "-auth", authority],
            env=display_environment(base_env), stdin=subprocess.DEVNULL, stdout=out,
            stderr=subprocess.STDOUT, pass_fds=(write_end,), start_new_session=True,
            preexec_fn=die_with_parent())
    _write(os.path.join(folder, PID_FILE), "%d\n" % process.pid)
    os.close(write_end)
    received = b""

    def ready():
        nonlocal received
        if select.select([read_end], [], [], 0)[0]:
            received += os.read(read_end, 64)
        if received.endswith(b"\n"):
            return int(received)
        return None

    try:
        return _started(XVFB, process, folder, ready, log, base_env, XAUTHORITY=authority)
    finally:
        os.close(read_end)


def start_weston(base_env, extra_args=()):
    _require("weston", "Xwayland")
    folder = tempfile.mkdtemp(prefix="fillrate-weston-")  # its runtime folder, mode 0700
    log = os.path.join(folder, "weston.log")
    compositor_env = {k: v for k, v in display_environment(base_env).items()
                      if k not in ("DISPLAY", "WAYLAND_DISPLAY")}
    compositor_env["XDG_RUNTIME_DIR"] = folder
    process = subprocess.Popen(
        ["weston", "--backend=headless-backend.so", "--use-gl", "--xwayland",
         "--width=%d" % WIDTH, "--height=%d" % HEIGHT, "--socket=fillrate-%d" % os.getpid(),
         "--no-config", "--log=" + log] + list(extra_args),
        env=compositor_env, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
        stderr=subprocess.DEVNULL, start_new_session=True, preexec_fn=die_with_parent())
    _write(os.path.join(folder, PID_FILE), "%d\n" % process.pid)

    def ours(number):
        """Whether display :number answers and is weston's: weston names
        its display before it checks its options, and once it has ended
        another server may take the same number."""
        return _answers(number) and lock_owner(number) == process.pid

    def ready():
        try:
            with open(log, encoding="utf-8", errors="replace") as f:
                for line in f:
                    _, found, rest = line.partition("xserver listening on display :")
                    if found and rest.strip().isdigit() and ours(int(rest)):
                        return int(rest)
        except OSError:
            pass
        return None

    return _started(WESTON, process, folder, ready, log, base_env)


class Existing:
    """The display the caller already has."""
    kind = EXISTING

    def __init__(self, env):
        self.env = dict(env)
        self.display = env.get("DISPLAY")

    def stop(self):
        pass


def open_display(kind, base_env, compositor_args=()):
    if kind == EXISTING:
        return Existing(base_env)
    if kind == XVFB:
        return start_xvfb(base_env)
    return start_weston(base_env, compositor_args)


@contextlib.contextmanager
def session(choice, base_env, render_nodes, compositor_args=(), problems=None):
    """The display `choice` gives, and why it was chosen; one started for
    the session is stopped when the block ends, however it ends. Raises
    DisplayError when it cannot start."""
    kind, why = choose(choice, base_env, render_nodes, problems)
    remove_leftovers()   # of servers whose fillrate was killed, whatever this one uses
    try:
        server = open_display(kind, base_env, compositor_args)
    except DisplayError as error:
        raise DisplayError("cannot start the display (%s): %s" % (why, error)) from None
    try:
        yield server, why
    finally:
        server.stop()


def add_options(command):
    """--display, on an argparse parser."""
    command.add_argument("--display", choices=(AUTO, XVFB, WESTON), default=AUTO,
                         help="auto (default): DISPLAY when it is set, else a private headless "
                         "weston with XWayland on a machine with a GPU render node, else a "
                         "private Xvfb (the CPU); xvfb or weston: start that one")


def chosen(args, machine):
    """The display session that --display chooses on this machine
    (machine.Machine: its render nodes, and weston's arguments)."""
    return session(args.display, os.environ, machine.usable, machine.compositor_args,
                   machine.problems)
