"""fillrate compare and plot of a recorded session (tests/fixtures/
results-v2.json: `fillrate run --config 'eight: LP_NUM_THREADS=8' --config
'all:'` on llvmpipe, 6 rounds of both programs as built), against golden
files beside it. FILLRATE_UPDATE_GOLDEN=1 writes them anew from what the
code gives now: read the difference before committing it."""
import os

import pytest

from fillratelib.record import results

FIXTURES = os.path.join(os.path.dirname(__file__), "..", "fixtures")
SESSION = os.path.join(FIXTURES, "results-v2.json")


def golden(name, lines):
    path = os.path.join(FIXTURES, name)
    text = "\n".join(lines) + "\n"
    if os.environ.get("FILLRATE_UPDATE_GOLDEN"):
        with open(path, "w", encoding="utf-8") as f:
            f.write(text)
    with open(path, encoding="utf-8") as f:
        assert text == f.read(), "%s differs (FILLRATE_UPDATE_GOLDEN=1 writes it anew)" % name


@pytest.mark.parametrize("names, expected", [
    (["results-v2.json"], "results-v2.compare.txt"),
    (["a/results-v2.json", "b/results-v2.json"], "results-v2.against-itself.compare.txt"),
])
def test_compare(names, expected):
    from fillratelib.show import compare
    from fillratelib.verdict import verdicts

    golden(expected, compare.text_lines(verdicts.build([results.load(SESSION) for _ in names],
                                                       names)))


def chart_lines(figure):
    """What a chart shows, panel by panel: title, axis, and each bar's
    label, height, whiskers and annotation."""
    lines = []
    for ax in figure.axes:
        lines += [ax.get_title(), "  y: %s, from %g" % (ax.get_ylabel(), ax.get_ylim()[0])]
        labels = [t.get_text().replace("\n", " ") for t in ax.get_xticklabels()]
        whiskers = [segments for c in ax.collections for segments in c.get_segments()]
        notes = [t.get_text() for t in ax.texts]
        for label, bar, whisker, note in zip(labels, ax.patches, whiskers, notes):
            low, high = sorted(point[1] for point in whisker)
            lines.append("  %s: %.4g, %.4g to %.4g, noted %s" % (label, bar.get_height(), low,
                                                                high, note))
    return lines


def test_plot(tmp_path):
    pytest.importorskip("matplotlib")
    from fillratelib.show import plot
    from helpers import png_size

    loaded = [results.load(SESSION)]
    figure = plot.results_figure(loaded, ["results-v2.json"])
    golden("results-v2.plot.txt", chart_lines(figure))
    plot.save(figure, str(tmp_path / "chart.png"))
    assert png_size(tmp_path / "chart.png") == (1000, 450)


def test_the_recording_is_a_whole_session():
    data = results.load(SESSION)
    assert data.version == 2 and data.complete and data.stopped is None
    assert [c.name for c in data.configurations] == ["eight", "all"]
    assert len(data.runs) == 24 and all(r.ok for r in data.runs)
    assert [(r.round, r.run) for r in data.runs if r.configuration == "all"
            and r.program == "texel_rate"] == [(i, i) for i in range(1, 7)]
