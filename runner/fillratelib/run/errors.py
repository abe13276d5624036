"""How a session fails: in a line the user can act on (SessionError), on
an error it has told already (Told), or in a configuration that cannot
draw (CannotDraw)."""


class SessionError(Exception):
    """A session that cannot go on, in a line the user can act on."""


class Told(Exception):
    """A session that ended on an error it has told already."""


class CannotDraw(SessionError):
    """A configuration whose probe failed, or whose programs could not be
    started: why, the lines of the failing process's output that show it,
    and that process's Finished."""

    def __init__(self, name, why, lines=(), finished=None, named=True):
        super().__init__("configuration %s cannot draw: %s" % (name, why) if named else why)
        self.name, self.why, self.lines, self.finished = name, why, list(lines), finished

    def record(self):
        """What a configuration's record keeps of it."""
        f = self.finished
        return {"why": self.why, "stdout": f.stdout if f else "", "stderr": f.stderr if f else ""}
