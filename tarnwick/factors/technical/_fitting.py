"""Fitting the pairs factor: one simulation run, the train/test split, the search
space, the optuna study (serial and parallel trials), the backtest with the best
parameters and the removal of the study file.

The functions take the factor as their first argument and are bound into the
class body of ``PairsTradingSerialCointegrationFactor``; private steps of the
factor are always called by their literal names (``getattr(factor, "__x")``), so
a subclass override is honoured.
"""

from __future__ import annotations

import os

import numpy as np
import pandas as pd

from tarnwick._common.binder import Param, anything, as_flag, as_int64, signature
from tarnwick._common.ctrl_c_held import ctrl_c_held
from tarnwick._common.file_names import check_file_name_length, check_name
from tarnwick._common.logs import configure_package_logging, package_log_silenced, phase_banner
from tarnwick._common.threads import thread_cap
from tarnwick._common.whole_changes import entered_whole
from tarnwick.factors.technical import _study_frame
from tarnwick.factors.technical._classifier_path_checks import check_classifier_path
from tarnwick.factors.technical._shared_factor import copy_for_runs, factor_lock, publish_run, start_run
from tarnwick.factors.technical._trade_tables import set_trade_tables

# The study layer (tarnwick._study: optuna's storage, SQLAlchemy, the worker
# pool) is imported by the steps that use a study file, with Ctrl-C held (one
# landing inside a first import would break every later fit of the process,
# see ctrl_c_held): a worker process that scores trials needs none of it.

logger = configure_package_logging()

FACTOR_LOG_TAG = " | PAIRS TRADING SERIAL COINTEGRATION FACTOR "

RUN = "__run_pairs_trading_serial_cointegration_factor"
DRAW = "__get_trial_params_for_pairs_trading_serial_cointegration_factor"

SMALLEST_ROLLING_WINDOW = 31

# What a worker process's first trial imports: the factor's module and the
# objectives' library. A parallel fit's workers import them as they start,
# while the fitting process opens the study.
WORKER_IMPORTS = ("tarnwick.factors.technical.solvane", "empyrical")

# The study file's name keeps this fixed piece whatever pct_equity_invested holds:
# every study written so far is found under it.
STUDY_FILE_EQUITY_TAG = "_0.9_"

# (key, integer?, low, high); high None is half the factor's bar count. The keys
# are the parameter names stored in study files: never rename them.
SEARCH_SPACE = (
    ("size_of_rolling_windows", True, SMALLEST_ROLLING_WINDOW, None),
    ("zscore_halflife_multiplier", False, 0.01, 10.0),
    ("starting_sd_for_position_entry", True, 1, 10),
    ("rolling_volatility_halflife_multiplier", False, 0.01, 10.0),
    ("take_profit_std_multiplier", False, 0.01, 10.0),
    ("take_profit_current_volatility_multiplier_sensitivity_at_time_of_entry", False, 0.01, 10.0),
    ("take_profit_current_volatility_multiplier_sensitivity_at_adjustment", False, 0.01, 10.0),
    ("stop_loss_std_multiplier", False, 0.01, 10.0),
    ("stop_loss_current_volatility_multiplier_sensitivity_at_time_of_entry", False, 0.01, 10.0),
    ("stop_loss_current_volatility_multiplier_sensitivity_at_adjustment", False, 0.01, 10.0),
    ("time_stop_halflife_multiplier", False, 0.01, 10.0),
    ("time_stop_adjustment_sensitivity", False, 0.01, 10.0),
)
SEARCH_KEYS = tuple(key for key, *_ in SEARCH_SPACE)


# ---------------------------------------------------------------------------
# The study file


def check_universe_name(factor) -> None:
    """Refuse a universe name that would leave the working directory or break the URL."""
    check_name(str(factor._universe_name), "universe_name", in_url=True)


def study_storage_stem(factor) -> str:
    """Universe, resolution, objective, the fixed "_0.9_" and the study name."""
    return "%s_%d_%s%s%s" % (
        factor._universe_name,
        factor._resolution_in_mins,
        factor._objective,
        STUDY_FILE_EQUITY_TAG,
        factor._study_name,
    )


def study_file_name(factor) -> str:
    """The study database's file name, relative to the working directory (checked)."""
    check_universe_name(factor)
    return study_storage_stem(factor) + ".db"


def study_database_path(factor) -> str:
    """Absolute, so that workers and later directory changes all reach one file."""
    return os.path.abspath(study_file_name(factor))


def create_or_load_study(factor, storage, seed=None):
    """The factor's study in the storage, its sampler seeded ``seed`` (69 + the
    first trial's number when None)."""
    with ctrl_c_held():
        from tarnwick._study.sampler import TrialSeededSampler, make_sampler
        from tarnwick._study.storage import create_or_load_study as create_study

    sampler = make_sampler(seed) if seed is not None else TrialSeededSampler()
    return create_study(storage, factor._study_name, sampler)


def _checked_params(params):
    if params is not None and type(params) is not dict:
        raise TypeError("Expected %.16s, got %.200s" % ("dict", type(params).__name__))
    return params


# ---------------------------------------------------------------------------
# Search space and split


def get_trial_params(factor, trial) -> dict:
    """The twelve parameters of one trial, asked in the fixed order."""
    maximum_size_of_rolling_window = int(float(factor._datetime_length) * 0.5)
    params = {}
    for key, is_integer, low, high in SEARCH_SPACE:
        if high is None:
            high = maximum_size_of_rolling_window
        suggest = trial.suggest_int if is_integer else trial.suggest_float
        params[key] = suggest(name=key, low=low, high=high, log=False)
    return params


def train_size_of(train_split_ratio, datetime_length, size_of_rolling_windows) -> int:
    """One past the last train row: the product is truncated in double precision."""
    return size_of_rolling_windows + int(
        float(datetime_length - size_of_rolling_windows) * float(train_split_ratio)
    )


def get_train_test_split(
    factor,
    train_split_ratio,
    datetime_length,
    datetime_array,
    size_of_rolling_windows,
    raw_positions_matrix_mv,
    close_columns_only_data_matrix_mv,
):
    """Train rows [W, train_size) and test rows [train_size, T), as views."""
    window = size_of_rolling_windows
    train_size = train_size_of(train_split_ratio, datetime_length, window)
    return (
        datetime_array[window:train_size],
        raw_positions_matrix_mv[window:train_size],
        close_columns_only_data_matrix_mv[window:train_size],
        datetime_array[train_size:datetime_length],
        raw_positions_matrix_mv[train_size:datetime_length],
        close_columns_only_data_matrix_mv[train_size:datetime_length],
    )


def _matrix_view(array):
    """A two-dimensional float64 array, as the engine and the accounting take it."""
    if not isinstance(array, np.ndarray):
        raise TypeError("a numpy array is required, got %.200s" % type(array).__name__)
    if array.ndim != 2:
        raise ValueError("Buffer has wrong number of dimensions (expected 2, got %d)" % array.ndim)
    if array.dtype != np.float64:
        raise ValueError("Buffer dtype mismatch, expected 'double' but got '%s'" % array.dtype)
    return array


def window_size_of(params) -> int:
    return as_int64("size_of_rolling_windows", params["size_of_rolling_windows"])


def check_window_size(window, datetime_length, train_split_ratio) -> None:
    """The window must be a usable size and leave at least one train bar.

    The best parameters may come from another factor sharing the study file, so
    a window that does not fit this factor's bars is refused here, clearly.
    """
    if window < SMALLEST_ROLLING_WINDOW:
        raise Exception(
            "size_of_rolling_windows is %d, please ensure size_of_rolling_windows >= %d"
            % (window, SMALLEST_ROLLING_WINDOW)
        )
    if train_size_of(train_split_ratio, datetime_length, window) - window < 1:
        raise Exception(
            "size_of_rolling_windows of %d leaves no bar in the train set of %d bars with "
            "train_split_ratio %r, please use a smaller rolling window or more data"
            % (window, datetime_length, train_split_ratio)
        )


# ---------------------------------------------------------------------------
# One simulation run


@signature(
    Param("trial"),
    Param("is_optimising", anything, True),
    Param("optimal_params", anything, None),
    Param("use_finML_if_ready", anything, True),
    name="__run_pairs_trading_serial_cointegration_factor",
)
def run_pairs_trading_serial_cointegration_factor(
    factor, trial, is_optimising, optimal_params, use_finML_if_ready
):
    """One simulation run: a trial of the study, or a run with given parameters."""
    objective = factor._objective
    market_value_pct_commissions = factor._market_value_pct_commissions
    train_split_ratio = factor._train_split_ratio
    bid_ask_spread_pct_slippage = factor._bid_ask_spread_pct_slippage
    datetime_length = factor._datetime_length
    data_datetime_array = factor._data_datetime_array
    data_matrix_mv = _matrix_view(factor._data_matrix)
    resolution = str(factor._resolution_in_mins)
    optimising = bool(is_optimising)

    if optimising:
        trial_number = str(trial._trial_id - 1)
        logger.info(
            "RUNNING TRIAL NUM " + trial_number + " TO OPTIMISE PARAMETERS IN-SAMPLE"
            + FACTOR_LOG_TAG + resolution
        )
        params = getattr(factor, "__get_trial_params_for_pairs_trading_serial_cointegration_factor")(
            trial
        )
        factor._finML_optimal_entry_ready = False
    else:
        logger.info("RUNNING AN IN-SAMPLE RUN WITH OPTIMAL PARAMS" + FACTOR_LOG_TAG + resolution)
        params = _checked_params(optimal_params)
        if use_finML_if_ready:
            factor._finML_optimal_entry_ready = getattr(
                factor, "__check_if_finML_optimal_entry_exists_and_load"
            )()
        else:
            factor._finML_optimal_entry_ready = False

    window = window_size_of(params)
    check_window_size(window, datetime_length, train_split_ratio)

    factor._raw_positions_matrix_array = getattr(
        factor, "__get_positions_from_rolling_cube_for_pairs_trading_serial_cointegration_factor"
    )(params, data_matrix_mv, window)

    (
        train_datetime_array,
        train_raw_positions_matrix_array,
        train_close_columns_only_data_matrix_array,
        test_datetime_array,
        test_raw_positions_matrix_array,
        test_close_columns_only_data_matrix_array,
    ) = getattr(factor, "__get_train_test_split")(
        train_split_ratio,
        datetime_length,
        data_datetime_array,
        window,
        _matrix_view(factor._raw_positions_matrix_array),
        _matrix_view(factor._close_columns_only_data_matrix_array),
    )
    end_of_train_datetime = train_datetime_array[len(train_datetime_array) - 1]

    set_trade_tables(factor, end_of_train_datetime)

    get_results = getattr(factor, "__get_results_from_positions_matrix")
    train_results = get_results(
        params,
        train_datetime_array,
        _matrix_view(train_raw_positions_matrix_array),
        _matrix_view(train_close_columns_only_data_matrix_array),
        market_value_pct_commissions,
        bid_ask_spread_pct_slippage,
    )

    if optimising:
        train_objective_score = train_results.get_objective_score(objective=objective)
        logger.info(
            "FINISHED TRIAL NUM " + str(trial._trial_id - 1) + " WITH OBJECTIVE SCORE: "
            + str(round(train_objective_score, 3)) + FACTOR_LOG_TAG + resolution + "\n"
        )
        return train_objective_score

    has_test_bars = len(test_datetime_array) > 0
    if has_test_bars:
        test_results = get_results(
            params,
            test_datetime_array,
            _matrix_view(test_raw_positions_matrix_array),
            _matrix_view(test_close_columns_only_data_matrix_array),
            market_value_pct_commissions,
            bid_ask_spread_pct_slippage,
        )
    train_objective_score = train_results.get_objective_score(objective=objective)
    logger.info(
        "FINISHED IN-SAMPLE TRAIN RUN WITH OBJECTIVE SCORE: "
        + str(round(train_objective_score, 3)) + FACTOR_LOG_TAG + resolution
    )
    if has_test_bars:
        test_objective_score = test_results.get_objective_score(objective=objective)
        logger.info(
            "FINISHED IN-SAMPLE TEST RUN WITH OBJECTIVE SCORE: "
            + str(round(test_objective_score, 3)) + FACTOR_LOG_TAG + resolution + "\n"
        )
    else:
        # train_split_ratio 1.0: there is nothing out of sample to account for.
        logger.info("NO BARS IN THE TEST SET, TEST RUN SKIPPED" + FACTOR_LOG_TAG + resolution + "\n")
    train_results.expose_internal_variables()
    if has_test_bars:
        train_results.register_test_set_results(test_set_results=test_results)
    return train_results


# ---------------------------------------------------------------------------
# Fitting


class FactorTrials:
    """The factor's trials for the study runner: drawn by its search space and
    scored by its simulation run, on a copy of the factor taken as the fit
    starts (``copy_for_runs``): every trial scores the bars held then, and a
    live loop on the factor in another thread goes on beside them."""

    def __init__(self, factor):
        self.factor = factor
        self.runs = copy_for_runs(factor)

    def draw(self, trial) -> dict:
        return getattr(self.runs, DRAW)(trial)

    def run(self, trial):
        start_run(self.factor, self.runs)
        try:
            return getattr(self.runs, RUN)(trial)
        finally:
            publish_run(self.factor, self.runs)

    def for_workers(self):
        return FactorInWorker(self.runs)


class FactorInWorker:
    """The factor as a worker rebuilds it: its own class, its constructor
    values and the bars update() added (the pickled form's state), without
    the feature engineer and the classifier (worker trials use neither, and a
    feature engineer cannot be pickled). A class defined in the user's script
    travels by value."""

    def __init__(self, factor):
        reduced = factor.__reduce__()
        values = list(reduced[1])
        values[5] = None  # finML_calverett
        values[6] = None  # finML_optimal_entry_model
        self.factor_class, self.values = type(factor), tuple(values)
        self.state = reduced[2] if len(reduced) > 2 else None
        self.factor = None

    def run(self, trial):
        if self.factor is None:
            # The user's construction logged the data's warnings once; a copy
            # per worker would repeat them as many times.
            with package_log_silenced():
                factor = self.factor_class(*self.values)
                if self.state is not None:
                    factor.__setstate__(self.state)
            self.factor = factor
        # As a fresh copy: no trades recorded by the worker's earlier trials.
        self.factor.initialize_finML_data_structures(None, None)
        return getattr(self.factor, RUN)(trial)


def _open_fit_study(factor, sampler):
    with ctrl_c_held():
        from tarnwick._study import runner

    return runner.open_fit_study(study_database_path(factor), factor._study_name, sampler)


@signature(
    Param("n_trials_to_estimate_params", as_int64, 1),
    Param("n_jobs", as_int64, 1),
    Param("fit_finML", as_flag, False),
    Param("n_trials_to_estimate_params_for_finML", as_int64, 1),
    Param("n_jobs_for_finML", as_int64, 1),
    name="fit",
)
def fit(
    factor,
    n_trials_to_estimate_params,
    n_jobs,
    fit_finML,
    n_trials_to_estimate_params_for_finML,
    n_jobs_for_finML,
):
    """Fit the twelve parameters in-sample with the factor's optuna study.

    Args:
        int n_trials_to_estimate_params: trials that this call adds to the study
        int n_jobs: worker processes; trials run in worker processes when n_jobs > 1 or n_jobs == -1
        bool fit_finML: afterwards train the optimal-entry classifier on the trades of a run with the best parameters
        int n_trials_to_estimate_params_for_finML: trials of the classifier's own study
        int n_jobs_for_finML: workers of the classifier's own study

    Returns:
        None
    """
    if n_trials_to_estimate_params < 1:
        raise Exception(
            "n_trials_to_estimate_params cannot be less than 0, please ensure "
            "n_trials_to_estimate_params > 0"
        )
    with ctrl_c_held():
        from tarnwick._study import runner, trial_dispatch, worker_pool
        from tarnwick._study.reading import check_best_params
        from tarnwick._study.sampler import TrialSeededSampler
        from tarnwick._study.worker_cores import warn_more_workers_than_cores

    check_universe_name(factor)
    check_classifier_path(factor, fit_finML)
    # A bad setting would fail the first trial of a serial fit, and pass
    # unnoticed in a parallel one (its workers run on one thread each).
    thread_cap()
    with factor_lock(factor):
        factor._fit_finML = fit_finML
    # Every trial of this fit scores the bars held now, on a copy of its own:
    # another thread's update() or predict() meanwhile changes none of them.
    trials = FactorTrials(factor)
    resolution = str(factor._resolution_in_mins)
    parallel = n_jobs > 1 or n_jobs == -1
    lost_trials = 0
    if parallel:
        n_workers = runner.worker_count(n_jobs, n_trials_to_estimate_params)
        warn_more_workers_than_cores(n_jobs, n_workers, FACTOR_LOG_TAG + resolution)
        worker_pool.POOL.start_resting(n_workers, WORKER_IMPORTS)

    with _open_fit_study(factor, TrialSeededSampler(per_trial=parallel)) as fit_study:
        study = fit_study.study
        _study_frame.record_frame(trials.runs, study, study_database_path(factor))
        with entered_whole(np.errstate(all="ignore")):
            if parallel:
                logger.info(phase_banner("BEGINNING MULTIPROCESSED IN-SAMPLE FACTOR OPTIMISATION"))
                # Its trials take milliseconds to seconds, a worker's start about one:
                # this process scores them until a worker is ready.
                lost_trials = trial_dispatch.run_trials_in_workers(
                    fit_study, trials, n_trials_to_estimate_params, n_workers,
                    score_here_until_ready=True,
                )
            else:
                runner.run_trials_here(fit_study, trials, n_trials_to_estimate_params)
        logger.info(phase_banner("IN-SAMPLE FACTOR OPTIMISATION COMPLETE"))
        if lost_trials:
            logger.warning(
                "LOST " + str(lost_trials) + " OF " + str(n_trials_to_estimate_params)
                + " TRIALS: THEIR WORKER PROCESS DIED, THEY ARE MARKED FAILED" + FACTOR_LOG_TAG + resolution
            )
        best_trial = study.best_trial
        logger.info(
            "BEST TRIAL SO FAR: " + str(best_trial.number) + " WITH SCORE: "
            + str(round(study.best_value, 3)) + FACTOR_LOG_TAG + resolution + "\n"
        )
        # The best trial may be one told by hand, without the factor's parameters.
        check_best_params(best_trial.params, SEARCH_KEYS, factor._study_name, study_database_path(factor))
        best_params = _checked_params(best_trial.params)
        with factor_lock(factor):
            factor._factor_best_params_dict = best_params

    if not fit_finML:  # this call's: another thread's fit may have set the field since
        return None
    _train_optimal_entry_classifier(
        factor, n_trials_to_estimate_params_for_finML, n_jobs_for_finML
    )
    return None


@signature(Param("index", anything, 0), name="__fit_single_instance")
def fit_single_instance(factor, index):
    """One trial of the factor's study in this process, its sampler seeded
    69 + index + the trial's number."""
    with ctrl_c_held():
        from tarnwick._study import runner
        from tarnwick._study.sampler import TrialSeededSampler

    with _open_fit_study(factor, TrialSeededSampler(offset=index)) as fit_study:
        runner.run_trials_here(fit_study, FactorTrials(factor), 1)
    return None


def _train_optimal_entry_classifier(factor, n_trials_for_finML, n_jobs_for_finML):
    """Run once with the best parameters and train the classifier on that run's trades."""
    # The run and its trades under the factor's lock; the training, which
    # reads only the tables made here, outside it.
    with factor_lock(factor):
        first_new_trade = factor._finml_trades_count
        getattr(factor, "__run_pairs_trading_serial_cointegration_factor")(
            None, False, factor._factor_best_params_dict, False
        )
        store = factor._finml_trades_store_dict
        run_trades = {key: store[key] for key in store if key >= first_new_trade}

        params = factor._factor_best_params_dict
        window = window_size_of(params)
        datetime_array = factor._data_datetime_array
        train_size = train_size_of(factor._train_split_ratio, factor._datetime_length, window)
        end_of_train_datetime = datetime_array[train_size - 1]
        train_trades, _ = getattr(factor, "__get_train_test_split_for_finml_trades")(
            end_of_train_datetime, run_trades
        )
    if train_trades is None or len(train_trades) == 0:
        raise Exception(
            "The run with the best parameters closed no trade in the train set, "
            "the optimal entry classifier cannot be trained"
        )
    (
        X_train_df,
        y_train_series,
        train_time_of_entry_series,
        train_time_of_exit_series,
        impact_series,
    ) = getattr(factor, "__preprocess_train_trades_store_df_for_finML")(
        train_trades, impact_col="trade_returns"
    )
    factor._finML_optimal_entry_model.fit(
        X_train_df=X_train_df,
        y_train_series=y_train_series,
        n_splits=10,
        n_test_splits=3,
        embargo_td=pd.Timedelta(days=1),
        complete_datetime_index_series=pd.Series(datetime_array),
        train_time_of_entry_series=train_time_of_entry_series,
        train_time_of_exit_series=train_time_of_exit_series,
        impact_series=impact_series,
        factor_name=factor._study_name,
        storage_name=study_storage_stem(factor),
        n_trials_to_estimate_params=int(n_trials_for_finML),
        n_jobs=int(n_jobs_for_finML),
    )


# ---------------------------------------------------------------------------
# Backtest with the best parameters, and erasing the fit


def load_best_params(factor) -> None:
    """The best trial's parameters of the factor's study, into factor_best_params_dict.

    The file is only read, never written: a foreign, empty or unfinished file
    gets a clear error naming it and what it lacks. A study fitted on another
    frame is warned about."""
    with ctrl_c_held():
        from tarnwick._study.reading import StudyFileMissing, read_best_params, read_study_user_attrs

    database_path = study_database_path(factor)
    check_file_name_length(database_path)
    if not os.path.exists(database_path):
        # Loading would create an empty database file of that name.
        raise _no_fit_file(database_path)
    try:
        best_params = read_best_params(database_path, factor._study_name, SEARCH_KEYS)
    except StudyFileMissing as missing:  # erased by another process meanwhile
        raise _no_fit_file(database_path) from missing
    factor._factor_best_params_dict = _checked_params(best_params)
    _study_frame.warn_if_other_frame(
        factor, read_study_user_attrs(database_path, factor._study_name), database_path
    )


def _no_fit_file(database_path: str) -> KeyError:
    return KeyError(
        "No fit file %s in the working directory %s, please fit the factor first"
        % (os.path.basename(database_path), os.path.dirname(database_path))
    )


@signature(name="get_full_backtest_results")
def get_full_backtest_results(factor):
    """Run the factor with the best parameters of its study, train and test sets.

    Returns:
        FactorResults: the train set's results, with the test set's results registered on it
    """
    thread_cap()  # the run's engine reads it: a bad setting is refused before anything is loaded
    # The run writes the factor's positions, per-pair state and trade store:
    # another thread's predict() or update() waits for it.
    with factor_lock(factor):
        load_best_params(factor)
        # The run's readiness check loads the classifier's model file: loading it
        # here as well read and logged the file twice per backtest.
        return getattr(factor, "__run_pairs_trading_serial_cointegration_factor")(
            None, False, factor._factor_best_params_dict
        )


@signature(name="erase_fit_memory")
def erase_fit_memory(factor):
    """Remove the factor's study file, so that the next fit starts a new study.

    Refused while the file is in use (a fit, or any connection held open on
    it) and in a directory this process may not write; either way nothing is
    removed. Erases of one file take turns: the later one finds it gone and
    says so (see ``tarnwick._study.erasing``)."""
    with ctrl_c_held():
        from tarnwick._study.erasing import Erased, erase_study_file

    file_name = study_file_name(factor)
    erased = erase_study_file(file_name, factor._study_name)
    if erased is Erased.REMOVED:
        logger.info("FIT FILE: " + file_name + " SUCCESSFULLY REMOVED FROM MEMORY")
    else:
        logger.info(
            "FIT FILE: " + file_name
            + " DOES NOT EXIT IN MEMORY, FILE MISPECIFIED OR PREVIOUSLY REMOVED"
            + ("; ANOTHER PROCESS REMOVED IT MEANWHILE" if erased is Erased.REMOVED_ELSEWHERE else "")
        )
    return None
