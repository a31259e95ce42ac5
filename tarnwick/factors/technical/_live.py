"""Live use of the pairs factor: appending new bars and the live prediction."""

import numpy as np
import pandas as pd

from tarnwick.factors.technical import _construction


def _append_rows(old, new):
    return np.concatenate((old, new))


def update(self, new_dataframe_of_data):
    """Appends newly arrived bars to every bar-indexed array, without cleaning them.

    Args:
        pd.DataFrame new_dataframe_of_data: new bars with the factor's columns (any order), indexed by zone-less UTC times after the last bar
    """
    if not isinstance(new_dataframe_of_data, pd.DataFrame):
        raise Exception("New row of data is not a pd.core.frame.DataFrame object")
    if len(new_dataframe_of_data.columns) != self._column_length:
        raise Exception("New row of data does not have the same column length as the dataframe initialised")
    if not isinstance(new_dataframe_of_data.index, pd.DatetimeIndex):
        raise Exception("New row of data does not have a datetime index")
    last_time = pd.Timestamp(self._data_datetime_array[self._datetime_length - 1])
    new_times = new_dataframe_of_data.index
    # A zone-aware first time cannot be ordered against the zone-less bar
    # times: pandas' TypeError reaches the caller, as does the IndexError of
    # an empty block.
    if new_times[0] <= last_time:
        raise Exception("Datetime of new row of data is before the latest datetime already recorded")
    # Every later row too: a repeated or backwards bar would corrupt the time
    # axis that the split, the accounting and the staleness test rely on.
    if not (new_times.is_monotonic_increasing and new_times.is_unique):
        raise Exception("Datetime of new row of data is before the latest datetime already recorded")

    # Everything is converted and checked before the first array is replaced,
    # so a failure leaves every bar-indexed array one row per bar.
    ordered = new_dataframe_of_data[list(self._data_column_names_array)]
    new_bar_times = np.asarray(new_times.as_unit("ns"), dtype="datetime64[ns]")
    new_rows = _construction.owned_float_matrix(ordered)
    close_positions = _construction.security_column_positions(
        list(self._data_column_names_array), self._securities_names_list, "_close"
    )
    new_closes = np.ascontiguousarray(new_rows[:, close_positions])
    _construction.check_close_prices(new_closes, self._securities_names_list, new_bar_times)
    n_new = new_rows.shape[0]

    self._data_datetime_array = _append_rows(self._data_datetime_array, new_bar_times)
    self._data_matrix = _append_rows(self._data_matrix, new_rows)
    self._close_columns_only_data_matrix_array = _append_rows(
        self._close_columns_only_data_matrix_array, new_closes
    )
    self._raw_positions_matrix_array = _append_rows(
        self._raw_positions_matrix_array, np.zeros((n_new, self._number_of_securities), dtype=np.float64)
    )
    self._datetime_length += n_new
    return None
