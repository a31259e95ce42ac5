"""Cleaning of the constructor's OHLCV frame into the factor's bars.

Rows that repeat an earlier row of the same time in every value are dropped,
the frame is resampled to ``resolution_in_mins`` (open first, high max, low
min, close last, volume summed; empty bins carry the last prices), and the
bars outside the trading hours (below daily bars) and on weekends (where
asked) are left out. The data warnings of construction (duplicated times,
upsampling, filled holes and values, values update() would refuse) are
given here.
"""

import logging

import numpy as np
import pandas as pd

from tarnwick._common.fill_warnings import warn_filled_values
from tarnwick._common.logs import PACKAGE_LOGGER_NAME
from tarnwick._common.numeric_columns import float_columns
from tarnwick._common.timestamp_warnings import warn_duplicated_timestamps, warn_filled_holes, warn_upsampling
from tarnwick.factors.technical._bar_values import refused_values

logger = logging.getLogger(PACKAGE_LOGGER_NAME)

# How a bin of finer bars becomes one bar, by column suffix.
_SUFFIX_AGGREGATIONS = (
    ("_open", "first"),
    ("_high", "max"),
    ("_low", "min"),
    ("_close", "last"),
    ("_volume", "sum"),
)
_PRICE_FIELDS = ("_open", "_high", "_close", "_low")


def _column_aggregations(columns):
    aggregations, unknown = [], []
    for label in columns:
        text = str(label)
        for suffix, how in _SUFFIX_AGGREGATIONS:
            if text.endswith(suffix):
                break
        else:
            if any(field in text for field in _PRICE_FIELDS):
                how = "last"
            elif "_volume" in text:
                how = "sum"
            else:
                how = None
                unknown.append(label)
        aggregations.append(how)
    if unknown:
        raise KeyError("%r not in index: no price or volume suffix" % (unknown,))
    return aggregations


def _ns_indexed(frame):
    index = frame.index
    if not index.is_monotonic_increasing:
        frame = frame.sort_index(kind="stable")
        index = frame.index
    return frame.set_axis(index.as_unit("ns"), axis=0)


def resample_bars(frame, rule, keep_empty_bins=True):
    """Bars of ``rule`` from finer bars: open first, high max, low min, close last,
    volume summed. Empty bins carry the last prices and zero volume, or are
    dropped with ``keep_empty_bins=False``; bars before every price has a
    value are dropped. Columns stay in the frame's order."""
    frame = _ns_indexed(frame)
    aggregations = _column_aggregations(frame.columns)
    pieces, order = [], []
    for how in ("first", "max", "min", "last", "sum"):
        positions = [i for i, h in enumerate(aggregations) if h == how]
        if not positions:
            continue
        resampler = frame.iloc[:, positions].resample(rule)
        pieces.append(resampler.sum(min_count=0) if how == "sum" else getattr(resampler, how)())
        order.extend(positions)
    bars = pd.concat(pieces, axis=1).iloc[:, np.argsort(order, kind="stable")]
    if not keep_empty_bins:
        rows_per_bin = pd.Series(1, index=frame.index).resample(rule).sum(min_count=0)
        bars = bars[rows_per_bin.to_numpy() > 0]
    return bars.ffill().dropna(how="any")


def resampling_rule(resolution_in_mins):
    # Daily bars are local calendar days, so a DST change never moves a date.
    return "D" if resolution_in_mins == 1440 else "%dmin" % resolution_in_mins


def identical_repeats(frame):
    """Flags of the rows that repeat an earlier row of the same time in every
    value (missing matching missing), as where two overlapping downloads are
    joined: merged with it, their volume would count twice."""
    if not frame.index.has_duplicates:
        return np.zeros(len(frame), dtype=bool)
    # Positions for labels: the time becomes one more column whatever the labels are.
    keyed = frame.set_axis(range(frame.shape[1]), axis=1).rename_axis(None).reset_index()
    return keyed.duplicated(keep="first").to_numpy()


def clean_dataframe(self, raw_OHCLV_dataframe, resolution_in_mins, trading_hours, trades_only_on_weekdays):
    numeric = float_columns(raw_OHCLV_dataframe)
    repeats = identical_repeats(numeric)
    warn_duplicated_timestamps(raw_OHCLV_dataframe.index, int(repeats.sum()))
    if repeats.any():
        numeric = numeric[~repeats]
    warn_upsampling(raw_OHCLV_dataframe.index, resolution_in_mins)
    rule = resampling_rule(resolution_in_mins)
    clean = resample_bars(numeric, rule)
    first_complete_bar = clean.index[0] if len(clean) else None
    if resolution_in_mins != 1440:
        wall_clock_times = clean.index.tz_localize(None).to_numpy()
        trading_time_boolean_mask = getattr(self, "__filter_trading_hours")(wall_clock_times, trading_hours)
        clean = clean[trading_time_boolean_mask]
    if trades_only_on_weekdays:
        clean = clean[clean.index.day_of_week <= 4]
    # After the filters: a night or a weekend outside the trading times is no hole.
    warn_filled_holes(numeric.index, clean.index, rule, resolution_in_mins)
    warn_filled_values(numeric, rule, first_complete_bar, clean.index)
    return clean


def warn_values_update_refuses(bar_times, matrix, column_names):
    """One WARNING naming the first bar (its time and column), and how many
    bars, that hold a value update() refuses in a new bar; the constructor
    keeps them. ``matrix``: the bars' values, a row a bar."""
    count, first = refused_values(matrix, column_names)
    if not count:
        return
    row, column = first
    logger.warning(
        "%d bar%s of the frame hold an open, high or low price of 0 or below, a negative volume or an infinite "
        "value, which update() refuses in a new bar; the first, at %s, holds %r in column %r. The factor keeps "
        "them as given",
        count,
        "" if count == 1 else "s",
        bar_times[row],
        float(matrix[row, column]),
        str(column_names[column]),
    )
