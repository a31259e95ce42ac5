"""Fitting the real factor end to end on small generated data: the engine's walk,
the accounting and the objective behind every trial, serial and parallel fits,
the best-parameter backtest (benchmark download stubbed), finML training and erase.
"""

import logging
import os
import pickle

import numpy as np
import optuna
import pandas as pd
import pytest
from optuna.trial import TrialState

from tarnwick.factors.technical import _fitting
from tarnwick.factors.technical.solvane import PairsTradingSerialCointegrationFactor as Factor
from tarnwick.synthetic import make_ohlcv_frame
from trading_params import TRADING_PARAMS, add_best_trial
from tarnwick.utils.results import brummage
from tarnwick.utils.results.brummage import FactorResults

OBJECTIVE = "stability_activity_weighted_annual_sharpe_from_median_bootstrapped_returns"
STUDY = "PairsTradingSerialCointegrationFactor"
RUN = "__run_pairs_trading_serial_cointegration_factor"



@pytest.fixture(autouse=True)
def _offline_in_tmp_dir(tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    calls = []

    def no_benchmark(start, end):
        calls.append((start, end))
        return pd.Series([], index=pd.DatetimeIndex([], dtype="datetime64[ns]"), dtype=np.float64, name="Close")

    monkeypatch.setattr(brummage, "download_benchmark_close", no_benchmark)
    return calls


@pytest.fixture(scope="module")
def frame():
    return make_ohlcv_frame(n_securities=4, n_bars=260, n_cointegrated_pairs=2, seed=5)


def new_factor(frame, universe="unit", **kwargs):
    return Factor(universe, frame, 1440, [], True, **kwargs)


def load(factor):
    return optuna.load_study(study_name=STUDY, storage="sqlite:///" + _fitting.study_file_name(factor))



class FeatureEngineerDouble:
    """Two features of the window's last bar; refuses pickling like the real one."""

    def __init__(self):
        self.calls = 0

    def generate_features_for_pair_spreads(
        self, pair_of_security, pair_hedge_ratios, data_column_names_array, rolling_window_matrix_array
    ):
        self.calls += 1
        last = rolling_window_matrix_array[-1]
        return {"float64_first_close": float(last[3]), "float64_call": float(self.calls)}

    def __reduce__(self):
        raise TypeError("no default __reduce__ due to non-trivial __cinit__")


class ClassifierDouble:
    def __init__(self):
        self.fit_kwargs = None

    def fit(self, **kwargs):
        self.fit_kwargs = kwargs


ClassifierDouble.__check_and_load_optimal_entry_classifier = lambda self, factor_name: False


def test_serial_fit_scores_trials_as_the_run_with_given_parameters_does(frame):
    factor = new_factor(frame)
    factor.fit(3)
    study = load(factor)
    assert [t.state for t in study.trials] == [TrialState.COMPLETE] * 3
    assert factor._factor_best_params_dict == study.best_trial.params
    run = getattr(factor, RUN)
    for trial in study.trials:
        results = run(None, False, trial.params, False)
        assert isinstance(results, FactorResults)
        assert results.get_objective_score(objective=OBJECTIVE) == trial.value


def test_parallel_fit_of_a_factor_holding_finml_objects(frame, caplog):
    engineer = FeatureEngineerDouble()
    factor = new_factor(frame, finML_calverett=engineer, finML_optimal_entry_model=ClassifierDouble())
    with pytest.raises(TypeError, match="no default __reduce__"):
        pickle.dumps(factor)  # its own pickled form is unchanged
    with caplog.at_level(logging.INFO):
        factor.fit(4, 2)
    study = load(factor)
    assert [t.state for t in study.trials] == [TrialState.COMPLETE] * 4
    # The warm-up trial ran here, without computing features; the others in workers.
    assert engineer.calls == 0
    run = getattr(factor, RUN)
    for trial in study.trials:
        assert run(None, False, trial.params, False).get_objective_score(objective=OBJECTIVE) == trial.value


def test_backtest_with_the_best_parameters_registers_the_test_set(frame, _offline_in_tmp_dir):
    new_factor(frame).fit(2)
    add_best_trial(new_factor(frame), TRADING_PARAMS)
    factor = new_factor(frame, pct_equity_invested=0.5)
    results = factor.get_full_backtest_results()
    assert factor._factor_best_params_dict == TRADING_PARAMS
    assert isinstance(results, FactorResults)
    # 260 bars, window 60, ratio 0.8: 160 train bars and 40 test bars.
    assert len(results.equity_value_series) == 160
    assert len(results.test_equity_value_series) == 40
    assert not results.test_full_results_df.empty
    assert _offline_in_tmp_dir  # the test table asked for the (stubbed) benchmark
    table = results.get_full_results("train_set_results")
    assert list(table.columns)[:2] == ["train_set_results", "test_set_results"]


def test_backtest_with_ratio_one_has_no_test_set(frame):
    factor = new_factor(frame, train_split_ratio=1.0)
    add_best_trial(factor, TRADING_PARAMS)
    results = factor.get_full_backtest_results()
    assert len(results.equity_value_series) == 200
    assert results.test_full_results_df.empty


def test_best_parameters_of_a_factor_with_more_bars_are_refused_clearly(frame):
    add_best_trial(new_factor(frame), dict(TRADING_PARAMS, size_of_rolling_windows=300))
    factor = new_factor(frame)
    with pytest.raises(Exception, match="leaves no bar in the train set of 260 bars"):
        factor.get_full_backtest_results()


def test_fit_with_finml_trains_on_the_best_parameter_run_only(frame):
    engineer = FeatureEngineerDouble()
    classifier = ClassifierDouble()
    factor = new_factor(frame, finML_calverett=engineer, finML_optimal_entry_model=classifier)
    add_best_trial(factor, TRADING_PARAMS)
    factor.fit(2, 1, True, 5, 1)
    store = factor._finml_trades_store_dict
    # Trial runs recorded trades without features; the final run's trades carry them.
    featured = [record for record in store.values() if record["features"] is not None]
    assert featured and len(featured) < len(store)
    X = classifier.fit_kwargs["X_train_df"]
    end_of_train = factor._data_datetime_array[60 + 160 - 1]
    expected = sorted(r["features"]["float64_call"] for r in featured if r["time_of_entry"] <= end_of_train)
    assert sorted(X["float64_call"]) == expected
    assert len(expected) > 0
    assert len(classifier.fit_kwargs["y_train_series"]) == len(expected)
    assert classifier.fit_kwargs["impact_series"].sum() == pytest.approx(1.0)
    assert classifier.fit_kwargs["storage_name"] == "unit_1440_" + OBJECTIVE + "_0.9_" + STUDY
    assert factor._fit_finML is True


def test_erase_after_fit_and_the_next_fit_starts_a_new_study(frame):
    factor = new_factor(frame)
    factor.fit(2)
    factor.erase_fit_memory()
    assert os.listdir(".") == []
    factor.fit(1)
    assert len(load(factor).trials) == 1


def test_the_data_warnings_are_logged_once_by_the_users_construction_not_by_each_worker(frame, caplog, capfd):
    from tarnwick._study import trial_dispatch, worker_pool

    # Workers started for this test write to this test's captured stderr.
    worker_pool.POOL.shutdown()
    # Weekdays missing inside the week are holes; a missing close is filled.
    gappy = frame.drop(frame.index[[30, 31, 32]]).copy()
    gappy.iloc[50, gappy.columns.get_loc("SEC00_close")] = np.nan
    with caplog.at_level(logging.WARNING, logger=" "):
        factor = new_factor(gappy)
    warned = [r.getMessage() for r in caplog.records if r.levelno == logging.WARNING]
    assert [line[:40] for line in warned][:2] == [
        "Resampling to resolution_in_mins 1440 fi", "The frame's missing values: 1 missing ba"]
    capfd.readouterr()
    caplog.clear()
    with caplog.at_level(logging.WARNING, logger=" "):
        factor.fit(3, 2)
    err = capfd.readouterr().err
    assert trial_dispatch.LAST_FIT.trials == 3 and trial_dispatch.LAST_FIT.n_workers == 2
    for line in warned:
        assert line not in err
        assert line not in [r.getMessage() for r in caplog.records]
    assert len(load(factor).trials) == 3
