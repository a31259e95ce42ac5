"""The fitting machinery on a stand-in factor: split, search space, one run, the
study file, serial and parallel fits, the best-parameter backtest and erase.

The stand-in (tests/fitting_doubles.py) binds the real fitting code to a tiny
walk and accounting, so these tests check the study logic itself: banners,
warm-up rule, sampler seeds, file names, what reaches the classifier.
"""

import logging
import os
import pickle
import sqlite3
import warnings

import numpy as np
import optuna
import pytest
from optuna.samplers import TPESampler
from optuna.trial import TrialState

import fitting_doubles
from fitting_doubles import DoubleFactor, FakeClassifier, Unpicklable
from finml_fakes import FakeFeatureEngineer
from trading_params import TRADING_PARAMS
from tarnwick._study import lock_timeout, runner, study_steps
from tarnwick._study.storage import open_study_storage
from tarnwick.factors.technical import _fitting
from worker_pools import ready_workers

STEM = "double_1440_sharpe_0.9_PairsTradingSerialCointegrationFactor"
TAG = " | PAIRS TRADING SERIAL COINTEGRATION FACTOR 1440"
WARM_UP_BANNERS = [
    "-----------------------------STUDY DB IS EMPTY, INITIALIZING DB WITH SINGLE FIT-----------------------------",
    "-----------------------------FITTING SINGLE FIT BEFORE MULTIPROCESSING-----------------------------",
]
PARALLEL_BANNER = (
    "-----------------------------BEGINNING MULTIPROCESSED IN-SAMPLE FACTOR OPTIMISATION-----------------------------"
)
COMPLETE_BANNER = "-----------------------------IN-SAMPLE FACTOR OPTIMISATION COMPLETE-----------------------------"


@pytest.fixture(autouse=True)
def _in_tmp_dir(tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)


def messages(caplog):
    return [r.getMessage() for r in caplog.records if r.name == " "]


def load(stem=STEM):
    return optuna.load_study(study_name="PairsTradingSerialCointegrationFactor", storage="sqlite:///" + stem + ".db")


def first_draw(seed, n_bars=200):
    """The parameters a fresh sampler with this seed draws for its first trial."""
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", optuna.exceptions.ExperimentalWarning)
        sampler = TPESampler(n_startup_trials=30, multivariate=True, group=True, constant_liar=True, seed=seed)
    study = optuna.create_study(direction="maximize", sampler=sampler)
    return _fitting.get_trial_params(DoubleFactor(n_bars=n_bars), study.ask())


def params_of(study):
    return [t.params for t in sorted(study.trials, key=lambda t: t.number)]


# --------------------------------------------------------------------------- split


@pytest.mark.parametrize(
    "T, W, ratio, n_train, n_test",
    [
        (1000, 100, 0.8, 720, 180),
        (1001, 100, 0.8, 720, 181),  # product just over 720 truncates to 720
        (200, 100, 0.29, 28, 72),  # 100 * 0.29 is just under 29 in double precision
        (300, 31, 1.0, 269, 0),  # ratio 1.0: empty test part
        (100, 31, 0.01, 0, 69),  # product below 1: empty train part
        (62, 31, 0.5, 15, 16),
    ],
)
def test_split_arithmetic_and_views(T, W, ratio, n_train, n_test):
    times = np.arange(T).astype("datetime64[D]").astype("datetime64[ns]")
    raw = np.arange(T * 3, dtype=np.float64).reshape(T, 3)
    close = raw + 0.5
    parts = _fitting.get_train_test_split(None, ratio, T, times, W, raw, close)
    assert len(parts) == 6
    train_times, train_raw, train_close, test_times, test_raw, test_close = parts
    assert [len(p) for p in parts] == [n_train] * 3 + [n_test] * 3
    # Together the parts cover rows W to T - 1 exactly, train first.
    assert np.array_equal(np.concatenate([train_raw, test_raw]), raw[W:])
    assert np.array_equal(np.concatenate([train_times, test_times]), times[W:])
    assert train_raw.shape[1] == test_raw.shape[1] == 3
    for part, source in [(train_raw, raw), (train_close, close), (test_raw, raw), (test_close, close)]:
        assert part.size == 0 or np.shares_memory(part, source)


def test_split_cuts_the_time_array_at_the_given_length():
    times = np.arange(10).astype("datetime64[D]")
    raw = np.zeros((10, 1))
    parts = _fitting.get_train_test_split(None, 0.5, 8, times, 2, raw, raw)
    assert list(parts[3]) == list(times[5:8])


# --------------------------------------------------------------------------- search space


class RecordingTrial:
    def __init__(self):
        self.calls = []

    def suggest_int(self, **kwargs):
        self.calls.append(("int", kwargs))
        return kwargs["low"]

    def suggest_float(self, **kwargs):
        self.calls.append(("float", kwargs))
        return kwargs["high"]


@pytest.mark.parametrize("n_bars, high", [(62, 31), (63, 31), (1001, 500), (1500, 750)])
def test_search_space_order_kinds_and_bounds(n_bars, high):
    trial = RecordingTrial()
    params = _fitting.get_trial_params(DoubleFactor(n_bars=n_bars), trial)
    names = list(TRADING_PARAMS)  # the twelve names, in the order they are asked
    assert list(params) == names
    assert [c[1]["name"] for c in trial.calls] == names
    assert all(set(c[1]) == {"name", "low", "high", "log"} and c[1]["log"] is False for c in trial.calls)
    kinds = {c[1]["name"]: (c[0], c[1]["low"], c[1]["high"]) for c in trial.calls}
    assert kinds["size_of_rolling_windows"] == ("int", 31, high)
    assert kinds["starting_sd_for_position_entry"] == ("int", 1, 10)
    floats = [n for n in names if n not in ("size_of_rolling_windows", "starting_sd_for_position_entry")]
    assert all(kinds[n] == ("float", 0.01, 10.0) for n in floats)


def test_search_space_draws_stay_in_range_and_integers_stay_whole():
    factor = DoubleFactor(n_bars=120)
    study = optuna.create_study(sampler=optuna.samplers.RandomSampler(seed=1))
    for _ in range(200):
        params = _fitting.get_trial_params(factor, study.ask())
        assert type(params["size_of_rolling_windows"]) is int and 31 <= params["size_of_rolling_windows"] <= 60
        assert type(params["starting_sd_for_position_entry"]) is int
        assert 1 <= params["starting_sd_for_position_entry"] <= 10
        assert all(0.01 <= v <= 10.0 for k, v in params.items() if isinstance(v, float))


def test_search_space_with_fewer_than_62_bars_fails_at_the_first_suggestion():
    trial = optuna.create_study().ask()
    with pytest.raises(ValueError):
        _fitting.get_trial_params(DoubleFactor(n_bars=61), trial)
    assert list(trial.params) == []


# --------------------------------------------------------------------------- one run


def best_params(**changes):
    params = {name: 1.0 for name, *_ in _fitting.SEARCH_SPACE}
    params.update(size_of_rolling_windows=40, starting_sd_for_position_entry=2)
    params.update(changes)
    return params


def test_trial_run_logs_trial_numbers_rounds_only_the_log_and_switches_gating_off(caplog):
    classifier = FakeClassifier(ready=True)
    factor = DoubleFactor(finML_optimal_entry_model=classifier)
    assert factor._finML_optimal_entry_ready is True
    study = optuna.create_study(direction="maximize")
    trial = study.ask({"size_of_rolling_windows": optuna.distributions.IntDistribution(31, 100)})
    with caplog.at_level(logging.INFO):
        score = getattr(factor, "__run_pairs_trading_serial_cointegration_factor")(trial)
    number = str(trial._trial_id - 1)
    assert score == fitting_doubles.score_of(factor.walks[-1])
    assert messages(caplog) == [
        "RUNNING TRIAL NUM " + number + " TO OPTIMISE PARAMETERS IN-SAMPLE" + TAG,
        "FINISHED TRIAL NUM " + number + " WITH OBJECTIVE SCORE: " + str(round(score, 3)) + TAG + "\n",
    ]
    assert factor._finML_optimal_entry_ready is False
    assert factor.features_flags == [False]


def test_run_with_given_params_scores_both_parts_and_registers_the_test_set(caplog):
    classifier = FakeClassifier(ready=True)
    factor = DoubleFactor(finML_optimal_entry_model=classifier)
    calls_before = len(classifier.load_calls)
    with caplog.at_level(logging.INFO):
        results = getattr(factor, "__run_pairs_trading_serial_cointegration_factor")(None, False, best_params())
    score = str(round(fitting_doubles.score_of(best_params()), 3))
    assert messages(caplog) == [
        "RUNNING AN IN-SAMPLE RUN WITH OPTIMAL PARAMS" + TAG,
        "FINISHED IN-SAMPLE TRAIN RUN WITH OBJECTIVE SCORE: " + score + TAG,
        "FINISHED IN-SAMPLE TEST RUN WITH OBJECTIVE SCORE: " + score + TAG + "\n",
    ]
    assert results.exposed and results.test_set_results.exposed
    # 200 bars, window 40, ratio 0.8: train rows 40-167, test rows 168-199.
    assert len(results.datetime_array) == 128 and len(results.test_set_results.datetime_array) == 32
    assert factor._finML_optimal_entry_ready is True
    assert len(classifier.load_calls) == calls_before + 1
    assert classifier.load_calls[-1] == "PairsTradingSerialCointegrationFactor"


def test_run_without_finml_use_never_asks_the_classifier():
    classifier = FakeClassifier(ready=True)
    factor = DoubleFactor(finML_optimal_entry_model=classifier)
    calls_before = len(classifier.load_calls)
    getattr(factor, "__run_pairs_trading_serial_cointegration_factor")(None, False, best_params(), False)
    assert len(classifier.load_calls) == calls_before
    assert factor._finML_optimal_entry_ready is False


def test_run_with_ratio_one_skips_the_empty_test_part(caplog):
    factor = DoubleFactor(train_split_ratio=1.0)
    with caplog.at_level(logging.INFO):
        results = getattr(factor, "__run_pairs_trading_serial_cointegration_factor")(None, False, best_params())
    assert results.exposed and results.test_set_results is None
    assert len(results.datetime_array) == 160
    assert messages(caplog)[-1] == "NO BARS IN THE TEST SET, TEST RUN SKIPPED" + TAG + "\n"


class DictSubclass(dict):
    pass


@pytest.mark.parametrize(
    "params, error, text",
    [
        (DictSubclass(best_params()), TypeError, "Expected dict, got DictSubclass"),
        ([1], TypeError, "Expected dict, got list"),
        (None, TypeError, "not subscriptable"),
        (best_params(size_of_rolling_windows=30), Exception, "size_of_rolling_windows is 30"),
        (best_params(size_of_rolling_windows=199), Exception, "leaves no bar in the train set"),
        ({"zscore_halflife_multiplier": 1.0}, KeyError, "size_of_rolling_windows"),
    ],
)
def test_run_refuses_unusable_parameters_after_its_start_line(caplog, params, error, text):
    factor = DoubleFactor()
    with caplog.at_level(logging.INFO), pytest.raises(error, match=text):
        getattr(factor, "__run_pairs_trading_serial_cointegration_factor")(None, False, params)
    assert messages(caplog) == ["RUNNING AN IN-SAMPLE RUN WITH OPTIMAL PARAMS" + TAG]
    assert factor.walks == []


def test_run_trade_tables_hold_the_whole_growing_store():
    factor = DoubleFactor()
    run = getattr(factor, "__run_pairs_trading_serial_cointegration_factor")
    run(None, False, best_params())
    assert len(factor._finml_train_trades_store_df) == 1 and len(factor._finml_test_trades_store_df) == 1
    run(None, False, best_params())
    assert len(factor._finml_train_trades_store_df) == 2 and len(factor._finml_test_trades_store_df) == 2


def test_run_argument_binding():
    run = getattr(DoubleFactor(), "__run_pairs_trading_serial_cointegration_factor")
    with pytest.raises(TypeError, match=r"takes at least 1 positional argument \(0 given\)"):
        run()
    with pytest.raises(TypeError, match=r"takes at most 4 positional arguments \(5 given\)"):
        run(None, False, None, True, 1)
    assert run(trial=None, is_optimising=0, optimal_params=best_params(), use_finML_if_ready=0).exposed


# --------------------------------------------------------------------------- the study file


@pytest.mark.parametrize(
    "universe, resolution, objective, expected",
    [
        ("crypto", 60, "stability_activity_weighted_annual_sharpe_from_median_bootstrapped_returns",
         "crypto_60_stability_activity_weighted_annual_sharpe_from_median_bootstrapped_returns_0.9_"
         "PairsTradingSerialCointegrationFactor.db"),
        (None, 1440, "sharpe", "None_1440_sharpe_0.9_PairsTradingSerialCointegrationFactor.db"),
        ("a b.c", 5, "x", "a b.c_5_x_0.9_PairsTradingSerialCointegrationFactor.db"),
    ],
)
def test_study_file_name(universe, resolution, objective, expected):
    factor = DoubleFactor(universe_name=universe, resolution_in_mins=resolution, objective=objective,
                          pct_equity_invested=0.5)
    assert _fitting.study_file_name(factor) == expected
    assert _fitting.study_database_path(factor) == os.path.join(os.getcwd(), expected)


@pytest.mark.parametrize("universe", ["a/b", "..", "x..y", "a?b", "a#b", "a%20b", "a\x00b", "/abs"])
@pytest.mark.parametrize("operation", ["fit", "get_full_backtest_results", "erase_fit_memory", "__fit_single_instance"])
def test_unsafe_universe_names_are_refused_before_any_file_is_touched(tmp_path, universe, operation):
    factor = DoubleFactor(universe_name=universe)
    with pytest.raises(Exception, match="universe_name cannot be used in a file name"):
        getattr(factor, operation)()
    assert os.listdir(tmp_path) == []
    assert factor._fit_finML is False


def test_storage_waits_for_locks_and_fails_stale_trials(tmp_path):
    path = str(tmp_path / "stale.db")
    with open_study_storage(path) as storage:
        # SQLite waits a slice at a time, each step for the whole lock timeout.
        assert storage.engine_kwargs["connect_args"]["timeout"] == study_steps.LOCK_WAIT_SLICE_SECONDS
        assert lock_timeout.SQLITE_LOCK_TIMEOUT_SECONDS >= 60
        study = _fitting.create_or_load_study(DoubleFactor(), storage, 69)
        with warnings.catch_warnings():
            warnings.simplefilter("ignore", UserWarning)  # heartbeats are meant for optimize()
            stale = study.ask()
        storage.record_heartbeat(stale._trial_id)
    # The process running it died an hour ago. At rest the file keeps its
    # write-ahead log mode (never switched behind another connection).
    with sqlite3.connect(path) as connection:
        assert connection.execute("PRAGMA journal_mode").fetchone() == ("wal",)
        connection.execute("UPDATE trial_heartbeats SET heartbeat = datetime('now', '-1 hour')")
    connection.close()
    with open_study_storage(path) as storage:
        study = _fitting.create_or_load_study(DoubleFactor(), storage, 70)
        study.optimize(lambda trial: 1.0, n_trials=1)
        states = [t.state for t in study.trials]
    assert states == [TrialState.FAIL, TrialState.COMPLETE]
    # Every connection closed: the write-ahead log is folded back into the file.
    assert os.listdir(tmp_path) == ["stale.db"]


# --------------------------------------------------------------------------- fit


@pytest.mark.parametrize("n_trials", [0, -1])
def test_fit_refuses_no_trials_and_opens_no_study(tmp_path, n_trials):
    factor = DoubleFactor()
    with pytest.raises(Exception, match="n_trials_to_estimate_params cannot be less than 0, please ensure n_trials_to_estimate_params > 0"):
        factor.fit(n_trials, 1, True)
    assert os.listdir(tmp_path) == []
    assert factor._fit_finML is False


def test_serial_fit_logs_no_parallel_banner_and_keeps_the_best_trial(caplog, tmp_path):
    factor = DoubleFactor()
    with caplog.at_level(logging.INFO):
        assert factor.fit(4) is None
    assert os.listdir(tmp_path) == [STEM + ".db"]
    study = load()
    assert len(study.trials) == 4 and len(factor.walks) == 4
    log = messages(caplog)
    assert not set(WARM_UP_BANNERS + [PARALLEL_BANNER]) & set(log)
    assert log[-2:] == [
        COMPLETE_BANNER,
        "BEST TRIAL SO FAR: " + str(study.best_trial.number) + " WITH SCORE: "
        + str(round(study.best_value, 3)) + TAG + "\n",
    ]
    assert factor._factor_best_params_dict == study.best_trial.params
    # The serial fit's sampler is seeded 69 on an empty study.
    assert params_of(study)[0] == first_draw(69)


def test_a_second_fit_continues_the_study_with_new_draws():
    factor = DoubleFactor()
    factor.fit(3)
    factor.fit(2)
    study = load()
    assert [t.number for t in study.trials] == [0, 1, 2, 3, 4]
    params = params_of(study)
    assert params[3] == first_draw(69 + 3)
    assert params[3] != params[0]
    # Another factor sharing universe, resolution and objective shares the study.
    other = DoubleFactor(n_bars=300, train_split_ratio=0.5)
    other.fit(1)
    assert len(load().trials) == 6


def test_fit_is_deterministic_for_a_given_study_state(tmp_path, monkeypatch):
    runs = []
    for name in ("one", "two"):
        (tmp_path / name).mkdir()
        monkeypatch.chdir(tmp_path / name)
        DoubleFactor().fit(3)
        runs.append(params_of(load()))
    assert runs[0] == runs[1]


@pytest.mark.parametrize("n_jobs", [1, 0, -2])
def test_fit_runs_serially_for_n_jobs_1_0_and_below_minus_1(caplog, n_jobs):
    factor = DoubleFactor()
    with caplog.at_level(logging.INFO):
        factor.fit(2, n_jobs)
    assert len(factor.walks) == 2
    assert PARALLEL_BANNER not in messages(caplog)


def test_parallel_fit_on_an_empty_study_asks_here_and_runs_every_trial_in_workers(caplog):
    ready_workers(2)  # else the trials are scored here until a worker is ready
    factor = DoubleFactor()
    with caplog.at_level(logging.INFO):
        factor.fit(5, 2)
    log = messages(caplog)
    # The study is created here: no trial runs before the workers start.
    assert not set(WARM_UP_BANNERS) & set(log)
    assert log.index(COMPLETE_BANNER) > log.index(PARALLEL_BANNER)
    assert factor.walks == []
    study = load()
    assert [t.state for t in study.trials] == [TrialState.COMPLETE] * 5
    # Trial k draws with the seed 69 + k, as warm-up and workers 0-3 used to.
    assert params_of(study) == [first_draw(69 + k) for k in range(5)]


@pytest.mark.cores
def test_parallel_fit_on_a_study_with_trials_dispatches_every_trial(caplog, monkeypatch):
    monkeypatch.setenv("LOKY_MAX_CPU_COUNT", "2")  # -1 means every core: keep it to two here
    DoubleFactor().fit(2)
    ready_workers(runner.worker_count(-1, 3))
    factor = DoubleFactor()
    with caplog.at_level(logging.INFO):
        factor.fit(3, -1)
    log = messages(caplog)
    assert not set(WARM_UP_BANNERS) & set(log)
    assert PARALLEL_BANNER in log
    assert factor.walks == []
    params = params_of(load())
    assert sorted(map(repr, params[2:])) == sorted(map(repr, [first_draw(69 + 2 + i) for i in range(3)]))


def test_parallel_fit_of_one_trial_runs_it_in_a_worker(caplog):
    ready_workers(1)
    factor = DoubleFactor()
    with caplog.at_level(logging.INFO):
        factor.fit(1, 2)
    assert factor.walks == [] and len(load().trials) == 1
    assert PARALLEL_BANNER in messages(caplog)


def test_parallel_fit_with_finml_objects_runs_workers_without_them():
    classifier = FakeClassifier()
    factor = DoubleFactor(finML_calverett=Unpicklable(), finML_optimal_entry_model=classifier)
    with pytest.raises(TypeError):
        pickle.dumps(factor)
    factor.fit(4, 2)
    assert [t.state for t in load().trials] == [TrialState.COMPLETE] * 4
    assert factor._finML_calverett is not None and factor._finML_optimal_entry_model is classifier


def test_fit_single_instance_binding_and_seed():
    factor = DoubleFactor()
    single = getattr(factor, "__fit_single_instance")
    with pytest.raises(TypeError, match=r"takes at most 1 positional argument \(2 given\)"):
        single(1, 2)
    assert single(index=3) is None
    assert params_of(load()) == [first_draw(72)]


# --------------------------------------------------------------------------- finML after fitting


def test_fit_with_finml_trains_on_the_final_run_only():
    classifier = FakeClassifier()
    factor = DoubleFactor(finML_calverett=FakeFeatureEngineer(), finML_optimal_entry_model=classifier)
    factor.fit(3, 1, True, 7, 2)
    assert factor._fit_finML is True
    # Trials computed no features; the final run with the best parameters did.
    assert factor.features_flags == [False, False, False, True]
    assert factor.walks[-1] == factor._factor_best_params_dict
    # The store still holds every run's trades.
    assert len(factor._finml_trades_store_dict) == 8
    kwargs = classifier.fit_kwargs
    assert set(kwargs) == {
        "X_train_df", "y_train_series", "n_splits", "n_test_splits", "embargo_td",
        "complete_datetime_index_series", "train_time_of_entry_series", "train_time_of_exit_series",
        "impact_series", "factor_name", "storage_name", "n_trials_to_estimate_params", "n_jobs",
    }
    # One train trade of the final run (the other entered in the test part).
    assert list(kwargs["X_train_df"]["float64_walk"]) == [4.0]
    assert kwargs["n_splits"] == 10 and kwargs["n_test_splits"] == 3
    assert kwargs["embargo_td"] == np.timedelta64(1, "D")
    assert np.array_equal(kwargs["complete_datetime_index_series"].to_numpy(), factor._data_datetime_array)
    assert kwargs["factor_name"] == "PairsTradingSerialCointegrationFactor"
    assert kwargs["storage_name"] == STEM
    assert (kwargs["n_trials_to_estimate_params"], kwargs["n_jobs"]) == (7, 2)


def test_fit_without_finml_never_touches_the_classifier():
    classifier = FakeClassifier()
    factor = DoubleFactor(finML_optimal_entry_model=classifier)
    calls = len(classifier.load_calls)
    factor.fit(2, 1, False, 7, 2)
    assert classifier.fit_kwargs is None and len(classifier.load_calls) == calls
    assert len(factor.walks) == 2


def test_fit_with_finml_and_a_failed_trial_keeps_the_flag():
    # Below 62 bars: the first suggestion fails.
    factor = DoubleFactor(n_bars=40, finML_calverett=FakeFeatureEngineer(), finML_optimal_entry_model=FakeClassifier())
    with pytest.raises(ValueError):
        factor.fit(1, 1, True)
    assert factor._fit_finML is True
    assert [t.state for t in load().trials] == [TrialState.FAIL]


# --------------------------------------------------------------------------- backtest and erase


def test_backtest_without_a_study_file_creates_none(tmp_path):
    factor = DoubleFactor()
    factor._factor_best_params_dict = {"kept": 1}
    with pytest.raises(KeyError, match="fit the factor first"):
        factor.get_full_backtest_results()
    assert os.listdir(tmp_path) == []
    assert factor._factor_best_params_dict == {"kept": 1}


def test_backtest_in_a_new_factor_loads_the_best_parameters():
    DoubleFactor(pct_equity_invested=0.9).fit(4)
    best = load().best_trial.params
    classifier = FakeClassifier(ready=True)
    factor = DoubleFactor(pct_equity_invested=0.5, finML_optimal_entry_model=classifier)
    calls = len(classifier.load_calls)
    results = factor.get_full_backtest_results()
    assert factor._factor_best_params_dict == best == factor.walks[-1]
    assert results.exposed and results.test_set_results.exposed
    # Asked once, by the run's readiness check.
    assert len(classifier.load_calls) == calls + 1
    assert factor._finML_optimal_entry_ready is True and factor.features_flags == [True]
    with pytest.raises(TypeError, match=r"takes exactly 0 positional arguments \(1 given\)"):
        factor.get_full_backtest_results(1)


def test_backtest_of_a_study_without_completed_trials_keeps_the_parameters():
    with pytest.raises(ValueError):
        DoubleFactor(n_bars=40).fit(1)
    factor = DoubleFactor()
    with pytest.raises(ValueError):
        factor.get_full_backtest_results()
    assert factor._factor_best_params_dict is None


def test_erase_removes_the_file_and_its_side_files_only(caplog, tmp_path):
    factor = DoubleFactor()
    factor.fit(1)
    for suffix in ("-journal", "-wal", "-shm"):
        (tmp_path / (STEM + ".db" + suffix)).write_bytes(b"")
    other = "double_60_sharpe_0.9_PairsTradingSerialCointegrationFactor.db"
    (tmp_path / other).write_bytes(b"")
    with caplog.at_level(logging.INFO):
        assert factor.erase_fit_memory() is None
        factor.erase_fit_memory()
    assert os.listdir(tmp_path) == [other]
    assert messages(caplog)[-2:] == [
        "FIT FILE: " + STEM + ".db SUCCESSFULLY REMOVED FROM MEMORY",
        "FIT FILE: " + STEM + ".db DOES NOT EXIT IN MEMORY, FILE MISPECIFIED OR PREVIOUSLY REMOVED",
    ]
    # The best parameters stay; the next parallel fit starts a new study.
    assert factor._factor_best_params_dict is not None
    ready_workers(2)
    factor.fit(2, 2)
    assert len(load().trials) == 2 and len(factor.walks) == 1


def test_erase_removes_a_left_over_journal_without_its_database(tmp_path):
    (tmp_path / (STEM + ".db-journal")).write_bytes(b"")
    DoubleFactor().erase_fit_memory()
    assert os.listdir(tmp_path) == []


def test_erase_of_a_directory_raises_the_os_error(caplog, tmp_path):
    (tmp_path / (STEM + ".db")).mkdir()
    with caplog.at_level(logging.INFO), pytest.raises(OSError):
        DoubleFactor().erase_fit_memory()
    assert messages(caplog) == []
