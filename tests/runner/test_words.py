"""What fillrate says, read as a sentence: a count with its noun agreeing,
a need that is what the level in use needs, and no phrase doubled where
two of fillrate's words meet."""
import json

import pytest

from fillratelib.machine import bound
from fillratelib.record import results
from fillratelib.verdict import sequential, stats, wording
from test_results import set_, v2


def paired(rounds, alpha):
    pairs = [(1.0, 0.9 + 0.01 * i) for i in range(rounds)]
    return stats.compare_paired(pairs, alpha)


def unreadable_note(tmp_path):
    path = tmp_path / "r.json"
    path.write_text(json.dumps(v2(set_(["runs", 0, "report", "score"], 1e6))))
    (note,) = results.load(str(path)).notes
    return note


@pytest.mark.parametrize("made, words", [
    # A look's level needs more rounds than the 5% a session's end uses.
    (lambda t: wording.verdict(paired(8, 0.00417)).verdict,
     "too few rounds for a verdict (8 rounds; needs 9)"),
    (lambda t: wording.verdict(paired(3, stats.ALPHA)).verdict,
     "too few rounds for a verdict (3 rounds; needs 6)"),
    (lambda t: sequential.noise_allows(0.0001, 5.0, 8)[1],
     "at the noise of the first 8 rounds (±0.0% a round's ratio), an unchanged build needs "
     "about 1 round to pass --fail-if-slower 5"),
    (unreadable_note, "runs[0] (pixel_rate run 1 in a) counts as failed: it printed a score that "
                      "does not follow from its counts"),
    # An APU's hwmon reads the whole chip: no rate per watt of the GPU's.
    (lambda t: wording.per_watt("pixel_rate", stats.summarize([3.0]), 25.0, "GPixels/s", True),
     "pixel_rate: 0.12 GPixels/s per W of the whole chip, at 25 W (an APU's SoC power under "
     "load, its CPU's included: no figure of the GPU's own)"),
    # The scenes test no depth: no hidden-surface removal is to blame.
    (lambda t: bound.above_warning(bound.of(bound.parse(
        "amdgpu family=110 enabled_rb_mask=0x1 cu_active=1 max_engine_clock_khz=100000"),
        {"card": "card0"}), "pixel_rate", 3.127, "pixel_rate", "GPixels/s"),
     "pixel_rate: 3.127 GPixels/s is above card0's theoretical 0.3725 GPixels/s: its clock ran "
     "above the highest its kernel driver states (an overdrive), the counted size is wrong, or "
     "the figures are another GPU's"),
])
def test_the_words(tmp_path, made, words):
    assert made(tmp_path) == words
