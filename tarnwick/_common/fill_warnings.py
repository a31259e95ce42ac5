"""A warning about the missing values that forming bars fills or cuts.

A missing price takes the last price before it and a missing volume counts as
zero; the rows before every price column has a value (the head of an outer
join of securities that start on different days) are cut. All three are the
factor's documented cleaning, but none should happen unseen.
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


def warn_filled_values(frame: pd.DataFrame, rule: str, first_bar, bar_times: pd.DatetimeIndex) -> None:
    """One WARNING, when anything was filled or cut: how many missing cells of
    which columns lie in the bars kept (``bar_times``, after the trading-hours
    and weekday filters), and how many leading rows lie before ``first_bar``,
    the first bar at which every price column has a value (None: no such bar).

    ``frame`` is the frame the bars were formed from with ``rule``."""
    index = frame.index.as_unit("ns")
    cut = len(index) if first_bar is None else int((index < first_bar).sum())
    missing = frame.isna().set_axis(index, axis=0)
    filled = pd.Series(0, index=frame.columns)
    if missing.to_numpy().any() and len(bar_times):
        if not index.is_monotonic_increasing:
            missing = missing.sort_index(kind="stable")
        per_bar = missing.resample(rule).sum()
        filled = per_bar.reindex(bar_times.as_unit("ns"), fill_value=0).sum()
    filled = filled[filled > 0]
    parts = []
    if len(filled):
        named = ", ".join("%s %d" % (label, count) for label, count in filled.iloc[:NAMED_COLUMNS].items())
        if len(filled) > NAMED_COLUMNS:
            rest = filled.iloc[NAMED_COLUMNS:]
            named += " and %s more with %s" % (_plural(len(rest), "column"), _plural(int(rest.sum()), "cell"))
        parts.append(
            "%s filled when the bars were formed (a missing price takes the last price before it, a missing "
            "volume counts as zero), by column: %s" % (_plural(int(filled.sum()), "missing cell"), named)
        )
    if cut:
        where = "every row" if first_bar is None else "before %s" % first_bar
        parts.append(
            "the first %s of the frame (%s) cut: not every price column has a value there"
            % (_plural(cut, "row"), where)
        )
    if parts:
        logger.warning("The frame's missing values: %s", "; ".join(parts))
