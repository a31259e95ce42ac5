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


def warn_duplicated_timestamps(index: pd.DatetimeIndex) -> None:
    """One WARNING naming how many rows repeat an earlier row's time, and the first such time."""
    duplicated = index.duplicated()
    count = int(duplicated.sum())
    if count:
        logger.warning(
            "The frame holds %d duplicated timestamps (rows repeating an earlier row's time), the first "
            "at %s; the rows of one time are merged into one bar",
            count,
            index[duplicated][0],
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
