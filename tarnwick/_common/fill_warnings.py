"""A warning about the missing values that forming bars fills, skips or cuts.

A bar whose rows all miss a price takes the last price before it, and one whose
rows all miss the volume counts zero volume; a missing value beside others in
its bar is skipped by the aggregation; the rows before every price column has
a value (the head of an outer join of securities that start on different
days) are cut. All three are the factor's documented cleaning, but none
should happen unseen.
"""

from __future__ import annotations

import logging

import pandas as pd

from tarnwick._common.logs import PACKAGE_LOGGER_NAME

logger = logging.getLogger(PACKAGE_LOGGER_NAME)

# Columns named in the warning; a wide universe is summed up after these.
NAMED_COLUMNS = 10


def _plural(count: int, word: str) -> str:
    return "%d %s%s" % (count, word, "" if count == 1 else "s")


def without_any_value(frame: pd.DataFrame) -> str:
    """The columns of ``frame`` that hold no value in any row, in words ("column
    X_close holds no value at all"); empty when there are none or no rows. One
    such price column leaves no bar with every price, so every row is cut."""
    if frame.empty:
        return ""
    empty = [label for label, none in frame.isna().all().items() if none]
    if not empty:
        return ""
    named = ", ".join(str(label) for label in empty[:NAMED_COLUMNS])
    if len(empty) > NAMED_COLUMNS:
        named += " and %d more" % (len(empty) - NAMED_COLUMNS)
    if len(empty) == 1:
        return "column %s holds no value at all" % named
    return "columns %s hold no value at all" % named


def warn_filled_values(frame: pd.DataFrame, rule: str, first_bar, bar_times: pd.DatetimeIndex) -> None:
    """One WARNING, when anything was filled, skipped or cut: how many bar
    values of which columns were filled in the bars kept (``bar_times``, after
    the trading-hours and weekday filters), how many missing cells were skipped
    because other rows of their bar hold the column's value, and how many
    leading rows lie before ``first_bar``, the first bar at which every price
    column has a value (None: no such bar, and then which columns hold no
    value at all).

    ``frame`` is the frame the bars were formed from with ``rule``: a bar's
    value is filled only where every row of its bin misses it, as the
    aggregation skips missing values."""
    index = frame.index.as_unit("ns")
    cut = len(index) if first_bar is None else int((index < first_bar).sum())
    missing = frame.isna().set_axis(index, axis=0)
    filled = skipped = pd.Series(0, index=frame.columns)
    if missing.to_numpy().any() and len(bar_times):
        if not index.is_monotonic_increasing:
            missing = missing.sort_index(kind="stable")
        bins = missing.resample(rule)
        kept = bar_times.as_unit("ns")
        missing_per_bar = bins.sum().reindex(kept, fill_value=0)
        rows_per_bar = bins.size().reindex(kept, fill_value=0)
        # Bars without rows are the holes, warned about on their own.
        wholly_missing = missing_per_bar.eq(rows_per_bar, axis=0) & (rows_per_bar > 0).to_numpy()[:, None]
        filled = wholly_missing.sum()
        skipped = missing_per_bar.where(~wholly_missing, 0).sum()
    filled = filled[filled > 0]
    parts = []
    if len(filled):
        named = ", ".join("%s %d" % (label, count) for label, count in filled.iloc[:NAMED_COLUMNS].items())
        if len(filled) > NAMED_COLUMNS:
            rest = filled.iloc[NAMED_COLUMNS:]
            named += " and %s more with %s" % (_plural(len(rest), "column"), _plural(int(rest.sum()), "value"))
        parts.append(
            "%s filled when the bars were formed (a bar whose rows all miss a price takes the last price before "
            "it, one whose rows all miss the volume counts zero volume), by column: %s"
            % (_plural(int(filled.sum()), "missing bar value"), named)
        )
    if int(skipped.sum()):
        parts.append(
            "%s skipped when the bars were formed: other rows of their bars hold the column's value"
            % _plural(int(skipped.sum()), "missing cell")
        )
    if cut:
        where = "every row" if first_bar is None else "before %s" % first_bar
        cut_part = "the first %s of the frame (%s) cut: not every price column has a value there" % (
            _plural(cut, "row"), where)
        # A price column without any value cuts every row: say which.
        empty = without_any_value(frame) if first_bar is None else ""
        parts.append(cut_part + (", and " + empty if empty else ""))
    if parts:
        logger.warning("The frame's missing values: %s", "; ".join(parts))
