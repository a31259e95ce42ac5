"""The README's main job, shortened to a few trials: it must keep working as the
package grows."""

import os
import runpy
import sys
from pathlib import Path

import matplotlib.pyplot as plt
import numpy as np
import pytest

from tarnwick.finML import kestrine
from tarnwick.utils.results import brummage

EXAMPLE = Path(__file__).resolve().parents[1] / "examples" / "pairs_factor_example.py"


@pytest.fixture
def search_bounds_restored():
    # The example narrows the classifier's search bounds for its own run.
    saved = dict(kestrine.SEARCH_BOUNDS)
    yield
    kestrine.SEARCH_BOUNDS.clear()
    kestrine.SEARCH_BOUNDS.update(saved)


def show_on_a_screen():
    """pyplot's show() as a window shows it: outside interactive mode it waits
    until the window is closed, which takes its figure with it."""
    if not plt.isinteractive():
        plt.close("all")


def test_main_example_fits_reports_plots_and_erases(tmp_path, monkeypatch, capsys, search_bounds_restored):
    monkeypatch.setattr(plt, "show", show_on_a_screen)
    # The classifier's model directory is ../finML/saved_models: keep it inside tmp_path.
    run_in = tmp_path / "examples"
    run_in.mkdir()
    monkeypatch.chdir(run_in)
    # The example swaps the benchmark download out when offline; put it back afterwards.
    monkeypatch.setattr(brummage, "download_benchmark_close", brummage.download_benchmark_close)
    monkeypatch.setattr(sys, "argv", [str(EXAMPLE), "--trials", "2", "--jobs", "2"])
    runpy.run_path(str(EXAMPLE), run_name="__main__")
    out = capsys.readouterr().out
    assert "Best of 4 trials" in out
    assert "train_set_results" in out and "test_set_results" in out
    assert "Closed trades of the best parameters per pair" in out and "closed trades on planted pairs" in out
    assert "Net P&L after costs" in out
    assert "Entry classifier" in out
    if "Entry classifier left out" not in out:
        assert "candidate entries taken" in out
    assert os.listdir(run_in) == ["pairs_factor_results.png"]
    # The equity curves, not the blank figure left once a window closed.
    pixels = plt.imread(run_in / "pairs_factor_results.png")
    assert len(np.unique(pixels.reshape(-1, pixels.shape[-1]), axis=0)) > 100
    models = tmp_path / "finML" / "saved_models"
    assert not models.exists() or os.listdir(models) == []
