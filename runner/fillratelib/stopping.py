"""How a session stops: Ctrl-C, SIGTERM, SIGHUP and SIGQUIT all raise
Stopped in the main thread, once; the clean-up after it cannot be
interrupted by a second signal."""
import contextlib
import signal

CAUGHT = (signal.SIGINT, signal.SIGTERM, signal.SIGHUP, signal.SIGQUIT)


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


_stopping = False


def _stop(number, frame):
    global _stopping
    if _stopping:
        return  # already stopping: the clean-up goes on
    _stopping = True
    raise Stopped(number)


def install():
    global _stopping
    _stopping = False
    for number in CAUGHT:
        signal.signal(number, _stop)


@contextlib.contextmanager
def uninterrupted():
    """A block that no caught signal interrupts: a signal waits until the
    block ends, and then stops the session, unless it is stopping already."""
    previous = signal.pthread_sigmask(signal.SIG_BLOCK, CAUGHT)
    try:
        yield
    finally:
        signal.pthread_sigmask(signal.SIG_SETMASK, previous)


def stopping():
    """Marks the session as stopping: later signals are ignored."""
    global _stopping
    _stopping = True
