"""Appending newly arrived bars to a constructed factor."""

import numpy as np
import pandas as pd
import pytest

from tarnwick.factors.technical.solvane import PairsTradingSerialCointegrationFactor as Factor
from tarnwick.synthetic import make_ohlcv_frame
from trading_params import add_best_trial

NOT_A_FRAME = "New row of data is not a pd.core.frame.DataFrame object"
WIDTH = "New row of data does not have the same column length as the dataframe initialised"
NO_DATETIME = "New row of data does not have a datetime index"
TOO_EARLY = "Datetime of new row of data is before the latest datetime already recorded"
ZONE_AWARE = (
    "New row of data has a time-zone-aware index (%s); update takes a zone-less index in UTC, as the factor "
    'holds its bar times: convert it with frame.tz_convert("UTC").tz_localize(None)'
)

N_CONSTRUCTED = 300


def frames(n_new=5):
    """A factor's frame and the bars that arrive after it, zone-less UTC."""
    full = make_ohlcv_frame(n_securities=3, n_bars=N_CONSTRUCTED + n_new, n_cointegrated_pairs=1, seed=4)
    new = full.iloc[N_CONSTRUCTED:].copy()
    new.index = new.index.tz_convert("UTC").tz_localize(None)
    return full.iloc[:N_CONSTRUCTED], new


def make_factor(frame):
    return Factor("live", frame, 1440, [], True)  # weekday bars, as generated


def state(factor):
    return (
        factor._datetime_length,
        factor._data_datetime_array.copy(),
        factor._data_matrix.copy(),
        factor._close_columns_only_data_matrix_array.copy(),
        factor._raw_positions_matrix_array.copy(),
    )


def assert_unchanged(factor, before):
    after = state(factor)
    assert after[0] == before[0]
    for old, new in zip(before[1:], after[1:]):
        np.testing.assert_array_equal(old, new)


def test_appends_rows_in_the_stored_column_order():
    frame, new = frames()
    factor = make_factor(frame)
    factor._raw_positions_matrix_array[:] = 7.0  # a run wrote positions
    shuffled = new[list(reversed(new.columns))]
    assert factor.update(shuffled) is None

    total = N_CONSTRUCTED + len(new)
    assert factor._datetime_length == total
    for array in (factor._data_datetime_array, factor._data_matrix,
                  factor._close_columns_only_data_matrix_array, factor._raw_positions_matrix_array):
        assert len(array) == total
    np.testing.assert_array_equal(factor._data_datetime_array[-len(new):], new.index.to_numpy())
    clean = factor.get_clean_dataframe()
    np.testing.assert_array_equal(clean.iloc[-len(new):].to_numpy(), new[clean.columns].to_numpy())
    closes = new[[name + "_close" for name in factor._securities_names_list]].to_numpy()
    np.testing.assert_array_equal(factor._close_columns_only_data_matrix_array[-len(new):], closes)
    assert (factor._raw_positions_matrix_array[-len(new):] == 0.0).all()
    assert (factor._raw_positions_matrix_array[:N_CONSTRUCTED] == 7.0).all()


# A missing value is stored as NaN whatever kind of column holds it: pandas'
# nullable columns (text read from a CSV, nullable integers) mark it pd.NA.
@pytest.mark.parametrize("dtype, missing", [
    (np.float64, np.nan),
    ("string", pd.NA),
    ("Float64", pd.NA),
    ("Int64", pd.NA),
    (object, None),
])
def test_missing_values_are_stored_as_they_come(dtype, missing):
    frame, new = frames()
    factor = make_factor(frame)
    if dtype == "Int64":
        new["SEC00_volume"] = new["SEC00_volume"].round()
    new = new.astype({"SEC00_volume": dtype})
    new.iloc[1, new.columns.get_loc("SEC00_volume")] = missing
    factor.update(new)
    column = list(factor._data_column_names_array).index("SEC00_volume")
    assert np.isnan(factor._data_matrix[N_CONSTRUCTED + 1, column])
    assert not np.isnan(np.delete(factor._data_matrix[N_CONSTRUCTED:, column], 1)).any()


def bad_blocks():
    _, new = frames()
    extra = new.assign(extra=1.0)
    integer_index = new.reset_index(drop=True)
    aware = new.tz_localize("UTC")
    renamed = new.rename(columns={"SEC00_open": "SEC09_open"})
    shuffled_times = new.iloc[[0, 2, 1, 3, 4]]
    repeated_time = new.set_axis(new.index[[0, 1, 1, 3, 4]])
    bad_close = new.copy()
    bad_close.iloc[2, bad_close.columns.get_loc("SEC01_close")] = 0.0
    text_price = new.astype(object)
    text_price.iloc[3, 0] = "n/a"
    return [
        ("none", None, Exception, NOT_A_FRAME),
        ("series", new.iloc[:, 0], Exception, NOT_A_FRAME),
        ("width", extra, Exception, WIDTH + ": 16 columns given for the factor's 15; missing: none; "
                                            "unknown columns: 'extra'"),
        ("a-column-missing", new.drop(columns="SEC01_close"), Exception,
         WIDTH + ": 14 columns given for the factor's 15; missing: 'SEC01_close'; unknown columns: none"),
        ("one-renamed-one-missing", new.drop(columns="SEC02_low").rename(columns={"SEC00_open": "SEC00_Open"}),
         Exception, WIDTH + ": 14 columns given for the factor's 15; missing: 'SEC00_open', 'SEC02_low'; "
                            "unknown columns: 'SEC00_Open'"),
        ("index", integer_index, Exception, NO_DATETIME),
        ("zone-aware", aware, TypeError, ZONE_AWARE % "UTC"),
        ("zone-aware-elsewhere", new.tz_localize("UTC").tz_convert("Asia/Singapore"), TypeError,
         ZONE_AWARE % "Asia/Singapore"),
        ("empty", new.iloc[:0], IndexError, "New row of data holds no rows; pass at least one new bar"),
        ("renamed", renamed, KeyError,
         "New row of data has no column 'SEC00_open' (1 of the factor's 15 columns missing; "
         "unknown columns: 'SEC09_open')"),
        ("all-renamed", new.add_prefix("X"), KeyError,
         "New row of data has no column 'SEC00_open', 'SEC00_high', 'SEC00_low', 'SEC00_close', 'SEC00_volume' "
         "and 10 more (15 of the factor's 15 columns missing; unknown columns: 'XSEC00_open'"),
        ("out-of-order", shuffled_times, Exception, TOO_EARLY),
        ("repeated", repeated_time, Exception, TOO_EARLY),
        ("zero-close", bad_close, Exception, "SEC01"),
        ("text", text_price, ValueError, None),
    ]


@pytest.mark.parametrize("case", bad_blocks(), ids=lambda case: case[0])
def test_bad_blocks_change_nothing(case):
    _, block, error, message = case
    frame, _ = frames()
    factor = make_factor(frame)
    before = state(factor)
    with pytest.raises(error) as excinfo:
        factor.update(block)
    if message is not None:
        assert message in str(excinfo.value.args[0])
    assert_unchanged(factor, before)


def with_text(block, row, label, text, dtype=object):
    block = block.astype({label: dtype})
    block.iloc[row, block.columns.get_loc(label)] = text
    return block


# numpy's words name only the value: the column and the bar time follow them, as construction says them.
@pytest.mark.parametrize("make_block, label, row, text", [
    (lambda new: with_text(new, 2, "SEC01_close", "oops"), "SEC01_close", 2, "oops"),
    (lambda new: with_text(new[list(reversed(new.columns))], 4, "SEC00_volume", "1,5"), "SEC00_volume", 4, "1,5"),
    (lambda new: with_text(new, 0, "SEC02_high", "n/a", dtype="string"), "SEC02_high", 0, "n/a"),
], ids=["close", "volume-of-a-shuffled-block", "string-column"])
def test_a_value_that_is_no_number_is_refused_naming_its_column_and_time(make_block, label, row, text):
    frame, new = frames()
    factor = make_factor(frame)
    before = state(factor)
    with pytest.raises(ValueError) as excinfo:
        factor.update(make_block(new))
    message = str(excinfo.value)
    assert repr(text) in message.partition(". Column")[0]  # numpy's own words come first
    assert message.endswith(". Column %r holds %r at %s, which is not a number; OHLCV columns must hold prices and "
                            "volumes as numbers" % (label, text, new.index[row]))
    assert_unchanged(factor, before)


def test_same_block_twice_and_a_bar_at_the_last_time():
    frame, new = frames()
    factor = make_factor(frame)
    factor.update(new)
    before = state(factor)
    with pytest.raises(Exception, match=TOO_EARLY):
        factor.update(new)
    with pytest.raises(Exception, match=TOO_EARLY):
        factor.update(new.iloc[-1:])
    assert_unchanged(factor, before)


LATEST = ": the first new bar is at %s, the latest recorded bar at %s (UTC); a new bar must come after it, one at " \
         "the same time is refused too"
LATER_ROW = ": new row %d at %s is not after new row %d at %s; the new rows' times must rise"
# A bar before the latest one: the place the factor passed, and how to fill it.
PASSED = (
    "; the factor has moved past %s: update() appends only after its latest bar, so a bar before it (one that a "
    "WARNING said a block left out, given after the bar after it) goes in only by building the factor again on the "
    "whole frame that holds it: PairsTradingSerialCointegrationFactor(universe_name, whole_frame, ...), with the "
    "arguments it was built with"
)


@pytest.mark.parametrize("block_of, detail", [
    (lambda new: new, lambda new: LATEST % (new.index[0], new.index[-1]) + PASSED % new.index[0]),
    (lambda new: new.iloc[-1:], lambda new: LATEST % (new.index[-1], new.index[-1])),
    (lambda new: new.iloc[[2, 4]].set_axis(new.index[[2, 3]]),
     lambda new: LATEST % (new.index[2], new.index[-1]) + PASSED % new.index[2]),
], ids=["same-block-again", "at-the-last-time", "before-the-last-time"])
def test_a_bar_not_after_the_last_one_is_refused_naming_both_times(block_of, detail):
    frame, new = frames()
    factor = make_factor(frame)
    factor.update(new)
    with pytest.raises(Exception) as excinfo:
        factor.update(block_of(new))
    assert str(excinfo.value) == TOO_EARLY + detail(new)


@pytest.mark.parametrize("rows, row", [([0, 1, 1, 3], 2), ([0, 2, 1, 3], 2), ([0, 1, 2, 2], 3)],
                         ids=["repeated", "backwards", "repeated-last"])
def test_a_new_row_not_after_the_one_before_is_refused_naming_both(rows, row):
    frame, new = frames()
    factor = make_factor(frame)
    block = new.iloc[:4].set_axis(new.index[rows])
    with pytest.raises(Exception) as excinfo:
        factor.update(block)
    assert str(excinfo.value) == TOO_EARLY + LATER_ROW % (row, new.index[rows[row]], row - 1, new.index[rows[row - 1]])


def test_zone_aware_block_is_accepted_once_converted():
    frame, new = frames()
    factor = make_factor(frame)
    aware = new.tz_localize("UTC").tz_convert("America/New_York")
    with pytest.raises(TypeError):
        factor.update(aware)
    factor.update(aware.tz_convert("UTC").tz_localize(None))
    assert factor._datetime_length == N_CONSTRUCTED + len(new)


def test_call_forms():
    frame, new = frames()
    factor = make_factor(frame)
    with pytest.raises(Exception, match=NOT_A_FRAME):
        factor.update()
    with pytest.raises(TypeError):
        factor.update(new, new)
    with pytest.raises(TypeError):
        factor.update(new_rows=new)
    factor.update(new_dataframe_of_data=new)
    assert factor._datetime_length == N_CONSTRUCTED + len(new)


MISSING_TIME = (
    'New row of data has no time at new row %d of %d (NaT, what pd.to_datetime(..., errors="coerce") gives for a '
    "time it cannot read)%s; every new bar needs its time"
)
TOO_LATE = (
    "New row of data has a time too late for the factor: new row %d is at %s, after 2262-04-08 00:00:00 (UTC), the "
    "latest bar time it takes; its later calls form times up to a bar and two days after a bar, and pandas holds "
    "none after 2262-04-11 23:47:16.854775807"
)
STEP_ONLY = 10**9  # a rerun threshold beyond the new bar: predict steps the newest window alone


def timed(block, *times):
    return block.iloc[: len(times)].set_axis(pd.DatetimeIndex(times))


# NaT is what pd.to_datetime(..., errors="coerce") makes of a garbled time cell.
@pytest.mark.parametrize("block_of, message", [
    (lambda new: timed(new, pd.NaT), MISSING_TIME % (0, 1, "")),
    (lambda new: timed(new, new.index[0], pd.NaT), MISSING_TIME % (1, 2, ", after new row 0 at 2016-02-29 00:00:00")),
    (lambda new: timed(new, pd.NaT, new.index[1]), MISSING_TIME % (0, 2, "")),
    (lambda new: timed(new, "2262-04-11"), TOO_LATE % (0, "2262-04-11 00:00:00")),
    (lambda new: timed(new, new.index[0], "2262-04-09"), TOO_LATE % (1, "2262-04-09 00:00:00")),
    # Seconds reach beyond nanoseconds' range.
    (lambda new: new.iloc[:1].set_axis(pd.DatetimeIndex(["3000-01-01"]).as_unit("s")),
     TOO_LATE % (0, "3000-01-01 00:00:00")),
], ids=["nat-alone", "next-bar-then-nat", "nat-first", "far-future", "next-bar-then-far-future",
        "far-future-in-seconds"])
@pytest.mark.usefixtures("offline_in_tmp_dir")
def test_a_time_later_calls_cannot_carry_on_from_is_refused_and_the_factor_predicts_as_before(block_of, message):
    frame, new = frames()
    control = make_factor(frame)
    add_best_trial(control)
    control.predict()
    control.update(new.iloc[:1])
    expected = control.predict(return_arrays=True, number_of_minutes_away_before_needing_to_rerun=STEP_ONLY)

    factor = make_factor(frame)
    weights = factor.predict(return_arrays=True)
    before = state(factor)
    with pytest.raises(ValueError) as excinfo:
        factor.update(block_of(new))
    assert str(excinfo.value) == message
    assert_unchanged(factor, before)
    np.testing.assert_array_equal(factor.predict(return_arrays=True), weights)
    factor.update(new.iloc[:1])
    np.testing.assert_array_equal(
        factor.predict(return_arrays=True, number_of_minutes_away_before_needing_to_rerun=STEP_ONLY), expected)


@pytest.mark.usefixtures("offline_in_tmp_dir")
def test_the_latest_time_taken_leaves_predict_and_the_results_working():
    """pandas' latest time is 2262-04-11 23:47: a daily bar at 2262-04-08 still
    lets the results form their calendar days, one a day later is refused."""
    import matplotlib.pyplot as plt

    frame, new = frames()
    factor = make_factor(frame)
    add_best_trial(factor)
    factor.predict()
    factor.update(timed(new, "2262-04-08"))
    assert factor.predict().columns[0] == pd.Timestamp("2262-04-08")
    results = factor.get_full_backtest_results()
    assert not results.get_full_results().empty
    try:
        results.plot_full_results(False, True)
    finally:
        plt.close("all")
    with pytest.raises(ValueError, match="too late"):
        factor.update(timed(new, "2262-04-09"))
