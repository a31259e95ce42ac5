"""The bars update() appended after the constructor's: appending them, and
carrying them with the factor when it is pickled, copied or sent to a worker.

A factor travels as its constructor values (the receiving side builds the
constructor's bars again) plus, when update() added any, those bars as
given: times, the data matrix's rows and its column names. The receiving
side checks them as update() checks new bars and appends them as update()
did, so its bars, positions and every later call equal the original's; a
state that update() would refuse loads as no factor. A pickle without them
loads as a factor of its constructor's bars, as before.
"""

from __future__ import annotations

import numpy as np
import pandas as pd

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


# What the pickled state of the added bars holds.
_PARTS = ("times", "rows", "columns")
_PARTS_DETAIL = "a factor writes their 'times', 'rows' and 'columns', and nothing else"
NOT_LOADED = "The pickled factor's added bars cannot be loaded: %s"
REFUSED_AS_UPDATE = "they hold what update() refuses, taken as one block of %d new rows: %s"


def restore_added_bars(factor, state) -> None:
    """Appends the bars of a pickled state to a factor just built from its
    constructor values, once they pass every check update() applies to new
    bars: a state edited, damaged or written by other code raises ValueError
    naming what is wrong, and no factor is loaded."""
    if not state:
        return
    block, count = _added_block(state)
    if block is None:
        return
    # Imported here: it imports the constructor's module, which imports this one.
    from tarnwick.factors.technical._bar_checks import checked_bars

    try:
        # A bar before the constructor's latest is a damaged state, not one to rebuild the factor for.
        bars = checked_bars(factor, block, before_the_latest_hint=False)
    except Exception as error:
        detail = error.args[0] if len(error.args) == 1 else str(error)
        raise ValueError(NOT_LOADED % (REFUSED_AS_UPDATE % (count, detail))) from error
    append_bars(factor, bars.times, bars.rows, bars.closes)


def _added_block(state):
    """The pickled added bars as the block update() would have been given
    (None when there are none), and how many there are."""
    if not isinstance(state, dict) or set(state) != {STATE_KEY}:
        found = ", ".join(sorted(map(repr, state))) if isinstance(state, dict) else "a " + type(state).__name__
        raise ValueError(NOT_LOADED % ("a pickled factor's state holds only %r, this one %s" % (STATE_KEY, found)))
    added = state[STATE_KEY]
    if not isinstance(added, dict):
        raise ValueError(NOT_LOADED % ("they are a %s, not a dict" % type(added).__name__))
    missing = [repr(part) for part in _PARTS if part not in added]
    if missing:
        raise ValueError(NOT_LOADED % ("they have no %s (%s)" % (" and no ".join(missing), _PARTS_DETAIL)))
    unknown = sorted(repr(key) for key in added if key not in _PARTS)
    if unknown:
        raise ValueError(NOT_LOADED % ("they hold %s, which no factor writes (%s)"
                                       % (", ".join(unknown), _PARTS_DETAIL)))
    try:
        times = np.asarray(added["times"], dtype="datetime64[ns]")
    except (TypeError, ValueError, OverflowError) as error:
        raise ValueError(NOT_LOADED % ("their 'times' are no times (%s: %s)"
                                       % (type(error).__name__, error))) from error
    try:
        rows = np.asarray(added["rows"])
        columns = list(added["columns"])
    except (TypeError, ValueError) as error:  # rows of several lengths, columns that are no list
        raise ValueError(NOT_LOADED % ("their 'rows' and 'columns' are no table and list of its columns (%s: %s)"
                                       % (type(error).__name__, error))) from error
    if times.ndim != 1 or rows.shape != (len(times), len(columns)):
        raise ValueError(NOT_LOADED % ("they hold times of shape %s, %d columns and rows of shape %s; a bar is "
                                       "one time and one row, a value a column"
                                       % (times.shape, len(columns), rows.shape)))
    if len(times) == 0:
        return None, 0
    return pd.DataFrame(rows, index=pd.DatetimeIndex(times), columns=columns, copy=False), len(times)
