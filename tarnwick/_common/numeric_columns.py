"""Market data as float64 columns: numbers held as text are converted, anything else refused.

A CSV column with one stray cell comes in as text; resampled as text its highs and
lows are compared as strings and its volumes are concatenated, so every column is
made float64 before any bar is formed.
"""

from __future__ import annotations

import numpy as np
import pandas as pd
from pandas.api.types import infer_dtype

NOT_NUMBERS = "OHLCV columns must hold prices and volumes as numbers"
NOT_A_NUMBER = "Column %r holds %r at %s, which is not a number; " + NOT_NUMBERS

# Text and object columns are parsed; integer and other float columns are cast.
_TEXT_KINDS = "OSU"
_NUMBER_KINDS = "iuf"
# Inferred contents of an object column that cannot hide a boolean or a complex number.
_ONLY_REAL_NUMBERS_OR_TEXT = frozenset(("string", "floating", "integer", "mixed-integer-float", "decimal", "empty"))


def float_columns(frame: pd.DataFrame) -> pd.DataFrame:
    """``frame`` with every column float64; the frame itself when all already are.

    Missing values stay missing. A boolean column (True would pass as a price of 1),
    a value that does not read as a number and a column of another kind (dates,
    durations, complex numbers) raise an exception naming the column.
    """
    converted = {}
    for position, (label, column) in enumerate(frame.items()):
        if column.dtype == np.float64:
            continue
        kind = column.dtype.kind
        if kind == "b":
            raise Exception("Column %r holds booleans; %s" % (label, NOT_NUMBERS))
        if kind in _NUMBER_KINDS:
            converted[position] = column.to_numpy(dtype=np.float64, na_value=np.nan)
        elif kind in _TEXT_KINDS:
            converted[position] = _numbers_from_text(label, column)
        else:
            raise Exception("Column %r holds %s values, not numbers; %s" % (label, column.dtype, NOT_NUMBERS))
    if not converted:
        return frame
    # By position: labels may repeat.
    matrix = np.column_stack([
        converted[position] if position in converted else frame.iloc[:, position].to_numpy()
        for position in range(frame.shape[1])
    ])
    return pd.DataFrame(matrix, index=frame.index, columns=frame.columns)


def _numbers_from_text(label, column: pd.Series) -> np.ndarray:
    values = column.astype(object)
    if infer_dtype(values, skipna=True) not in _ONLY_REAL_NUMBERS_OR_TEXT:
        # Booleans would read as 0 and 1, complex numbers lose their imaginary part.
        for what, types in (("the boolean", (bool, np.bool_)), ("the complex number", (complex, np.complexfloating))):
            found = np.fromiter((isinstance(v, types) for v in values), dtype=bool, count=len(values))
            if found.any():
                where = int(np.argmax(found))
                raise Exception(
                    "Column %r holds %s %r at %s; %s"
                    % (label, what, values.iloc[where], column.index[where], NOT_NUMBERS)
                )
    numbers, where = _parsed(values)
    if where is not None:
        raise Exception(NOT_A_NUMBER % (label, values.iloc[where], column.index[where]))
    return numbers.to_numpy(dtype=np.float64, na_value=np.nan)


def _parsed(values: pd.Series):
    """The values as numbers (missing where they do not read as one), and the
    position of the first that is no number, None when all are."""
    numbers = pd.to_numeric(values, errors="coerce")
    for where in np.flatnonzero((numbers.isna() & values.notna()).to_numpy()):
        # Text such as "nan" is a missing value written out, not a fault.
        if not _reads_as_nan(values.iloc[where]):
            return numbers, int(where)
    return numbers, None


def first_value_not_a_number(frame: pd.DataFrame) -> str | None:
    """Where ``frame`` first holds a value that reads as no number, column by
    column, in float_columns' words; None when there is none. For a conversion
    error that names the value but neither its column nor its time."""
    for label, column in frame.items():
        if column.dtype.kind in _TEXT_KINDS:
            values = column.astype(object)
            where = _parsed(values)[1]
            if where is not None:
                return NOT_A_NUMBER % (label, values.iloc[where], column.index[where])
    return None


def _reads_as_nan(value) -> bool:
    try:
        return bool(np.isnan(float(value)))
    except (TypeError, ValueError):
        return False
