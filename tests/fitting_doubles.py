"""A stand-in factor for the fitting tests: the real study, split, run and fit
code of ``_fitting`` bound to a class whose walk, trade store and accounting are
tiny and deterministic, so the study logic is tested in milliseconds.

The walk writes ``params``-dependent positions, records one closed trade per run
and the accounting scores a run by a smooth function of the parameters, which
the study can maximise. Everything here pickles, so parallel trials run in
worker processes exactly as they do for the real factor.
"""

from __future__ import annotations

import os
import signal
import sqlite3
import threading
import time

import numpy as np
import pandas as pd

import worker_start_gate
from tarnwick._common import threads
from tarnwick._common.private_names import expose_private_methods
from tarnwick._common.threads import thread_count
from tarnwick.factors.technical import _fitting

N_SECURITIES = 2


def score_of(params) -> float:
    """The double's objective: best at window 40, multiplier 3, entry sd 2."""
    return -(
        abs(params["size_of_rolling_windows"] - 40) / 10.0
        + abs(params["zscore_halflife_multiplier"] - 3.0)
        + abs(params["starting_sd_for_position_entry"] - 2)
    )


class FakeResults:
    def __init__(self, params, datetime_array, raw_positions, closes):
        self.params = params
        self.datetime_array = datetime_array
        self.raw_positions = raw_positions
        self.closes = closes
        self.exposed = False
        self.test_set_results = None

    def get_objective_score(self, objective=None):
        return score_of(self.params) + 0.0 * float(np.sum(self.raw_positions))

    def expose_internal_variables(self):
        self.exposed = True

    def register_test_set_results(self, test_set_results=None):
        test_set_results.expose_internal_variables()
        self.test_set_results = test_set_results


class FakeClassifier:
    def __init__(self, ready=False):
        self.ready = ready
        self.load_calls = []
        self.fit_kwargs = None

    def __check_and_load_optimal_entry_classifier(self, factor_name):
        self.load_calls.append(factor_name)
        return self.ready

    def fit(self, **kwargs):
        self.fit_kwargs = kwargs


# The name-mangling in the class body would hide it otherwise.
FakeClassifier.__check_and_load_optimal_entry_classifier = (
    FakeClassifier._FakeClassifier__check_and_load_optimal_entry_classifier
)


class Unpicklable:
    def __reduce__(self):
        raise TypeError("no default __reduce__ due to non-trivial __cinit__")


def rebuild_double(*values):
    return DoubleFactor(*values)


@expose_private_methods
class DoubleFactor:
    def __init__(
        self,
        universe_name="double",
        n_bars=200,
        resolution_in_mins=1440,
        trading_hours=None,
        trades_only_on_weekdays=True,
        finML_calverett=None,
        finML_optimal_entry_model=None,
        securities_names_list=None,
        objective="sharpe",
        train_split_ratio=0.8,
        starting_equity=100000.0,
        pct_equity_invested=0.9,
        market_value_pct_commissions=0.001,
        bid_ask_spread_pct_slippage=0.5,
        scale_equity_to_traded_securities=True,
    ):
        self._universe_name = universe_name
        self._n_bars = n_bars
        self._resolution_in_mins = resolution_in_mins
        self._securities_names_list = securities_names_list or ["SEC%02d" % j for j in range(N_SECURITIES)]
        self._objective = objective
        self._study_name = "PairsTradingSerialCointegrationFactor"
        self._train_split_ratio = train_split_ratio
        self._trading_hours = trading_hours
        self._trades_only_on_weekdays = trades_only_on_weekdays
        self._scale_equity_to_traded_securities = scale_equity_to_traded_securities
        self._pct_equity_invested = pct_equity_invested
        self._market_value_pct_commissions = market_value_pct_commissions
        self._bid_ask_spread_pct_slippage = bid_ask_spread_pct_slippage
        self._datetime_length = n_bars
        self._data_datetime_array = (
            pd.date_range("2020-01-01", periods=n_bars, freq="D").to_numpy().astype("datetime64[ns]")
        )
        self._data_matrix = np.linspace(1.0, 2.0, n_bars * 5 * N_SECURITIES).reshape(n_bars, -1)
        self._close_columns_only_data_matrix_array = self._data_matrix[:, 3::5].copy()
        self._raw_positions_matrix_array = np.zeros((n_bars, N_SECURITIES))
        self._factor_best_params_dict = None
        self._fit_finML = False
        self._finml_train_trades_store_df = None
        self._finml_test_trades_store_df = None
        self.walks = []
        self.features_flags = []
        self.initialize_finML_data_structures(finML_calverett, finML_optimal_entry_model)

    def __reduce__(self):
        return rebuild_double, (
            self._universe_name,
            self._n_bars,
            self._resolution_in_mins,
            None,
            True,
            self._finML_calverett,
            self._finML_optimal_entry_model,
            None,
            self._objective,
            self._train_split_ratio,
            100000.0,
            self._pct_equity_invested,
            self._market_value_pct_commissions,
            self._bid_ask_spread_pct_slippage,
            True,
        )

    def initialize_finML_data_structures(self, finML_calverett, finML_optimal_entry_model):
        self._finML_calverett = finML_calverett
        self._finML_optimal_entry_model = finML_optimal_entry_model
        self._finml_trades_count = 0
        self._finml_trades_store_dict = {}
        self._finML_optimal_entry_ready = False
        self._finML_optimal_entry_ready = getattr(
            self, "__check_if_finML_optimal_entry_exists_and_load"
        )()

    def __check_if_finML_optimal_entry_exists_and_load(self):
        if self._finML_optimal_entry_model is None:
            return False
        return getattr(self._finML_optimal_entry_model, "__check_and_load_optimal_entry_classifier")(
            factor_name=self._study_name
        )

    def __get_positions_from_rolling_cube_for_pairs_trading_serial_cointegration_factor(
        self, params, data_matrix_mv, size_of_rolling_windows
    ):
        window = size_of_rolling_windows
        with_features = bool(self._fit_finML or self._finML_optimal_entry_ready)
        self.walks.append(dict(params))
        self.features_flags.append(with_features)
        positions = self._raw_positions_matrix_array
        positions[window:, 0] = params["starting_sd_for_position_entry"]
        positions[window:, 1] = -params["starting_sd_for_position_entry"]
        # Two closed trades per walk: one just after the window, one near the end.
        for entry_row in (window, self._datetime_length - 3):
            self._finml_trades_store_dict[self._finml_trades_count] = {
                "time_of_entry": self._data_datetime_array[entry_row],
                "time_of_exit": self._data_datetime_array[entry_row + 1],
                "trade_label": 1,
                "trade_returns": 0.01 * (entry_row % 3 - 1),
                "trade_securities": ("SEC00", "SEC01"),
                "features": {"float64_walk": float(len(self.walks))} if with_features else None,
            }
            self._finml_trades_count += 1
        self._current_time = self._data_datetime_array[-1]
        return positions

    def __get_train_test_split_for_finml_trades(self, end_of_train_datetime, finml_trades_store_dict):
        if not finml_trades_store_dict:
            return None, None
        table = pd.DataFrame.from_dict(finml_trades_store_dict, orient="index")
        table = table.set_index("time_of_entry").sort_index()
        features = table.pop("features").apply(lambda f: pd.Series(f, dtype=float) if f else pd.Series(dtype=float))
        table = pd.concat([table, features], axis=1)
        train = table[table.index <= end_of_train_datetime].reset_index()
        test = table[table.index >= end_of_train_datetime].reset_index()
        return train, test

    def __preprocess_train_trades_store_df_for_finML(self, finml_train_trades_store_df, impact_col="trade_returns"):
        table = finml_train_trades_store_df.reset_index(drop=True)
        impact = table[impact_col].abs() / table[impact_col].abs().sum()
        features = table[[c for c in table.columns if c.startswith("float64_")]]
        return features, table["trade_label"], table["time_of_entry"], table["time_of_exit"], impact

    def __get_results_from_positions_matrix(
        self, params, datetime_array, raw_positions_matrix_mv, close_columns_only_data_matrix_mv,
        pct_commissions, bid_ask_spread_pct_slippage,
    ):
        return self.results_class(params, datetime_array, raw_positions_matrix_mv, close_columns_only_data_matrix_mv)

    # What scores a run: a subclass changes the accounting here.
    results_class = FakeResults

    fit = _fitting.fit
    __fit_single_instance = _fitting.fit_single_instance
    get_full_backtest_results = _fitting.get_full_backtest_results
    erase_fit_memory = _fitting.erase_fit_memory
    __run_pairs_trading_serial_cointegration_factor = _fitting.run_pairs_trading_serial_cointegration_factor
    __get_trial_params_for_pairs_trading_serial_cointegration_factor = _fitting.get_trial_params
    __get_train_test_split = _fitting.get_train_test_split


class DoubledResults(FakeResults):
    def get_objective_score(self, objective=None):
        return 2.0 * super().get_objective_score(objective)


class DoubledScoreFactor(DoubleFactor):
    """A subclass whose accounting scores twice what the double's does."""

    results_class = DoubledResults


# Set in the environment of the processes that run SlowDoubleFactor's walks.
WALK_SECONDS_VARIABLE = "TARNWICK_TEST_WALK_SECONDS"
PID_FILE_VARIABLE = "TARNWICK_TEST_PID_FILE"
KILL_FILE = "kill-the-worker-that-finds-me"


@expose_private_methods
class SlowDoubleFactor(DoubleFactor):
    """A walk that takes a while and notes the process that ran it. The first
    walk that finds the file KILL_FILE in the working directory removes it and
    kills its own process, as the system's out-of-memory killer would."""

    def __get_positions_from_rolling_cube_for_pairs_trading_serial_cointegration_factor(
        self, params, data_matrix_mv, size_of_rolling_windows
    ):
        pid_file = os.environ.get(PID_FILE_VARIABLE)
        if pid_file:
            with open(pid_file, "a") as file:
                file.write("%d\n" % os.getpid())
        try:
            os.remove(KILL_FILE)
            os.kill(os.getpid(), signal.SIGKILL)
        except FileNotFoundError:
            pass
        time.sleep(float(os.environ.get(WALK_SECONDS_VARIABLE, "0.2")))
        return getattr(
            super(), "__get_positions_from_rolling_cube_for_pairs_trading_serial_cointegration_factor"
        )(params, data_matrix_mv, size_of_rolling_windows)


class ThreadCountResults(FakeResults):
    def get_objective_score(self, objective=None):
        return float(thread_count())


class ThreadCountFactor(DoubleFactor):
    """A factor whose every run scores the threads its process may use."""

    results_class = ThreadCountResults


# Gates that hold a trial at one step while a test stops, sweeps or continues
# the process: the first walk (or draw) that finds the gate's file in the
# working directory removes it, writes GATE + ".reached" and waits until
# GATE + ".open" exists. Only one process wins the removal.
WALK_GATE = "walk-gate"
DRAW_GATE = "draw-gate"
GATE_POLL_SECONDS = 0.05


def wait_at_gate(gate):
    try:
        os.remove(gate)
    except FileNotFoundError:
        return
    open(gate + ".reached", "w").close()
    while not os.path.exists(gate + ".open"):
        time.sleep(GATE_POLL_SECONDS)


@expose_private_methods
class GatedDoubleFactor(DoubleFactor):
    """The double with a gate in its first walk and one in its first draw."""

    def __get_positions_from_rolling_cube_for_pairs_trading_serial_cointegration_factor(
        self, params, data_matrix_mv, size_of_rolling_windows
    ):
        wait_at_gate(WALK_GATE)
        return getattr(
            super(), "__get_positions_from_rolling_cube_for_pairs_trading_serial_cointegration_factor"
        )(params, data_matrix_mv, size_of_rolling_windows)

    def __get_trial_params_for_pairs_trading_serial_cointegration_factor(self, trial):
        wait_at_gate(DRAW_GATE)
        return getattr(super(), "__get_trial_params_for_pairs_trading_serial_cointegration_factor")(trial)


# The walk of StartGateOpeningDoubleFactor that opens its workers' start gate.
OPEN_THE_START_GATE_AT_WALK = 3


def _until_the_pools_workers_are_ready():
    # Each has said so: its word waits, unread, in its connection.
    from tarnwick._study import worker_pool

    deadline = time.monotonic() + worker_start_gate.GATE_SECONDS
    while not all(worker.connection.poll(0) for worker in worker_pool.POOL.workers) and time.monotonic() < deadline:
        time.sleep(GATE_POLL_SECONDS)


@expose_private_methods
class StartGateOpeningDoubleFactor(DoubleFactor):
    """The double whose walk number OPEN_THE_START_GATE_AT_WALK, in the
    fitting process while its workers are held at their start gate (see
    worker_start_gate), opens the gate and waits until every worker has said
    it is ready."""

    def __get_positions_from_rolling_cube_for_pairs_trading_serial_cointegration_factor(
        self, params, data_matrix_mv, size_of_rolling_windows
    ):
        positions = getattr(
            super(), "__get_positions_from_rolling_cube_for_pairs_trading_serial_cointegration_factor"
        )(params, data_matrix_mv, size_of_rolling_windows)
        gate = os.environ.get(worker_start_gate.WORKER_START_GATE_VARIABLE)
        if gate and len(self.walks) == OPEN_THE_START_GATE_AT_WALK and not os.path.exists(gate):
            open(gate, "w").close()
            _until_the_pools_workers_are_ready()
        return positions


class WalkError(Exception):
    pass


@expose_private_methods
class FailingWalkDoubleFactor(DoubleFactor):
    """A walk that raises ``walk_error``."""

    walk_error = WalkError

    def __get_positions_from_rolling_cube_for_pairs_trading_serial_cointegration_factor(
        self, params, data_matrix_mv, size_of_rolling_windows
    ):
        raise self.walk_error("the walk failed")


class InterruptedWalkDoubleFactor(FailingWalkDoubleFactor):
    """A walk that a Ctrl-C lands in."""

    walk_error = KeyboardInterrupt


def busy_error_of_its_own_database():
    """Raise SQLite's "database is locked" for a database of the walk's own (a
    user's feature store, say), not the study file: one connection holds its
    write lock while another may not wait."""
    path = "users-own-%d.db" % os.getpid()
    holder = sqlite3.connect(path, isolation_level=None)
    try:
        holder.execute("BEGIN EXCLUSIVE")
        other = sqlite3.connect(path, timeout=0)
        try:
            other.execute("SELECT count(*) FROM sqlite_master").fetchone()
        finally:
            other.close()
    finally:
        holder.close()


# Looked up at each walk, so a test may put another in its place.
busy_elsewhere = busy_error_of_its_own_database


@expose_private_methods
class BusyElsewhereDoubleFactor(DoubleFactor):
    """A walk that meets a lock on a database that is not the study file."""

    def __get_positions_from_rolling_cube_for_pairs_trading_serial_cointegration_factor(
        self, params, data_matrix_mv, size_of_rolling_windows
    ):
        busy_elsewhere()
        raise AssertionError("the walk's database was not locked")


_FAKED_CORES = threading.Lock()


def here_and_on_eight_cores(count, drop_setting=False):
    """``count()`` (thread_count, library_workers) where this runs, and what it
    would be on eight usable cores: on one core a pool's worker counts one
    either way, and only the second shows that it counts one because it works
    for the pool. ``drop_setting``: forget TARNWICK_NUM_THREADS first (a kept
    loky worker keeps the environment of its start). Lives here, not in a test
    module, so that pool workers can import it."""
    if drop_setting:
        os.environ.pop("TARNWICK_NUM_THREADS", None)
    # joblib's threading backend runs this on several threads of one process.
    with _FAKED_CORES:
        real = threads.usable_cores
        counted = count()
        threads.usable_cores = lambda: 8
        try:
            return counted, count()
        finally:
            threads.usable_cores = real


def fit_thread_count_factor(directory, n_trials, n_jobs):
    """A ThreadCountFactor fitted in ``directory`` by a process of someone
    else's pool, without TARNWICK_NUM_THREADS (which pools keep from their
    start)."""
    os.environ.pop("TARNWICK_NUM_THREADS", None)
    before = os.getcwd()
    os.chdir(directory)
    try:
        ThreadCountFactor().fit(n_trials, n_jobs)
    finally:
        os.chdir(before)
