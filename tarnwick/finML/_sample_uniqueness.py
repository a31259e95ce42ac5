"""Average uniqueness of overlapping samples, computed by the engine.

The bar times and the samples' bounds cross into the engine as int64 on one
basis: nanoseconds since the epoch (UTC instants for zone-aware times, wall
clock for zone-less ones) or plain integers. Everything that could make the
label-slice semantics ambiguous is refused here with a message naming the
argument.
"""

from __future__ import annotations

import numpy as np
import pandas as pd

from tarnwick._common.engine import _engine

BAR_TIMES_NAME = "complete_datetime_indices_array"
STARTS_NAME = "training_samples_start_datetime_array"
ENDS_NAME = "training_samples_end_datetime_array"

_ZONE_AWARE = "zone-aware times"
_ZONE_LESS = "zone-less times"
_INTEGERS = "integers"


def _datetime_index(name, array) -> pd.DatetimeIndex:
    try:
        index = pd.DatetimeIndex(array)
    except (TypeError, ValueError) as error:
        raise TypeError(
            "%s mixes zone-aware and zone-less times, or times of several zones (%s); "
            "convert them to one zone first" % (name, error)
        ) from None
    if index.hasnans:
        raise ValueError("%s holds a missing time (NaT)" % name)
    try:
        return index.as_unit("ns")
    except pd.errors.OutOfBoundsDatetime as error:
        raise ValueError("%s holds a time outside the nanosecond range: %s" % (name, error)) from None


def _as_int64(name, array):
    """(int64 array, basis) of one argument; basis None for an empty array."""
    if array is None:
        raise TypeError("%s is None; give a numpy array of times" % name)
    if array.ndim != 1:
        raise ValueError("%s must be one-dimensional, not %d-dimensional" % (name, array.ndim))
    if len(array) == 0:
        return np.empty(0, dtype=np.int64), None
    if array.dtype.kind == "M":
        return _datetime_index(name, array).asi8, _ZONE_LESS
    if array.dtype.kind in "iu" or (
        array.dtype.kind == "O" and pd.api.types.infer_dtype(array, skipna=False) == "integer"
    ):
        try:
            return np.asarray(array, dtype=np.int64), _INTEGERS
        except OverflowError:
            raise ValueError("%s holds an integer outside the int64 range" % name) from None
    if array.dtype.kind == "O" and pd.api.types.infer_dtype(array, skipna=True) in ("datetime", "datetime64"):
        index = _datetime_index(name, array)
        return index.asi8, (_ZONE_LESS if index.tz is None else _ZONE_AWARE)
    raise TypeError(
        "%s must hold times (datetime64 values or datetime objects) or integers, not %s"
        % (name, pd.api.types.infer_dtype(array, skipna=True) if array.dtype.kind == "O" else array.dtype)
    )


def _on_one_basis(named_arrays):
    """The int64 form of each (name, array), all on the same basis."""
    converted = [(name,) + _as_int64(name, array) for name, array in named_arrays]
    known = [(name, basis) for name, _, basis in converted if basis is not None]
    for name, basis in known[1:]:
        first_name, first_basis = known[0]
        if basis != first_basis:
            raise TypeError(
                "%s holds %s but %s holds %s: give both on the same basis"
                % (first_name, first_basis, name, basis)
            )
    return [values for _, values, _ in converted]


def average_uniqueness(complete_datetime_indices_array, training_samples_start_datetime_array,
                       training_samples_end_datetime_array):
    """Each sample's mean of 1 / concurrency over the bars of its span
    (``series.loc[start:end]``, both bounds included), float64, one per start."""
    starts_count = None if training_samples_start_datetime_array is None else len(
        training_samples_start_datetime_array)
    ends = training_samples_end_datetime_array
    if starts_count is not None and ends is not None and ends.ndim == 1:
        if len(ends) < starts_count:
            raise IndexError(
                "%s holds %d times, fewer than the %d of %s" % (ENDS_NAME, len(ends), starts_count, STARTS_NAME)
            )
        ends = ends[:starts_count]  # surplus ends are never read
    bar_times, starts, ends_int = _on_one_basis(
        [
            (BAR_TIMES_NAME, complete_datetime_indices_array),
            (STARTS_NAME, training_samples_start_datetime_array),
            (ENDS_NAME, ends),
        ]
    )
    if np.any(bar_times[1:] < bar_times[:-1]):
        raise ValueError("%s must be in ascending time order" % BAR_TIMES_NAME)
    uniqueness, first_empty = _engine.average_uniqueness(bar_times, starts, ends_int)
    if first_empty >= 0:
        raise ValueError(
            "sample %d covers no bar: its span from %s to %s holds no time of %s"
            % (first_empty, training_samples_start_datetime_array[first_empty], ends[first_empty], BAR_TIMES_NAME)
        )
    return uniqueness
