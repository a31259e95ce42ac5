"""The bars that the constructor would have filled and that an update leaves
out, the weekend bars it would have dropped and that an update keeps, and the
WARNINGs that name them.

The constructor resamples its frame to the factor's bars and fills a bar
without rows with each column's last value (the last open, high, low and
close) and zero volume, and drops the weekend bars of a factor that trades on
weekdays only; ``update`` appends the bars as given. Where a new block skips
such a bar (a weekday holiday, a weekend of a factor that trades every day)
or holds a weekend bar of a weekday factor, the factor's rolling windows hold
other bars than those of a factor built on the same data, and its weights
differ.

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
    "The new bars leave out %s%d bar%s that the constructor fills at resolution_in_mins %d%s (each price column's "
    "last value: the last open, high, low and close; zero volume), the first at %s (UTC): update() appends bars as "
    "given, so the factor's rolling windows now hold other bars than those of a factor built on the same data, "
    "and its weights differ. update() appends only after the latest bar, now %s (UTC), so those bars now go in "
    "only by building the factor again on the whole frame (the constructor's rows and the new ones, on a "
    "zone-aware index): %s; to keep such bars in a live loop, give update() each of them before the bar after it"
)
WEEKEND_BARS = (
    "The new bars hold %d bar%s on a Saturday or Sunday in the frame's zone (%s), the first at %s (UTC), that the "
    "constructor drops for a factor built with trades_only_on_weekdays=True: update() keeps %s, so the factor's "
    "rolling windows now hold other bars than those of a factor built on the same data, and its weights differ; "
    "leave weekend bars out of update()'s blocks for this factor (to drop these, build the factor again on the "
    "whole frame: %s)"
)
REBUILD_CALL = (
    "PairsTradingSerialCointegrationFactor(%r, whole_frame, %d, %r, %r, ...), with the keywords it was built with"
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
# warning then says "at least". Both are counted in the time that the
# factor's own bars take per bar, nights and weekends outside its trading
# times included: a block of consecutive bars is counted whole however long,
# and a hole of 10**5 bars of a factor that trades around the clock exactly.
_MOST_BARS_COUNTED = 100_000
# At most this many bar lengths per bar (bars of 2.4 hours a day, every
# day): 10**6 bar lengths take 0.25 s and 72 MB to count.
_MOST_BAR_LENGTHS_PER_BAR = 10


@dataclasses.dataclass(frozen=True)
class _BarTimes:
    """The constructor's bar times (UTC ns) after ``after_ns``, every one up to ``through_ns``."""

    after_ns: int
    through_ns: int
    times_ns: np.ndarray


# Per factor; a factor's rule, zone, hours and weekday setting never change.
_bar_times_of = weakref.WeakKeyDictionary()


@dataclasses.dataclass(frozen=True)
class _LeftOut:
    """What a block leaves out or keeps unlike the constructor: the bars it
    would have filled and the new rows on a weekend it would have dropped
    (UTC ns), and the block's newest row. Its length is what there is to warn
    of, which is all that update() asks of it."""

    filled_ns: np.ndarray
    weekend_ns: np.ndarray
    newest_ns: int

    def __len__(self):
        return len(self.filled_ns) + len(self.weekend_ns)


def unfilled_bar_times(factor, last_ns, new_ns, latest_ns):
    """What the new rows at ``new_ns`` (UTC ns, rising, none after
    ``latest_ns``) leave out or keep unlike the constructor after the
    factor's last bar ``last_ns``, for ``warn_unfilled``, and whether all the
    bars it would have filled were counted."""
    filled_ns, all_counted, on_the_bars = _unfilled(factor, last_ns, new_ns, latest_ns)
    # Rows on the constructor's bar times are on none of the weekend days it drops.
    weekend_ns = new_ns[:0] if on_the_bars else _weekend_rows(factor, new_ns)
    return _LeftOut(filled_ns, weekend_ns, int(new_ns[-1])), all_counted


def _unfilled(factor, last_ns, new_ns, latest_ns):
    """The times of the bars that the constructor would have filled, whether
    all of them were counted, and whether the rows stand on its bar times."""
    newest_ns = int(new_ns[-1])
    bar_ns = int(factor._resolution_in_mins) * _MINUTE_NS
    counted_until_ns = last_ns + _bars_counted(factor, len(new_ns)) * bar_ns
    if newest_ns > counted_until_ns:
        # A row at the limit counts there: the rows of a bar are summed.
        counted = new_ns[new_ns <= counted_until_ns]
        times_ns = np.concatenate(([last_ns], counted, [counted_until_ns]))
        rows = np.concatenate((np.ones(1 + len(counted)), [0.0]))
        return _filled(factor, last_ns, times_ns, rows), False, False
    bar_times = _bar_times_of.get(factor)
    if bar_times is None or bar_times.after_ns > last_ns or bar_times.through_ns < newest_ns:
        through_ns = min(newest_ns + _BARS_AHEAD * bar_ns, latest_ns)
        times_ns = _row_counts(factor, np.array([last_ns, through_ns], dtype=np.int64), np.zeros(2)).index.asi8
        bar_times = _BarTimes(last_ns, through_ns, times_ns[times_ns > last_ns])
        _bar_times_of[factor] = bar_times
    start, end = np.searchsorted(bar_times.times_ns, (last_ns, newest_ns), side="right")
    if end - start == len(new_ns) and np.array_equal(bar_times.times_ns[start:end], new_ns):
        return bar_times.times_ns[:0], True, True  # a row at every bar time: nothing to fill
    times_ns = np.concatenate(([last_ns], new_ns))
    return _filled(factor, last_ns, times_ns, np.ones(len(times_ns))), True, False


def _bars_counted(factor, n_rows):
    """How many bar lengths after the last bar are counted: the rows' own and
    ``_MOST_BARS_COUNTED`` more, each as long as the factor's own bars take
    per bar (in whole numbers: exact at any count)."""
    n_bars = int(factor._datetime_length)
    bars = n_rows + _MOST_BARS_COUNTED
    if n_bars < 2:
        return bars
    times = factor._data_datetime_array
    span_ns = int(times[n_bars - 1].astype(np.int64)) - int(times[0].astype(np.int64))
    bar_ns = int(factor._resolution_in_mins) * _MINUTE_NS
    bar_lengths = -(-span_ns * bars // ((n_bars - 1) * bar_ns))
    return min(max(bars, bar_lengths), _MOST_BAR_LENGTHS_PER_BAR * bars)


def _weekend_rows(factor, new_ns):
    """The rows on a Saturday or Sunday in the frame's zone, which the
    constructor drops for a factor that trades on weekdays only."""
    if not factor._trades_only_on_weekdays:
        return new_ns[:0]
    days = _local_times(factor, new_ns).day_of_week.to_numpy()
    return new_ns[days > 4]


def warn_unfilled(factor, left_out, all_counted):
    """The WARNINGs of what ``unfilled_bar_times`` found, said once the block is appended."""
    rebuild = REBUILD_CALL % (factor._universe_name, factor._resolution_in_mins, factor._trading_hours,
                              factor._trades_only_on_weekdays)
    filled_ns, weekend_ns = left_out.filled_ns, left_out.weekend_ns
    if len(filled_ns):
        logger.warning(
            UNFILLED_HOLES,
            "" if all_counted else "at least ",
            len(filled_ns),
            "" if len(filled_ns) == 1 else "s",
            factor._resolution_in_mins,
            ", weekdays only" if factor._trades_only_on_weekdays else "",
            pd.Timestamp(int(filled_ns[0]), unit="ns"),
            pd.Timestamp(left_out.newest_ns, unit="ns"),
            rebuild,
        )
    if len(weekend_ns):
        logger.warning(
            WEEKEND_BARS,
            len(weekend_ns),
            "" if len(weekend_ns) == 1 else "s",
            factor._raw_OHCLV_dataframe.index.tz,
            pd.Timestamp(int(weekend_ns[0]), unit="ns"),
            "it" if len(weekend_ns) == 1 else "them",
            rebuild,
        )


def _filled(factor, last_ns, times_ns, rows):
    counts = _row_counts(factor, times_ns, rows)
    bar_times_ns = counts.index.asi8
    return bar_times_ns[(counts.to_numpy() == 0.0) & (bar_times_ns > last_ns)]


def _row_counts(factor, times_ns, counts):
    """The constructor's bars over rows at ``times_ns`` (UTC ns, rising) that
    count ``counts``: what the rows of each kept bar count, by bar time (UTC)."""
    rows = _local_times(factor, times_ns)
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


def _local_times(factor, times_ns):
    """UTC ns as times of the frame's zone, in which the constructor's bars and days lie."""
    rows = pd.DatetimeIndex(np.asarray(times_ns, dtype=np.int64).view("datetime64[ns]"))
    return rows.tz_localize("UTC").tz_convert(factor._raw_OHCLV_dataframe.index.tz)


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
