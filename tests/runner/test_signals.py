"""The displays fillrate starts, on real Xvfb and weston servers with the
stand-in programs: whatever ends fillrate ends them (each session in its own
process group, and afterwards a check by process id, socket and folder that
nothing of theirs is left), and no other server is taken for one of them."""
import glob
import os
import shutil
import signal
import socket
import subprocess
import sys
import time

import pytest

from helpers import FILLRATE, bench_machine, slow, wait_for_runs

pytestmark = pytest.mark.skipif(not shutil.which("Xvfb"), reason="needs Xvfb")
needs_weston = pytest.mark.skipif(not (shutil.which("weston") and shutil.which("Xwayland")),
                                  reason="needs weston and xwayland")


def start(bench, display, *args, env=None):
    return subprocess.Popen(
        [sys.executable, FILLRATE, *bench_machine(bench), "run", "--display", display,
         "--programs", str(bench), "-o", str(bench / "r.json")] + list(args), env=dict(os.environ, TMPDIR=str(bench), **(env or {})),
        stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, start_new_session=True)


def server_of(bench, limit=30.0):
    """The private server's folder, process id and display (its number and
    its socket's inode), once it is ready."""
    deadline = time.monotonic() + limit
    while time.monotonic() < deadline:
        for folder in glob.glob(str(bench / "fillrate-xvfb-*")) + \
                glob.glob(str(bench / "fillrate-weston-*")):
            try:
                with open(os.path.join(folder, "server.pid")) as f:
                    pid = int(f.read())
                with open(os.path.join(folder, "display")) as f:
                    number, inode = (int(v) for v in f.read().split())
                return folder, pid, (number, inode)
            except (OSError, ValueError):
                pass
        time.sleep(0.05)
    raise AssertionError("no server started")


def mid_run(bench, display="xvfb"):
    """A session of slow stand-ins on a private server, once its first run
    is in the file: the session, and the server's folder, process id and
    display."""
    slow(bench, 0.5)
    session = start(bench, display, "--runs", "3")
    folder, pid, display = server_of(bench)
    wait_for_runs(bench / "r.json", 1)
    return session, folder, pid, display


def running(pid):
    """Whether the process runs: a zombie, dead but not waited for, does not."""
    try:
        with open("/proc/%d/stat" % pid) as f:
            return f.read().rsplit(")", 1)[1].split()[0] != "Z"
    except OSError:
        return False


def gone(pid, limit=10.0):
    deadline = time.monotonic() + limit
    while running(pid):
        if time.monotonic() > deadline:
            return False
        time.sleep(0.05)
    return True


def dead_socket_left(display):
    """Whether the server's socket is still there with nobody answering on
    it. The tests around may start servers of their own meanwhile, which can
    take the same display number, and even the same inode, once it is free."""
    number, inode = display
    path = "/tmp/.X11-unix/X%d" % number
    try:
        if os.stat(path).st_ino != inode:
            return False
    except OSError:
        return False
    with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as s:
        try:
            s.connect(path)
        except ConnectionRefusedError:
            return True
    return False


def nothing_left(bench, pid, display):
    assert gone(pid), "the server is gone"
    assert not dead_socket_left(display), "its socket is gone"
    assert glob.glob(str(bench / "fillrate-xvfb-*")) + glob.glob(str(bench / "fillrate-weston-*")) \
        == [], "its folder and cookie are gone"
    # A stand-in's own sleep may outlive it by a moment.
    deadline = time.monotonic() + 5
    while session_processes(bench) and time.monotonic() < deadline:
        time.sleep(0.1)
    assert session_processes(bench) == [], "no process of the session is left"


def session_processes(bench):
    found = []
    for environ in glob.glob("/proc/[0-9]*/environ"):
        try:
            with open(environ, "rb") as f:
                if ("TMPDIR=%s" % bench).encode() in f.read() and \
                        running(int(environ.split("/")[2])):
                    found.append(environ)
        except (OSError, ValueError):
            pass
    return found


@pytest.mark.parametrize("display", ["xvfb", pytest.param("weston", marks=needs_weston)])
@pytest.mark.parametrize("number", [signal.SIGQUIT, signal.SIGTERM, signal.SIGUSR1])
def test_a_signal_stops_the_display(bench, display, number):
    session, _, pid, server = mid_run(bench, display)
    session.send_signal(number)
    _, err = session.communicate(timeout=60)
    assert session.returncode == 128 + number, err
    assert "stopped by %s" % signal.Signals(number).name in err
    nothing_left(bench, pid, server)


def test_two_interrupts_do_not_cut_the_clean_up_short(bench):
    session, _, pid, server = mid_run(bench)
    os.killpg(session.pid, signal.SIGINT)
    time.sleep(0.02)
    os.killpg(session.pid, signal.SIGINT)
    _, err = session.communicate(timeout=60)
    assert session.returncode == 130, err
    nothing_left(bench, pid, server)


def test_a_killed_fillrate_takes_its_server_along(bench):
    """SIGKILL cannot be caught: the server gets a signal of its own when
    fillrate dies, and the next fillrate removes the folder it left, even
    one that draws on a display of its caller's."""
    session, folder, pid, server = mid_run(bench)
    session.kill()
    session.communicate(timeout=30)
    assert gone(pid), "the server died with fillrate"
    assert os.path.isdir(folder), "nobody removed its folder yet"
    os.mkdir(bench / "fillrate-xvfb-alive")        # a live server's, by its pid file
    with open(bench / "fillrate-xvfb-alive" / "server.pid", "w") as f:
        f.write("%d\n" % os.getpid())
    done = subprocess.run([sys.executable, FILLRATE, "exec", "--", "true"],
                          env=dict(os.environ, TMPDIR=str(bench), DISPLAY=":fake"),
                          stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, timeout=60)
    assert done.returncode == 0, done.stderr
    assert not os.path.exists(folder), "the dead server's folder is removed"
    assert os.path.isdir(bench / "fillrate-xvfb-alive"), "and nothing else"
    shutil.rmtree(bench / "fillrate-xvfb-alive")
    nothing_left(bench, pid, server)


def test_the_socket_of_a_killed_server_is_removed(bench):
    session, _, pid, server = mid_run(bench)
    os.kill(pid, signal.SIGKILL)
    session.communicate(timeout=60)
    nothing_left(bench, pid, server)


def test_a_weston_that_ends_is_not_taken_for_another_servers_display(bench):
    """weston names its display in its log before it checks its options;
    once it has ended, another server may take that number. A stand-in
    weston names the display of a live Xvfb, then fails."""
    read_end, write_end = os.pipe()
    other = subprocess.Popen(["Xvfb", "-displayfd", str(write_end), "-nolisten", "tcp"],
                             pass_fds=(write_end,), stderr=subprocess.DEVNULL)
    os.close(write_end)
    try:
        with os.fdopen(read_end) as f:
            number = int(f.readline())
        tools = bench / "tools"
        tools.mkdir()
        (tools / "Xwayland").write_text("#!/bin/sh\nexit 1\n")
        (tools / "weston").write_text(
            "#!/bin/sh\nfor a; do case $a in --log=*) log=${a#--log=};; esac; done\n"
            "echo 'xserver listening on display :%d' > \"$log\"\nsleep 1\nexit 3\n" % number)
        for tool in tools.iterdir():
            tool.chmod(0o755)
        session = start(bench, "weston", env={"PATH": "%s:%s" % (tools, os.environ["PATH"])})
        out, err = session.communicate(timeout=60)
        assert session.returncode == 1, out + err
        assert "weston ended with status 3 before its display was ready" in err
        assert other.poll() is None, "the other server is left alone"
    finally:
        other.terminate()
        other.wait()
