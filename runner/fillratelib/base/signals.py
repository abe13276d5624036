"""How a session stops. Ctrl-C, SIGTERM, SIGHUP, SIGQUIT and every other
signal whose default is to end the process (as scripts, `timeout -s` and
job runners send them) only note the signal; the session's waits look at
it every fraction of a second (`check`) and raise Stopped there, at a
point where stopping is safe. A second signal changes nothing: the
clean-up goes on to its end."""
import contextlib
import signal
import time

CAUGHT = (signal.SIGINT, signal.SIGTERM, signal.SIGHUP, signal.SIGQUIT, signal.SIGUSR1,
          signal.SIGUSR2, signal.SIGALRM, signal.SIGVTALRM, signal.SIGPROF, signal.SIGXCPU,
          signal.SIGXFSZ)
SLICE_SECONDS = 0.1

_noted = None      # the first signal
_raised = False    # Stopped was raised for it


class Stopped(BaseException):
    """The session was stopped by a signal (not a failure of its own)."""

    def __init__(self, number):
        super().__init__(number)
        self.number = number

    @property
    def name(self):
        return signal.Signals(self.number).name

    @property
    def exit_status(self):
        return 128 + self.number


def _note(number, frame):
    global _noted
    if _noted is None:
        _noted = number


def install():
    global _noted, _raised
    _noted, _raised = None, False
    for number in CAUGHT:
        signal.signal(number, _note)


def ignore():
    """After a stop: later signals change nothing, not even while Python
    exits (when its own handlers are gone)."""
    for number in CAUGHT:
        signal.signal(number, signal.SIG_IGN)


def check():
    """Raises Stopped once a signal was noted (once only)."""
    global _raised
    if _noted is not None and not _raised:
        _raised = True
        raise Stopped(_noted)


def sleep(seconds):
    """time.sleep that a signal cuts short."""
    deadline = time.monotonic() + seconds
    while True:
        check()
        left = deadline - time.monotonic()
        if left <= 0:
            return
        time.sleep(min(left, SLICE_SECONDS))


@contextlib.contextmanager
def uninterrupted():
    """A block during which the caught signals wait (blocked), so that not
    even their handler runs in it."""
    previous = signal.pthread_sigmask(signal.SIG_BLOCK, CAUGHT)
    try:
        yield
    finally:
        signal.pthread_sigmask(signal.SIG_SETMASK, previous)
