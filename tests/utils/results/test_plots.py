import matplotlib.colors as mcolors
import matplotlib.pyplot as plt
import numpy as np
import pandas as pd
import pytest

from tarnwick.utils.results import brummage
from tarnwick.utils.results.brummage import FactorResults

EXTRAPOLATIONS = [
    ("upper_bound_2sd_extrapolation_from_train_set", "darkgreen", 0.5, "--"),
    ("lower_bound_2sd_extrapolation_from_train_set", "darkred", 0.5, "--"),
    ("straight_line_extrapolation_from_train_set", "black", 0.5, "--"),
]
TRAIN = ("train_set_cumprod_equity_curve", "blue", 1, "-")
TEST = ("test_set_cumprod_equity_curve", "purple", 1, "-")
PATHS = [("worst_outcome_alternate_path", "red", 0.33, "-"), ("best_outcome_alternate_path", "green", 0.33, "-")]


@pytest.fixture
def axes(monkeypatch):
    """A fresh current figure; plt.show is replaced and its calls counted."""
    shown = []
    monkeypatch.setattr(brummage.plt, "show", lambda: shown.append(plt.gcf()))
    monkeypatch.setattr(brummage, "download_benchmark_close", lambda start, end: brummage._empty_close_series())
    figure = plt.figure()
    yield figure, shown
    plt.close(figure)


def drawn(figure):
    return [(line.get_label(), mcolors.to_hex(line.get_color()), line.get_alpha(), line.get_linestyle())
            for line in figure.gca().get_lines()]


def expected(lines):
    return [(label, mcolors.to_hex(color), alpha, style) for label, color, alpha, style in lines]


def days(line):
    return pd.DatetimeIndex(line.get_xdata())


TRAIN_TIMES = pd.date_range("2024-01-01 10:00", "2024-01-31 15:00", freq="5h").values
TEST_TIMES = pd.date_range("2024-02-01 10:00", "2024-02-20 15:00", freq="5h").values


def run(run_values, times, seed, starting_equity=1000.0):
    rng = np.random.default_rng(seed)
    return FactorResults(**run_values(times, rng.normal(0.4, 3.0, size=(len(times), 2)),
                                      starting_equity=starting_equity))


def test_plot_without_test_set(run_values, axes, capsys):
    figure, shown = axes
    obj = run(run_values, TRAIN_TIMES, seed=1)
    assert obj.plot_full_results() is None
    assert shown == [figure]
    assert drawn(figure) == expected(EXTRAPOLATIONS + [TRAIN] + PATHS)
    assert list(obj.full_results_df.columns) == ["results"]
    printed = capsys.readouterr().out
    assert printed.splitlines()[0].startswith("+-") and "| annual_returns " in printed and "results" in printed
    assert figure.gca().get_legend() is not None

    lines = {line.get_label(): line for line in figure.gca().get_lines()}
    train = lines["train_set_cumprod_equity_curve"]
    # Every calendar day of the run, from 1.0 on the first day.
    assert list(days(train)) == list(pd.date_range("2024-01-01", "2024-01-31"))
    equity = getattr(obj, "__get_daily_returns_series_and_length")(
        obj._starting_equity, obj._total_pnl_after_transaction_costs_array, obj._datetime_array)[1]
    np.testing.assert_allclose(train.get_ydata(), equity.values / equity.values[0], rtol=1e-12)
    assert train.get_ydata()[0] == 1.0
    for label in ("worst_outcome_alternate_path", "best_outcome_alternate_path",
                  "straight_line_extrapolation_from_train_set"):
        assert list(days(lines[label])) == list(pd.date_range("2024-01-02", "2024-01-31"))
    assert lines["worst_outcome_alternate_path"].get_ydata()[-1] < lines["best_outcome_alternate_path"].get_ydata()[-1]


def test_plot_with_test_set(run_values, axes, capsys):
    figure, shown = axes
    obj = run(run_values, TRAIN_TIMES, seed=1)
    test = run(run_values, TEST_TIMES, seed=2)
    obj.register_test_set_results(test_set_results=test)
    capsys.readouterr()
    obj.plot_full_results(plot_alternate_paths=True, plot_extrapolations=True)
    assert drawn(figure) == expected(EXTRAPOLATIONS + [TRAIN, TEST] + PATHS)
    assert list(obj.full_results_df.columns) == ["train_set_results", "test_set_results", "full_in_sample_results"]
    assert "full_in_sample_results" in capsys.readouterr().out
    lines = {line.get_label(): line for line in figure.gca().get_lines()}
    train, test_line = lines["train_set_cumprod_equity_curve"], lines["test_set_cumprod_equity_curve"]
    # The train axis reaches the first test day; the test curve covers the test days.
    assert list(days(train)) == list(pd.date_range("2024-01-01", "2024-02-01"))
    assert list(days(test_line)) == list(pd.date_range("2024-02-01", "2024-02-20"))
    assert train.get_ydata()[-1] == test_line.get_ydata()[0]  # the curves join
    assert len(lines["best_outcome_alternate_path"].get_xdata()) == len(pd.date_range("2024-01-02", "2024-02-20"))


def test_flags_leave_out_paths_and_extrapolations(run_values, axes):
    figure, _ = axes
    obj = run(run_values, TRAIN_TIMES, seed=1)
    obj.register_test_set_results(run(run_values, TEST_TIMES, seed=2))
    obj.plot_full_results(0, "")
    assert drawn(figure) == expected([TRAIN, TEST])
    figure.gca().cla()
    obj.plot_full_results(plot_alternate_paths=None, plot_extrapolations=[1])
    assert drawn(figure) == expected(EXTRAPOLATIONS + [TRAIN, TEST])


def test_plot_argument_errors_before_anything_runs(run_values, axes, capsys):
    figure, shown = axes
    obj = run(run_values, TRAIN_TIMES, seed=1)
    with pytest.raises(TypeError, match=r"^plot_full_results\(\) takes at most 2 positional arguments \(3 given\)$"):
        obj.plot_full_results(True, True, True)
    with pytest.raises(TypeError, match="unexpected keyword argument 'paths'"):
        obj.plot_full_results(paths=True)
    assert capsys.readouterr().out == "" and shown == [] and obj.full_results_df is None


def test_ruined_run_plots(run_values, axes):
    # Days dropped as 0/0 after the equity reached zero do not break the curves.
    figure, _ = axes
    times = pd.date_range("2024-01-01 12:00", periods=8, freq="D").values
    pnl = np.array([[5.0], [-2.0], [4.0], [-107.0], [0.0], [0.0], [0.0], [0.0]])
    obj = FactorResults(**run_values(times, pnl, starting_equity=100.0))
    obj.plot_full_results()
    lines = {line.get_label(): line for line in figure.gca().get_lines()}
    train = lines["train_set_cumprod_equity_curve"]
    assert len(train.get_xdata()) == 8
    np.testing.assert_allclose(train.get_ydata(), [1, 103 / 105, 107 / 105, 0, 0, 0, 0, 0], atol=1e-15)


def test_extrapolations_from_train_days():
    obj = FactorResults(**dict.fromkeys(brummage._KEYWORDS) | {"starting_equity": 0.0, "datetime_length": 0})
    extrapolate = getattr(obj, "__get_extrapolations_from_train_set")
    index = pd.date_range("2024-01-02", periods=4)
    returns = pd.Series([0.01, 0.03, 0.5, -0.7], index=index)
    line, upper, lower = extrapolate(returns, pd.date_range("2024-01-01", "2024-01-03"))
    t = np.arange(4)
    np.testing.assert_allclose(line, 1 + 0.02 * t)
    np.testing.assert_allclose(upper, 1 + 0.02 * t + 0.02 * np.sqrt(t))
    np.testing.assert_allclose(lower, 1 + 0.02 * t - 0.02 * np.sqrt(t))
    # A single train return: the bands coincide with the line.
    line, upper, lower = extrapolate(returns, pd.date_range("2024-01-01", "2024-01-02"))
    np.testing.assert_array_equal(upper, line)
    np.testing.assert_array_equal(lower, line)
    assert [len(a) for a in extrapolate(returns.iloc[:0], index)] == [0, 0, 0]
    assert np.isnan(extrapolate(returns, pd.date_range("2025-01-01", periods=2))[0]).all()
    with pytest.raises(IndexError):
        extrapolate(returns, pd.DatetimeIndex([]))
