"""The factor's arrays, set up from its cleaned bars at construction: bar
times, values, close prices by security, zero positions, bar intervals and the
slippage estimates (the fields are listed in ``_construction.py``).
"""

import numpy as np
import pandas as pd

from tarnwick._common.fill_warnings import without_any_value
from tarnwick._common.numeric_columns import float_columns
from tarnwick.factors.technical._cleaning import warn_values_update_refuses
from tarnwick.factors.technical._shared_factor import factor_lock
from tarnwick.factors.technical._construction import (
    MINIMUM_NUMBER_OF_BARS,
    TOO_FEW_BARS,
    bars_needed,
    insufficient_data,
    security_column_positions,
)


def intialize_pairs_trading_data_structures(self):
    """Cleans the constructor's frame into the factor's arrays: bar times, values,
    close prices by security, zero positions, bar intervals and slippage estimates.

    Raises:
        Exception: "Insufficient data encountered, please consider getting more data"
            when fewer bars than 252 trading days' worth remain after cleaning;
            an exception giving the bar count when fewer bars remain than the
            rolling window's search needs; an exception naming the column and
            value of a price or volume that is not a number; an exception naming
            the security and the time of a close that is not finite and positive.
    """
    number_of_minutes_in_trading_day = getattr(self, "__get_number_of_minutes_in_trading_day")(
        self._trading_hours
    )
    self._number_of_minutes_in_trading_day = number_of_minutes_in_trading_day
    bars_per_trading_day = max(int(float(number_of_minutes_in_trading_day) / float(self._resolution_in_mins)), 1)
    self._NEW_SPREAD_UPDATE_INTERVAL = bars_per_trading_day
    self._JOHANSEN_RESAMPLING_INTERVAL = bars_per_trading_day
    self._TRIPLE_BARRIER_UPDATE_INTERVAL = bars_per_trading_day

    cleaned_dataframe = getattr(self, "__clean_dataframe")(
        self._raw_OHCLV_dataframe,
        self._resolution_in_mins,
        self._trading_hours,
        self._trades_only_on_weekdays,
    )
    if len(cleaned_dataframe) == 0:
        empty = without_any_value(float_columns(self._raw_OHCLV_dataframe))
        raise Exception(insufficient_data(0, number_of_minutes_in_trading_day, self._resolution_in_mins)
                        + ("; " + empty if empty else ""))
    securities_names_list = self._securities_names_list
    close_positions = security_column_positions(cleaned_dataframe.columns, securities_names_list, "_close")
    close_matrix = owned_float_matrix(cleaned_dataframe.iloc[:, close_positions])
    check_close_prices(close_matrix, securities_names_list, cleaned_dataframe.index)

    self._data_datetime_array = utc_bar_times(cleaned_dataframe.index)
    self._data_matrix = owned_float_matrix(cleaned_dataframe)
    self._data_column_names_array = np.asarray([str(label) for label in cleaned_dataframe.columns], dtype=np.str_)
    # Read from the matrix: the cleaned frame's columns lie strided in its
    # blocks, and a copy of it would cost as much as the matrix did.
    warn_values_update_refuses(cleaned_dataframe.index, self._data_matrix, self._data_column_names_array)
    self._last_updated_positions_time = self._data_datetime_array[0]
    self._datetime_length, self._column_length = self._data_matrix.shape
    # Of the constructor's bars only: update() leaves it, so an updated factor
    # may bound a pair's z-score window below what a factor built on all its bars does.
    self._MAX_ZSCORE_ROLLING_WINDOW = int(self._datetime_length * 0.5)

    threshold = bars_needed(number_of_minutes_in_trading_day, self._resolution_in_mins)
    if self._datetime_length < threshold:
        raise Exception(insufficient_data(
            self._datetime_length, number_of_minutes_in_trading_day, self._resolution_in_mins))
    # Coarse bars pass the test above with a handful of bars, too few to fit.
    if self._datetime_length < MINIMUM_NUMBER_OF_BARS:
        raise Exception(TOO_FEW_BARS % (self._datetime_length, self._resolution_in_mins, MINIMUM_NUMBER_OF_BARS))

    self._number_of_securities = len(securities_names_list)
    self._securities_and_position_index_dict = {
        name: position for position, name in enumerate(securities_names_list)
    }
    self._raw_positions_matrix_array = np.zeros((self._datetime_length, self._number_of_securities))
    self._current_positions_array = np.zeros(self._number_of_securities)
    self._last_updated_positions_weight_array = np.zeros(self._number_of_securities)
    self._close_columns_only_data_matrix_array = close_matrix
    self._estimated_proportional_slippage_array = getattr(
        self, "__estimate_proportional_spread_for_slippage"
    )(
        cleaned_dataframe,
        self._trading_hours,
        self._trades_only_on_weekdays,
        securities_names_list,
        self._number_of_securities,
    )


def get_clean_dataframe(self):
    """The factor's bars as a table: zone-less UTC bar times by data columns.

    Returns:
        pd.DataFrame: a view of the factor's data matrix, appended bars included
    """
    with factor_lock(self):  # the matrix and the times of one set of bars
        return pd.DataFrame(
            self._data_matrix,
            index=self._data_datetime_array,
            columns=self._data_column_names_array,
            copy=False,
        )


def owned_float_matrix(frame):
    """A writable C-ordered float64 copy (frames may hand out read-only views);
    a missing value of a nullable column (pd.NA) becomes NaN."""
    return np.array(frame.to_numpy(dtype=np.float64, na_value=np.nan), dtype=np.float64, order="C", copy=True)


def utc_bar_times(index):
    """Zone-less UTC instants of a zone-aware index, as datetime64[ns]."""
    return index.as_unit("ns").asi8.copy().view("datetime64[ns]")


def check_close_prices(close_matrix, securities_names_list, bar_times):
    # A zero close gives infinite units and a NaN poisons every figure after it.
    valid = np.isfinite(close_matrix) & (close_matrix > 0.0)
    if valid.all():
        return
    row, column = np.argwhere(~valid)[0]
    raise Exception(
        "Close price of %s at %s is %r; close prices must be finite and positive"
        % (securities_names_list[column], bar_times[row], float(close_matrix[row, column]))
    )
