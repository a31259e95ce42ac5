"""The bars that the constructor would have filled and that an update leaves
out, and the WARNING that names them.

The constructor resamples its frame to the factor's bars and fills a bar
without rows with the last prices and zero volume; ``update`` appends the
bars as given. Where a new block skips such a bar (a weekday holiday, a
weekend of a factor that trades every day), the factor's rolling windows
hold other bars than those of a factor built on the same data, and its
weights differ.

Which bars the constructor fills is decided by its own cleaning, run on a
one-column frame that counts the rows of each bar: its rule, trading hours
and weekday filter decide which bars exist, and a bar counting no row is
one it fills.
"""

import dataclasses
import logging
import threading
import weakref

import numpy as np
import pandas as pd

from tarnwick._common.logs import PACKAGE_LOGGER_NAME
from tarnwick._common.whole_changes import whole_change
from tarnwick.factors.technical._cleaning import resampling_rule

logger = logging.getLogger(PACKAGE_LOGGER_NAME)

UNFILLED_HOLES = (
    "The new bars leave out %s%d bar%s that the constructor fills at resolution_in_mins %d%s (the last close as "
    "open, high, low and close, zero volume), the first at %s (UTC): update() appends bars as given, so the "
    "factor's rolling windows now hold other bars than those of a factor built on the same data, and its "
    "weights differ; give update() those bars, or build the factor again"
)

# Summed per bar, as the constructor sums volumes: a bar without rows counts 0.
_ROW_COUNT = "rows_volume"
_MINUTE_NS = 60 * 10**9
# The constructor's bar times are worked out this many bars beyond the newest
# row, once: its cleaning takes some 3 ms, about what update() and predict()
# of 50 securities take together per daily bar (3.3 ms), so each update
# compares its rows with those times and runs the cleaning only where they
# differ.
_BARS_AHEAD = 256
# Bars counted beyond the rows' own. A garbled time in a far year (a bar of
# 2200 after 1-minute bars of today) leaves a hole of some 10**8 bars, which
# took seconds and gigabytes to count; 10**5 take 20 ms and 7 MB, and the
# warning then says "at least".
_MOST_BARS_COUNTED = 100_000


@dataclasses.dataclass(frozen=True)
class _BarTimes:
    """The constructor's bar times (UTC ns) after ``after_ns``, every one up to ``through_ns``."""

    after_ns: int
    through_ns: int
    times_ns: np.ndarray


# Per factor; a factor's rule, zone, hours and weekday setting never change.
_bar_times_of = weakref.WeakKeyDictionary()


def unfilled_bar_times(factor, last_ns, new_ns, latest_ns):
    """The times (UTC ns) of the bars that the constructor would have filled
    after the factor's last bar ``last_ns`` up to the newest of ``new_ns``,
    the new rows' times (rising, none after ``latest_ns``), and whether all
    of them were counted."""
    newest_ns = int(new_ns[-1])
    bar_ns = int(factor._resolution_in_mins) * _MINUTE_NS
    counted_until_ns = last_ns + (len(new_ns) + _MOST_BARS_COUNTED) * bar_ns
    if newest_ns >= counted_until_ns:
        counted = new_ns[new_ns < counted_until_ns]
        times_ns = np.concatenate(([last_ns], counted, [counted_until_ns]))
        rows = np.concatenate((np.ones(1 + len(counted)), [0.0]))
        return _filled(factor, last_ns, times_ns, rows), False
    bar_times = _bar_times_of.get(factor)
    if bar_times is None or bar_times.after_ns > last_ns or bar_times.through_ns < newest_ns:
        through_ns = min(newest_ns + _BARS_AHEAD * bar_ns, latest_ns)
        times_ns = _row_counts(factor, np.array([last_ns, through_ns], dtype=np.int64), np.zeros(2)).index.asi8
        bar_times = _BarTimes(last_ns, through_ns, times_ns[times_ns > last_ns])
        _bar_times_of[factor] = bar_times
    start, end = np.searchsorted(bar_times.times_ns, (last_ns, newest_ns), side="right")
    if end - start == len(new_ns) and np.array_equal(bar_times.times_ns[start:end], new_ns):
        return bar_times.times_ns[:0], True  # a row at every bar time: nothing to fill
    times_ns = np.concatenate(([last_ns], new_ns))
    return _filled(factor, last_ns, times_ns, np.ones(len(times_ns))), True


def warn_unfilled(factor, filled_ns, all_counted):
    logger.warning(
        UNFILLED_HOLES,
        "" if all_counted else "at least ",
        len(filled_ns),
        "" if len(filled_ns) == 1 else "s",
        factor._resolution_in_mins,
        ", weekdays only" if factor._trades_only_on_weekdays else "",
        pd.Timestamp(int(filled_ns[0]), unit="ns"),
    )


def _filled(factor, last_ns, times_ns, rows):
    counts = _row_counts(factor, times_ns, rows)
    bar_times_ns = counts.index.asi8
    return bar_times_ns[(counts.to_numpy() == 0.0) & (bar_times_ns > last_ns)]


def _row_counts(factor, times_ns, counts):
    """The constructor's bars over rows at ``times_ns`` (UTC ns, rising) that
    count ``counts``: what the rows of each kept bar count, by bar time (UTC)."""
    zone = factor._raw_OHCLV_dataframe.index.tz
    rows = pd.DatetimeIndex(np.asarray(times_ns, dtype=np.int64).view("datetime64[ns]"))
    rows = rows.tz_localize("UTC").tz_convert(zone)
    anchor = _bins_anchor(factor, rows[0])
    if anchor is not None:
        rows, counts = rows.insert(0, anchor), np.concatenate(([0.0], counts))
    with _this_threads_package_log_held_back():
        bars = getattr(factor, "__clean_dataframe")(
            pd.DataFrame({_ROW_COUNT: counts}, index=rows),
            factor._resolution_in_mins,
            factor._trading_hours,
            factor._trades_only_on_weekdays,
        )
    return bars[_ROW_COUNT].set_axis(bars.index.tz_convert("UTC").tz_localize(None))


def _bins_anchor(factor, first_row):
    """A row to put first so that the bins are the constructor's, or None.

    pandas starts the bins of a rule in minutes at the midnight of the first
    row's day (``origin="start_day"``): the constructor's at that of its
    frame's first row, here at that of ``first_row``. Where the bar length
    does not divide the time between the two midnights (bars that do not
    divide a day, or hours across a change of daylight saving time), a row at
    the latest local midnight that it divides, counting nothing, starts the
    bins where the constructor's lie. Daily bars are calendar days anyway."""
    rule = resampling_rule(factor._resolution_in_mins)
    if rule == "D":
        return None
    bar_ns = int(factor._resolution_in_mins) * _MINUTE_NS
    origin = factor._raw_OHCLV_dataframe.index.min().normalize()
    midnight = first_row.normalize()
    if (midnight.value - origin.value) % bar_ns == 0:
        return None
    midnights = pd.date_range(origin, midnight, freq="D")
    aligned = midnights[(midnights.as_unit("ns").asi8 - origin.value) % bar_ns == 0]
    return aligned[-1]  # the origin itself at the latest


@whole_change
def _this_threads_package_log_held_back():
    """The construction's warnings speak of the frame that the constructor was
    given; said of the rows counted here they would mislead. Only this
    thread's records are held back: another thread's warnings still pass."""
    package_logger = logging.getLogger(PACKAGE_LOGGER_NAME)
    thread = threading.get_ident()

    def of_another_thread(record):
        return record.thread != thread

    package_logger.addFilter(of_another_thread)
    try:
        yield
    finally:
        package_logger.removeFilter(of_another_thread)
