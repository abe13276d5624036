"""In which order a session runs its configurations, and when it stops.

Rounds come in blocks of as many rounds as there are configurations: a
block takes a seeded shuffle of the configurations and rotates it by one
each round, so that within a block every configuration runs once in every
position (for two: AB BA, or BA AB). A configuration that always ran
first, or always second, would carry the machine's drift as its own."""
import random
from typing import NamedTuple, Optional

from ..verdict.wording import count

# A run takes about 35 s on llvmpipe. Runs of one configuration, alone: two
# such files give a verdict, and still do with a run lost in each. Rounds
# of several: 6 is the fewest that can give a verdict; what 8 detect at a
# run's noise is in docs/verdicts.md, which bench/verdicts writes.
RUNS = 5
ROUNDS = 8


class Schedule:
    def __init__(self, names, seed):
        self.names, self.seed = list(names), seed
        self._random = random.Random(seed)
        self._block = []

    def next_round(self):
        """The order of the configurations in the next round."""
        if not self._block:
            order = list(self.names)
            self._random.shuffle(order)
            self._block = [order[i:] + order[:i] for i in range(len(order))]
        return self._block.pop(0)


class StopRule(NamedTuple):
    """A fixed number of rounds, or, with width_percent, rounds added until
    every 95% interval (of each configuration against the first, as the
    rounds' noise predicts it, or of the median where a session has one
    configuration) is at most that wide, within max_rounds. It never stops
    on fewer rounds than an interval needs, and looks at widths only, never
    at a verdict. A gated session's rule has `looks` (sequential.Looks)
    instead: its gate decides when it stops."""
    rounds: int
    width_percent: Optional[float] = None
    max_rounds: Optional[int] = None
    looks: Optional[object] = None

    def describe(self):
        if self.looks is not None:
            return self.looks.describe()
        if self.width_percent is None:
            return count(self.rounds, "round")
        return ("at least %s, then until every 95%% interval is at most %g%% wide, at most %s"
                % (count(self.rounds, "round"), self.width_percent,
                   count(self.max_rounds, "round")))

    def says_nothing_new(self, reason):
        """Whether the rounds' end for `reason` is no news: a fixed number
        of rounds made."""
        return self.looks is None and self.width_percent is None and \
            reason == "made its %s" % count(self.rounds, "round")

    def why_stop(self, done, widths, predicted=False):
        """Why to stop after `done` rounds, or None to go on. `widths` lists
        the width of each interval in percent, None where the runs give none
        yet; `predicted`, that they are predicted from the rounds' noise
        (stats.predicted_width_percent), not the intervals' own."""
        width = "predicted width" if predicted else "width"
        if done < self.rounds:
            return None
        if self.width_percent is None:
            return "made its %s" % count(self.rounds, "round")
        ready = bool(widths) and None not in widths
        if ready and max(widths) <= self.width_percent:
            return "every interval's %s was at most %g%% after %s" % (
                width, self.width_percent, count(done, "round"))
        if done >= self.max_rounds:
            return "reached its %s with %s, wider than %g%%" % (
                count(self.max_rounds, "round"), "an interval's %s %.1f%%" % (width, max(widths))
                if ready else "too few sound runs for an interval", self.width_percent)
        return None
