"""Construction of the pairs factor: checks, cleaning, trading hours, slippage, pickling, finML hooks."""

import inspect
import logging
import math
import os
import pickle
import subprocess
import sys
from datetime import time, timezone

import numpy as np
import pandas as pd
import pytest

from tarnwick._common.pickling import refuses_pickling
from tarnwick.factors.technical import _construction, _trading_hours
from tarnwick.factors.technical.solvane import PairsTradingSerialCointegrationFactor as Factor
from tarnwick.synthetic import make_ohlcv_frame
from tarnwick.utils.inference.inference import Inference

SUFFIXES = ("_open", "_high", "_low", "_close", "_volume")
INSUFFICIENT = "Insufficient data encountered, please consider getting more data"


def daily_frame(n_days, n_securities=3, tz="UTC", start="2021-01-01", seed=0):
    """Realistic OHLCV with one bar per calendar day at local midnight."""
    frame = make_ohlcv_frame(n_securities, n_days, 1440, n_securities // 2, seed)
    return frame.set_axis(pd.date_range(start, periods=n_days, freq="D", tz=tz, unit="ns"))


def hourly_frame(n_days, n_securities=2, tz="UTC", start="2021-01-04", seed=0):
    n_bars = 24 * n_days
    frame = make_ohlcv_frame(n_securities, n_bars, 60, n_securities // 2, seed)
    return frame.set_axis(pd.date_range(start, periods=n_bars, freq="h", tz=tz, unit="ns"))


def bars(index, **columns):
    """A small frame from explicit columns, zone-aware index."""
    return pd.DataFrame({k: np.asarray(v, dtype=np.float64) for k, v in columns.items()}, index=index)


def base_kwargs(**overrides):
    kwargs = dict(
        universe_name="test",
        raw_OHCLV_dataframe=daily_frame(300),
        resolution_in_mins=1440,
        trading_hours=[],
        trades_only_on_weekdays=False,
    )
    kwargs.update(overrides)
    return kwargs


@pytest.fixture(scope="module")
def factor():
    return Factor(**base_kwargs())


def private(obj, name):
    return getattr(obj, name)


# ---------------------------------------------------------------------------
# Module set-up


SETUP_SCRIPT = """
import logging, sys, warnings
logging.basicConfig(level=logging.ERROR)  # the application configured logging first
handlers = list(logging.getLogger().handlers)
import tarnwick.factors.technical.solvane as first
import tarnwick.factors.technical.solvane as second
from optuna.exceptions import ExperimentalWarning
assert first is second
assert logging.getLogger(" ").level == logging.INFO
assert logging.getLogger("blib2to3.pgen2.driver").level == logging.WARNING
assert logging.getLogger().handlers == handlers
with warnings.catch_warnings(record=True) as caught:
    warnings.warn("experimental", ExperimentalWarning)
assert caught == [], caught
print("ok")
"""


def test_module_setup_configures_logging_and_warnings(tmp_path):
    # A fresh interpreter: the settings are process-wide and pytest resets warning filters.
    # It imports the same tarnwick as this process (installed or built in place),
    # never a source folder that happens to be its working directory.
    import tarnwick

    package_root = os.path.dirname(os.path.dirname(os.path.abspath(tarnwick.__file__)))
    done = subprocess.run(
        [sys.executable, "-c", SETUP_SCRIPT], capture_output=True, text=True, timeout=120,
        cwd=tmp_path, env=dict(os.environ, PYTHONPATH=package_root),
    )
    assert done.stdout.strip() == "ok", done.stderr


def test_default_securities_list_is_shared_and_stays_empty():
    default = _construction.DEFAULT_SECURITIES
    assert next(p for p in _construction._CONSTRUCTOR_PARAMS if p.name == "securities_names_list").default is default
    first, second = Factor(**base_kwargs()), Factor(**base_kwargs())
    assert default == [] and first._securities_names_list is not default
    assert first._securities_names_list == second._securities_names_list == ["SEC00", "SEC01", "SEC02"]


# ---------------------------------------------------------------------------
# Constructor checks


def naive_frame():
    return daily_frame(300).tz_localize(None)


def integer_indexed_frame():
    return daily_frame(300).reset_index(drop=True)


def integer_labelled_frame():
    return daily_frame(300).set_axis(range(15), axis=1)


def resolution_longer_than_data(resolution_in_mins):
    # daily_frame(300) spans 299 days.
    return _construction.RESOLUTION_LONGER_THAN_DATA % (
        resolution_in_mins, 299 * 1440, "2021-01-01 00:00:00+00:00", "2021-10-27 00:00:00+00:00")


CHECKS = [
    ("not-a-frame", dict(raw_OHCLV_dataframe=np.zeros((3, 15))), _construction.NOT_A_DATAFRAME),
    ("integer-index", dict(raw_OHCLV_dataframe=integer_indexed_frame()),
     _construction.NOT_DATETIME_INDEXED + " (found RangeIndex of int64)"),
    ("naive-index", dict(raw_OHCLV_dataframe=naive_frame()), _construction.NOT_DATETIME_AWARE),
    ("no-columns", dict(raw_OHCLV_dataframe=daily_frame(300).iloc[:, :0]), _construction.NO_COLUMNS),
    ("no-columns-no-names", dict(raw_OHCLV_dataframe=daily_frame(300).iloc[:, :0], securities_names_list=None),
     _construction.NO_COLUMNS),
    # Labels are tested before the inference, which cannot read integer names.
    ("integer-labels-inferred", dict(raw_OHCLV_dataframe=integer_labelled_frame()),
     _construction.NOT_TEXT_LABELLED % (0, 0, "int")),
    ("integer-labels-named", dict(raw_OHCLV_dataframe=integer_labelled_frame(), securities_names_list=["A", "B", "C"]),
     _construction.NOT_TEXT_LABELLED % (0, 0, "int")),
    ("resolution-0", dict(resolution_in_mins=0), _construction.RESOLUTION_TOO_LOW),
    ("resolution-negative", dict(resolution_in_mins=-5), _construction.RESOLUTION_TOO_LOW),
    # Beyond pandas' longest timedelta, and merely longer than the data (one bar).
    ("resolution-beyond-pandas", dict(resolution_in_mins=10**15), resolution_longer_than_data(10**15)),
    ("resolution-of-400-days", dict(resolution_in_mins=400 * 1440), resolution_longer_than_data(400 * 1440)),
    ("hours-first-start-text", dict(trading_hours=[("09:30", time(16))]), _trading_hours.MALFORMED_TRADING_HOURS),
    ("hours-later-entry-bad", dict(trading_hours=[(time(9, 30), time(16)), (time(17), "18:00")]),
     _trading_hours.MALFORMED_TRADING_HOURS),
    ("hours-not-a-pair", dict(trading_hours=[(time(9), time(10), time(11))]), _trading_hours.MALFORMED_TRADING_HOURS),
    ("hours-entry-not-a-sequence", dict(trading_hours=[time(9)]), _trading_hours.MALFORMED_TRADING_HOURS),
    ("hours-zone-aware", dict(trading_hours=[(time(9, tzinfo=timezone.utc), time(16))]),
     _trading_hours.MALFORMED_TRADING_HOURS),
    ("objective-none", dict(objective=None), _construction.OBJECTIVE_NOT_AVAILABLE),
    ("objective-unknown", dict(objective="profit"), _construction.OBJECTIVE_NOT_AVAILABLE),
    ("split-0", dict(train_split_ratio=0), _construction.BAD_TRAIN_SPLIT_RATIO),
    ("split-above-1", dict(train_split_ratio=1.5), _construction.BAD_TRAIN_SPLIT_RATIO),
    ("split-nan", dict(train_split_ratio=math.nan), _construction.BAD_TRAIN_SPLIT_RATIO),
    ("pct-0", dict(pct_equity_invested=0), _construction.BAD_PCT_EQUITY_INVESTED),
    ("pct-negative", dict(pct_equity_invested=-0.5), _construction.BAD_PCT_EQUITY_INVESTED),
    ("pct-nan", dict(pct_equity_invested=math.nan), _construction.BAD_PCT_EQUITY_INVESTED),
    *[("equity-%r" % value, dict(starting_equity=value), _construction.BAD_STARTING_EQUITY % float(value))
      for value in (0, -1000.0, math.nan, math.inf)],
    *[("%s-%r" % (name, value), {name: value}, _construction.NOT_FINITE_RATE % (name, value, name))
      for name in ("market_value_pct_commissions", "bid_ask_spread_pct_slippage")
      for value in (math.nan, math.inf, -math.inf)],
    # Several faults at once: the earlier check wins.
    ("frame-before-resolution", dict(raw_OHCLV_dataframe=None, resolution_in_mins=0), _construction.NOT_A_DATAFRAME),
    ("resolution-before-objective", dict(resolution_in_mins=0, objective="x"), _construction.RESOLUTION_TOO_LOW),
    ("hours-before-split", dict(trading_hours=["x"], train_split_ratio=2.0), _trading_hours.MALFORMED_TRADING_HOURS),
    ("split-before-pct", dict(train_split_ratio=2.0, pct_equity_invested=0.0), _construction.BAD_TRAIN_SPLIT_RATIO),
    ("pct-before-names", dict(securities_names_list=["SEC00", "SEC01", "ZZZ"], pct_equity_invested=0.0),
     _construction.BAD_PCT_EQUITY_INVESTED),
    ("awareness-before-labels", dict(raw_OHCLV_dataframe=integer_labelled_frame().tz_localize(None)),
     _construction.NOT_DATETIME_AWARE),
    ("resolution-before-objective-too", dict(resolution_in_mins=10**15, objective="x"),
     resolution_longer_than_data(10**15)),
    ("equity-before-rates", dict(starting_equity=math.nan, market_value_pct_commissions=math.nan),
     _construction.BAD_STARTING_EQUITY % math.nan),
    # A frame without rows (an inner join of frames that share no date) is
    # refused as such, after the other checks, not as 0 bars left by cleaning.
    ("no-rows", dict(raw_OHCLV_dataframe=daily_frame(300).iloc[:0]), _construction.NO_ROWS),
    ("no-rows-names-given", dict(raw_OHCLV_dataframe=daily_frame(300).iloc[:0],
                                 securities_names_list=["SEC00", "SEC01", "SEC02"]), _construction.NO_ROWS),
    ("pct-before-rows", dict(raw_OHCLV_dataframe=daily_frame(300).iloc[:0], pct_equity_invested=0.0),
     _construction.BAD_PCT_EQUITY_INVESTED),
]


@pytest.mark.parametrize("overrides, message", [c[1:] for c in CHECKS], ids=[c[0] for c in CHECKS])
def test_constructor_checks_in_order(overrides, message):
    with pytest.raises(Exception) as excinfo:
        Factor(**base_kwargs(**overrides))
    assert type(excinfo.value) is Exception
    assert excinfo.value.args == (message,)


def history_and_download(history_zone):
    """Older rows in ``history_zone`` (None: zone-less) joined below newer rows
    downloaded in New York's zone, the same instants as ``daily_frame(300)``."""
    frame = daily_frame(300)
    history = frame.iloc[:200].tz_convert(history_zone or "UTC")
    if history_zone is None:
        history = history.tz_localize(None)
    return pd.concat([history, frame.iloc[200:].tz_convert("America/New_York")])


def joined_in_utc(frame):
    """The two parts of ``history_and_download(None)`` localized and converted
    to UTC, then joined again."""
    history, download = (part.set_axis(pd.DatetimeIndex(part.index)) for part in (frame.iloc[:200], frame.iloc[200:]))
    return pd.concat([history.tz_localize("UTC"), download.tz_convert("UTC")])


@pytest.mark.parametrize(
    "frame, found, converted",
    [
        (history_and_download("UTC"),
         "pd.DataFrame is not indexed by datetime, please pass a pd.DataFrame object containing the OHCLV of all "
         "the securities in this universe and indexed by datetime: its index holds times of several zones (UTC, "
         "America/New_York), which pandas keeps as objects; convert them to one with frame.index = "
         "pd.to_datetime(frame.index, utc=True)",
         lambda frame: frame.set_axis(pd.to_datetime(frame.index, utc=True))),
        (history_and_download(None),
         "pd.DataFrame is not indexed by datetime, please pass a pd.DataFrame object containing the OHCLV of all "
         "the securities in this universe and indexed by datetime: its index holds times with a zone "
         "(America/New_York) among times without one, which pandas keeps as objects; before joining the frames, "
         "give a zone-less one the zone its times are in with frame.tz_localize(\"America/New_York\"), and bring "
         "them all to one zone with frame.tz_convert(\"UTC\")",
         joined_in_utc),
        (naive_frame(),
         "pd.DataFrame is not datetime aware, please pass a pd.DataFrame object that is datetime aware, and to pass "
         "the trading hours in the same timezone: localize its index to the zone its times are in with "
         "frame.tz_localize(\"America/New_York\") (a New York exchange's bars) or frame.tz_localize(\"UTC\")",
         lambda frame: frame.tz_localize("UTC")),
    ],
    ids=["two-zones", "zone-and-zone-less", "zone-less"],
)
def test_times_the_factor_cannot_use_are_refused_saying_how_to_convert_them(frame, found, converted):
    with pytest.raises(Exception) as excinfo:
        Factor(**base_kwargs(raw_OHCLV_dataframe=frame))
    assert str(excinfo.value).startswith(found)
    # The conversion named gives the frame the factor takes.
    assert Factor(**base_kwargs(raw_OHCLV_dataframe=converted(frame)))._datetime_length == 300


def relabelled(rename):
    return daily_frame(300).rename(columns=rename)


FORM = ("Label each security's five columns <name>_open, <name>_high, <name>_low, <name>_close and "
        "<name>_volume (field in lower case after '_') and leave other columns out.")
INFERENCE_FAILED = "Unable to properly infer securities from OHCLV df"


# The original message first, then the counts, the securities and the labels at fault.
@pytest.mark.parametrize("overrides, message, details", [
    (dict(raw_OHCLV_dataframe=relabelled(lambda c: c.replace("_close", "_Close").replace("_volume", "_Volume"))),
     _construction.COLUMN_COUNT_MISMATCH,
     ["15 columns for 0 securities inferred from the '_close' and '_volume' labels (none)",
      "labels that are not a column of those securities: 'SEC00_open', 'SEC00_high', 'SEC00_low', "
      "'SEC00_Close', 'SEC00_Volume', 'SEC01_open', 'SEC01_high', 'SEC01_low' and 7 more"]),
    (dict(raw_OHCLV_dataframe=daily_frame(300).assign(**{"Adj Close": 1.0})), _construction.COLUMN_COUNT_MISMATCH,
     ["16 columns for 3 securities inferred from the '_close' and '_volume' labels ('SEC00', 'SEC01', 'SEC02')",
      "labels that are not a column of those securities: 'Adj Close'."]),
    (dict(raw_OHCLV_dataframe=relabelled(lambda c: c.replace("_", "."))), _construction.COLUMN_COUNT_MISMATCH,
     ["15 columns for 0 securities", "not a column of those securities: 'SEC00.open', 'SEC00.high'"]),
    (dict(securities_names_list=["SEC00"]), _construction.COLUMN_COUNT_MISMATCH,
     ["15 columns for 1 securities in securities_names_list ('SEC00')",
      "not a column of those securities: 'SEC01_open'"]),
    (dict(securities_names_list=["SEC00", "SEC01", "SEC02", "NVDA"]), _construction.COLUMN_COUNT_MISMATCH,
     ["15 columns for 4 securities in securities_names_list",
      "labels of those securities that no column has: 'NVDA_open', 'NVDA_high', 'NVDA_low', 'NVDA_close', "
      "'NVDA_volume'."]),
    (dict(raw_OHCLV_dataframe=relabelled({"SEC01_volume": "SEC01_Volume"})), INFERENCE_FAILED,
     ["'_close' labels without a matching '_volume' label: 'SEC01_close'; labels that end in no field: "
      "'SEC01_Volume'."]),
], ids=["capitalised-fields", "adjusted-close-column", "dot-separator", "list-too-short", "list-too-long",
        "one-field-capitalised"])
def test_labels_out_of_form_are_named_with_the_form_expected(overrides, message, details):
    with pytest.raises(Exception) as excinfo:
        Factor(**base_kwargs(**overrides))
    text = str(excinfo.value)
    assert type(excinfo.value) is Exception and text.startswith(message + ": ") and text.endswith(FORM)
    for detail in details:
        assert detail in text


class ListSubclass(list):
    pass


TYPE_ERRORS = [
    ("four-positional", ("u", daily_frame(5), 1440, []), {}, "__cinit__() takes at least 5 positional arguments (4 given)"),
    ("sixteen-positional", ("u", None, 1440, [], False, None, None, [], "x", 0.8, 1.0, 1.0, 0.0, 0.0, True, 1), {},
     "__cinit__() takes at most 15 positional arguments (16 given)"),
    ("unknown-keyword", (), base_kwargs(resolution=5), "__cinit__() got an unexpected keyword argument 'resolution'"),
    ("universe-not-text", (), base_kwargs(universe_name=5),
     "Argument 'universe_name' has incorrect type (expected str, got int)"),
    ("hours-tuple", (), base_kwargs(trading_hours=()), "Argument 'trading_hours' has incorrect type (expected list, got tuple)"),
    ("names-list-subclass", (), base_kwargs(securities_names_list=ListSubclass(["SEC00"])),
     "Argument 'securities_names_list' has incorrect type (expected list, got ListSubclass)"),
    ("resolution-text", (), base_kwargs(resolution_in_mins="5"),
     "an integer is required (argument 'resolution_in_mins', got str)"),
    ("equity-text", (), base_kwargs(starting_equity="lots"),
     "must be real number, not str (argument 'starting_equity')"),
    # Argument parsing comes before every check, even with an invalid frame.
    ("objective-not-text-before-checks", (), base_kwargs(objective=3, raw_OHCLV_dataframe=None),
     "Argument 'objective' has incorrect type (expected str, got int)"),
    ("conversion-before-type-test", (), base_kwargs(universe_name=5, pct_equity_invested=None),
     "must be real number, not NoneType (argument 'pct_equity_invested')"),
    ("names-not-text", (), base_kwargs(securities_names_list=[1, 2, 3]),
     "securities_names_list should hold the securities' names as str, got int"),
]


@pytest.mark.parametrize("args, kwargs, message", [c[1:] for c in TYPE_ERRORS], ids=[c[0] for c in TYPE_ERRORS])
def test_argument_parsing_type_errors(args, kwargs, message):
    with pytest.raises(TypeError) as excinfo:
        Factor(*args, **kwargs)
    assert str(excinfo.value) == message


# Every number the constructor converts names itself when refused, after the conversion's own words.
NUMBER_REFUSALS = [
    ("resolution_in_mins", "1440", TypeError, "an integer is required (argument 'resolution_in_mins', got str)"),
    ("resolution_in_mins", None, TypeError, "an integer is required (argument 'resolution_in_mins', got NoneType)"),
    ("resolution_in_mins", 2**63, OverflowError,
     "Python int too large to convert to C long (argument 'resolution_in_mins')"),
    *((name, "0.5", TypeError, "must be real number, not str (argument '%s')" % name)
      for name in ("train_split_ratio", "starting_equity", "pct_equity_invested", "market_value_pct_commissions",
                   "bid_ask_spread_pct_slippage")),
]


@pytest.mark.parametrize("name, value, error, message", NUMBER_REFUSALS,
                         ids=["%s-%s" % (case[0], type(case[1]).__name__) for case in NUMBER_REFUSALS])
def test_a_number_that_does_not_convert_is_refused_by_its_argument_name(name, value, error, message):
    with pytest.raises(error) as excinfo:
        Factor(**base_kwargs(**{name: value}))
    assert str(excinfo.value) == message


def test_constructor_signature_is_visible():
    parameters = inspect.signature(Factor).parameters
    assert list(parameters) == [p.name for p in _construction._CONSTRUCTOR_PARAMS]
    assert parameters["objective"].default == (
        "stability_activity_weighted_annual_sharpe_from_median_bootstrapped_returns")
    assert parameters["trades_only_on_weekdays"].default is inspect.Parameter.empty


def test_accepted_edge_values():
    made = Factor(**base_kwargs(resolution_in_mins=1440.7, train_split_ratio=1.0, universe_name=None,
                                trading_hours=None, trades_only_on_weekdays=[], scale_equity_to_traded_securities="yes"))
    assert made._resolution_in_mins == 1440 and type(made._resolution_in_mins) is int
    assert made._train_split_ratio == 1.0 and made._universe_name is None
    assert made._trading_hours is None and made._number_of_minutes_in_trading_day == 1440
    assert made._trades_only_on_weekdays is False and made._scale_equity_to_traded_securities is True


def test_fields_after_construction(factor):
    fields = dict((name, getattr(factor, "_" + name)) for name, _ in _construction.FIELDS)
    assert len(fields) == 64
    assert fields["INFINITE_UPDATE_INTERVAL"] == 10**10 and fields["MINIMUM_RESOLUTION"] == 1
    assert fields["MINIMUM_SIZE_OF_ROLLING_WINDOW"] == 30
    assert fields["study_name"] == "PairsTradingSerialCointegrationFactor"
    assert fields["objective"] == "stability_activity_weighted_annual_sharpe_from_median_bootstrapped_returns"
    assert (fields["train_split_ratio"], fields["starting_equity"], fields["pct_equity_invested"]) == (0.8, 100000.0, 0.9)
    assert (fields["market_value_pct_commissions"], fields["bid_ask_spread_pct_slippage"]) == (0.001, 0.5)
    assert fields["scale_equity_to_traded_securities"] is True and fields["object_store_dict"] == {}
    still_none = ["current_time", "factor_best_params_dict", "pairs_of_securities_list", "finml_train_trades_store_df",
                  "finml_test_trades_store_df", "pairs_of_securities_and_finml_single_trade_store_dict",
                  "pairs_of_securities_and_block_spread_pos_to_preserve_time_branch", "last_updated_positions_params",
                  "live_pairs_walk_state", *_construction._PAIR_DICTIONARIES]
    assert len(still_none) == 21 and all(fields[name] is None for name in still_none)
    assert fields["fit_finML"] is False


def test_inference_error_passes_through_unchanged():
    frame = daily_frame(300).rename(columns={"SEC02_volume": "SEC03_volume"})
    with pytest.raises(Exception, match="^Unable to properly infer securities from OHCLV df: "):
        Factor(**base_kwargs(raw_OHCLV_dataframe=frame))


def test_inference_must_return_exactly_a_list(monkeypatch):
    monkeypatch.setattr(Inference, "infer_securities_from_OHCLV_df", lambda self, frame: ("SEC00",))
    with pytest.raises(TypeError, match="^Expected list, got tuple$"):
        Factor(**base_kwargs(securities_names_list=None))


# ---------------------------------------------------------------------------
# Securities by name


def test_given_list_in_another_order_gives_the_same_inputs_per_security(factor):
    reordered = Factor(**base_kwargs(securities_names_list=["SEC02", "SEC00", "SEC01"]))
    inferred_order = factor._securities_names_list
    assert inferred_order == ["SEC00", "SEC01", "SEC02"]
    for j, name in enumerate(reordered._securities_names_list):
        i = inferred_order.index(name)
        np.testing.assert_array_equal(reordered._close_columns_only_data_matrix_array[:, j],
                                      factor._close_columns_only_data_matrix_array[:, i])
        assert reordered._estimated_proportional_slippage_array[j] == factor._estimated_proportional_slippage_array[i]
        assert reordered._securities_and_position_index_dict[name] == j
    # The close matrix is exactly the "_close" columns of the data, by name.
    frame = reordered.get_clean_dataframe()
    np.testing.assert_array_equal(reordered._close_columns_only_data_matrix_array,
                                  frame[[n + "_close" for n in reordered._securities_names_list]].to_numpy())
    np.testing.assert_array_equal(reordered._data_matrix, factor._data_matrix)


def test_given_names_without_their_columns_are_refused():
    with pytest.raises(Exception) as excinfo:
        Factor(**base_kwargs(securities_names_list=["SEC00", "SEC01", "XYZ"]))
    assert excinfo.value.args == (
        "The pd.DataFrame has no column 'XYZ_open', 'XYZ_high', 'XYZ_low', 'XYZ_close', 'XYZ_volume' "
        "for the securities in the securities_names_list",
    )


def test_a_name_containing_close_claims_only_its_own_columns():
    frame = daily_frame(300, n_securities=2)
    frame.columns = [c.replace("SEC01", "SEC00_close_B") for c in frame.columns]
    made = Factor(**base_kwargs(raw_OHCLV_dataframe=frame, securities_names_list=["SEC00_close_B", "SEC00"]))
    assert made._close_columns_only_data_matrix_array.shape[1] == 2
    np.testing.assert_array_equal(made._close_columns_only_data_matrix_array,
                                  made.get_clean_dataframe()[["SEC00_close_B_close", "SEC00_close"]].to_numpy())


# ---------------------------------------------------------------------------
# Cleaning and resampling


def minute_index(start, periods, freq="1min", tz="UTC"):
    return pd.date_range(start, periods=periods, freq=freq, tz=tz, unit="ns")


def test_one_minute_bars_to_five_minutes(factor):
    index = minute_index("2024-01-02 10:00", 10)
    opens = np.arange(1.0, 11.0)
    highs = [5, 9, 7, 6, 8, 3, 4, 12, 2, 1]
    lows = [0.5, 0.2, 0.9, 0.1, 0.7, 0.4, 0.3, 0.6, 0.05, 0.8]
    closes = [1.5, 2.5, 3.5, 4.5, np.nan, 6.5, 7.5, 8.5, 9.5, 10.5]
    volumes = [1, 2, 3, 4, 5, 6, 7, 8, 9, 10]
    frame = bars(index, A_open=opens, A_high=highs, A_low=lows, A_close=closes, A_volume=volumes)
    clean = private(factor, "__clean_dataframe")(frame, 5, [], False)
    expected = bars(minute_index("2024-01-02 10:00", 2, "5min"),
                    A_open=[1, 6], A_high=[9, 12], A_low=[0.1, 0.05],
                    A_close=[4.5, 10.5],  # last non-missing value of the bin
                    A_volume=[15, 40])
    pd.testing.assert_frame_equal(clean, expected, check_freq=False)


def test_bars_already_at_the_resolution_are_unchanged(factor):
    frame = hourly_frame(3)
    clean = private(factor, "__clean_dataframe")(frame, 60, [], False)
    pd.testing.assert_frame_equal(clean, frame, check_freq=False)


def test_empty_bins_carry_last_prices_and_zero_volume(factor):
    index = pd.DatetimeIndex(["2024-01-02 10:00", "2024-01-02 11:05"], tz="UTC").as_unit("ns")
    frame = bars(index, A_open=[1, 2], A_high=[3, 4], A_low=[0.5, 1], A_close=[2, 3], A_volume=[10, 20])
    clean = private(factor, "__clean_dataframe")(frame, 5, [], False)
    assert len(clean) == 14
    gap = clean.loc["2024-01-02 10:05":"2024-01-02 11:00"]
    assert len(gap) == 12
    assert (gap[["A_open", "A_high", "A_low", "A_close"]].to_numpy() == [1, 3, 0.5, 2]).all()
    assert (gap["A_volume"] == 0).all()


def test_bars_before_every_price_exists_are_dropped(factor):
    index = minute_index("2024-01-02 10:00", 6, "5min")
    frame = bars(index, A_open=range(1, 7), A_high=range(1, 7), A_low=range(1, 7), A_close=range(1, 7),
                 A_volume=range(6), B_open=[np.nan] * 2 + [1] * 4, B_high=[np.nan] * 2 + [1] * 4,
                 B_low=[np.nan] * 2 + [1] * 4, B_close=[np.nan] * 2 + [1] * 4, B_volume=[5] * 6)
    clean = private(factor, "__clean_dataframe")(frame, 5, [], False)
    assert clean.index[0] == index[2] and len(clean) == 4


def test_columns_keep_the_input_order_and_the_input_is_untouched(factor):
    frame = hourly_frame(2)
    shuffled = frame[list(reversed(frame.columns))]
    before = shuffled.copy()
    clean = private(factor, "__clean_dataframe")(shuffled, 120, [], False)
    assert list(clean.columns) == list(shuffled.columns)
    pd.testing.assert_frame_equal(shuffled, before)
    assert clean.index.unit == "ns"


def test_index_unit_is_normalised_to_nanoseconds(factor):
    frame = hourly_frame(2)
    frame.index = frame.index.as_unit("s")
    clean = private(factor, "__clean_dataframe")(frame, 60, [], False)
    assert clean.index.unit == "ns" and str(clean.index.tz) == "UTC"


def test_daily_bars_from_minutes_aggregate_each_calendar_day(factor):
    frame = hourly_frame(4, tz="Asia/Singapore")
    clean = private(factor, "__clean_dataframe")(frame, 1440, [(time(9, 30), time(16))], False)
    days = frame.index.tz_localize(None).normalize()
    grouped = frame.groupby(days)
    expected = pd.concat({s: getattr(grouped[[c for c in frame.columns if c.endswith(s)]], how)().stack()
                          for s, how in (("_open", "first"), ("_high", "max"), ("_low", "min"),
                                         ("_close", "last"), ("_volume", "sum"))}, axis=0)
    # Trading hours never remove daily bars.
    assert len(clean) == 4 and (clean.index.tz_localize(None) == grouped.size().index).all()
    for (suffix, day, column), value in expected.items():
        assert clean.loc[day.tz_localize("Asia/Singapore"), column] == value


def test_weekday_filter_uses_the_local_calendar(factor):
    # 05:00 UTC is midnight in New York: five local days, Friday 2024-01-05 to Tuesday.
    frame = hourly_frame(5, start="2024-01-05 05:00", tz="UTC").tz_convert("America/New_York")
    for resolution in (60, 1440):
        clean = private(factor, "__clean_dataframe")(frame, resolution, [], True)
        assert (clean.index.day_of_week <= 4).all()
        assert set(clean.index.normalize().day) == {5, 8, 9}


def test_trading_hours_keep_bars_by_their_label(factor):
    frame = hourly_frame(2)
    clean = private(factor, "__clean_dataframe")(frame, 30, [(time(9, 30), time(16))], False)
    labels = sorted(set(clean.index.strftime("%H:%M")))
    assert labels == ["09:30", "10:00", "10:30", "11:00", "11:30", "12:00", "12:30", "13:00", "13:30",
                      "14:00", "14:30", "15:00", "15:30"]


def test_trading_hours_are_read_in_the_index_zone(factor):
    frame = hourly_frame(3).tz_convert("Asia/Singapore")
    clean = private(factor, "__clean_dataframe")(frame, 60, [(time(9), time(17))], False)
    assert set(clean.index.hour) == set(range(9, 17))
    assert set(clean.index.tz_convert("UTC").hour) == set(range(1, 9))


def test_overnight_session_is_one_interval_across_midnight(factor):
    frame = hourly_frame(3)
    clean = private(factor, "__clean_dataframe")(frame, 60, [(time(22), time(2))], False)
    assert set(clean.index.hour) == {22, 23, 0, 1}


@pytest.mark.parametrize("tz, start, end", [
    ("America/New_York", "2024-03-06", "2024-03-14"),  # spring forward: a 23-hour Sunday
    ("America/New_York", "2024-10-30", "2024-11-07"),  # fall back: a 25-hour Sunday
])
def test_daily_bars_across_a_dst_change_stay_on_local_dates(factor, tz, start, end):
    index = pd.date_range(pd.Timestamp(start, tz=tz), pd.Timestamp(end, tz=tz), freq="h", inclusive="left", unit="ns")
    values = np.arange(1.0, len(index) + 1.0)
    frame = bars(index, A_open=values, A_high=values + 1, A_low=values - 0.5, A_close=values + 0.5, A_volume=values)
    clean = private(factor, "__clean_dataframe")(frame, 1440, [], False)
    local_days = pd.date_range(start, end, freq="D", inclusive="left")
    assert (clean.index.tz_localize(None) == local_days).all()
    by_day = frame.groupby(frame.index.tz_localize(None).normalize())
    np.testing.assert_array_equal(clean["A_open"].to_numpy(), by_day["A_open"].first().to_numpy())
    np.testing.assert_array_equal(clean["A_close"].to_numpy(), by_day["A_close"].last().to_numpy())
    np.testing.assert_array_equal(clean["A_volume"].to_numpy(), by_day["A_volume"].sum().to_numpy())
    weekdays = private(factor, "__clean_dataframe")(frame, 1440, [], True)
    assert list(weekdays.index.day_name()) == [d.day_name() for d in local_days if d.day_of_week <= 4]


# ---------------------------------------------------------------------------
# Trading hours


@pytest.mark.parametrize("trading_hours, minutes", [
    ([], 1440),
    (None, 1440),
    ([(time(9, 30), time(16))], 390),
    ([(time(9), time(12)), (time(13), time(17))], 420),
    ([(time(9, 30, 30), time(16))], 389),
    ([(time(0), time(23, 59))], 1439),
    ([(time(9), time(12)), (time(11), time(13))], 300),
    ([(time(22), time(2))], 240),
    ([(time(9, 30), time(16)), (time(16), time(9, 30))], 1440),
    ([(time(10), time(10))], 1440),
])
def test_minutes_in_trading_day(factor, trading_hours, minutes):
    assert private(factor, "__get_number_of_minutes_in_trading_day")(trading_hours) == minutes


def test_minute_count_reports_a_malformed_list_and_returns_zero(factor, capsys):
    count = private(factor, "__get_number_of_minutes_in_trading_day")([(time(9), time(10)), (time(11), "x")])
    assert count == 0
    err = capsys.readouterr().err
    assert err.startswith("Exception ignored in: 'tarnwick.factors.technical.solvane."
                          "PairsTradingSerialCointegrationFactor.__get_number_of_minutes_in_trading_day'")
    with pytest.raises(Exception, match="^trading_hours should be"):
        private(factor, "__filter_trading_hours")(np.array(["2024-01-01T10:00"], "datetime64[ns]"),
                                                  [(time(11), "x")])


def test_filter_marks_labels_inside_any_interval(factor):
    times = np.arange("2024-01-01T00:00", "2024-01-02T00:00", np.timedelta64(30, "m"), dtype="datetime64[ns]")
    filt = private(factor, "__filter_trading_hours")
    assert filt(times, []).all()
    mask = filt(times, [(time(9, 30), time(16))])
    assert mask.sum() == 13 and mask[19] and not mask[32]
    overlapping = filt(times, [(time(9), time(12)), (time(11), time(13))])
    np.testing.assert_array_equal(np.flatnonzero(overlapping), np.arange(18, 26))


def insufficient(bars, needed, resolution, minutes):
    return INSUFFICIENT + (
        ": %d bars remain after cleaning, %d needed: 252 trading days' worth at resolution_in_mins %d, with "
        "trading days of %d minutes (int(%d * 252 / %d) bars), and never fewer than 62"
        % (bars, needed, resolution, minutes, minutes, resolution))


@pytest.mark.parametrize("trading_hours, n_bars, passes", [
    ([], 252, True),
    ([], 251, False),
    ([(time(9, 30), time(16))], 68, True),
    ([(time(9, 30), time(16))], 67, False),
    ([(time(0), time(23, 59))], 251, True),
    ([(time(0), time(23, 59))], 250, False),
])
def test_daily_sufficiency_threshold(trading_hours, n_bars, passes):
    kwargs = base_kwargs(raw_OHCLV_dataframe=daily_frame(n_bars), trading_hours=trading_hours)
    if not passes:
        with pytest.raises(Exception) as excinfo:
            Factor(**kwargs)
        minutes = 1440 if not trading_hours else 390 if n_bars == 67 else 1439
        assert excinfo.value.args == (insufficient(n_bars, n_bars + 1, 1440, minutes),)
        return
    made = Factor(**kwargs)
    assert made._datetime_length == n_bars and made._MAX_ZSCORE_ROLLING_WINDOW == n_bars // 2
    assert made._NEW_SPREAD_UPDATE_INTERVAL == made._JOHANSEN_RESAMPLING_INTERVAL == 1
    assert made._TRIPLE_BARRIER_UPDATE_INTERVAL == 1


def test_intraday_intervals_and_threshold_use_unrounded_bars_per_day():
    # 390 minutes at 60-minute bars: 6 bars a day kept (10:00 to 15:00), 6.5 counted.
    hours = [(time(9, 30), time(16))]
    made = Factor(**base_kwargs(raw_OHCLV_dataframe=hourly_frame(273), resolution_in_mins=60, trading_hours=hours))
    assert made._number_of_minutes_in_trading_day == 390
    assert made._NEW_SPREAD_UPDATE_INTERVAL == made._JOHANSEN_RESAMPLING_INTERVAL == 6
    assert made._TRIPLE_BARRIER_UPDATE_INTERVAL == 6
    assert made._datetime_length == 1638 and made._MAX_ZSCORE_ROLLING_WINDOW == 819
    with pytest.raises(Exception) as excinfo:
        Factor(**base_kwargs(raw_OHCLV_dataframe=hourly_frame(272), resolution_in_mins=60, trading_hours=hours))
    assert excinfo.value.args == (insufficient(1632, 1638, 60, 390),)


def test_coarse_bars_are_refused_below_the_floor_of_the_rolling_window():
    # Weekly bars: 252 trading days are int(1440 * 252 / 10080) = 36 bars, the floor is 62.
    with pytest.raises(Exception) as excinfo:
        Factor(**base_kwargs(raw_OHCLV_dataframe=daily_frame(200), resolution_in_mins=7 * 1440))
    assert excinfo.value.args == (insufficient(29, 62, 10080, 1440),)


@pytest.mark.parametrize("overrides, needed, resolution, minutes", [
    (dict(raw_OHCLV_dataframe=hourly_frame(3), resolution_in_mins=60, trading_hours=[(time(9, 30), time(9, 45))]),
     63, 60, 15),
], ids=["no-label-in-hours"])
def test_nothing_left_after_cleaning_reports_insufficient_data(overrides, needed, resolution, minutes):
    with pytest.raises(Exception) as excinfo:
        Factor(**base_kwargs(**overrides))
    assert excinfo.value.args == (insufficient(0, needed, resolution, minutes),)


def with_empty_columns(frame, *labels, empty=np.nan):
    return frame.assign(**dict.fromkeys(labels, empty))


# A column without any value (a security whose download failed) leaves no bar with every price.
@pytest.mark.parametrize("frame, named", [
    (with_empty_columns(daily_frame(300), "SEC01_close"), "column SEC01_close holds no value at all"),
    (with_empty_columns(daily_frame(300), "SEC01_close", "SEC00_open"),
     "columns SEC00_open, SEC01_close hold no value at all"),
    (with_empty_columns(daily_frame(300), "SEC01_close", "SEC01_volume"),
     "columns SEC01_close, SEC01_volume hold no value at all"),
    (with_empty_columns(daily_frame(300), "SEC02_high", empty="nan"), "column SEC02_high holds no value at all"),
    (with_empty_columns(daily_frame(300, n_securities=12), *("SEC%02d_close" % i for i in range(12))),
     "columns %s and 2 more hold no value at all" % ", ".join("SEC%02d_close" % i for i in range(10))),
], ids=["a-close-never-given", "two-prices", "a-close-and-its-volume", "written-as-text", "wide-universe"])
def test_a_column_without_any_value_is_named_after_insufficient_data_and_in_the_warning(caplog, frame, named):
    with caplog.at_level(logging.WARNING, logger=" "), pytest.raises(Exception) as excinfo:
        Factor(**base_kwargs(raw_OHCLV_dataframe=frame))
    assert excinfo.value.args == (insufficient(0, 252, 1440, 1440) + "; " + named,)
    assert [line for line in warnings_logged(caplog) if line.startswith("The frame's missing values")] == [
        "The frame's missing values: the first 300 rows of the frame (every row) cut: not every price column has a "
        "value there, and " + named]


# ---------------------------------------------------------------------------
# Prices


@pytest.mark.parametrize("bad_close", [0.0, -3.0, np.inf])
def test_close_that_is_not_finite_and_positive_is_refused(bad_close):
    frame = daily_frame(300)
    frame.iloc[100, frame.columns.get_loc("SEC01_close")] = bad_close
    with pytest.raises(Exception) as excinfo:
        Factor(**base_kwargs(raw_OHCLV_dataframe=frame))
    message = excinfo.value.args[0]
    assert "SEC01" in message and str(frame.index[100]) in message


def test_numbers_held_as_text_give_the_same_factor_as_numbers():
    # Hourly rows to daily bars: resampled as text, highs and lows compared as
    # strings and volumes were concatenated.
    frame = hourly_frame(260, n_securities=2)
    as_text = frame.astype(object).map(repr)
    as_text.iloc[7, 0] = None  # a missing cell stays missing
    frame.iloc[7, 0] = np.nan
    from_text, from_numbers = (Factor(**base_kwargs(raw_OHCLV_dataframe=f)) for f in (as_text, frame))
    np.testing.assert_array_equal(from_text._data_matrix, from_numbers._data_matrix)
    np.testing.assert_array_equal(from_text._estimated_proportional_slippage_array,
                                  from_numbers._estimated_proportional_slippage_array)
    clean = from_text.get_clean_dataframe()
    assert (clean.filter(like="_high").to_numpy() >= clean.filter(like="_low").to_numpy()).all()
    assert from_text._raw_OHCLV_dataframe is as_text  # the frame given is kept as it is


def frame_with_column(column, values):
    frame = daily_frame(300)
    frame[column] = frame[column].astype(object)
    for position, value in values.items():
        frame.iloc[position, frame.columns.get_loc(column)] = value
    return frame


def boolean_volumes():
    frame = daily_frame(300)
    frame["SEC01_volume"] = frame["SEC01_volume"] > 0
    return frame


def datetime_opens():
    frame = daily_frame(300)
    frame["SEC02_open"] = frame.index
    return frame


AT_100 = "2021-04-11 00:00:00+00:00"
NOT_NUMBERS = "OHLCV columns must hold prices and volumes as numbers"


@pytest.mark.parametrize("frame, message", [
    (frame_with_column("SEC00_close", {100: "12,5"}),
     "Column 'SEC00_close' holds '12,5' at %s, which is not a number; %s" % (AT_100, NOT_NUMBERS)),
    (frame_with_column("SEC00_volume", {3: "7", 100: ""}),
     "Column 'SEC00_volume' holds '' at %s, which is not a number; %s" % (AT_100, NOT_NUMBERS)),
    (boolean_volumes(), "Column 'SEC01_volume' holds booleans; %s" % NOT_NUMBERS),
    (frame_with_column("SEC00_high", {100: True}),
     "Column 'SEC00_high' holds the boolean True at %s; %s" % (AT_100, NOT_NUMBERS)),
    (datetime_opens(), "Column 'SEC02_open' holds datetime64[ns, UTC] values, not numbers; %s" % NOT_NUMBERS),
], ids=["text-not-a-number", "empty-text", "boolean-column", "boolean-among-numbers", "dates"])
def test_columns_that_are_not_numbers_are_refused_by_name(frame, message):
    with pytest.raises(Exception) as excinfo:
        Factor(**base_kwargs(raw_OHCLV_dataframe=frame))
    assert excinfo.value.args == (message,)


@pytest.mark.parametrize("n_days, bars_left", [(300, 43), (427, 61)])
def test_coarse_bars_too_few_to_fit_are_refused(n_days, bars_left):
    # Weekly bars pass the 252-day test with 36 bars, but a trial draws its
    # rolling window between 31 bars and half the bars.
    with pytest.raises(Exception) as excinfo:
        Factor(**base_kwargs(raw_OHCLV_dataframe=daily_frame(n_days), resolution_in_mins=10080))
    assert excinfo.value.args == (_construction.TOO_FEW_BARS % (bars_left, 10080, 62),)


def test_the_fewest_bars_accepted_leave_a_rolling_window_to_draw():
    import optuna

    from tarnwick.factors.technical import _fitting

    made = Factor(**base_kwargs(raw_OHCLV_dataframe=daily_frame(428), resolution_in_mins=10080))
    assert made._datetime_length == _construction.MINIMUM_NUMBER_OF_BARS == 62
    trial = optuna.create_study().ask()
    assert _fitting.get_trial_params(made, trial)["size_of_rolling_windows"] == 31


def warnings_logged(caplog):
    return [r.getMessage() for r in caplog.records if r.name == " " and r.levelno == logging.WARNING]


DUPLICATED = (
    "The frame holds %d duplicated timestamps (rows repeating an earlier row's time), the first at "
    "2021-01-04 05:00:00+00:00; the rows of one time are merged into one bar"
)
COUNTED_ONCE = (
    "; %d of them repeat an earlier row of their time in every value (overlapping downloads joined?) and are "
    "counted once, their volume not added again"
)


def repeated_rows(frame, rows, volume_scale=1.0):
    """Copies of ``rows``, their volumes multiplied by ``volume_scale`` (1: identical copies)."""
    copies = frame.iloc[rows].copy()
    volumes = [label for label in frame.columns if label.endswith("_volume")]
    copies[volumes] = copies[volumes] * volume_scale
    return copies


@pytest.mark.parametrize("extra, warning, volume_scales", [
    # Two overlapping downloads joined: identical rows, counted once.
    (lambda f: [repeated_rows(f, [5, 9, 9])], DUPLICATED % 3 + COUNTED_ONCE % 3, (1.0, 1.0)),
    # Rows of one time with other values are merged, their volumes added.
    (lambda f: [repeated_rows(f, [5, 9], 2.0)], DUPLICATED % 2, (3.0, 3.0)),
    (lambda f: [repeated_rows(f, [5, 9]), repeated_rows(f, [9], 0.5)], DUPLICATED % 3 + COUNTED_ONCE % 2,
     (1.0, 1.5)),
], ids=["identical", "other-values", "both"])
def test_duplicated_timestamps_are_merged_with_a_warning(factor, caplog, extra, warning, volume_scales):
    frame = hourly_frame(3)
    doubled = pd.concat([frame, *extra(frame)]).sort_index(kind="stable")
    with caplog.at_level(logging.WARNING, logger=" "):
        clean = private(factor, "__clean_dataframe")(doubled, 60, [], False)
    assert warnings_logged(caplog) == [warning]
    assert len(clean) == len(frame)
    for row, scale in zip((5, 9), volume_scales):
        assert clean["SEC00_volume"].iloc[row] == pytest.approx(scale * frame["SEC00_volume"].iloc[row])


@pytest.mark.parametrize("resolution_in_mins, factor_text", [(1, "60"), (15, "4"), (60, None), (120, None)])
def test_upsampling_is_logged_with_its_factor(factor, caplog, resolution_in_mins, factor_text):
    frame = hourly_frame(2)
    with caplog.at_level(logging.WARNING, logger=" "):
        clean = private(factor, "__clean_dataframe")(frame, resolution_in_mins, [], False)
    expected = [] if factor_text is None else [
        "The frame's rows are 0 days 01:00:00 apart (median) but resolution_in_mins is %d: the bars are being "
        "upsampled %s-fold, each added bar carrying the last prices and zero volume" % (resolution_in_mins, factor_text),
        HOLES % (resolution_in_mins, 47, "s", 47 * (int(factor_text) - 1), "s", "0 days 01:00:00",
                 "2021-01-04 00:00:00+00:00", "2021-01-04 01:00:00+00:00")]
    assert warnings_logged(caplog) == expected
    assert len(clean) == (47 * 60) // resolution_in_mins + 1


HOLES = (
    "Resampling to resolution_in_mins %d fills %d hole%s longer than a bar between the frame's rows, with %d bar%s "
    "in all that carry the last prices and zero volume; the longest, %s, lies between the rows at %s and %s"
)


def without_rows(frame, *spans):
    keep = np.ones(len(frame), dtype=bool)
    for start, stop in spans:
        keep[start:stop] = False
    return frame[keep]


@pytest.mark.parametrize(
    "frame, resolution_in_mins, trading_hours, weekdays_only, expected",
    [
        # A month without rows in a daily series: its median spacing is still a day.
        (without_rows(daily_frame(300), (100, 129)), 1440, [], False,
         [HOLES % (1440, 1, "", 29, "s", "30 days 00:00:00", "2021-04-10 00:00:00+00:00", "2021-05-10 00:00:00+00:00")]),
        (without_rows(daily_frame(300, tz="Asia/Singapore"), (100, 129), (200, 203)), 1440, [], False,
         [HOLES % (1440, 2, "s", 32, "s", "30 days 00:00:00", "2021-04-10 00:00:00+08:00", "2021-05-10 00:00:00+08:00")]),
        # Weekends are holes unless the weekday filter drops their bars.
        (daily_frame(30).pipe(lambda f: f[f.index.day_of_week <= 4]), 1440, [], False,
         [HOLES % (1440, 4, "s", 8, "s", "3 days 00:00:00", "2021-01-01 00:00:00+00:00", "2021-01-04 00:00:00+00:00")]),
        (without_rows(daily_frame(30), (10, 12)).pipe(lambda f: f[f.index.day_of_week <= 4]), 1440, [], True,
         [HOLES % (1440, 1, "", 2, "s", "5 days 00:00:00", "2021-01-08 00:00:00+00:00", "2021-01-13 00:00:00+00:00")]),
        # Nights outside the trading hours are no holes; a missing hour inside them is.
        (hourly_frame(3).between_time("09:00", "16:00"), 60, [(time(9), time(17))], False, []),
        (without_rows(hourly_frame(3).between_time("09:00", "16:00"), (10, 11)), 60,
         [(time(9), time(17))], False,
         [HOLES % (60, 1, "", 1, "", "0 days 02:00:00", "2021-01-05 10:00:00+00:00", "2021-01-05 12:00:00+00:00")]),
    ],
    ids=["month", "zone-and-two-holes", "weekends", "weekday-filter", "nights", "hour-in-the-day"],
)
def test_holes_that_resampling_fills_are_logged(factor, caplog, frame, resolution_in_mins, trading_hours,
                                                weekdays_only, expected):
    with caplog.at_level(logging.WARNING, logger=" "):
        private(factor, "__clean_dataframe")(frame, resolution_in_mins, trading_hours, weekdays_only)
    assert warnings_logged(caplog) == expected


def test_the_constructor_logs_a_month_without_rows_once(caplog):
    with caplog.at_level(logging.WARNING, logger=" "):
        Factor(**base_kwargs(raw_OHCLV_dataframe=without_rows(daily_frame(300), (100, 129))))
    assert [line for line in warnings_logged(caplog) if line.startswith("Resampling")] == [
        HOLES % (1440, 1, "", 29, "s", "30 days 00:00:00", "2021-04-10 00:00:00+00:00", "2021-05-10 00:00:00+00:00")]


def test_daily_rows_with_weekends_missing_are_not_upsampled(factor, caplog):
    frame = daily_frame(30)
    weekdays = frame[frame.index.day_of_week <= 4]
    with caplog.at_level(logging.WARNING, logger=" "):
        private(factor, "__clean_dataframe")(weekdays, 1440, [], True)
    assert warnings_logged(caplog) == []


FILLED = (
    "The frame's missing values: %s filled when the bars were formed (a bar whose rows all miss a price takes the "
    "last price before it, one whose rows all miss the volume counts zero volume), by column: %s"
)
SKIPPED = "%s skipped when the bars were formed: other rows of their bars hold the column's value"
CUT = "the first %s of the frame (before %s) cut: not every price column has a value there"


def with_missing(frame, *cells):
    """The frame with each (row, column label, value) set: rows by position, a column slice for whole columns."""
    frame = frame.copy()
    for rows, label, value in cells:
        frame.iloc[rows, frame.columns.get_loc(label)] = value
    return frame


@pytest.mark.parametrize(
    "frame, weekdays_only, expected",
    [
        (daily_frame(300), False, []),
        # A missing close becomes the previous close; an all-missing volume column zeros.
        (with_missing(daily_frame(300), (10, "SEC00_close", np.nan), (20, "SEC00_close", np.nan),
                      (slice(None), "SEC01_volume", np.nan)), False,
         [FILLED % ("302 missing bar values", "SEC00_close 2, SEC01_volume 300")]),
        # The head of an outer join: the rows before SEC02 starts are cut, not filled.
        (with_missing(daily_frame(300), *((slice(0, 5), "SEC02" + suffix, np.nan) for suffix in SUFFIXES)), False,
         ["The frame's missing values: " + CUT % ("5 rows", "2021-01-06 00:00:00+00:00")]),
        (with_missing(daily_frame(300), (slice(0, 1), "SEC00_open", np.nan), (50, "SEC01_high", np.nan)), False,
         [FILLED % ("1 missing bar value", "SEC01_high 1") + "; " + CUT % ("1 row", "2021-01-02 00:00:00+00:00")]),
        # A missing value in a bar the weekday filter drops fills nothing that is kept (2021-01-02 is a Saturday).
        (with_missing(daily_frame(400), (1, "SEC00_close", np.nan)), True, []),
    ],
    ids=["none", "close-and-volume", "outer-join-head", "both", "dropped-bar"],
)
def test_filled_and_cut_missing_values_are_logged_once(caplog, frame, weekdays_only, expected):
    with caplog.at_level(logging.WARNING, logger=" "):
        made = Factor(**base_kwargs(raw_OHCLV_dataframe=frame, trades_only_on_weekdays=weekdays_only))
    assert [line for line in warnings_logged(caplog) if line.startswith("The frame's missing values")] == expected
    # What was filled stays as it was filled: the previous close, zero volume.
    clean = made.get_clean_dataframe()
    assert not clean.isna().to_numpy().any()
    if expected and "SEC01_volume" in expected[0]:
        assert (clean["SEC01_volume"] == 0).all()
        row = frame.index[10].tz_convert("UTC").tz_localize(None)
        assert clean.loc[row, "SEC00_close"] == frame["SEC00_close"].iloc[9]


@pytest.mark.parametrize("resolution_in_mins, cells, expected", [
    # Two-hour bars: a close missing in one of a bar's two rows is skipped, one missing in both is filled.
    (120, [(10, "SEC00_close"), (20, "SEC00_close"), (21, "SEC00_close"), (30, "SEC01_volume"),
           (40, "SEC01_volume"), (41, "SEC01_volume")],
     FILLED % ("2 missing bar values", "SEC00_close 1, SEC01_volume 1") + "; " + SKIPPED % "2 missing cells"),
    # Daily bars of hourly rows: a day's missing hours are skipped, nothing is filled.
    (1440, [(rows, "SEC00_close") for rows in range(30, 40)],
     "The frame's missing values: " + SKIPPED % "10 missing cells"),
    (1440, [(slice(24, 48), "SEC01_volume")], FILLED % ("1 missing bar value", "SEC01_volume 1")),
], ids=["two-hour-bars", "daily-skipped", "daily-whole-day"])
def test_resampled_bars_count_the_values_filled_and_the_cells_skipped(factor, caplog, resolution_in_mins, cells,
                                                                      expected):
    frame = with_missing(hourly_frame(4), *((rows, label, np.nan) for rows, label in cells))
    with caplog.at_level(logging.WARNING, logger=" "):
        clean = private(factor, "__clean_dataframe")(frame, resolution_in_mins, [], False)
    assert [line for line in warnings_logged(caplog) if line.startswith("The frame's missing values")] == [expected]
    assert not clean.isna().to_numpy().any()


# ---------------------------------------------------------------------------
# Slippage estimate


def daily_ohlc(name, log_close, log_mid, half_range=0.05, start="2024-01-01", tz="UTC"):
    log_close, log_mid = np.asarray(log_close), np.asarray(log_mid)
    index = pd.date_range(start, periods=len(log_close), freq="D", tz=tz, unit="ns")
    return pd.DataFrame({name + "_open": np.exp(log_close), name + "_high": np.exp(log_mid + half_range),
                         name + "_low": np.exp(log_mid - half_range), name + "_close": np.exp(log_close),
                         name + "_volume": 1.0}, index=index)


def estimate(factor, frame, names):
    return private(factor, "__estimate_proportional_spread_for_slippage")(frame, [], False, names, len(names))


def test_slippage_worked_example(factor):
    frame = daily_ohlc("A", [0.2, 0.0, 0.2], [0.0, 0.1, 0.0])
    np.testing.assert_allclose(estimate(factor, frame, ["A"]), [0.2], rtol=1e-12)


def test_slippage_days_are_local_calendar_days_of_intraday_bars(factor):
    # Two bars a day: the day's high is the max, its low the min, its close the last.
    index = pd.DatetimeIndex(["2024-01-01 10:00", "2024-01-01 15:00", "2024-01-02 10:00", "2024-01-02 15:00",
                              "2024-01-03 10:00", "2024-01-03 15:00"], tz="Asia/Tokyo").as_unit("ns")
    frame = pd.DataFrame({"A_open": 1.0, "A_high": [1.2, 1.5, 1.1, 1.3, 1.4, 1.2],
                          "A_low": [0.9, 1.0, 0.8, 1.0, 1.1, 1.0], "A_close": [1.1, 1.4, 1.0, 1.05, 1.3, 1.25],
                          "A_volume": 1.0}, index=index)
    c = np.log([1.4, 1.05, 1.25])
    eta = 0.5 * (np.log([1.5, 1.3, 1.4]) + np.log([0.9, 0.8, 1.0]))
    m = np.mean((c[:-1] - eta[:-1]) * (c[:-1] - eta[1:]))
    np.testing.assert_allclose(estimate(factor, frame, ["A"]), [2 * np.sqrt(m)], rtol=1e-12)


@pytest.mark.parametrize("bad_closes, log_mid, reason", [
    ([0.0, 0.0, np.exp(0.3)], [0.1, 0.1, 0.1], "fewer than two daily bars"),  # zero closes count as missing
    ([np.exp(0.1)] * 3, [0.0, 0.2, 0.0], "the estimator's mean is negative"),
])
def test_slippage_degenerate_cases_give_zero_with_a_warning(factor, caplog, bad_closes, log_mid, reason):
    bad = daily_ohlc("BAD", [0.0, 0.0, 0.0], log_mid)
    bad["BAD_close"] = bad_closes
    frame = pd.concat([daily_ohlc("A", [0.2, 0.0, 0.2], [0.0, 0.1, 0.0]), bad], axis=1)
    with caplog.at_level(logging.WARNING, logger=" "):
        result = estimate(factor, frame, ["A", "BAD"])
    np.testing.assert_allclose(result, [0.2, 0.0], rtol=1e-12)
    warned = [r.getMessage() for r in caplog.records if r.levelno == logging.WARNING]
    assert len(warned) == 1 and "BAD" in warned[0] and reason in warned[0]


def test_slippage_zero_when_close_is_the_mid_range(factor):
    frame = daily_ohlc("A", [0.1, 0.3, 0.2, 0.5], [0.1, 0.3, 0.2, 0.5])
    assert estimate(factor, frame, ["A"]).tolist() == [0.0]


def test_slippage_follows_the_list_order(factor):
    frame = pd.concat([daily_ohlc("A", [0.2, 0.0, 0.2], [0.0, 0.1, 0.0]),
                       daily_ohlc("B", [0.5, 0.1, 0.4], [0.3, 0.2, 0.1])], axis=1)
    forward, backward = estimate(factor, frame, ["A", "B"]), estimate(factor, frame, ["B", "A"])
    np.testing.assert_array_equal(forward, backward[::-1])


def spread_oracle(daily, name):
    """The estimator step by step on pandas series, one security at a time."""
    def usable(series):
        return series.replace([np.inf, -np.inf], np.nan).ffill().dropna()

    with np.errstate(divide="ignore", invalid="ignore"):
        close = usable(np.log(daily[name + "_close"]))
        mid = usable(np.log(daily[name + "_high"]) + np.log(daily[name + "_low"])) * 0.5
    both = close.index.intersection(mid.index)
    c, eta = close[both].to_numpy(), mid[both].to_numpy()
    m = np.mean((c[:-1] - eta[:-1]) * (c[:-1] - eta[1:]))
    return 2 * np.sqrt(m) if m >= 0 else 0.0


def test_slippage_matches_the_series_formulation(factor, rng):
    frame = daily_frame(60, n_securities=4, seed=int(rng.integers(1000)))
    for name in ("SEC01", "SEC03"):  # zero and negative prices count as missing
        rows = rng.choice(60, size=6, replace=False)
        frame.iloc[rows, frame.columns.get_loc(name + "_low")] = rng.choice([0.0, -1.0], size=6)
    frame.iloc[:3, frame.columns.get_loc("SEC02_high")] = 0.0  # leading days without a mid-range
    names = ["SEC03", "SEC00", "SEC02", "SEC01"]
    result = estimate(factor, frame, names)
    expected = [spread_oracle(frame, name) for name in names]
    np.testing.assert_allclose(result, expected, rtol=1e-12, atol=0)
    assert np.isfinite(result).all() and (result >= 0).all()


# ---------------------------------------------------------------------------
# Data structures


def test_clean_dataframe_round_trip():
    raw = daily_frame(300, tz="Europe/London")
    made = Factor(**base_kwargs(raw_OHCLV_dataframe=raw))
    clean = made.get_clean_dataframe()
    expected = private(made, "__clean_dataframe")(raw, 1440, [], False)
    pd.testing.assert_frame_equal(clean, expected.set_axis(expected.index.tz_convert(None)),
                                  check_freq=False, check_column_type=False)
    assert clean.index.dtype == np.dtype("datetime64[ns]") and list(clean.columns) == list(raw.columns)
    assert made._data_datetime_array.dtype == np.dtype("datetime64[ns]")
    assert made._last_updated_positions_time == made._data_datetime_array[0]
    assert made._data_matrix.flags.c_contiguous and made._data_matrix.flags.writeable
    assert made._close_columns_only_data_matrix_array.flags.writeable
    assert (made._datetime_length, made._column_length, made._number_of_securities) == (300, 15, 3)
    assert made._raw_positions_matrix_array.shape == (300, 3) and not made._raw_positions_matrix_array.any()
    assert made._current_positions_array.tolist() == made._last_updated_positions_weight_array.tolist() == [0.0] * 3


def test_reinitialising_returns_to_the_constructor_frame():
    made = Factor(**base_kwargs())
    original = made.get_clean_dataframe().copy()
    # What appending a bar does to the bar-indexed arrays.
    made._data_matrix = np.vstack([made._data_matrix, made._data_matrix[-1:]])
    made._data_datetime_array = np.append(made._data_datetime_array, made._data_datetime_array[-1] + np.timedelta64(1, "D"))
    made._datetime_length += 1
    made._raw_positions_matrix_array[5] = 1.0
    made._current_time = "kept"
    made.intialize_pairs_trading_data_structures()
    pd.testing.assert_frame_equal(made.get_clean_dataframe(), original)
    assert not made._raw_positions_matrix_array.any() and made._current_time == "kept"


def test_duplicate_names_map_to_their_later_position():
    frame = daily_frame(300, n_securities=1)
    frame = pd.concat([frame, frame], axis=1)
    made = Factor(**base_kwargs(raw_OHCLV_dataframe=frame))
    assert made._securities_names_list == ["SEC00", "SEC00"]
    assert made._securities_and_position_index_dict == {"SEC00": 1} and made._number_of_securities == 2
    assert made._close_columns_only_data_matrix_array.shape == (300, 2)


# ---------------------------------------------------------------------------
# Attributes


class DictSubclass(dict):
    pass


def test_public_attributes():
    made = Factor(**base_kwargs())
    made.current_time = np.datetime64("2024-01-01")
    assert made.current_time == np.datetime64("2024-01-01")
    del made.current_time
    assert made.current_time is None
    store = {"a": 1}
    made.object_store_dict = store
    assert made.object_store_dict is store
    with pytest.raises(TypeError, match="^Expected dict, got DictSubclass$"):
        made.object_store_dict = DictSubclass()
    made.object_store_dict = None
    assert made.object_store_dict is None
    made.object_store_dict = {}
    del made.object_store_dict
    assert made.object_store_dict is None


# ---------------------------------------------------------------------------
# Subclasses


def test_subclass_initialisers_replace_the_factor_ones():
    class Recording(Factor):
        def intialize_pairs_trading_data_structures(self):
            self.calls = ["data"]
            super().intialize_pairs_trading_data_structures()

        def initialize_finML_data_structures(self, finML_calverett, finML_optimal_entry_model):
            self.calls.append(("finML", finML_calverett, finML_optimal_entry_model))

    made = Recording(**base_kwargs(finML_calverett="engineer"))
    assert made.calls == ["data", ("finML", "engineer", None)]
    assert made._finml_trades_store_dict is None  # the factor's own initialiser never ran


def test_subclass_with_its_own_init_is_fully_constructed():
    class Annotated(Factor):
        def __init__(self, *args, **kwargs):
            self.seen = (self._datetime_length, args, sorted(kwargs))

    made = Annotated(**base_kwargs())
    assert made.seen == (300, (), sorted(base_kwargs()))
    with pytest.raises(Exception, match="^resolution_in_mins cannot be less than 1$"):
        Annotated(**base_kwargs(resolution_in_mins=0))


# ---------------------------------------------------------------------------
# finML hooks and pickling


class FakeClassifier:
    """Answers the readiness check by its literal name."""

    def __init__(self, answer=True, error=None):
        self.answer, self.error, self.calls = answer, error, []


def _check_and_load(self, factor_name=""):
    self.calls.append(factor_name)
    if self.error is not None:
        raise self.error
    return self.answer


setattr(FakeClassifier, "__check_and_load_optimal_entry_classifier", _check_and_load)


@refuses_pickling
class FakeFeatureEngineer:
    pass


def test_finml_hooks():
    classifier = FakeClassifier(answer=True)
    made = Factor(**base_kwargs(finML_optimal_entry_model=classifier))
    assert classifier.calls == ["PairsTradingSerialCointegrationFactor"] and made._finML_optimal_entry_ready is True
    assert made._finml_clean_single_trade_store_dict == dict.fromkeys(
        ["time_of_entry", "time_of_exit", "trade_label", "trade_returns", "trade_securities", "features"])
    made._finml_trades_store_dict[0] = {"trade_label": 1}
    made._finml_trades_count = 1
    made.initialize_finML_data_structures(None, None)
    assert made._finml_trades_store_dict == {} and made._finml_trades_count == 0
    assert made._finML_optimal_entry_ready is False and classifier.calls == ["PairsTradingSerialCointegrationFactor"]
    made.initialize_finML_data_structures(finML_calverett="fe", finML_optimal_entry_model=FakeClassifier(answer=False))
    assert made._finML_optimal_entry_ready is False and made._finML_calverett == "fe"
    with pytest.raises(TypeError):
        made.initialize_finML_data_structures(None)


def test_classifier_load_failure_propagates():
    made = Factor(**base_kwargs())
    made._finml_trades_count = 4
    with pytest.raises(KeyError, match="scaler"):
        made.initialize_finML_data_structures("fe", FakeClassifier(error=KeyError("scaler")))
    assert made._finML_calverett == "fe" and made._finml_trades_count == 0
    assert made._finml_trades_store_dict == {} and made._finML_optimal_entry_ready is False
    with pytest.raises(KeyError, match="scaler"):
        Factor(**base_kwargs(finML_optimal_entry_model=FakeClassifier(error=KeyError("scaler"))))


def constructor_values(made):
    reduced = made.__reduce__()
    assert reduced[0].__module__ == "tarnwick.utils.pickling.rebuilds"
    assert reduced[0].__name__ == "rebuild_pairs_trading_serial_cointegration_factor"
    return reduced[1]


def test_pickle_round_trip_carries_the_fifteen_values(monkeypatch):
    made = Factor("uni", daily_frame(300), 1440, [(time(9), time(17))], 1, None, FakeClassifier(answer=False),
                  objective="annual_sharpe_ratio", train_split_ratio=0.7, starting_equity=5000,
                  pct_equity_invested=1, market_value_pct_commissions=0, bid_ask_spread_pct_slippage=1,
                  scale_equity_to_traded_securities=0)
    values = constructor_values(made)
    assert len(values) == 15
    assert values[0] == "uni" and values[1] is made._raw_OHCLV_dataframe and values[2] == 1440
    assert values[3] == [(time(9), time(17))] and values[4] is True and values[5] is None
    assert values[7] == ["SEC00", "SEC01", "SEC02"] and values[8] == "annual_sharpe_ratio"
    assert values[9:14] == (0.7, 5000.0, 1.0, 0.0, 1.0) and all(type(v) is float for v in values[9:14])
    assert values[14] is False
    # The inferred list travels, so the copy does not infer again.
    payload = pickle.dumps(made)
    monkeypatch.setattr(Inference, "infer_securities_from_OHCLV_df", lambda self, frame: pytest.fail("inferred"))
    copy = pickle.loads(payload)
    assert type(copy) is Factor
    np.testing.assert_array_equal(copy._data_matrix, made._data_matrix)
    np.testing.assert_array_equal(copy._estimated_proportional_slippage_array, made._estimated_proportional_slippage_array)
    copied_values = constructor_values(copy)
    pd.testing.assert_frame_equal(copied_values[1], values[1])
    assert copied_values[:1] + copied_values[2:6] + copied_values[7:] == values[:1] + values[2:6] + values[7:]
    # The copy asks its classifier again: readiness is never carried over.
    assert isinstance(copied_values[6], FakeClassifier)
    assert copied_values[6].calls == ["PairsTradingSerialCointegrationFactor"] * 2


def test_pickling_fails_when_a_held_object_refuses():
    made = Factor(**base_kwargs(finML_calverett=FakeFeatureEngineer()))
    with pytest.raises(TypeError, match="^no default __reduce__ due to non-trivial __cinit__$"):
        pickle.dumps(made)
    # The pickled form carries the objects handed in last.
    made.initialize_finML_data_structures(None, FakeClassifier(answer=False))
    copy = pickle.loads(pickle.dumps(made))
    assert copy._finML_calverett is None and isinstance(copy._finML_optimal_entry_model, FakeClassifier)
