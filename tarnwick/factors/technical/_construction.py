"""Construction of the pairs factor: the constructor, its argument checks and
messages, the factor's fields, and its pickled form.

The functions here are bound into ``PairsTradingSerialCointegrationFactor``
(solvane.py). The constructor hands the rest of the set-up to modules of their
own: the arrays from the cleaned bars (``_data_structures``), cleaning and
resampling of the OHLCV frame (``_cleaning``), trading hours
(``_trading_hours``), the per-security spread estimate for slippage
(``_spread_estimate``) and the finML hooks (``_finml_hooks``).

Fields
------
Every field of the factor is an instance attribute named ``_`` + the name
below (``self._data_matrix``, ``self._NEW_SPREAD_UPDATE_INTERVAL``, ...).
``FIELDS`` lists all of them in declaration order with the value each holds
before construction; ``current_time`` and ``object_store_dict`` are also
public properties over ``_current_time`` and ``_object_store_dict``.

Set at construction (the constructor, ``intialize_pairs_trading_data_structures``
and ``initialize_finML_data_structures``):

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
  ``MAX_ZSCORE_ROLLING_WINDOW`` (half the bar count: update() leaves it and
  the slippage estimates as the constructor's bars set them);
- data, T bars x C columns x S securities, all arrays owned and writable:
  ``data_datetime_array`` (datetime64[ns], zone-less UTC, T),
  ``data_matrix`` (float64 C-order, T x C, frame column order),
  ``data_column_names_array`` (str, C), ``datetime_length`` (T),
  ``column_length`` (C), ``number_of_securities`` (S),
  ``close_columns_only_data_matrix_array`` (float64 T x S: column j is the
  close of ``securities_names_list[j]``), ``estimated_proportional_slippage_array``
  (float64 S, finite and >= 0), ``last_updated_positions_time`` (first bar),
  ``constructor_bar_count`` (T: the bars after it are update()'s, pickled
  beside the constructor values, see ``_appended_bars``);
- positions, zero-filled: ``raw_positions_matrix_array`` (T x S),
  ``current_positions_array`` (S), ``last_updated_positions_weight_array`` (S),
  ``securities_and_position_index_dict`` (name -> column in those arrays);
- finML: ``finML_calverett``, ``finML_optimal_entry_model``,
  ``finml_trades_count``, ``finml_clean_single_trade_store_dict``,
  ``finml_trades_store_dict``, ``finML_optimal_entry_ready``.

Left None/False here for the signal engine, the fitting and live use:
``current_time``, ``factor_best_params_dict``, ``pairs_of_securities_list``,
the fourteen ``pairs_of_securities_and_*`` dictionaries, ``fit_finML``,
``finml_train_trades_store_df``, ``finml_test_trades_store_df``; and, set by
each live step of ``predict``, ``last_updated_positions_params`` (the
parameters the stored weights were computed with) and
``live_pairs_walk_state`` (the per-pair state the next live step continues;
the walks of trials and backtests run on states of their own).

Kept outside ``FIELDS``, made on first use: ``calls_lock`` (the lock of calls
from several threads, ``_shared_factor``) and ``bar_buffers`` (the spare rows
update() appends into, ``_bar_rows``).
"""

import collections
import datetime
import inspect
import math

import pandas as pd

from tarnwick._common.binder import Param, as_flag, as_float, as_int64, bind_arguments, exact
from tarnwick._common.ctrl_c_held import ctrl_c_held
from tarnwick._common.ohlcv_labels import OHLCV_SUFFIXES, column_count_detail
from tarnwick.factors.technical._appended_bars import added_bars_state, restore_added_bars
from tarnwick.factors.technical._fitting import SMALLEST_ROLLING_WINDOW
from tarnwick.factors.technical._shared_factor import factor_lock
from tarnwick.factors.technical._trading_hours import MINUTE_NS, trading_intervals_in_ns
from tarnwick.utils.inference.inference import Inference
from tarnwick.utils.results.brummage import FactorResults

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
    ("last_updated_positions_params", None),
    ("live_pairs_walk_state", None),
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
# Rows joined from frames of several zones: pandas keeps their times as objects.
SEVERAL_ZONES_DETAIL = (
    ": its index holds times of several zones (%s), which pandas keeps as objects; convert them to one with "
    "frame.index = pd.to_datetime(frame.index, utc=True) (daily bars are then cut at midnight UTC; to keep "
    "each exchange's calendar days as they are, drop each frame's zone with frame.tz_localize(None) before "
    "joining them and localize the joined frame once)"
)
ZONE_AND_ZONE_LESS_DETAIL = (
    ": its index holds times with a zone (%s) among times without one, which pandas keeps as objects; before "
    "joining the frames, give a zone-less one the zone its times are in with "
    "frame.tz_localize(\"America/New_York\"), and bring them all to one zone with frame.tz_convert(\"UTC\")"
)
INDEX_FOUND_DETAIL = " (found %s of %s)"
NOT_DATETIME_AWARE = (
    "pd.DataFrame is not datetime aware, please pass a pd.DataFrame object that is datetime "
    "aware, and to pass the trading hours in the same timezone: localize its index to the zone its times "
    "are in with frame.tz_localize(\"America/New_York\") (a New York exchange's bars) or "
    "frame.tz_localize(\"UTC\") (times in UTC)"
)
# Zones named in a message before "and N more".
_ZONES_NAMED_AT_MOST = 4
COLUMN_COUNT_MISMATCH = (
    "Number of columns passed in the pd.DataFrame does not match with the number of securities "
    "in the securities_name_list"
)
RESOLUTION_TOO_LOW = "resolution_in_mins cannot be less than 1"
OBJECTIVE_NOT_AVAILABLE = "Objective specified is not available"
BAD_TRAIN_SPLIT_RATIO = "train_split_ratio is mispecified, please ensure 0 < train_split_ratio <= 1.0"
BAD_PCT_EQUITY_INVESTED = "pct_equity_invested is less than 0, please ensure pct_equity_invested > 0"
INSUFFICIENT_DATA = "Insufficient data encountered, please consider getting more data"
NO_COLUMNS = (
    "pd.DataFrame has no columns, please pass a pd.DataFrame object containing the OHCLV of all the "
    "securities in this universe"
)
NO_ROWS = (
    "pd.DataFrame has no rows, please pass a pd.DataFrame object containing the OHCLV of all the securities in "
    "this universe, one row per bar (an inner join of frames that share no time gives none)"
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
        raise Exception(NOT_DATETIME_INDEXED + index_found(raw_OHCLV_dataframe.index))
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
    # Said of the frame given: cleaning it would report 0 bars left, as if
    # cleaning had removed them.
    if len(raw_OHCLV_dataframe) == 0:
        raise Exception(NO_ROWS)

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
    # The bars after these are update()'s: they travel beside the constructor values.
    self._constructor_bar_count = self._datetime_length
    self.initialize_finML_data_structures(finML_calverett, finML_optimal_entry_model)
    return self


def init_factor(self, *args, **kwargs):
    """Everything happened at allocation; the arguments were checked there."""


def index_found(index):
    """What the index holds instead of datetimes, and for times of several
    zones or with and without a zone (a row-wise join of such frames), how to
    convert them."""
    # NaT, None and NaN say nothing of the zones; a MultiIndex yields tuples.
    times = [value for value in index if not (value is None or value is pd.NaT or value != value)]
    if times and all(isinstance(value, datetime.datetime) for value in times):
        zones = list(dict.fromkeys(str(value.tzinfo) for value in times if value.tzinfo is not None))
        shown = ", ".join(zones[:_ZONES_NAMED_AT_MOST])
        if len(zones) > _ZONES_NAMED_AT_MOST:
            shown += " and %d more" % (len(zones) - _ZONES_NAMED_AT_MOST)
        if zones and any(value.tzinfo is None for value in times):
            return ZONE_AND_ZONE_LESS_DETAIL % shown
        if len(zones) > 1:
            return SEVERAL_ZONES_DETAIL % shown
    return INDEX_FOUND_DETAIL % (type(index).__name__, index.dtype)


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
    span_in_mins = (last.value - first.value) // MINUTE_NS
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
# Pickling


def reduce_factor(self):
    """The factor's pickled form: the rebuild function, the fifteen constructor
    values and, when update() added bars, those bars as the state.

    The receiving process rebuilds the constructor's bars, positions and
    finML readiness from the values, then appends the added bars
    (``setstate_factor``), so it holds the bars the original held.
    """
    with ctrl_c_held():
        from tarnwick.utils.pickling.rebuilds import rebuild_pairs_trading_serial_cointegration_factor

    # One set of bars: another thread's update() waits until they are read.
    with factor_lock(self):
        added = added_bars_state(self)
        reduced = (
            rebuild_pairs_trading_serial_cointegration_factor,
            constructor_values(self),
        )
    return reduced if added is None else reduced + (added,)


def setstate_factor(self, state):
    """Appends the bars a pickled factor carried beside its constructor
    values, checked as update() checks new bars: a spoiled state raises
    ValueError, and pickle.loads or the copy returns no factor."""
    with factor_lock(self):
        restore_added_bars(self, state)


def constructor_values(self):
    """The fifteen constructor values, in constructor order."""
    return (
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
    )
