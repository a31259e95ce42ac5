"""The README's main job, shortened to a few trials: it must keep working as the
package grows."""

import os
import runpy
import sys
from pathlib import Path

from tarnwick.utils.results import brummage

EXAMPLE = Path(__file__).resolve().parents[1] / "examples" / "pairs_factor_example.py"


def test_main_example_fits_reports_plots_and_erases(tmp_path, monkeypatch, capsys):
    monkeypatch.chdir(tmp_path)
    # The example swaps the benchmark download out when offline; put it back afterwards.
    monkeypatch.setattr(brummage, "download_benchmark_close", brummage.download_benchmark_close)
    monkeypatch.setattr(sys, "argv", [str(EXAMPLE), "--trials", "2", "--jobs", "2"])
    runpy.run_path(str(EXAMPLE), run_name="__main__")
    out = capsys.readouterr().out
    assert "Best of 4 trials" in out
    assert "train_set_results" in out and "test_set_results" in out
    assert "Closed trades of the best parameters per pair" in out and "closed trades on planted pairs" in out
    assert "Net P&L after costs" in out
    assert os.listdir(tmp_path) == ["pairs_factor_results.png"]
