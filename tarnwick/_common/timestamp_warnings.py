"""Warnings about a frame's timestamps that resampling would otherwise hide.

Resampling merges rows of one time into one bar and fills a finer grid with
copies of the last prices; both are legitimate, but neither should happen unseen.
"""

from __future__ import annotations

import logging

import numpy as np
import pandas as pd

from tarnwick._common.logs import PACKAGE_LOGGER_NAME

logger = logging.getLogger(PACKAGE_LOGGER_NAME)

_NS_PER_MINUTE = 60 * 10**9


def warn_duplicated_timestamps(index: pd.DatetimeIndex, identical: int = 0) -> None:
    """One WARNING naming how many rows repeat an earlier row's time, and the first such time;
    and how many of them (``identical``) repeat such a row in every value and are counted once."""
    duplicated = index.duplicated()
    count = int(duplicated.sum())
    if count:
        counted_once = ""
        if identical:
            counted_once = (
                "; %d of them repeat an earlier row of their time in every value (overlapping downloads "
                "joined?) and are counted once, their volume not added again" % identical
            )
        logger.warning(
            "The frame holds %d duplicated timestamps (rows repeating an earlier row's time), the first "
            "at %s; the rows of one time are merged into one bar%s",
            count,
            index[duplicated][0],
            counted_once,
        )


def warn_upsampling(index: pd.DatetimeIndex, resolution_in_mins: int) -> None:
    """One WARNING when the rows lie further apart (median spacing) than the bars asked for."""
    times_ns = np.unique(index.as_unit("ns").asi8)
    if len(times_ns) < 2:
        return
    spacing_ns = float(np.median(np.diff(times_ns)))
    factor = spacing_ns / (float(resolution_in_mins) * _NS_PER_MINUTE)
    if factor > 1.0:
        logger.warning(
            "The frame's rows are %s apart (median) but resolution_in_mins is %d: the bars are being "
            "upsampled %.4g-fold, each added bar carrying the last prices and zero volume",
            pd.Timedelta(int(spacing_ns), unit="ns"),
            resolution_in_mins,
            factor,
        )


def warn_filled_holes(index: pd.DatetimeIndex, bar_times: pd.DatetimeIndex, rule: str, resolution_in_mins: int) -> None:
    """One WARNING naming the holes between the frame's rows that resampling to
    ``rule`` fills with bars, counting only the filled bars among ``bar_times``
    (the bars kept after the trading-hours and weekday filters): how many holes,
    and the longest with the rows either side of it.

    The median spacing that the upsampling warning looks at hides a single
    long hole, such as a month without rows in a daily series.
    """
    times = index.as_unit("ns").sort_values()
    rows_per_bin = pd.Series(1, index=times).resample(rule).sum(min_count=0)
    filled = bar_times[rows_per_bin.reindex(bar_times).to_numpy() == 0]
    if len(filled) == 0:
        return
    row_times_ns = np.unique(times.asi8)
    # A filled bar lies strictly between two rows: the hole is the gap that holds it.
    after = np.unique(np.searchsorted(row_times_ns, filled.as_unit("ns").asi8, side="left"))
    gaps_ns = row_times_ns[after] - row_times_ns[after - 1]
    longest = int(np.argmax(gaps_ns))

    def local(time_ns):
        return pd.Timestamp(int(time_ns), unit="ns", tz="UTC").tz_convert(index.tz)

    logger.warning(
        "Resampling to resolution_in_mins %d fills %d hole%s longer than a bar between the frame's rows, with "
        "%d bar%s in all that carry the last prices and zero volume; the longest, %s, lies between the rows at "
        "%s and %s",
        resolution_in_mins,
        len(after),
        "" if len(after) == 1 else "s",
        len(filled),
        "" if len(filled) == 1 else "s",
        pd.Timedelta(int(gaps_ns[longest]), unit="ns"),
        local(row_times_ns[after[longest] - 1]),
        local(row_times_ns[after[longest]]),
    )
