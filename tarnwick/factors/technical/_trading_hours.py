"""Trading hours: the minutes of a trading day, and which bars fall inside the
trading intervals.

``trading_hours`` is a list of (start, end) pairs of zone-less
``datetime.time`` in the frame's zone; an end not after its start is a session
across midnight. None or an empty list means the whole day.
"""

import datetime as _dt

import numpy as np

from tarnwick._common.swallowed_errors import report_ignored_exception

_CLASS_PATH = "tarnwick.factors.technical.solvane.PairsTradingSerialCointegrationFactor"

MALFORMED_TRADING_HOURS = (
    "trading_hours should be a List[Tuple[time(start), time(end)]] object. Please ensure the "
    "data structures match"
)

_DAY_NS = 86_400 * 10**9
MINUTE_NS = 60 * 10**9


def _time_of_day_ns(value):
    return ((value.hour * 60 + value.minute) * 60 + value.second) * 10**9 + value.microsecond * 1000


def trading_intervals_in_ns(trading_hours):
    """(start, end) nanoseconds after midnight for each entry of ``trading_hours``.

    Every entry must be a pair of zone-less ``datetime.time``; otherwise the
    constructor's trading-hours message is raised.
    """
    intervals = []
    for entry in trading_hours:
        if not (isinstance(entry, (tuple, list)) and len(entry) == 2):
            raise Exception(MALFORMED_TRADING_HOURS)
        for value in entry:
            if not isinstance(value, _dt.time) or value.tzinfo is not None:
                raise Exception(MALFORMED_TRADING_HOURS)
        intervals.append((_time_of_day_ns(entry[0]), _time_of_day_ns(entry[1])))
    return intervals


def get_number_of_minutes_in_trading_day(self, trading_hours):
    try:
        if not trading_hours:
            return 1440
        number_of_minutes = 0
        for start, end in trading_intervals_in_ns(trading_hours):
            # An end not after its start is a session across midnight; equal
            # ends are a whole day.
            duration = (end - start) % _DAY_NS or _DAY_NS
            number_of_minutes += duration // MINUTE_NS
        return number_of_minutes
    except Exception:
        report_ignored_exception(_CLASS_PATH + ".__get_number_of_minutes_in_trading_day")
        return 0


def filter_trading_hours(self, data_datetime_array, trading_hours):
    """Flags of the bar times (wall clock, zone-less) inside the trading hours.

    A bar is judged by its label: start <= time of day < end, or for a session
    across midnight time of day >= start or < end.
    """
    bar_times_ns = np.asarray(data_datetime_array, dtype="datetime64[ns]").view(np.int64)
    if not trading_hours:
        return np.ones(bar_times_ns.shape[0], dtype=bool)
    time_of_day = bar_times_ns % _DAY_NS
    trading_time_boolean_mask = np.zeros(bar_times_ns.shape[0], dtype=bool)
    for start, end in trading_intervals_in_ns(trading_hours):
        if end > start:
            trading_time_boolean_mask |= (time_of_day >= start) & (time_of_day < end)
        else:
            trading_time_boolean_mask |= (time_of_day >= start) | (time_of_day < end)
    return trading_time_boolean_mask
