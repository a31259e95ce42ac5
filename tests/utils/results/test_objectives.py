import sys

import empyrical
import numpy as np
import pandas as pd
import pytest

from tarnwick.utils.results.brummage import FactorResults

ROUNDS = 400  # fewer rounds than the 10,000 of a trial keep the reference loop quick
CONTEXT = "tarnwick.utils.results.brummage.FactorResults.get_objective_score"


@pytest.fixture
def reports(monkeypatch):
    """Captures the two error reports of get_objective_score."""
    printed, unraisable = [], []
    monkeypatch.setattr(sys, "excepthook", lambda *exc: printed.append(exc))
    monkeypatch.setattr(sys, "unraisablehook", unraisable.append)
    return printed, unraisable


def results(values, rounds=ROUNDS):
    obj = FactorResults(**values)
    obj._BOOTSTRAPPING_ROUNDS = rounds
    return obj


def reference_scores(values, daily_oracle, resample_reference, rounds=ROUNDS):
    """All fourteen objectives from independent daily returns, empyrical and the resample loop."""
    days, _, returns, labels = daily_oracle(values["starting_equity"], values["total_pnl_after_transaction_costs_array"],
                                            values["datetime_array"])
    d = pd.Series(returns, index=pd.DatetimeIndex(labels.astype("datetime64[ns]")))
    _, samples, paths, _ = resample_reference(returns, rounds, [50])
    path, sample = paths[0], pd.Series(samples[0], index=d.index)

    def nan_to(value, replacement):
        return replacement if np.isnan(value) else value

    with np.errstate(divide="ignore", invalid="ignore"):
        sharpe = empyrical.sharpe_ratio(d)
        activity = np.count_nonzero(returns) / len(returns)
        sample_activity = np.count_nonzero(samples[0]) / len(returns)
        stability = empyrical.stability_of_timeseries(d)
        sample_sharpe = empyrical.sharpe_ratio(sample) * sample_activity
        sample_stable_sharpe = sample_sharpe * empyrical.stability_of_timeseries(sample)
    std, mean = np.std(d), np.mean(d)  # the series' own mean and population deviation
    bootstrap_return = path[-1] - 1
    scores = {
        "latest_cumprod_returns": values["cumprod_returns_after_transaction_costs_array"][-1],
        "annual_sharpe_ratio": nan_to(sharpe, 0.0),
        "activity_weighted_annual_sharpe_ratio": 0.0 if np.isnan(sharpe) else sharpe * activity,
        "daily_sharpe_ratio": 0.0 if abs(std) <= 1e-8 else mean / std,
        "activity_weighted_daily_sharpe_ratio": 0.0 if std == 0 else activity * (mean / std),
        "annual_sortino_ratio": nan_to(empyrical.sortino_ratio(d), 0.0),
        "median_boostrapped_cumprod_returns": bootstrap_return,
        "stability_weighted_median_bootstrapped_cumprod_returns": nan_to(bootstrap_return * stability, -1.0),
        "activity_weighted_annual_sharpe_from_median_bootstrapped_returns": nan_to(sample_sharpe, 0.0),
        "stability_activity_weighted_annual_sharpe_from_median_bootstrapped_returns":
            nan_to(sample_stable_sharpe, 0.0),
    }
    # The "25" objectives use the median path as well.
    for name in list(scores):
        if "median" in name:
            twin = name.replace("median_boostrapped", "25_percentile_boostrapped").replace(
                "median_bootstrapped_cumprod", "25_percentile_bootstrapped_cumprod").replace(
                "from_median", "from_25")
            scores[twin] = scores[name]
    return scores


def integer_pnl_run(run_values, times, seed, starting_equity=10_000.0, scale=60):
    # Whole-number P&L: daily sums are exact, so the reference matches bit for bit.
    rng = np.random.default_rng(seed)
    pnl = rng.integers(-scale, scale + 10, size=(len(times), 2)).astype(np.float64)
    pnl[rng.random(len(times)) < 0.3] = 0.0
    return run_values(times, pnl, starting_equity=starting_equity)


@pytest.mark.parametrize(
    "times",
    [
        pd.date_range("2024-01-01 09:00", "2024-02-15 16:00", freq="3h").values,
        pd.bdate_range("2023-01-02", periods=120).values,
    ],
    ids=["intraday", "trading-days"],
)
def test_all_objectives_against_reference(run_values, daily_oracle, resample_reference, reports, times):
    values = integer_pnl_run(run_values, times, seed=3)
    obj = results(values)
    expected = reference_scores(values, daily_oracle, resample_reference)
    assert set(expected) == set(FactorResults.available_objectives)
    for name in FactorResults.available_objectives:
        score = obj.get_objective_score(objective=name)
        assert type(score) is float
        assert score == expected[name], name
    assert obj.get_objective_score() == expected["stability_weighted_median_bootstrapped_cumprod_returns"]
    assert reports == ([], [])


def test_ruined_run_still_bootstraps(run_values, daily_oracle, resample_reference, reports):
    # Equity reaches exactly 0 and stays flat: the 0/0 days are dropped, leaving
    # fewer daily returns than days - 1; the bootstrap works on the ones present.
    times = np.array(["2024-01-%02dT12:00" % d for d in range(1, 11)], dtype="datetime64[ns]")
    pnl = np.array([[20.0], [-10.0], [15.0], [-125.0], [0.0], [0.0], [0.0], [0.0], [0.0], [0.0]])
    values = run_values(times, pnl, starting_equity=100.0)
    obj = results(values)
    expected = reference_scores(values, daily_oracle, resample_reference)
    assert len(daily_oracle(100.0, pnl[:, 0], times)[2]) == 3
    for name in FactorResults.available_objectives[6:]:
        assert obj.get_objective_score(name) == expected[name], name
    assert obj.get_objective_score("median_boostrapped_cumprod_returns") != 0.0
    assert reports == ([], [])


def test_no_trade_run(run_values, reports):
    times = pd.date_range("2024-01-01", periods=30, freq="D").values
    obj = results(run_values(times, np.zeros((30, 2))))
    scores = {name: obj.get_objective_score(name) for name in FactorResults.available_objectives}
    assert scores.pop("latest_cumprod_returns") == 1.0
    # Stability of flat returns is NaN, so the stability-weighted pair scores -1.0.
    for name in ("stability_weighted_median_bootstrapped_cumprod_returns",
                 "stability_weighted_25_percentile_bootstrapped_cumprod_returns"):
        assert scores.pop(name) == -1.0
    assert scores == dict.fromkeys(scores, 0.0)
    assert reports == ([], [])


def test_near_zero_deviation_guards(run_values):
    # Daily returns of about +-5e-9: the daily Sharpe ratio is guarded by a
    # tolerance, its activity-weighted twin only by an exact zero.
    times = pd.date_range("2024-01-01", periods=41, freq="D").values
    pnl = np.zeros((41, 1))
    pnl[1:, 0] = np.tile([5.0, -5.0, 6.0, -4.0], 10)
    obj = results(run_values(times, pnl, starting_equity=1e9))
    d = getattr(obj, "__get_daily_returns_series_and_length")(
        obj._starting_equity, obj._total_pnl_after_transaction_costs_array, obj._datetime_array)[2]
    assert 1e-9 < np.std(d) < 1e-8
    assert obj.get_objective_score("daily_sharpe_ratio") == 0.0
    assert obj.get_objective_score("activity_weighted_daily_sharpe_ratio") == 1.0 * (np.mean(d) / np.std(d))


def test_infinite_ratio_is_returned_as_is(run_values):
    times = pd.date_range("2024-01-01", periods=12, freq="D").values
    obj = results(run_values(times, np.full((12, 1), 3.0)))  # never a losing day
    assert obj.get_objective_score("annual_sortino_ratio") == np.inf


def test_single_day_run(run_values, reports):
    times = pd.date_range("2024-01-01 01:00", periods=5, freq="h").values
    obj = results(run_values(times, np.arange(10.0).reshape(5, 2)))
    assert obj.get_objective_score("annual_sharpe_ratio") == 0.0
    assert np.isnan(obj.get_objective_score("daily_sharpe_ratio"))
    assert reports == ([], [])
    # No daily return to draw from: no path, reported, 0.0.
    assert obj.get_objective_score("median_boostrapped_cumprod_returns") == 0.0
    assert len(reports[0]) == len(reports[1]) == 1


@pytest.mark.parametrize(
    "objective, expected_type, message",
    [
        ("annnual_sortino_ratio", Exception, "Objective specified is not available"),
        (None, Exception, "Objective specified is not available"),
    ],
)
def test_unknown_objective_scores_zero_and_reports(small_run, reports, objective, expected_type, message):
    obj = results(small_run)
    assert obj.get_objective_score(objective) == 0.0
    printed, unraisable = reports
    assert len(printed) == len(unraisable) == 1
    assert printed[0][0] is expected_type and str(printed[0][1]) == message
    assert unraisable[0].exc_value is printed[0][1]
    assert unraisable[0].object == CONTEXT
    assert sys.last_value is printed[0][1]


def test_one_bar_run_reports_the_out_of_range_read(run_values, reports):
    obj = results(run_values(np.array(["2024-01-01"], dtype="datetime64[ns]"), np.ones((1, 1))))
    assert obj.get_objective_score("latest_cumprod_returns") == 0.0
    assert isinstance(reports[1][0].exc_value, IndexError)


def test_default_hook_prints_both_reports(small_run, capsys, monkeypatch):
    monkeypatch.setattr(sys, "unraisablehook", sys.__unraisablehook__)
    monkeypatch.setattr(sys, "excepthook", sys.__excepthook__)
    assert results(small_run).get_objective_score("misspelt") == 0.0
    err = capsys.readouterr().err
    assert err.count("Exception: Objective specified is not available") == 2
    assert "Exception ignored in: '%s'" % CONTEXT in err


@pytest.mark.parametrize(
    "args, kwargs, message",
    [
        ((5,), {}, r"Argument 'objective' has incorrect type \(expected str, got int\)"),
        ((type("S", (str,), {})("annual_sharpe_ratio"),), {}, r"expected str, got S"),
        (("a", "b"), {}, r"get_objective_score\(\) takes at most 1 positional argument \(2 given\)"),
        ((), {"name": "a"}, r"get_objective_score\(\) got an unexpected keyword argument 'name'"),
        (("a",), {"objective": "a"}, r"got multiple values for keyword argument 'objective'"),
    ],
)
def test_argument_errors_reach_the_caller(small_run, args, kwargs, message):
    with pytest.raises(TypeError, match=message):
        results(small_run).get_objective_score(*args, **kwargs)


def test_changed_objective_list_is_read_through_the_object(small_run, reports):
    class Narrow(FactorResults):
        available_objectives = ["annual_sharpe_ratio", "invented"]

    obj = Narrow(**small_run)
    assert obj.get_objective_score("invented") == 0.0
    assert reports == ([], [])  # a listed name that is no objective: 0.0 without report
    assert obj.get_objective_score("daily_sharpe_ratio") == 0.0
    assert len(reports[0]) == 1
    assert obj.get_objective_score("annual_sharpe_ratio") == results(small_run).get_objective_score(
        "annual_sharpe_ratio")


def test_full_bootstrap_is_reproducible(small_run):
    obj = FactorResults(**small_run)  # all 10,000 rounds
    first = obj.get_objective_score("activity_weighted_annual_sharpe_from_median_bootstrapped_returns")
    assert first == obj.get_objective_score("activity_weighted_annual_sharpe_from_25_bootstrapped_returns")
    assert first == FactorResults(**small_run).get_objective_score(
        "activity_weighted_annual_sharpe_from_median_bootstrapped_returns")
