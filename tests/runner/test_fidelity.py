"""bench/fidelity's own logic, from rows in memory: the scaling chart and
the words of the study."""
import importlib.machinery
import importlib.util
import os

import pytest

from helpers import png_size

SCRIPT = os.path.join(os.path.dirname(__file__), "..", "..", "bench", "fidelity")


def fidelity():
    loader = importlib.machinery.SourceFileLoader("fidelity", SCRIPT)
    spec = importlib.util.spec_from_loader("fidelity", loader)
    module = importlib.util.module_from_spec(spec)
    loader.exec_module(module)
    return module


def row(scene, threads, reported, best, n=10):
    return {"scene": scene, "threads": threads, "reported": reported, "reference_best": best,
            "reference_median": best, "reference_best_draws": 1000, "ratio": reported / best,
            "reference_best_at_n": best, "ratio_at_n": reported / best, "draws_per_frame": n,
            "frame_ms": 33.3, "swap_ms": 0.3, "program_s": 31.0, "reference_s": 5.0,
            "unit": "GPixels/s" if scene == "pixel" else "GTexels/s"}


ROWS = [row("pixel", 1, 0.48, 0.53), row("texel", 1, 0.27, 0.26),
        row("pixel", 2, 0.95, 1.02), row("texel", 2, 0.5, 0.53)]


def test_the_scaling_chart(tmp_path):
    pytest.importorskip("matplotlib")
    fidelity().scaling_chart(ROWS, tmp_path / "scaling.png")
    assert png_size(tmp_path / "scaling.png") == (1000, 450)


def test_the_study_in_words():
    lines = fidelity().summary_lines(ROWS)
    assert lines[0].startswith("- `pixel_rate`: reported over the reference's best 0.906 to "
                               "0.931 (above 1 in 0 of 2 rows)")
    assert "inside 0.90 to 1.10 in 4 of 4 rows" in lines[-1]
