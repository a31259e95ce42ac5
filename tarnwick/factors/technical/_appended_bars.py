"""The bars update() appended after the constructor's: appending them, and
carrying them with the factor when it is pickled, copied or sent to a worker.

A factor travels as its constructor values (the receiving side builds the
constructor's bars again) plus, when update() added any, those bars as
given: times, the data matrix's rows and its column names. The receiving
side appends them as update() did, so its bars, positions and every later
call equal the original's. A pickle without them loads as a factor of its
constructor's bars, as before.
"""

from __future__ import annotations

import numpy as np

from tarnwick._common.ctrl_c_held import ctrl_c_held
from tarnwick.factors.technical._bar_rows import appended_rows

# The pickled state's key; stored in users' files: never rename it.
STATE_KEY = "bars_added_by_update"

_BUFFERS = "_bar_buffers"


def append_bars(factor, bar_times, rows, closes) -> None:
    """Appends checked bars (datetime64[ns] times, float64 rows in the data
    matrix's column order, their closes) to every bar-indexed array; the
    raw positions get zero rows."""
    buffers = factor.__dict__.get(_BUFFERS)
    if buffers is None:
        buffers = factor.__dict__[_BUFFERS] = {}
    zeros = np.zeros((len(rows), factor._number_of_securities), dtype=np.float64)
    # The arrays and the bar count change together: a Ctrl-C between two of
    # them left arrays of unequal lengths, and every later predict failed
    # until the factor was built again.
    with ctrl_c_held():
        times = appended_rows(buffers, "times", factor._data_datetime_array, bar_times)
        matrix = appended_rows(buffers, "data", factor._data_matrix, rows)
        close_matrix = appended_rows(buffers, "closes", factor._close_columns_only_data_matrix_array, closes)
        positions = appended_rows(buffers, "positions", factor._raw_positions_matrix_array, zeros)
        factor._data_datetime_array = times
        factor._data_matrix = matrix
        factor._close_columns_only_data_matrix_array = close_matrix
        factor._raw_positions_matrix_array = positions
        factor._datetime_length = len(times)


def constructor_bar_count(factor) -> int:
    count = factor.__dict__.get("_constructor_bar_count")
    return int(factor._datetime_length if count is None else count)


def added_bars_state(factor):
    """The pickled state of the bars update() added, or None when it added none."""
    first = constructor_bar_count(factor)
    if factor._datetime_length <= first:
        return None
    return {
        STATE_KEY: {
            "times": np.array(factor._data_datetime_array[first:], dtype="datetime64[ns]"),
            "rows": np.array(factor._data_matrix[first:], dtype=np.float64),
            "columns": [str(name) for name in factor._data_column_names_array],
        }
    }


def restore_added_bars(factor, state, close_positions) -> None:
    """Appends the bars of a pickled state to a factor just built from its
    constructor values. ``close_positions``: the close columns in the data
    matrix, by security."""
    if not state:
        return
    if not isinstance(state, dict) or set(state) != {STATE_KEY}:
        raise ValueError("a pickled factor's state must hold only %r, found %r" % (STATE_KEY, state))
    added = state[STATE_KEY]
    times = np.asarray(added["times"], dtype="datetime64[ns]")
    rows = np.array(added["rows"], dtype=np.float64, order="C")
    columns = [str(name) for name in factor._data_column_names_array]
    if list(added["columns"]) != columns:
        raise ValueError(
            "the pickled factor's added bars hold columns %s, its constructor's bars %s"
            % (list(added["columns"]), columns))
    if rows.ndim != 2 or rows.shape != (len(times), len(columns)):
        raise ValueError("the pickled factor's added bars hold %d times and rows of shape %s"
                         % (len(times), rows.shape))
    last = factor._data_datetime_array[factor._datetime_length - 1]
    if len(times) and not (times[0] > last and (np.diff(times.view(np.int64)) > 0).all()):
        raise ValueError("the pickled factor's added bars do not follow its constructor's bars in time")
    append_bars(factor, times, rows, np.ascontiguousarray(rows[:, close_positions]))
