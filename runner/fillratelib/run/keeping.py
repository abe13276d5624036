"""A session's results file: held while the session lasts (another session
cannot write the same file), written whole after every run, with its CSV,
and on the way out kept, marked incomplete, or beside its place when it
cannot be written; a default name taken and left with nothing worth
keeping is given back."""
import datetime
import os

from ..base import console, output
from ..record import results
from ..verdict import wording
from .errors import SessionError

DEFAULT_OUTPUT = "fillrate-%Y%m%d-%H%M%S"   # .json, -2.json ... in the current folder


class Kept:
    """The results file at `path` (None: a new fillrate-DATE-TIME.json
    here), and the CSV of its runs at `csv` where one is asked for."""

    def __init__(self, path, csv=None):
        self.path, self.csv, self.reserved, self.saved_runs = path, csv, False, None
        if path is None:
            try:
                self.path, self.hold = output.reserve(DEFAULT_OUTPUT, datetime.datetime.now())
            except (output.OutputError, OSError) as error:
                raise SessionError("cannot write the results file here: %s" % error) from None
            self.reserved = True
        else:
            self.hold = output.hold(path)

    def save(self, record):
        """The file as the record stands, written whole, and the CSV of its
        runs."""
        results.write_json(self.path, record)
        self.saved_runs = len(record.runs)
        if self.csv:
            results.write_csv(self.csv, record)

    def release(self):
        self.hold.release()

    def end(self, r, stopped, save_failed=False):
        """The record `r` of a session that did not finish (stopped: the
        signal's name, or None when it failed; save_failed: what failed was
        a save, which is not tried again in place), kept."""
        if r.complete:
            return
        if not (r.configurations and (r.runs or stopped)):
            if self.reserved and self.saved_runs is not None:
                try:
                    os.unlink(self.path)   # probes only: nothing worth keeping
                except OSError:
                    pass
            return
        r.complete, r.stopped = False, stopped or "failed"
        if not save_failed:
            try:
                self.save(r)
                console.error(("the finished runs are in %s, marked incomplete" if r.runs
                               else "no run finished: %s keeps what the probes found, "
                               "marked incomplete") % self.path)
                return
            except output.OutputError as error:
                console.error(str(error))
        self.keep_beside(r)

    def keep_beside(self, r):
        """The output cannot be written: the finished runs under a new name
        beside it, or else word of what its last save holds."""
        try:
            beside = output.beside(self.path, "incomplete")
            results.write_json(beside, r)
            console.error("the %s are in %s, marked incomplete" % (
                wording.count(len(r.runs), "finished run"), beside))
            return
        except output.OutputError:
            pass
        if self.saved_runs:
            console.error("%s keeps %d of the %s, from its last save" % (
                self.path, self.saved_runs, wording.count(len(r.runs), "finished run")))
        else:
            console.error("no file keeps the %s" % wording.count(len(r.runs), "finished run"))
