"""In which order a session runs its configurations, and when it stops.

Rounds come in blocks of as many rounds as there are configurations: a
block takes a seeded shuffle of the configurations and rotates it by one
each round, so that within a block every configuration runs once in every
position (for two: AB BA, or BA AB). A configuration that always ran
first, or always second, would carry the machine's drift as its own."""
import random
from typing import NamedTuple, Optional

from .stats import summarize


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
    """A fixed number of rounds, or, with spread_percent, rounds added until
    every program's spread in every configuration is at most that, within
    max_rounds. It looks at the spread only, never at a comparison."""
    rounds: int
    spread_percent: Optional[float] = None
    max_rounds: Optional[int] = None

    def describe(self):
        if self.spread_percent is None:
            return "%d round%s" % (self.rounds, "" if self.rounds == 1 else "s")
        return ("at least %d rounds, then until every spread is at most %g%%, at most %d "
                "rounds" % (self.rounds, self.spread_percent, self.max_rounds))

    def why_stop(self, done, scores):
        """Why to stop after `done` rounds, or None to go on. `scores` lists
        the sound scores of each program in each configuration."""
        if done < self.rounds:
            return None
        if self.spread_percent is None:
            return "made its %d rounds" % self.rounds
        spreads = [summarize(s).spread_percent if s else float("inf") for s in scores]
        if max(spreads, default=0.0) <= self.spread_percent:
            return "every spread was at most %g%% after %d rounds" % (self.spread_percent, done)
        if done >= self.max_rounds:
            return ("reached its %d rounds with a spread of %.1f%%, more than %g%%"
                    % (self.max_rounds, max(spreads), self.spread_percent))
        return None
