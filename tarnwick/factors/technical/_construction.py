"""Construction and market-data preparation of the pairs factor.

The functions here are bound into ``PairsTradingSerialCointegrationFactor``
(solvane.py): the constructor, cleaning and resampling of the OHLCV frame,
trading hours, the per-security spread estimate for slippage, pickling and
the finML hooks.

Fields
------
Every field of the factor is an instance attribute named ``_`` + the name
below (``self._data_matrix``, ``self._NEW_SPREAD_UPDATE_INTERVAL``, ...).
``FIELDS`` lists all of them in declaration order with the value each holds
before construction; ``current_time`` and ``object_store_dict`` are also
public properties over ``_current_time`` and ``_object_store_dict``.

Set here (constructor and ``intialize_pairs_trading_data_structures``):

- constants: ``INFINITE_UPDATE_INTERVAL`` (10**10), ``MINIMUM_RESOLUTION`` (1),
  ``MINIMUM_SIZE_OF_ROLLING_WINDOW`` (30), ``study_name``;
- configuration, as given to the constructor: ``universe_name``,
  ``raw_OHCLV_dataframe``, ``resolution_in_mins`` (int), ``trading_hours``
  (list, or None meaning the whole day), ``trades_only_on_weekdays``,
  ``securities_names_list`` (given or inferred), ``objective``,
  ``train_split_ratio``, ``starting_equity``, ``pct_equity_invested``,
  ``market_value_pct_commissions``, ``bid_ask_spread_pct_slippage`` (floats),
  ``scale_equity_to_traded_securities``;
- bar intervals: ``number_of_minutes_in_trading_day``,
  ``NEW_SPREAD_UPDATE_INTERVAL``, ``JOHANSEN_RESAMPLING_INTERVAL``,
  ``TRIPLE_BARRIER_UPDATE_INTERVAL`` (bars per trading day, at least 1),
  ``MAX_ZSCORE_ROLLING_WINDOW`` (half the bar count);
- data, T bars x C columns x S securities, all arrays owned and writable:
  ``data_datetime_array`` (datetime64[ns], zone-less UTC, T),
  ``data_matrix`` (float64 C-order, T x C, frame column order),
  ``data_column_names_array`` (str, C), ``datetime_length`` (T),
  ``column_length`` (C), ``number_of_securities`` (S),
  ``close_columns_only_data_matrix_array`` (float64 T x S: column j is the
  close of ``securities_names_list[j]``), ``estimated_proportional_slippage_array``
  (float64 S, finite and >= 0), ``last_updated_positions_time`` (first bar);
- positions, zero-filled: ``raw_positions_matrix_array`` (T x S),
  ``current_positions_array`` (S), ``last_updated_positions_weight_array`` (S),
  ``securities_and_position_index_dict`` (name -> column in those arrays);
- finML: ``finML_calverett``, ``finML_optimal_entry_model``,
  ``finml_trades_count``, ``finml_clean_single_trade_store_dict``,
  ``finml_trades_store_dict``, ``finML_optimal_entry_ready``.

Left None/False here for the signal engine, the fitting and live use:
``current_time``, ``factor_best_params_dict``, ``pairs_of_securities_list``,
the fourteen ``pairs_of_securities_and_*`` dictionaries, ``fit_finML``,
``finml_train_trades_store_df``, ``finml_test_trades_store_df``.
"""

import collections
import datetime as _dt
import inspect
import logging
import math

import numpy as np
import pandas as pd

from tarnwick._common.binder import Param, as_flag, as_float, as_int64, bind_arguments, exact
from tarnwick._common.fill_warnings import warn_filled_values, without_any_value
from tarnwick._common.swallowed_errors import report_ignored_exception
from tarnwick._common.numeric_columns import float_columns
from tarnwick._common.ohlcv_labels import OHLCV_SUFFIXES, column_count_detail
from tarnwick._common.timestamp_warnings import warn_duplicated_timestamps, warn_filled_holes, warn_upsampling
from tarnwick.factors.technical._fitting import SMALLEST_ROLLING_WINDOW
from tarnwick.utils.inference.inference import Inference
from tarnwick.utils.results.brummage import FactorResults

logger = logging.getLogger(" ")

_CLASS_PATH = "tarnwick.factors.technical.solvane.PairsTradingSerialCointegrationFactor"

# ---------------------------------------------------------------------------
# Fields

_PAIR_DICTIONARIES = (
    "pairs_of_securities_and_hedge_ratios_dict",
    "pairs_of_securities_and_is_cointegrated_dict",
    "pairs_of_securities_and_halflife_dict",
    "pairs_of_securities_and_spread_dict",
    "pairs_of_securities_and_spread_position_dict",
    "pairs_of_securities_and_need_new_hedge_ratios_and_halflife_countdown_dict",
    "pairs_of_securities_and_take_profit_spread_value_dict",
    "pairs_of_securities_and_stop_loss_spread_value_dict",
    "pairs_of_securities_and_countdown_to_time_stop_dict",
    "pairs_of_securities_and_spread_value_at_time_of_entry_dict",
    "pairs_of_securities_and_spread_std_value_at_time_of_entry_dict",
    "pairs_of_securities_and_need_triple_barrier_adjustment_countdown_dict",
)

# (name, value before construction): objects None, numbers 0, flags False.
FIELDS = (
    ("INFINITE_UPDATE_INTERVAL", 0),
    ("MINIMUM_RESOLUTION", 0),
    ("NEW_SPREAD_UPDATE_INTERVAL", 0),
    ("JOHANSEN_RESAMPLING_INTERVAL", 0),
    ("MAX_ZSCORE_ROLLING_WINDOW", 0),
    ("TRIPLE_BARRIER_UPDATE_INTERVAL", 0),
    ("MINIMUM_SIZE_OF_ROLLING_WINDOW", 0),
    ("objective", None),
    ("universe_name", None),
    ("study_name", None),
    ("securities_names_list", None),
    ("market_value_pct_commissions", 0.0),
    ("bid_ask_spread_pct_slippage", 0.0),
    ("starting_equity", 0.0),
    ("pct_equity_invested", 0.0),
    ("train_split_ratio", 0.0),
    ("resolution_in_mins", 0),
    ("trades_only_on_weekdays", False),
    ("trading_hours", None),
    ("number_of_minutes_in_trading_day", 0),
    ("datetime_length", 0),
    ("column_length", 0),
    ("number_of_securities", 0),
    ("scale_equity_to_traded_securities", False),
    ("current_time", None),
    ("last_updated_positions_time", None),
    ("raw_OHCLV_dataframe", None),
    ("data_datetime_array", None),
    ("data_column_names_array", None),
    ("data_matrix", None),
    ("raw_positions_matrix_array", None),
    ("current_positions_array", None),
    ("close_columns_only_data_matrix_array", None),
    ("estimated_proportional_slippage_array", None),
    ("last_updated_positions_weight_array", None),
    ("securities_and_position_index_dict", None),
    ("factor_best_params_dict", None),
    ("pairs_of_securities_list", None),
    *((name, None) for name in _PAIR_DICTIONARIES),
    ("fit_finML", False),
    ("finml_trades_count", 0),
    ("finml_clean_single_trade_store_dict", None),
    ("finml_trades_store_dict", None),
    ("pairs_of_securities_and_finml_single_trade_store_dict", None),
    ("pairs_of_securities_and_block_spread_pos_to_preserve_time_branch", None),
    ("finml_train_trades_store_df", None),
    ("finml_test_trades_store_df", None),
    ("finML_calverett", None),
    ("finML_optimal_entry_model", None),
    ("finML_optimal_entry_ready", None),
    ("object_store_dict", None),
)

STUDY_NAME = "PairsTradingSerialCointegrationFactor"
TRADE_RECORD_KEYS = (
    "time_of_entry",
    "time_of_exit",
    "trade_label",
    "trade_returns",
    "trade_securities",
    "features",
)

# ---------------------------------------------------------------------------
# Constructor

# One list shared by every construction that names no securities; an empty
# list is always replaced by the inferred one, so it is never stored or changed.
DEFAULT_SECURITIES = []

_CONSTRUCTOR_NAME = "__cinit__"
_CONSTRUCTOR_PARAMS = (
    Param("universe_name"),
    Param("raw_OHCLV_dataframe"),
    Param("resolution_in_mins", as_int64),
    Param("trading_hours"),
    Param("trades_only_on_weekdays", as_flag),
    Param("finML_calverett", default=None),
    Param("finML_optimal_entry_model", default=None),
    Param("securities_names_list", default=DEFAULT_SECURITIES),
    Param("objective", default="stability_activity_weighted_annual_sharpe_from_median_bootstrapped_returns"),
    Param("train_split_ratio", as_float, 0.8),
    Param("starting_equity", as_float, 100000.0),
    Param("pct_equity_invested", as_float, 0.9),
    Param("market_value_pct_commissions", as_float, 0.001),
    Param("bid_ask_spread_pct_slippage", as_float, 0.5),
    Param("scale_equity_to_traded_securities", as_flag, True),
)
# What help() and notebooks show for the constructor.
CONSTRUCTOR_SIGNATURE = inspect.Signature([
    inspect.Parameter(
        p.name,
        inspect.Parameter.POSITIONAL_OR_KEYWORD,
        default=inspect.Parameter.empty if p.required else p.default,
    )
    for p in _CONSTRUCTOR_PARAMS
])
# Exact-type tests, run after every conversion above, in this order.
_TYPE_TESTS = (
    (0, exact(str)),
    (3, exact(list)),
    (7, exact(list)),
    (8, exact(str)),
)

NOT_A_DATAFRAME = (
    "pd.DataFrame is not passed, pass a pd.DataFrame object containing the OHCLV of all the "
    "securities in this universe and indexed by datetime"
)
NOT_DATETIME_INDEXED = (
    "pd.DataFrame is not indexed by datetime, please pass a pd.DataFrame object containing the "
    "OHCLV of all the securities in this universe and indexed by datetime"
)
NOT_DATETIME_AWARE = (
    "pd.DataFrame is not datetime aware, please pass a pd.DataFrame object that is datetime "
    "aware, and to pass the trading hours in the same timezone"
)
COLUMN_COUNT_MISMATCH = (
    "Number of columns passed in the pd.DataFrame does not match with the number of securities "
    "in the securities_name_list"
)
RESOLUTION_TOO_LOW = "resolution_in_mins cannot be less than 1"
MALFORMED_TRADING_HOURS = (
    "trading_hours should be a List[Tuple[time(start), time(end)]] object. Please ensure the "
    "data structures match"
)
OBJECTIVE_NOT_AVAILABLE = "Objective specified is not available"
BAD_TRAIN_SPLIT_RATIO = "train_split_ratio is mispecified, please ensure 0 < train_split_ratio <= 1.0"
BAD_PCT_EQUITY_INVESTED = "pct_equity_invested is less than 0, please ensure pct_equity_invested > 0"
INSUFFICIENT_DATA = "Insufficient data encountered, please consider getting more data"
NO_COLUMNS = (
    "pd.DataFrame has no columns, please pass a pd.DataFrame object containing the OHCLV of all the "
    "securities in this universe"
)
NOT_TEXT_LABELLED = (
    "pd.DataFrame columns must be labelled by text such as 'BTC_close', but column %d is labelled %r (%s)"
)
RESOLUTION_LONGER_THAN_DATA = (
    "resolution_in_mins of %d is longer than the data, which span %d minutes from %s to %s, please "
    "use a smaller resolution_in_mins"
)
TOO_FEW_BARS = (
    "Only %d bars remain after cleaning at resolution_in_mins %d, fewer than the %d that the rolling "
    "window needs, please consider getting more data or a smaller resolution_in_mins"
)
INSUFFICIENT_DATA_DETAIL = (
    ": %d bars remain after cleaning, %d needed: 252 trading days' worth at resolution_in_mins %d, with "
    "trading days of %d minutes (int(%d * 252 / %d) bars), and never fewer than %d"
)
BAD_STARTING_EQUITY = "starting_equity is %r, please ensure starting_equity is a finite number > 0"
NOT_FINITE_RATE = "%s is %r, please ensure %s is a finite number"

# The search for the rolling window draws from SMALLEST_ROLLING_WINDOW to half
# the bars, so fewer bars than twice that leave it nothing to draw.
MINIMUM_NUMBER_OF_BARS = 2 * SMALLEST_ROLLING_WINDOW


def bars_needed(number_of_minutes_in_trading_day, resolution_in_mins):
    """252 trading days of bars, counted with the unrounded bars per day."""
    return int(float(number_of_minutes_in_trading_day * 252) / float(resolution_in_mins))


def insufficient_data(number_of_bars, minutes_in_trading_day, resolution_in_mins):
    needed = max(bars_needed(minutes_in_trading_day, resolution_in_mins), MINIMUM_NUMBER_OF_BARS)
    return INSUFFICIENT_DATA + INSUFFICIENT_DATA_DETAIL % (
        number_of_bars, needed, resolution_in_mins, minutes_in_trading_day, minutes_in_trading_day,
        resolution_in_mins, MINIMUM_NUMBER_OF_BARS)


def new_factor(cls, /, *args, **kwargs):
    """Build the whole factor at allocation, so a subclass's own ``__init__``
    neither skips nor changes any step."""
    values = bind_arguments(_CONSTRUCTOR_NAME, _CONSTRUCTOR_PARAMS, args, kwargs)
    for position, type_test in _TYPE_TESTS:
        type_test(_CONSTRUCTOR_PARAMS[position].name, values[position])
    (
        universe_name,
        raw_OHCLV_dataframe,
        resolution_in_mins,
        trading_hours,
        trades_only_on_weekdays,
        finML_calverett,
        finML_optimal_entry_model,
        securities_names_list,
        objective,
        train_split_ratio,
        starting_equity,
        pct_equity_invested,
        market_value_pct_commissions,
        bid_ask_spread_pct_slippage,
        scale_equity_to_traded_securities,
    ) = values

    self = object.__new__(cls)
    for name, initial in FIELDS:
        setattr(self, "_" + name, initial)

    if not isinstance(raw_OHCLV_dataframe, pd.DataFrame):
        raise Exception(NOT_A_DATAFRAME)
    if not isinstance(raw_OHCLV_dataframe.index, pd.DatetimeIndex):
        raise Exception(NOT_DATETIME_INDEXED)
    if raw_OHCLV_dataframe.index.tzinfo is None:
        raise Exception(NOT_DATETIME_AWARE)
    if len(raw_OHCLV_dataframe.columns) == 0:
        raise Exception(NO_COLUMNS)
    require_text_labels(raw_OHCLV_dataframe.columns)
    names_inferred = not securities_names_list
    if names_inferred:
        securities_names_list = Inference().infer_securities_from_OHCLV_df(raw_OHCLV_dataframe)
        if type(securities_names_list) is not list:
            raise TypeError("Expected list, got %.200s" % type(securities_names_list).__name__)
    if len(raw_OHCLV_dataframe.columns) != 5 * len(securities_names_list):
        raise Exception(COLUMN_COUNT_MISMATCH + column_count_detail(
            raw_OHCLV_dataframe.columns, securities_names_list, names_inferred))
    if resolution_in_mins < 1:
        raise Exception(RESOLUTION_TOO_LOW)
    require_resolution_within_data(resolution_in_mins, raw_OHCLV_dataframe.index)
    if trading_hours:
        trading_intervals_in_ns(trading_hours)
    if objective not in FactorResults.available_objectives:
        raise Exception(OBJECTIVE_NOT_AVAILABLE)
    if not 0.0 < train_split_ratio <= 1.0:
        raise Exception(BAD_TRAIN_SPLIT_RATIO)
    if not pct_equity_invested > 0.0:
        raise Exception(BAD_PCT_EQUITY_INVESTED)
    # Left unchecked these pass and the first trial fails on NaN equity.
    if not 0.0 < starting_equity < math.inf:
        raise Exception(BAD_STARTING_EQUITY % starting_equity)
    for name, rate in (
        ("market_value_pct_commissions", market_value_pct_commissions),
        ("bid_ask_spread_pct_slippage", bid_ask_spread_pct_slippage),
    ):
        if not math.isfinite(rate):
            raise Exception(NOT_FINITE_RATE % (name, rate, name))
    # Matching names, not just the column count: every per-security array is
    # built by name, so a name without its five columns must stop here.
    require_security_columns(raw_OHCLV_dataframe.columns, securities_names_list, OHLCV_SUFFIXES)

    self._object_store_dict = {}
    self._INFINITE_UPDATE_INTERVAL = int(1e10)
    self._MINIMUM_RESOLUTION = 1
    self._MINIMUM_SIZE_OF_ROLLING_WINDOW = 30
    self._study_name = STUDY_NAME
    self._resolution_in_mins = max(resolution_in_mins, self._MINIMUM_RESOLUTION)
    self._raw_OHCLV_dataframe = raw_OHCLV_dataframe
    self._trading_hours = trading_hours
    self._trades_only_on_weekdays = trades_only_on_weekdays
    self._universe_name = universe_name
    self._securities_names_list = securities_names_list
    self._objective = objective
    self._train_split_ratio = train_split_ratio
    self._scale_equity_to_traded_securities = scale_equity_to_traded_securities
    self._starting_equity = starting_equity
    self._pct_equity_invested = pct_equity_invested
    self._market_value_pct_commissions = market_value_pct_commissions
    self._bid_ask_spread_pct_slippage = bid_ask_spread_pct_slippage

    # Looked up on the object: a subclass's replacements run instead.
    self.intialize_pairs_trading_data_structures()
    self.initialize_finML_data_structures(finML_calverett, finML_optimal_entry_model)
    return self


def init_factor(self, *args, **kwargs):
    """Everything happened at allocation; the arguments were checked there."""


def require_text_labels(columns):
    """Every column name must be text: names are matched by their suffixes."""
    for position, label in enumerate(columns):
        if not isinstance(label, str):
            raise Exception(NOT_TEXT_LABELLED % (position, label, type(label).__name__))


def require_resolution_within_data(resolution_in_mins, index):
    """A bar longer than the whole data leaves at most two bars to walk (and beyond
    pandas' longest timedelta it cannot be formed at all)."""
    if len(index) < 2:
        return  # too little data either way; the bar count says so
    first, last = index.min(), index.max()
    span_in_mins = (last.value - first.value) // _MINUTE_NS
    if span_in_mins > 0 and resolution_in_mins > span_in_mins:
        raise Exception(RESOLUTION_LONGER_THAN_DATA % (resolution_in_mins, span_in_mins, first, last))


def require_security_columns(columns, securities_names_list, suffixes):
    """Raise unless every name has a column ``name + suffix`` for each suffix."""
    for name in securities_names_list:
        if not isinstance(name, str):
            raise TypeError(
                "securities_names_list should hold the securities' names as str, got %.200s"
                % type(name).__name__
            )
    available = collections.Counter(columns)
    missing = []
    for name in securities_names_list:
        for suffix in suffixes:
            label = name + suffix
            if available[label] > 0:
                available[label] -= 1
            else:
                missing.append(label)
    if missing:
        raise Exception(
            "The pd.DataFrame has no column %s for the securities in the securities_names_list"
            % ", ".join(repr(label) for label in missing)
        )


def security_column_positions(columns, securities_names_list, suffix):
    """Column positions of ``name + suffix`` for every name, in list order.

    A name listed twice takes the label's next occurrence. Names are matched
    exactly: a security called ``X_close_fund`` never claims ``X_close``.
    """
    require_security_columns(columns, securities_names_list, (suffix,))
    occurrences = collections.defaultdict(collections.deque)
    for position, label in enumerate(columns):
        occurrences[label].append(position)
    return [occurrences[name + suffix].popleft() for name in securities_names_list]


# ---------------------------------------------------------------------------
# Public attributes


def _get_current_time(self):
    return self._current_time


def _set_current_time(self, value):
    self._current_time = value


def _del_current_time(self):
    self._current_time = None


def _get_object_store_dict(self):
    return self._object_store_dict


def _set_object_store_dict(self, value):
    if value is not None and type(value) is not dict:
        raise TypeError("Expected dict, got %.200s" % type(value).__name__)
    self._object_store_dict = value


def _del_object_store_dict(self):
    self._object_store_dict = None


current_time = property(_get_current_time, _set_current_time, _del_current_time)
object_store_dict = property(_get_object_store_dict, _set_object_store_dict, _del_object_store_dict)

# ---------------------------------------------------------------------------
# Data structures


def intialize_pairs_trading_data_structures(self):
    """Cleans the constructor's frame into the factor's arrays: bar times, values,
    close prices by security, zero positions, bar intervals and slippage estimates.

    Raises:
        Exception: "Insufficient data encountered, please consider getting more data"
            when fewer bars than 252 trading days' worth remain after cleaning;
            an exception giving the bar count when fewer bars remain than the
            rolling window's search needs; an exception naming the column and
            value of a price or volume that is not a number; an exception naming
            the security and the time of a close that is not finite and positive.
    """
    number_of_minutes_in_trading_day = getattr(self, "__get_number_of_minutes_in_trading_day")(
        self._trading_hours
    )
    self._number_of_minutes_in_trading_day = number_of_minutes_in_trading_day
    bars_per_trading_day = max(int(float(number_of_minutes_in_trading_day) / float(self._resolution_in_mins)), 1)
    self._NEW_SPREAD_UPDATE_INTERVAL = bars_per_trading_day
    self._JOHANSEN_RESAMPLING_INTERVAL = bars_per_trading_day
    self._TRIPLE_BARRIER_UPDATE_INTERVAL = bars_per_trading_day

    cleaned_dataframe = getattr(self, "__clean_dataframe")(
        self._raw_OHCLV_dataframe,
        self._resolution_in_mins,
        self._trading_hours,
        self._trades_only_on_weekdays,
    )
    if len(cleaned_dataframe) == 0:
        empty = without_any_value(float_columns(self._raw_OHCLV_dataframe))
        raise Exception(insufficient_data(0, number_of_minutes_in_trading_day, self._resolution_in_mins)
                        + ("; " + empty if empty else ""))
    securities_names_list = self._securities_names_list
    close_positions = security_column_positions(cleaned_dataframe.columns, securities_names_list, "_close")
    close_matrix = owned_float_matrix(cleaned_dataframe.iloc[:, close_positions])
    check_close_prices(close_matrix, securities_names_list, cleaned_dataframe.index)

    self._data_datetime_array = utc_bar_times(cleaned_dataframe.index)
    self._data_matrix = owned_float_matrix(cleaned_dataframe)
    self._data_column_names_array = np.asarray([str(label) for label in cleaned_dataframe.columns], dtype=np.str_)
    self._last_updated_positions_time = self._data_datetime_array[0]
    self._datetime_length, self._column_length = self._data_matrix.shape
    self._MAX_ZSCORE_ROLLING_WINDOW = int(self._datetime_length * 0.5)

    threshold = bars_needed(number_of_minutes_in_trading_day, self._resolution_in_mins)
    if self._datetime_length < threshold:
        raise Exception(insufficient_data(
            self._datetime_length, number_of_minutes_in_trading_day, self._resolution_in_mins))
    # Coarse bars pass the test above with a handful of bars, too few to fit.
    if self._datetime_length < MINIMUM_NUMBER_OF_BARS:
        raise Exception(TOO_FEW_BARS % (self._datetime_length, self._resolution_in_mins, MINIMUM_NUMBER_OF_BARS))

    self._number_of_securities = len(securities_names_list)
    self._securities_and_position_index_dict = {
        name: position for position, name in enumerate(securities_names_list)
    }
    self._raw_positions_matrix_array = np.zeros((self._datetime_length, self._number_of_securities))
    self._current_positions_array = np.zeros(self._number_of_securities)
    self._last_updated_positions_weight_array = np.zeros(self._number_of_securities)
    self._close_columns_only_data_matrix_array = close_matrix
    self._estimated_proportional_slippage_array = getattr(
        self, "__estimate_proportional_spread_for_slippage"
    )(
        cleaned_dataframe,
        self._trading_hours,
        self._trades_only_on_weekdays,
        securities_names_list,
        self._number_of_securities,
    )


def get_clean_dataframe(self):
    """The factor's bars as a table: zone-less UTC bar times by data columns.

    Returns:
        pd.DataFrame: a view of the factor's data matrix, appended bars included
    """
    return pd.DataFrame(
        self._data_matrix,
        index=self._data_datetime_array,
        columns=self._data_column_names_array,
        copy=False,
    )


def owned_float_matrix(frame):
    """A writable C-ordered float64 copy (frames may hand out read-only views);
    a missing value of a nullable column (pd.NA) becomes NaN."""
    return np.array(frame.to_numpy(dtype=np.float64, na_value=np.nan), dtype=np.float64, order="C", copy=True)


def utc_bar_times(index):
    """Zone-less UTC instants of a zone-aware index, as datetime64[ns]."""
    return index.as_unit("ns").asi8.copy().view("datetime64[ns]")


def check_close_prices(close_matrix, securities_names_list, bar_times):
    # A zero close gives infinite units and a NaN poisons every figure after it.
    valid = np.isfinite(close_matrix) & (close_matrix > 0.0)
    if valid.all():
        return
    row, column = np.argwhere(~valid)[0]
    raise Exception(
        "Close price of %s at %s is %r; close prices must be finite and positive"
        % (securities_names_list[column], bar_times[row], float(close_matrix[row, column]))
    )


# ---------------------------------------------------------------------------
# Cleaning and resampling

# How a bin of finer bars becomes one bar, by column suffix.
_SUFFIX_AGGREGATIONS = (
    ("_open", "first"),
    ("_high", "max"),
    ("_low", "min"),
    ("_close", "last"),
    ("_volume", "sum"),
)
_PRICE_FIELDS = ("_open", "_high", "_close", "_low")


def _column_aggregations(columns):
    aggregations, unknown = [], []
    for label in columns:
        text = str(label)
        for suffix, how in _SUFFIX_AGGREGATIONS:
            if text.endswith(suffix):
                break
        else:
            if any(field in text for field in _PRICE_FIELDS):
                how = "last"
            elif "_volume" in text:
                how = "sum"
            else:
                how = None
                unknown.append(label)
        aggregations.append(how)
    if unknown:
        raise KeyError("%r not in index: no price or volume suffix" % (unknown,))
    return aggregations


def _ns_indexed(frame):
    index = frame.index
    if not index.is_monotonic_increasing:
        frame = frame.sort_index(kind="stable")
        index = frame.index
    return frame.set_axis(index.as_unit("ns"), axis=0)


def resample_bars(frame, rule, keep_empty_bins=True):
    """Bars of ``rule`` from finer bars: open first, high max, low min, close last,
    volume summed. Empty bins carry the last prices and zero volume, or are
    dropped with ``keep_empty_bins=False``; bars before every price has a
    value are dropped. Columns stay in the frame's order."""
    frame = _ns_indexed(frame)
    aggregations = _column_aggregations(frame.columns)
    pieces, order = [], []
    for how in ("first", "max", "min", "last", "sum"):
        positions = [i for i, h in enumerate(aggregations) if h == how]
        if not positions:
            continue
        resampler = frame.iloc[:, positions].resample(rule)
        pieces.append(resampler.sum(min_count=0) if how == "sum" else getattr(resampler, how)())
        order.extend(positions)
    bars = pd.concat(pieces, axis=1).iloc[:, np.argsort(order, kind="stable")]
    if not keep_empty_bins:
        rows_per_bin = pd.Series(1, index=frame.index).resample(rule).sum(min_count=0)
        bars = bars[rows_per_bin.to_numpy() > 0]
    return bars.ffill().dropna(how="any")


def resampling_rule(resolution_in_mins):
    # Daily bars are local calendar days, so a DST change never moves a date.
    return "D" if resolution_in_mins == 1440 else "%dmin" % resolution_in_mins


def identical_repeats(frame):
    """Flags of the rows that repeat an earlier row of the same time in every
    value (missing matching missing), as where two overlapping downloads are
    joined: merged with it, their volume would count twice."""
    if not frame.index.has_duplicates:
        return np.zeros(len(frame), dtype=bool)
    # Positions for labels: the time becomes one more column whatever the labels are.
    keyed = frame.set_axis(range(frame.shape[1]), axis=1).rename_axis(None).reset_index()
    return keyed.duplicated(keep="first").to_numpy()


def clean_dataframe(self, raw_OHCLV_dataframe, resolution_in_mins, trading_hours, trades_only_on_weekdays):
    numeric = float_columns(raw_OHCLV_dataframe)
    repeats = identical_repeats(numeric)
    warn_duplicated_timestamps(raw_OHCLV_dataframe.index, int(repeats.sum()))
    if repeats.any():
        numeric = numeric[~repeats]
    warn_upsampling(raw_OHCLV_dataframe.index, resolution_in_mins)
    rule = resampling_rule(resolution_in_mins)
    clean = resample_bars(numeric, rule)
    first_complete_bar = clean.index[0] if len(clean) else None
    if resolution_in_mins != 1440:
        wall_clock_times = clean.index.tz_localize(None).to_numpy()
        trading_time_boolean_mask = getattr(self, "__filter_trading_hours")(wall_clock_times, trading_hours)
        clean = clean[trading_time_boolean_mask]
    if trades_only_on_weekdays:
        clean = clean[clean.index.day_of_week <= 4]
    # After the filters: a night or a weekend outside the trading times is no hole.
    warn_filled_holes(numeric.index, clean.index, rule, resolution_in_mins)
    warn_filled_values(numeric, rule, first_complete_bar, clean.index)
    return clean


# ---------------------------------------------------------------------------
# Trading hours

_DAY_NS = 86_400 * 10**9
_MINUTE_NS = 60 * 10**9


def _time_of_day_ns(value):
    return ((value.hour * 60 + value.minute) * 60 + value.second) * 10**9 + value.microsecond * 1000


def trading_intervals_in_ns(trading_hours):
    """(start, end) nanoseconds after midnight for each entry of ``trading_hours``.

    Every entry must be a pair of zone-less ``datetime.time``; otherwise the
    constructor's trading-hours message is raised.
    """
    intervals = []
    for entry in trading_hours:
        if not (isinstance(entry, (tuple, list)) and len(entry) == 2):
            raise Exception(MALFORMED_TRADING_HOURS)
        for value in entry:
            if not isinstance(value, _dt.time) or value.tzinfo is not None:
                raise Exception(MALFORMED_TRADING_HOURS)
        intervals.append((_time_of_day_ns(entry[0]), _time_of_day_ns(entry[1])))
    return intervals


def get_number_of_minutes_in_trading_day(self, trading_hours):
    try:
        if not trading_hours:
            return 1440
        number_of_minutes = 0
        for start, end in trading_intervals_in_ns(trading_hours):
            # An end not after its start is a session across midnight; equal
            # ends are a whole day.
            duration = (end - start) % _DAY_NS or _DAY_NS
            number_of_minutes += duration // _MINUTE_NS
        return number_of_minutes
    except Exception:
        report_ignored_exception(_CLASS_PATH + ".__get_number_of_minutes_in_trading_day")
        return 0


def filter_trading_hours(self, data_datetime_array, trading_hours):
    """Flags of the bar times (wall clock, zone-less) inside the trading hours.

    A bar is judged by its label: start <= time of day < end, or for a session
    across midnight time of day >= start or < end.
    """
    bar_times_ns = np.asarray(data_datetime_array, dtype="datetime64[ns]").view(np.int64)
    if not trading_hours:
        return np.ones(bar_times_ns.shape[0], dtype=bool)
    time_of_day = bar_times_ns % _DAY_NS
    trading_time_boolean_mask = np.zeros(bar_times_ns.shape[0], dtype=bool)
    for start, end in trading_intervals_in_ns(trading_hours):
        if end > start:
            trading_time_boolean_mask |= (time_of_day >= start) & (time_of_day < end)
        else:
            trading_time_boolean_mask |= (time_of_day >= start) | (time_of_day < end)
    return trading_time_boolean_mask


# ---------------------------------------------------------------------------
# Slippage


def estimate_proportional_spread_for_slippage(
    self, cleaned_dataframe, trading_hours, trades_only_on_weekdays, securities_names_list, number_of_securities
):
    """Proportional bid-ask spread of each security, in ``securities_names_list`` order.

    The close-high-low estimator of Abdi and Ranaldo (2017), "A Simple
    Estimation of Bid-Ask Spreads from Daily Close, High, and Low Prices",
    Review of Financial Studies 30(12), eq. (9) averaged over the sample:
    s = 2 sqrt(mean((c_d - eta_d) (c_d - eta_{d+1}))), with c the log close and
    eta the log mid-range of day d. The days are the local calendar days of the
    given (already filtered) bars. Where the mean is negative or fewer than two
    days are available the estimate is 0.0, with a warning.
    """
    estimated_proportional_slippage_array = np.zeros(number_of_securities, dtype=np.float64)
    daily = resample_bars(cleaned_dataframe, "D", keep_empty_bins=False)

    def log_prices(suffix):
        positions = security_column_positions(daily.columns, securities_names_list, suffix)
        with np.errstate(divide="ignore", invalid="ignore"):
            return np.log(owned_float_matrix(daily.iloc[:, positions]))

    daily_lg_close_prices = _forward_fill_invalid(log_prices("_close"))
    daily_lg_mid_prices = 0.5 * _forward_fill_invalid(log_prices("_high") + log_prices("_low"))
    # After the forward fill only leading days can be missing, so the days
    # present in both series are consecutive.
    present = ~(np.isnan(daily_lg_close_prices) | np.isnan(daily_lg_mid_prices))
    both_days_present = present[:-1] & present[1:]
    products = (daily_lg_close_prices[:-1] - daily_lg_mid_prices[:-1]) * (
        daily_lg_close_prices[:-1] - daily_lg_mid_prices[1:]
    )
    for j, name in enumerate(securities_names_list[:number_of_securities]):
        security_products = products[both_days_present[:, j], j]
        if security_products.size == 0:
            logger.warning(
                "Proportional spread estimate of %s set to 0.0: fewer than two daily bars", name
            )
            continue
        mean_product = security_products.mean()
        if not mean_product >= 0.0 or not np.isfinite(mean_product):
            logger.warning(
                "Proportional spread estimate of %s set to 0.0: the estimator's mean is negative (%r)",
                name,
                float(mean_product),
            )
            continue
        estimated_proportional_slippage_array[j] = 2.0 * np.sqrt(mean_product)
    return estimated_proportional_slippage_array


def _forward_fill_invalid(matrix):
    """Infinities and NaN take the previous day's value, column by column."""
    matrix = np.where(np.isfinite(matrix), matrix, np.nan)
    return pd.DataFrame(matrix).ffill().to_numpy()


# ---------------------------------------------------------------------------
# Pickling and finML hooks


def reduce_factor(self):
    """The factor's pickled form: the rebuild function and the fifteen constructor values.

    Only the configuration travels: the receiving process rebuilds the data,
    positions and finML readiness from it.
    """
    from tarnwick.utils.pickling.rebuilds import rebuild_pairs_trading_serial_cointegration_factor

    return (
        rebuild_pairs_trading_serial_cointegration_factor,
        (
            self._universe_name,
            self._raw_OHCLV_dataframe,
            int(self._resolution_in_mins),
            self._trading_hours,
            bool(self._trades_only_on_weekdays),
            self._finML_calverett,
            self._finML_optimal_entry_model,
            self._securities_names_list,
            self._objective,
            float(self._train_split_ratio),
            float(self._starting_equity),
            float(self._pct_equity_invested),
            float(self._market_value_pct_commissions),
            float(self._bid_ask_spread_pct_slippage),
            bool(self._scale_equity_to_traded_securities),
        ),
    )


def initialize_finML_data_structures(self, finML_calverett, finML_optimal_entry_model):
    """Hands the feature engineer and the entry classifier to the factor.

    Empties the trade store and loads a saved classifier when one exists, after
    which entries are gated by it.

    Args:
        finML_calverett: the feature engineer, or None
        finML_optimal_entry_model: the entry classifier, or None
    """
    self._finML_calverett = finML_calverett
    self._finML_optimal_entry_model = finML_optimal_entry_model
    self._finml_trades_count = 0
    self._finml_clean_single_trade_store_dict = dict.fromkeys(TRADE_RECORD_KEYS)
    self._finml_trades_store_dict = {}
    self._finML_optimal_entry_ready = False
    self._finML_optimal_entry_ready = getattr(self, "__check_if_finML_optimal_entry_exists_and_load")()


def check_if_finML_optimal_entry_exists_and_load(self):
    if self._finML_optimal_entry_model is None:
        return False
    load = getattr(self._finML_optimal_entry_model, "__check_and_load_optimal_entry_classifier")
    return load(factor_name=self._study_name)
