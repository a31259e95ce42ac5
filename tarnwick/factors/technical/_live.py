"""Live use of the pairs factor: appending new bars and the live prediction."""

import numpy as np
import pandas as pd
from pandas.errors import OutOfBoundsTimedelta

from tarnwick._common.binder import Param, as_flag, as_float, as_int64, signature
from tarnwick._common.ctrl_c_held import ctrl_c_held
from tarnwick._common.threads import thread_cap
from tarnwick.factors.technical import (
    _appended_bars, _bar_checks, _fitting, _study_frame, _update_holes,
)
from tarnwick.factors.technical._shared_factor import factor_lock


@signature(Param("new_dataframe_of_data", default=None), name="update")
def update(self, new_dataframe_of_data):
    """Appends newly arrived bars to every bar-indexed array, without cleaning them; warns of the bars
    that the constructor would have filled and the new bars leave out.

    The z-score window's upper bound (half the constructor's bar count) and the slippage estimates stay
    those of the constructor's bars: a factor built anew on all the bars bounds the window at half of
    them, so where a pair's z-score window lies between the two bounds its weights differ (and its
    results and trial scores, as the slippage estimates differ too).

    Args:
        pd.DataFrame new_dataframe_of_data: new bars with the factor's columns (any order), indexed by zone-less UTC times after the last bar
    """
    if not isinstance(new_dataframe_of_data, pd.DataFrame):
        raise Exception("New row of data is not a pd.core.frame.DataFrame object")
    # Checked and appended as one step: another thread's update() or predict()
    # sees the bars before this block or after it, never a part.
    with factor_lock(self):
        unfilled, all_counted = _append_block(self, new_dataframe_of_data)
    if len(unfilled):
        _update_holes.warn_unfilled(self, unfilled, all_counted)
    return None


def _append_block(self, new_dataframe_of_data):
    # Everything is converted and checked before the first array is replaced,
    # so a failure leaves every bar-indexed array one row per bar.
    bars = _bar_checks.checked_bars(self, new_dataframe_of_data)
    unfilled, all_counted = _update_holes.unfilled_bar_times(
        self, bars.last_time.value, bars.times.view(np.int64), bars.latest_ns
    )
    _appended_bars.append_bars(self, bars.times, bars.rows, bars.closes)
    return unfilled, all_counted


def _weights_from_raw_positions(raw_positions):
    gross = np.sum(np.abs(raw_positions))
    if gross != 0:
        return raw_positions / gross
    return raw_positions


def _frozen(array):
    # The stored weights may be handed to the caller as they are: a caller
    # scaling the result in place must not change what later calls return.
    array.flags.writeable = False
    return array


def _positions_for_equity(self, weights, current_equity):
    names = self._securities_names_list
    bad_weight = ~np.isfinite(weights)
    if bad_weight.any():
        name = names[int(np.argmax(bad_weight))]
        raise Exception("The live weight of %s is not finite; no positions can be computed" % name)
    if not self._scale_equity_to_traded_securities:
        return weights * current_equity
    latest_close_array = self._close_columns_only_data_matrix_array[self._datetime_length - 1]
    held = weights != 0.0
    bad_close = held & ~(np.isfinite(latest_close_array) & (latest_close_array > 0.0))
    if bad_close.any():
        column = int(np.argmax(bad_close))
        raise Exception(
            "Close price of %s at %s is %r; a position needs a finite positive close"
            % (names[column], self._data_datetime_array[self._datetime_length - 1],
               float(latest_close_array[column]))
        )
    traded_securities_ratio = np.count_nonzero(weights) / len(weights)
    # A security without weight holds nothing, whatever its close.
    safe_close = np.where(held, latest_close_array, 1.0)
    return weights * current_equity * traded_securities_ratio / safe_close


def _as_table(self, values):
    return pd.DataFrame.from_dict(
        dict(zip(self._securities_names_list, values)), orient="index", columns=[self._current_time]
    )


def _rerun_threshold(minutes):
    try:
        return pd.Timedelta(minutes=minutes)
    except OutOfBoundsTimedelta as error:
        raise ValueError(
            "number_of_minutes_away_before_needing_to_rerun is %d, beyond the longest time span pandas can "
            "hold; please give fewer minutes" % minutes
        ) from error


def _check_current_equity(convert_to_actual_positions, current_equity):
    if convert_to_actual_positions and not np.isfinite(current_equity):
        raise ValueError("current_equity is %r, please ensure current_equity is a finite number" % current_equity)


@signature(
    Param("return_arrays", as_flag, False),
    Param("convert_to_actual_positions", as_flag, False),
    Param("current_equity", as_float, 100000.0),
    Param("number_of_minutes_away_before_needing_to_rerun", as_int64, 5),
    name="predict",
)
def predict(self, return_arrays, convert_to_actual_positions, current_equity,
            number_of_minutes_away_before_needing_to_rerun):
    """Current target weights (or positions for an equity) of every security, as of the newest bar.

    Args:
        bool return_arrays: return a numpy array instead of a one-column table
        bool convert_to_actual_positions: return positions for current_equity instead of weights
        float current_equity: the equity the positions are computed for
        int number_of_minutes_away_before_needing_to_rerun: staleness, in minutes, that reruns the full backtest

    Returns:
        pd.DataFrame or np.ndarray: one value per security, labelled with the newest bar time
    """
    # The call may read the study three times: a study fitted on another frame is warned about once.
    # A live job's sliding window moves the first bar every day: only other securities or another
    # resolution are warned about here.
    with _study_frame.one_warning_per_call(compare_first_bar=False):
        return _predict(self, return_arrays, convert_to_actual_positions, current_equity,
                        number_of_minutes_away_before_needing_to_rerun)


def _predict(self, *arguments):
    # Under the factor's lock: another thread's update() or backtest waits for
    # this call, a fit in another thread runs its trials on a copy of its own.
    with factor_lock(self):
        return _predict_holding_the_lock(self, *arguments)


def _predict_holding_the_lock(self, return_arrays, convert_to_actual_positions, current_equity,
                              number_of_minutes_away_before_needing_to_rerun):
    # Checked before anything is loaded or run, so a refused call changes nothing.
    rerun_threshold = _rerun_threshold(number_of_minutes_away_before_needing_to_rerun)
    _check_current_equity(convert_to_actual_positions, current_equity)
    thread_cap()  # the backtest's and the live step's engine read it
    first_bar = self._data_datetime_array[0]
    # The per-pair state the step continues: a backtest's of this call, on
    # every bar up to the newest, or else the one the last step left.
    walked = None
    if not self._factor_best_params_dict:
        _fitting.load_best_params(self)
        if self._last_updated_positions_time == first_bar:
            walked = _backtest_state(self)
        if not self._pairs_of_securities_list:
            getattr(self, "__intialize_pairs_trading_data_structures_factor_specific_data_structures")(
                self._factor_best_params_dict["size_of_rolling_windows"]
            )

    latest_datetime = self._data_datetime_array[self._datetime_length - 1]
    last_update = self._last_updated_positions_time
    other_params = _weights_of_other_params(self)
    if other_params:
        # A fit or a load changed the best parameters since the stored weights
        # were computed: they are computed afresh, as on the first call after a fit.
        last_update = first_bar

    # A first-use run of this call walked every bar up to the newest with
    # these parameters: a staleness rerun would walk them again to the same state.
    rerun = walked is None and latest_datetime - last_update >= rerun_threshold
    step = latest_datetime - last_update >= pd.Timedelta(minutes=self._resolution_in_mins)
    if step and walked is None and (other_params or self._live_pairs_walk_state is None):
        rerun = True  # nothing to continue: the step needs a backtest's state
    if rerun:
        walked = _backtest_state(self)
    if step:
        _live_step(self, walked if walked is not None else self._live_pairs_walk_state)
    return _result(self, return_arrays, convert_to_actual_positions, current_equity)


def _backtest_state(self):
    """Runs the backtest with the best parameters; the per-pair state its walk left."""
    self.get_full_backtest_results()
    return self._pairs_walk_state


def _weights_of_other_params(self):
    computed_with = self._last_updated_positions_params
    return computed_with is not None and computed_with != self._factor_best_params_dict


def _live_step(self, state):
    """One step of every pair on the newest window, continuing ``state``, and
    its record: the weights, their bar and parameters, the state to continue
    next. Ctrl-C is held over both, so a press leaves the factor as before the
    step, never a state stepped twice or weights that were not recorded."""
    params = dict(self._factor_best_params_dict)
    size_of_rolling_windows = int(params["size_of_rolling_windows"])
    datetime_length = self._datetime_length
    column_length = self._column_length
    latest_datetime = self._data_datetime_array[datetime_length - 1]
    rolling_window_matrix_mv = getattr(self, "__populate_rolling_window_matrix")(
        np.zeros((size_of_rolling_windows, column_length), dtype=np.float64),
        self._data_matrix,
        datetime_length - size_of_rolling_windows,
        size_of_rolling_windows,
        column_length,
    )
    with ctrl_c_held():
        self._pairs_walk_state = state
        # Trades the step opens or closes belong to the newest bar.
        self._current_time = latest_datetime
        try:
            raw_positions = getattr(
                self, "__get_positions_array_from_rolling_matrix_for_pairs_trading_serial_cointegration_factor"
            )(params, rolling_window_matrix_mv, size_of_rolling_windows)
            weights = _frozen(_weights_from_raw_positions(np.array(raw_positions, dtype=np.float64)))
        except BaseException:
            # The state may be stepped part way: the next step starts from a backtest.
            self._live_pairs_walk_state = None
            raise
        self._last_updated_positions_time = latest_datetime
        self._last_updated_positions_weight_array = weights
        self._last_updated_positions_params = params
        self._live_pairs_walk_state = state


def _result(self, return_arrays, convert_to_actual_positions, current_equity):
    positions_weight_array = _frozen(self._last_updated_positions_weight_array)
    if convert_to_actual_positions:
        result = _positions_for_equity(self, positions_weight_array, current_equity)
    else:
        result = positions_weight_array
    return result if return_arrays else _as_table(self, result)
