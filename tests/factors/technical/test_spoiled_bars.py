"""A spoiled bar is refused wherever it would join a factor's bars: given to
update(), or carried by a pickled factor's added bars (edited, damaged or
written by other code); the constructor keeps such values with a WARNING."""

import copy
import logging
import os
import pickle

import numpy as np
import optuna
import pandas as pd
import pytest

from tarnwick.factors.technical import _fitting
from tarnwick.factors.technical._appended_bars import STATE_KEY
from tarnwick.factors.technical.solvane import PairsTradingSerialCointegrationFactor as Factor
from tarnwick.synthetic import make_ohlcv_frame
from trading_params import TRADING_PARAMS, add_best_trial

N_CONSTRUCTED = 300
N_ADDED = 5
STEP_ONLY = 10**9  # a rerun threshold beyond the new bars: predict steps the newest window alone


@pytest.fixture(scope="module")
def whole_frame():
    return make_ohlcv_frame(n_securities=3, n_bars=N_CONSTRUCTED + N_ADDED, n_cointegrated_pairs=1, seed=4)


@pytest.fixture(scope="module")
def added(whole_frame):
    """The bars that arrive after the constructor's, zone-less UTC."""
    new = whole_frame.iloc[N_CONSTRUCTED:]
    return new.set_axis(new.index.tz_convert("UTC").tz_localize(None))


@pytest.fixture(autouse=True)
def _quiet(package_logger):
    package_logger.setLevel(logging.ERROR)


def make_factor(whole_frame):
    return Factor("spoiled", whole_frame.iloc[:N_CONSTRUCTED], 1440, [], True)  # weekday bars, as generated


def bars(factor):
    return [factor._datetime_length] + [
        array.copy() for array in (factor._data_datetime_array, factor._data_matrix,
                                   factor._close_columns_only_data_matrix_array, factor._raw_positions_matrix_array)]


def assert_same_bars(factor, expected):
    got = bars(factor)
    assert got[0] == expected[0]
    for old, new in zip(expected[1:], got[1:]):
        np.testing.assert_array_equal(old, new)


# ---------------------------------------------------------------------------
# Bars given to update()


def spoiled(block, label, value, row=1):
    block = block.copy()
    block.iloc[row, block.columns.get_loc(label)] = value
    return block


PRICE_RULE = "open, high and low prices must be finite and positive, or missing (NaN)"
VOLUME_RULE = "volumes must be finite and not negative, or missing (NaN)"


# A close of 0 or below is refused: so is an open, high or low of 0 or below.
@pytest.mark.parametrize("label, value, message", [
    ("SEC01_volume", -1.0, "Volume of SEC01 at %s (new row 1, column 'SEC01_volume') is -1.0; " + VOLUME_RULE),
    ("SEC00_volume", np.inf, "Volume of SEC00 at %s (new row 1, column 'SEC00_volume') is inf; " + VOLUME_RULE),
    ("SEC02_open", -0.5, "Open price of SEC02 at %s (new row 1, column 'SEC02_open') is -0.5; " + PRICE_RULE),
    ("SEC00_open", 0.0, "Open price of SEC00 at %s (new row 1, column 'SEC00_open') is 0.0; " + PRICE_RULE),
    ("SEC01_high", -3.0, "High price of SEC01 at %s (new row 1, column 'SEC01_high') is -3.0; " + PRICE_RULE),
    ("SEC02_high", np.inf, "High price of SEC02 at %s (new row 1, column 'SEC02_high') is inf; " + PRICE_RULE),
    ("SEC00_low", -np.inf, "Low price of SEC00 at %s (new row 1, column 'SEC00_low') is -inf; " + PRICE_RULE),
    ("SEC02_low", 0.0, "Low price of SEC02 at %s (new row 1, column 'SEC02_low') is 0.0; " + PRICE_RULE),
], ids=["negative-volume", "infinite-volume", "negative-open", "zero-open", "negative-high", "infinite-high",
        "minus-infinite-low", "zero-low"])
@pytest.mark.usefixtures("offline_in_tmp_dir")
def test_a_spoiled_bar_is_refused_and_the_right_one_taken_after_it(whole_frame, added, label, value, message):
    # The right bars hold what stays allowed: a zero volume and missing values.
    right = spoiled(spoiled(added.iloc[:2], "SEC02_volume", 0.0, row=0), "SEC01_high", np.nan)
    control = make_factor(whole_frame)
    add_best_trial(control, TRADING_PARAMS)
    control.predict()
    control.update(right)
    expected = control.predict(return_arrays=True, number_of_minutes_away_before_needing_to_rerun=STEP_ONLY)

    factor = make_factor(whole_frame)
    factor.predict()
    before = bars(factor)
    with pytest.raises(Exception) as excinfo:
        factor.update(spoiled(right, label, value))
    assert str(excinfo.value) == message % right.index[1]
    assert_same_bars(factor, before)
    factor.update(right)  # once kept, the spoiled bar refused this one as "at the same time"
    np.testing.assert_array_equal(
        factor.predict(return_arrays=True, number_of_minutes_away_before_needing_to_rerun=STEP_ONLY), expected)


# ---------------------------------------------------------------------------
# Bars a pickled factor carries


class PickledAs:
    """Pickles as a factor whose added bars hold ``state``: its rebuild function
    and constructor values, then the state that ``__setstate__`` receives."""

    def __init__(self, factor, state):
        self.reduced = factor.__reduce__()[:2] + (state,)

    def __reduce__(self):
        return self.reduced


@pytest.fixture(scope="module")
def updated(whole_frame, added):
    factor = make_factor(whole_frame)
    factor.update(added)
    return factor


NOT_LOADED = "The pickled factor's added bars cannot be loaded: "
AS_UPDATE = NOT_LOADED + "they hold what update() refuses, taken as one block of %d new rows: " % N_ADDED
CLOSE_RULE = "Close price of SEC01 at %s is %s; close prices must be finite and positive"
PARTS = "(a factor writes their 'times', 'rows' and 'columns', and nothing else)"
ANY = "\N{SECTION SIGN}"  # numpy's own words, which these tests leave to numpy


def assert_message(message, expected):
    head, _, tail = expected.partition(ANY)
    if _:
        assert message.startswith(head) and message.endswith(tail), message
    else:
        assert message == expected
COLUMNS = ["SEC%02d_%s" % (security, field) for security in range(3)
           for field in ("open", "high", "low", "close", "volume")]


def at(added, row):
    return added.index[row]


def set_value(label, value, row=3):
    def alter(state):
        state["rows"][row, COLUMNS.index(label)] = value
    return alter


def set_time(row, time):
    def alter(state):
        state["times"][row] = np.datetime64(time, "ns")
    return alter


def swap_times(state):
    state["times"][[1, 2]] = state["times"][[2, 1]]


def to_text(state):
    state["rows"] = state["rows"].astype(object)
    state["rows"][2, COLUMNS.index("SEC02_close")] = "12,5"


def last_constructor_time(whole_frame):
    return whole_frame.index[N_CONSTRUCTED - 1].tz_convert("UTC").tz_localize(None)


ALTERED_STATES = [
    ("nan-close", set_value("SEC01_close", np.nan), lambda a, w: AS_UPDATE + CLOSE_RULE % (at(a, 3), "nan")),
    ("infinite-close", set_value("SEC01_close", np.inf), lambda a, w: AS_UPDATE + CLOSE_RULE % (at(a, 3), "inf")),
    ("negative-close", set_value("SEC01_close", -2.0), lambda a, w: AS_UPDATE + CLOSE_RULE % (at(a, 3), "-2.0")),
    ("zero-close", set_value("SEC01_close", 0.0), lambda a, w: AS_UPDATE + CLOSE_RULE % (at(a, 3), "0.0")),
    ("negative-volume", set_value("SEC00_volume", -7.0),
     lambda a, w: AS_UPDATE + "Volume of SEC00 at %s (new row 3, column 'SEC00_volume') is -7.0; %s"
     % (at(a, 3), VOLUME_RULE)),
    ("zero-low", set_value("SEC02_low", 0.0, row=0),
     lambda a, w: AS_UPDATE + "Low price of SEC02 at %s (new row 0, column 'SEC02_low') is 0.0; %s"
     % (at(a, 0), PRICE_RULE)),
    # pandas' calendar ends on 2262-04-11: every later predict() raised OverflowError.
    ("last-bar-at-pandas-end", set_time(N_ADDED - 1, "2262-04-11"),
     lambda a, w: AS_UPDATE + "New row of data has a time too late for the factor: new row 4 is at 2262-04-11 "
     "00:00:00, after 2262-04-08 00:00:00 (UTC), the latest bar time it takes; its later calls form times up to a "
     "bar and two days after a bar, and pandas holds none after 2262-04-11 23:47:16.854775807"),
    ("missing-time", set_time(2, "NaT"),
     lambda a, w: AS_UPDATE + 'New row of data has no time at new row 2 of 5 (NaT, what pd.to_datetime(..., '
     'errors="coerce") gives for a time it cannot read), after new row 1 at %s; every new bar needs its time'
     % at(a, 1)),
    ("times-not-rising", swap_times,
     lambda a, w: AS_UPDATE + "Datetime of new row of data is before the latest datetime already recorded: new row "
     "2 at %s is not after new row 1 at %s; the new rows' times must rise" % (at(a, 1), at(a, 2))),
    # A first bar at or before the constructor's latest: no advice to rebuild the factor on a whole frame.
    ("first-bar-before-the-constructors-last", set_time(0, "2015-01-01"),
     lambda a, w: AS_UPDATE + "Datetime of new row of data is before the latest datetime already recorded: the "
     "first new bar is at 2015-01-01 00:00:00, the latest recorded bar at %s (UTC); a new bar must come after it, "
     "one at the same time is refused too" % last_constructor_time(w)),
    ("rows-of-text", to_text,
     lambda a, w: AS_UPDATE + ANY + ". Column 'SEC02_close' holds '12,5' at %s, which is not a number; OHLCV "
     "columns must hold prices and volumes as numbers" % at(a, 2)),
    ("a-column-renamed", lambda state: state["columns"].__setitem__(0, "SEC09_open"),
     lambda a, w: AS_UPDATE + "New row of data has no column 'SEC00_open' (1 of the factor's 15 columns missing; "
     "unknown columns: 'SEC09_open')"),
    ("a-column-left-out", lambda state: state.update(rows=state["rows"][:, 1:], columns=state["columns"][1:]),
     lambda a, w: AS_UPDATE + "New row of data does not have the same column length as the dataframe initialised: "
     "14 columns given for the factor's 15; missing: 'SEC00_open'; unknown columns: none"),
    ("a-row-short", lambda state: state.update(rows=state["rows"][1:]),
     lambda a, w: NOT_LOADED + "they hold times of shape (5,), 15 columns and rows of shape (4, 15); a bar is one "
     "time and one row, a value a column"),
    ("no-rows", lambda state: state.pop("rows"), lambda a, w: NOT_LOADED + "they have no 'rows' " + PARTS),
    ("no-times-no-columns", lambda state: (state.pop("times"), state.pop("columns")),
     lambda a, w: NOT_LOADED + "they have no 'times' and no 'columns' " + PARTS),
    ("something-else-too", lambda state: state.update(volumes=[]),
     lambda a, w: NOT_LOADED + "they hold 'volumes', which no factor writes " + PARTS),
    ("times-of-text", lambda state: state.update(times=["yesterday"] * N_ADDED),
     lambda a, w: NOT_LOADED + "their 'times' are no times (ValueError: " + ANY),
    ("rows-of-several-lengths", lambda state: state.update(rows=[[1.0] * 15] * 4 + [[1.0] * 14]),
     lambda a, w: NOT_LOADED + "their 'rows' and 'columns' are no table and list of its columns (ValueError: " + ANY),
]


def altered_state(factor, alter):
    state = factor.__reduce__()[2]
    added = state[STATE_KEY]
    copied = {"times": added["times"].copy(), "rows": added["rows"].copy(), "columns": list(added["columns"])}
    alter(copied)
    return {STATE_KEY: copied}


@pytest.mark.parametrize("alter, message", [case[1:] for case in ALTERED_STATES],
                         ids=[case[0] for case in ALTERED_STATES])
def test_a_spoiled_pickled_state_is_refused_naming_what_is_wrong(updated, whole_frame, added, alter, message):
    data = pickle.dumps(PickledAs(updated, altered_state(updated, alter)))
    with pytest.raises(ValueError) as excinfo:
        pickle.loads(data)
    assert_message(str(excinfo.value), message(added, whole_frame))


@pytest.mark.parametrize("state, message", [
    ({"bars": []}, NOT_LOADED + "a pickled factor's state holds only 'bars_added_by_update', this one 'bars'"),
    ([1, 2], NOT_LOADED + "a pickled factor's state holds only 'bars_added_by_update', this one a list"),
    ({STATE_KEY: [1, 2]}, NOT_LOADED + "they are a list, not a dict"),
], ids=["other-key", "no-dict", "added-bars-no-dict"])
def test_a_state_of_another_form_is_refused(updated, state, message):
    with pytest.raises(ValueError) as excinfo:
        pickle.loads(pickle.dumps(PickledAs(updated, state)))
    assert str(excinfo.value) == message


def in_a_worker(factor):
    """What a parallel fit's worker does with the factor it is sent."""
    in_worker = _fitting.FactorTrials(factor).for_workers()
    try:
        in_worker.run(optuna.trial.FixedTrial(TRADING_PARAMS))
    finally:
        assert in_worker.factor is None  # no factor of the constructor's bars alone runs the trial


@pytest.mark.parametrize("travel", [copy.copy, copy.deepcopy, in_a_worker], ids=["copy", "deepcopy", "worker"])
def test_a_copy_and_a_worker_refuse_spoiled_added_bars_too(whole_frame, added, travel):
    factor = make_factor(whole_frame)
    factor.update(added)
    factor._data_matrix[-1, COLUMNS.index("SEC01_close")] = np.nan  # spoiled in memory
    with pytest.raises(ValueError) as excinfo:
        travel(factor)
    assert str(excinfo.value) == AS_UPDATE + CLOSE_RULE % (at(added, N_ADDED - 1), "nan")


# Made by the package at 8e879cd (the commit before added bars were checked as
# they load), run with the tests' folder on the path:
#     frame = make_ohlcv_frame(n_securities=2, n_bars=260, n_cointegrated_pairs=1, seed=7)
#     factor = Factor("made_at_8e879cd", frame.iloc[:256], 1440, [], True)
#     added = frame.iloc[256:]
#     factor.update(added.set_axis(added.index.tz_convert("UTC").tz_localize(None)))
#     open(PICKLE_MADE_AT_8E879CD, "wb").write(pickle.dumps(factor))
#     add_best_trial(factor, TRADING_PARAMS)
#     factor.predict(return_arrays=True)  # WEIGHTS_AT_8E879CD
PICKLE_MADE_AT_8E879CD = os.path.join(os.path.dirname(__file__), "data", "factor_with_added_bars_8e879cd.pickle")
WEIGHTS_AT_8E879CD = [0.3597052293894647, -0.6402947706105353]


@pytest.mark.usefixtures("offline_in_tmp_dir")
def test_a_pickle_made_before_the_checks_loads_and_predicts_as_the_factor_did():
    with open(PICKLE_MADE_AT_8E879CD, "rb") as file:
        factor = pickle.load(file)
    assert factor._datetime_length == 260
    np.testing.assert_array_equal(
        factor._data_datetime_array[-4:],
        pd.date_range("2015-12-29", periods=4, freq="D").to_numpy(dtype="datetime64[ns]"))
    add_best_trial(factor, TRADING_PARAMS)
    assert factor.predict(return_arrays=True).tolist() == WEIGHTS_AT_8E879CD


# ---------------------------------------------------------------------------
# The constructor's bars


def with_values(frame, *changes):
    frame = frame.copy()
    for row, label, value in changes:
        frame.iloc[row, frame.columns.get_loc(label)] = value
    return frame


REFUSED_IN_A_NEW_BAR = (
    "%s of the frame hold an open, high or low price of 0 or below, a negative volume or an infinite value, which "
    "update() refuses in a new bar; the first, at %s, holds %s in column %r. The factor keeps them as given"
)


@pytest.mark.parametrize("changes, count, first", [
    ([(9, "SEC02_volume", -3.0), (7, "SEC01_high", np.inf), (7, "SEC00_volume", -1.0)], "2 bars",
     (7, "-1.0", "SEC00_volume")),
    ([(20, "SEC01_low", 0.0)], "1 bar", (20, "0.0", "SEC01_low")),
], ids=["negative-volumes-and-an-infinite-high", "a-zero-low"])
def test_the_constructor_keeps_what_update_refuses_with_a_warning(whole_frame, caplog, changes, count, first):
    frame = with_values(whole_frame.iloc[:N_CONSTRUCTED], *changes)
    with caplog.at_level(logging.WARNING, logger=" "):
        factor = Factor("spoiled", frame, 1440, [], True)
    row, value, label = first
    warned = [r.getMessage() for r in caplog.records if r.levelno == logging.WARNING and "update() refuses" in
              r.getMessage()]
    assert warned == [REFUSED_IN_A_NEW_BAR % (count, frame.index[row], value, label)]
    clean = factor.get_clean_dataframe()
    for row, label, value in changes:
        assert clean[label].iloc[row] == value
