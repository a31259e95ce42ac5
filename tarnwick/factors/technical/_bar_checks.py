"""What a bar must be to join the factor's bars after its constructor's: the
checks update() applies to a new block, which a pickled factor's added bars
pass again as they load. One function for both, so a bar one of them refuses
the other refuses too.

A block holds the factor's columns (any order) on zone-less UTC times, none
missing, each after the one before, the first after the factor's latest bar
and none later than its later calls can carry on from; every value is a
number, every close finite and positive, and an open, high or low price
finite and positive and a volume finite and not negative where given (a
missing one is kept as NaN).
"""

from typing import NamedTuple

import numpy as np
import pandas as pd

from tarnwick._common.numeric_columns import first_value_not_a_number
from tarnwick.factors.technical import _construction, _data_structures
from tarnwick.factors.technical._bar_values import refused_values

TOO_EARLY = "Datetime of new row of data is before the latest datetime already recorded"
FIRST_BAR_DETAIL = (
    ": the first new bar is at %s, the latest recorded bar at %s (UTC); a new bar must come after it, one at "
    "the same time is refused too"
)
PASSED_DETAIL = (
    "; the factor has moved past %s: update() appends only after its latest bar, so a bar before it (one that "
    "a WARNING said a block left out, given after the bar after it) goes in only by building the factor again on "
    "the whole frame that holds it: PairsTradingSerialCointegrationFactor(universe_name, whole_frame, ...), with "
    "the arguments it was built with"
)
LATER_ROW_DETAIL = ": new row %d at %s is not after new row %d at %s; the new rows' times must rise"
ZONE_AWARE_BLOCK = (
    "New row of data has a time-zone-aware index (%s); update takes a zone-less index in UTC, as the "
    "factor holds its bar times: convert it with frame.tz_convert(\"UTC\").tz_localize(None)"
)
EMPTY_BLOCK = "New row of data holds no rows; pass at least one new bar"
MISSING_TIME = (
    "New row of data has no time at new row %d of %d (NaT, what pd.to_datetime(..., errors=\"coerce\") gives "
    "for a time it cannot read)%s; every new bar needs its time"
)
MISSING_TIME_AFTER = ", after new row %d at %s"
TOO_LATE = (
    "New row of data has a time too late for the factor: new row %d is at %s, after %s (UTC), the latest bar "
    "time it takes; its later calls form times up to a bar and two days after a bar, and pandas holds none "
    "after %s"
)
MISSING_COLUMNS = "New row of data has no column %s (%d of the factor's %d columns missing; unknown columns: %s)"
WIDTH_DETAIL = ": %d columns given for the factor's %d; missing: %s; unknown columns: %s"
BAD_PRICE = (
    "%s price of %s at %s (new row %d, column %r) is %r; open, high and low prices must be finite and positive, "
    "or missing (NaN)"
)
BAD_VOLUME = (
    "Volume of %s at %s (new row %d, column %r) is %r; volumes must be finite and not negative, or missing (NaN)"
)
_NAMED_AT_MOST = 5


class CheckedBars(NamedTuple):
    times: np.ndarray  # datetime64[ns]
    rows: np.ndarray  # float64, in the data matrix's column order
    closes: np.ndarray  # float64, by security
    last_time: pd.Timestamp  # the factor's latest bar before them
    latest_ns: int  # the latest bar time the factor takes


def checked_bars(factor, block, before_the_latest_hint=True) -> CheckedBars:
    """``block``'s bars as the factor appends them, once every check passed;
    nothing of the factor is changed. ``before_the_latest_hint``: a first bar
    before the factor's latest says how such a bar goes in (update's advice)."""
    if len(block.columns) != factor._column_length:
        raise Exception("New row of data does not have the same column length as the dataframe initialised"
                        + _width_detail(block.columns, factor._data_column_names_array))
    if not isinstance(block.index, pd.DatetimeIndex):
        raise Exception("New row of data does not have a datetime index")
    last_time = pd.Timestamp(factor._data_datetime_array[factor._datetime_length - 1])
    new_times = block.index
    latest_ns = latest_bar_ns(factor._resolution_in_mins)
    _check_block_times(new_times, latest_ns)
    if new_times[0] <= last_time:
        passed = new_times[0] < last_time and before_the_latest_hint
        raise Exception(TOO_EARLY + FIRST_BAR_DETAIL % (new_times[0], last_time)
                        + (PASSED_DETAIL % new_times[0] if passed else ""))
    # Every later row too: a repeated or backwards bar would corrupt the time
    # axis that the split, the accounting and the staleness test rely on.
    not_later = np.flatnonzero(np.diff(new_times.asi8) <= 0)
    if len(not_later):
        row = int(not_later[0]) + 1
        raise Exception(TOO_EARLY + LATER_ROW_DETAIL % (row, new_times[row], row - 1, new_times[row - 1]))

    _check_block_columns(block.columns, factor._data_column_names_array)
    ordered = block[list(factor._data_column_names_array)]
    new_bar_times = np.asarray(new_times.as_unit("ns"), dtype="datetime64[ns]")
    new_rows = _float_rows(ordered)
    close_positions = _construction.security_column_positions(
        list(factor._data_column_names_array), factor._securities_names_list, "_close"
    )
    new_closes = np.ascontiguousarray(new_rows[:, close_positions])
    # The times as pandas prints them, as the constructor's message gives them.
    _data_structures.check_close_prices(new_closes, factor._securities_names_list, new_times)
    _check_other_values(new_rows, factor._data_column_names_array, new_times)
    return CheckedBars(new_bar_times, new_rows, new_closes, last_time, latest_ns)


def _check_other_values(rows, column_names, bar_times):
    # A negative volume or price kept here stayed until the factor was built
    # again: the right bar for its time is refused as one at the same time.
    first = refused_values(rows, column_names)[1]
    if first is None:
        return
    row, column = first
    label = str(column_names[column])
    value = float(rows[row, column])
    if label.endswith("_volume"):
        raise Exception(BAD_VOLUME % (label[: -len("_volume")], bar_times[row], row, label, value))
    field = label.rsplit("_", 1)[1]
    raise Exception(BAD_PRICE % (field.capitalize(), label[: -len(field) - 1], bar_times[row], row, label, value))


def _float_rows(block):
    try:
        return _data_structures.owned_float_matrix(block)
    except (TypeError, ValueError) as error:
        # numpy's words name the value only; the column and the time find it.
        where = first_value_not_a_number(block)
        if where is None:
            raise
        raise type(error)("%s. %s" % (error, where)) from error


_DAY_NS = 86_400 * 10**9
_NS_PER_UNIT = {"s": 10**9, "ms": 10**6, "us": 10**3, "ns": 1}


def latest_bar_ns(resolution_in_mins):
    """The latest bar time (UTC ns) that the factor's later calls can carry on from.

    The results sum P&L by calendar day, forming the midnight after the
    newest bar's day, and update's check for holes forms the bar after the
    newest in the frame's zone, up to 14 hours ahead of UTC: a bar and two
    days before pandas' latest time leave room for both."""
    room_ns = (int(resolution_in_mins) * 60 + 2 * 86_400) * 10**9
    return (pd.Timestamp.max.value - room_ns) // _DAY_NS * _DAY_NS


def _check_block_times(new_times, latest_ns):
    # The types are those pandas raised here before: a zone-aware time cannot be
    # ordered against the zone-less bar times, and an empty block has no first time.
    if new_times.tz is not None:
        raise TypeError(ZONE_AWARE_BLOCK % new_times.tz)
    if len(new_times) == 0:
        raise IndexError(EMPTY_BLOCK)
    # NaT compares false with every time and orders first as an integer, so
    # the order checks let it through.
    if new_times.hasnans:
        row = int(np.argmax(new_times.isna()))
        after = MISSING_TIME_AFTER % (row - 1, new_times[row - 1]) if row else ""
        raise ValueError(MISSING_TIME % (row, len(new_times), after))
    # In the index's own unit: a time in seconds may lie beyond nanoseconds' range.
    too_late = np.flatnonzero(new_times.asi8 > latest_ns // _NS_PER_UNIT[new_times.unit])
    if len(too_late):
        row = int(too_late[0])
        raise ValueError(TOO_LATE % (row, new_times[row], pd.Timestamp(latest_ns), pd.Timestamp.max))


def _named(labels):
    shown = ", ".join(repr(label) for label in labels[:_NAMED_AT_MOST])
    return shown + (" and %d more" % (len(labels) - _NAMED_AT_MOST) if len(labels) > _NAMED_AT_MOST else "")


def _missing_and_unknown(columns, stored_names):
    """The factor's columns the block lacks, and the block's columns the factor has not."""
    # Read once as a list: each label read from a text Index costs a pandas call
    # (80 us an update of 250 columns, twice).
    stored, labels = stored_names.tolist(), columns.tolist()
    present, known = set(labels), set(stored)
    return stored, [name for name in stored if name not in present], [label for label in labels if label not in known]


def _width_detail(columns, stored_names):
    stored, missing, unknown = _missing_and_unknown(columns, stored_names)
    return WIDTH_DETAIL % (len(columns), len(stored), _named(missing) or "none", _named(unknown) or "none")


def _check_block_columns(columns, stored_names):
    # The type is that of pandas' column selection, which raised here before.
    stored, missing, unknown = _missing_and_unknown(columns, stored_names)
    if missing:
        raise KeyError(MISSING_COLUMNS % (_named(missing), len(missing), len(stored), _named(unknown) or "none"))
