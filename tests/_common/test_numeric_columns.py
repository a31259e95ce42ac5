"""Market-data columns made float64: what converts, and that nothing else is touched."""

import decimal

import numpy as np
import pandas as pd
import pytest

from tarnwick._common.numeric_columns import float_columns

INDEX = pd.date_range("2024-01-01", periods=4, freq="D", tz="UTC")
NAN = np.nan


@pytest.mark.parametrize("column, expected", [
    (pd.Series(["1.5", " 2 ", "1e3", "-0.25"]), [1.5, 2.0, 1000.0, -0.25]),
    # Missing values, also written out as text, stay missing.
    (pd.Series(["1", None, "nan", "NaN"], dtype=object), [1.0, NAN, NAN, NAN]),
    (pd.Series(["1", None, "3", "4"], dtype="string"), [1.0, NAN, 3.0, 4.0]),
    (pd.Series([1, "2.5", 3.0, decimal.Decimal("4.5")], dtype=object), [1.0, 2.5, 3.0, 4.5]),
    (pd.Series([1, None, 3, 4], dtype="Int64"), [1.0, NAN, 3.0, 4.0]),
    (pd.Series([1, 2, 3, 2**40], dtype=np.int64), [1.0, 2.0, 3.0, 2.0**40]),
    (pd.Series([0.5, 1.5, NAN, 3.5], dtype=np.float32), [0.5, 1.5, NAN, 3.5]),
    (pd.Series(["1", "2", "1", "2"]).astype("category"), [1.0, 2.0, 1.0, 2.0]),
], ids=["text", "missing-text", "string-dtype", "mixed-objects", "nullable-int", "int64", "float32", "category"])
def test_number_columns_become_float64(column, expected):
    frame = pd.DataFrame({"A_close": column.set_axis(INDEX), "A_volume": np.arange(4.0)})
    converted = float_columns(frame)
    assert (converted.dtypes == np.float64).all()
    np.testing.assert_array_equal(converted["A_close"].to_numpy(), expected)
    pd.testing.assert_index_equal(converted.index, frame.index)
    assert frame["A_close"].dtype == column.dtype  # the frame given is left alone


def test_float_frame_is_returned_as_it_is():
    frame = pd.DataFrame({"A_close": [1.0, 2.0], "A_volume": [3.0, 4.0]}, index=INDEX[:2])
    assert float_columns(frame) is frame


def test_repeated_labels_keep_their_own_columns():
    frame = pd.DataFrame([["1", 2.0, "3"]], columns=["A_close", "A_close", "A_volume"], index=INDEX[:1])
    converted = float_columns(frame)
    assert list(converted.columns) == ["A_close", "A_close", "A_volume"]
    np.testing.assert_array_equal(converted.to_numpy(), [[1.0, 2.0, 3.0]])


@pytest.mark.parametrize("values, message", [
    ([1.0, np.True_, 2.0, 3.0], "Column 'A_close' holds the boolean np.True_ at 2024-01-02"),
    (["1", "2", "three", "4"], "Column 'A_close' holds 'three' at 2024-01-03"),
    ([1.0, 2.0, 3.0, complex(1, 1)], "Column 'A_close' holds the complex number (1+1j) at 2024-01-04"),
])
def test_first_value_that_is_no_number_is_named(values, message):
    frame = pd.DataFrame({"A_close": pd.Series(values, index=INDEX, dtype=object)})
    with pytest.raises(Exception) as excinfo:
        float_columns(frame)
    assert excinfo.value.args[0].startswith(message)
