"""Signal engine of the pairs factor: the rolling walk, the per-pair state,
the live step and the finML trade store.

The walk over all bars and pairs runs in the C++ engine in one call per run
(``_engine.PairsWalk``), which holds the per-pair state as typed records and
writes the raw positions in place. Python computes the log closes once per
run, calls back for entry features and the classifier gate, and turns the
compact trade log into the classifier's tables.

The functions taking ``self`` are the factor's private methods; the class body
binds them under their private names.
"""

from __future__ import annotations

import copy
import itertools
import math
import operator
from collections.abc import Mapping

import numpy as np
import pandas as pd

from tarnwick._common.engine import _engine
from tarnwick._common.fork_safe_locks import not_waited_for_by_forks
from tarnwick._common.swallowed_errors import report_ignored_exception
from tarnwick._common.threads import thread_count

TRADE_RECORD_KEYS = ("time_of_entry", "time_of_exit", "trade_label", "trade_returns", "trade_securities", "features")
_TABLE_KEYS = TRADE_RECORD_KEYS[:5]
_NOT_FEATURES = frozenset(_TABLE_KEYS)

# params key -> engine field; all floats.
_PARAMETER_FIELDS = (
    ("zscore_halflife_multiplier", "zscore_halflife_multiplier"),
    ("starting_sd_for_position_entry", "starting_sd_for_position_entry"),
    ("take_profit_std_multiplier", "take_profit_std_multiplier"),
    ("take_profit_current_volatility_multiplier_sensitivity_at_time_of_entry", "take_profit_sensitivity_at_entry"),
    ("take_profit_current_volatility_multiplier_sensitivity_at_adjustment", "take_profit_sensitivity_at_adjustment"),
    ("stop_loss_std_multiplier", "stop_loss_std_multiplier"),
    ("stop_loss_current_volatility_multiplier_sensitivity_at_time_of_entry", "stop_loss_sensitivity_at_entry"),
    ("stop_loss_current_volatility_multiplier_sensitivity_at_adjustment", "stop_loss_sensitivity_at_adjustment"),
    ("time_stop_halflife_multiplier", "time_stop_halflife_multiplier"),
    ("time_stop_adjustment_sensitivity", "time_stop_adjustment_sensitivity"),
)
_VOLATILITY_KEY = "rolling_volatility_halflife_multiplier"
_MULTIPLIER_METHOD = "PairsTradingSerialCointegrationFactor.__get_current_volatility_multiplier"


# ---------------------------------------------------------------------------
# trade store
# ---------------------------------------------------------------------------
class TradeStore(Mapping):
    """The finML trade store: running number -> trade record.

    Records live compactly in the engine's trade log; a record dictionary with
    the six keys is built only when one is read. Feature dictionaries are kept
    as given and converted to float rows once, for the trade tables.

    A snapshot (``snapshot()``) is a read-only store of the records held at
    that moment, sharing their storage: the log and the feature list only ever
    grow, and ``clear`` gives the store new ones, so a snapshot never changes.
    """

    def __init__(self, securities_names_list):
        self._names = list(securities_names_list)
        self._log = _engine.TradeLog()
        self._features = []
        self._length = None  # a snapshot's number of records; None: the whole log
        self._clear_feature_cache()

    def _clear_feature_cache(self):
        self._schemas = []  # distinct key tuples, in order of first conversion
        self._schema_ids = {}
        self._row_schema = np.empty(0, dtype=np.int64)  # per features id; -1 for None
        self._row_values = np.empty((0, 0))  # per features id, values in key order

    # Mapping ---------------------------------------------------------
    def __len__(self):
        return len(self._log) if self._length is None else self._length

    def __iter__(self):
        return iter(range(len(self)))

    def __getitem__(self, key):
        if isinstance(key, bool) or not isinstance(key, (int, np.integer)) or not 0 <= key < len(self):
            raise KeyError(key)
        entry, exit_, label, returns, first, second, features_id = self._log.record(int(key))
        return {
            "time_of_entry": np.datetime64(entry, "ns"),
            "time_of_exit": np.datetime64(exit_, "ns"),
            "trade_label": label,
            "trade_returns": returns,
            "trade_securities": (self._names[first], self._names[second]),
            "features": self._features[features_id] if features_id >= 0 else None,
        }

    def __repr__(self):
        return "TradeStore(%d trades)" % len(self)

    def snapshot(self):
        """The records stored so far, as a read-only store that later writes
        to this one leave unchanged. Costs no copy of the records."""
        self._convert_pending_features()  # a bad feature value fails here, as a split would
        frozen = copy.copy(self)
        frozen._features = self._features[:]  # converted: the snapshot never converts again
        frozen._length = len(self)
        return frozen

    # writing ---------------------------------------------------------
    def _check_writable(self):
        if self._length is not None:
            raise TypeError("a snapshot of the trade store is read-only")

    def add_features(self, features):
        """Keep an entry's features; returns the id a trade record refers to."""
        self._check_writable()
        if features is None:
            return -1
        self._features.append(features)
        return len(self._features) - 1

    def append_record(self, record):
        """Add one trade record given as a dictionary with the six keys."""
        first, second = (self._names.index(name) for name in record["trade_securities"])
        self._log.append(
            _time_ns(record["time_of_entry"]),
            _time_ns(record["time_of_exit"]),
            int(record["trade_label"]),
            float(record["trade_returns"]),
            first,
            second,
            self.add_features(record["features"]),
        )

    def extend(self, trade_log):
        """Append the records of an engine trade log (a walk's), their
        features ids already this store's."""
        self._check_writable()
        self._log.extend(trade_log)

    def clear(self):
        # New containers rather than emptied ones: snapshots keep the old.
        self._check_writable()
        self._log = _engine.TradeLog()
        self._features = []
        self._clear_feature_cache()

    # tables ----------------------------------------------------------
    def _convert_pending_features(self):
        done = len(self._row_schema)
        pending = self._features[done:]
        if not pending:
            return
        schemas = np.empty(len(pending), dtype=np.int64)
        rows = []
        for i, features in enumerate(pending):
            keys = tuple(features.keys())
            schema = self._schema_ids.get(keys)
            if schema is None:
                schema = self._schema_ids[keys] = len(self._schemas)
                self._schemas.append(keys)
            schemas[i] = schema
            rows.append(np.fromiter(features.values(), dtype=np.float64, count=len(keys)))
        width = max(self._row_values.shape[1], max(len(r) for r in rows))
        values = np.full((done + len(pending), width), np.nan)
        values[:done, : self._row_values.shape[1]] = self._row_values
        for i, row in enumerate(rows):
            values[done + i, : len(row)] = row
        self._row_schema = np.concatenate([self._row_schema, schemas])
        self._row_values = values

    def feature_block(self, features_ids):
        """(column names, float64 matrix) of the features of the given rows,
        columns in order of first appearance down the rows, NaN where a row
        has no features or lacks a key."""
        self._convert_pending_features()
        features_ids = np.asarray(features_ids, dtype=np.int64)
        with_features = np.flatnonzero(features_ids >= 0)
        row_schema = self._row_schema[features_ids[with_features]]
        _, first_rows = np.unique(row_schema, return_index=True)
        columns, position = [], {}
        for schema in row_schema[np.sort(first_rows)]:
            for key in self._schemas[schema]:
                if key not in position:
                    position[key] = len(columns)
                    columns.append(key)
        matrix = np.full((len(features_ids), len(columns)), np.nan)
        for schema in np.unique(row_schema):
            keys = self._schemas[schema]
            rows = with_features[row_schema == schema]
            target = [position[key] for key in keys]
            matrix[np.ix_(rows, target)] = self._row_values[features_ids[rows], : len(keys)]
        return columns, matrix

    def columns(self):
        """Every record as arrays: times (datetime64[ns]), labels, returns,
        pairs (tuples) and features ids."""
        raw = self._log.columns()
        if self._length is not None:
            raw = {name: column[: self._length] for name, column in raw.items()}
        lookup = np.empty(len(self._names) ** 2, dtype=object)
        for i, pair in enumerate(itertools.product(self._names, repeat=2)):
            lookup[i] = pair  # element-wise: a list of tuples would broadcast
        return {
            "time_of_entry": raw["entry_time_ns"].view("datetime64[ns]"),
            "time_of_exit": raw["exit_time_ns"].view("datetime64[ns]"),
            "trade_label": raw["label"],
            "trade_returns": raw["trade_return"],
            "trade_securities": lookup[raw["first"] * len(self._names) + raw["second"]],
            "features_id": raw["features_id"],
        }


def _time_ns(value):
    """A bar time as int64 nanoseconds, UTC, zone dropped (NaT for None)."""
    stamp = pd.Timestamp(value) if value is not None else pd.NaT
    if pd.isna(stamp):
        return np.iinfo(np.int64).min
    if stamp.tzinfo is not None:
        stamp = stamp.tz_convert("UTC").tz_localize(None)
    return int(stamp.as_unit("ns").value)


def _trade_store(factor):
    """The factor's store as a TradeStore, adopting a plain dictionary (the
    empty one the finML initialisation leaves) on first use."""
    store = factor._finml_trades_store_dict
    if isinstance(store, TradeStore):
        return store
    adopted = TradeStore(factor._securities_names_list)
    for key in sorted(store or {}):
        adopted.append_record(store[key])
    factor._finml_trades_store_dict = adopted
    return adopted


# ---------------------------------------------------------------------------
# walk
# ---------------------------------------------------------------------------
def _engine_params(params):
    if not isinstance(params, dict):
        raise TypeError("params must be a dict, not %s" % type(params).__name__)
    converted = _engine.WalkParams()
    for key, field in _PARAMETER_FIELDS:
        setattr(converted, field, _finite(params, key))
    if _VOLATILITY_KEY in params:
        converted.rolling_volatility_halflife_multiplier = _finite(params, _VOLATILITY_KEY)
    else:
        # Read only by the volatility multiplier, which fails softly to 0.
        converted.has_rolling_volatility_halflife_multiplier = False
    return converted


def _finite(params, key):
    value = float(params[key])
    if not math.isfinite(value):
        raise ValueError("params[%r] must be a finite number, got %r" % (key, params[key]))
    return value


def _window_size(size_of_rolling_windows):
    size = operator.index(size_of_rolling_windows)
    if size < 1:
        raise ValueError("size_of_rolling_windows must be at least 1, got %d" % size)
    return size


def _close_columns(factor):
    # Every column whose name contains "close", looked up by "<security>_close".
    close_index = {name: k for k, name in enumerate(factor._data_column_names_array) if "close" in name}
    return [close_index[name + "_close"] for name in factor._securities_names_list]


def _price_panels(rows, close_columns):
    """Closes and their natural logs, security-major (S x bars), from the
    close columns of `rows`; np.log runs on each column view."""
    rows = np.asarray(rows)
    if rows.ndim != 2 or rows.dtype != np.float64:
        raise ValueError("the data matrix must be a two-dimensional float64 array")
    close = np.empty((len(close_columns), rows.shape[0]))
    log_close = np.empty_like(close)
    for s, column in enumerate(close_columns):
        view = rows[:, column]
        close[s] = view
        log_close[s] = np.log(view)
    return close, log_close


def _entry_hooks(factor, window_source, times, store):
    """The callback the engine calls at an entry while finML is active, or
    None. It computes the features and, with a loaded classifier, asks it."""
    if not (factor._fit_finML or factor._finML_optimal_entry_ready):
        return None
    names = factor._securities_names_list

    def on_entry(first, second, bar, window_start, window_rows, hedge_ratio_1, hedge_ratio_2):
        # The feature engineer and the classifier are user code, which may
        # wait on anything (a pool whose thread forks, a lock of the user's).
        with not_waited_for_by_forks():
            return _on_entry(first, second, bar, window_start, window_rows, hedge_ratio_1, hedge_ratio_2)

    def _on_entry(first, second, bar, window_start, window_rows, hedge_ratio_1, hedge_ratio_2):
        if bar >= 0:
            factor._current_time = times[bar]
        pair = (names[first], names[second])
        window = window_source[window_start : window_start + window_rows]
        window.flags.writeable = False  # a view of the factor's data
        features = factor._finML_calverett.generate_features_for_pair_spreads(
            pair_of_security=pair,
            pair_hedge_ratios=(hedge_ratio_1, hedge_ratio_2),
            data_column_names_array=factor._data_column_names_array,
            rolling_window_matrix_array=window,
        )
        take = True
        if factor._finML_optimal_entry_ready:
            one_row = pd.DataFrame.from_dict(features, orient="index").T
            take = bool(factor._finML_optimal_entry_model.predict(one_row))
            print("CURRENT TIME: " + str(factor._current_time) + " | PAIR: " + str(pair) + " | PREDICTION: "
                  + str(take))
        return (store.add_features(features) if take else -1), take

    return on_entry


def _after_engine_call(factor, state, store, trades):
    # The walk wrote its trades to a log of its own, without the GIL: the
    # store may be shared with a fit's copy of the factor walking in another
    # thread, and is extended here, with the GIL, in one step.
    store.extend(trades)
    if state.stepped:
        factor._current_positions_array = state.current_positions
    factor._finml_trades_count = len(store)
    for message in state.take_multiplier_failures():
        report_ignored_exception(_MULTIPLIER_METHOD, message)


def intialize_pair_state(self, size_of_rolling_windows):
    """Every pair flat, unestimated, without barrier or open trade. The trade
    store is kept."""
    if operator.index(size_of_rolling_windows) < 0:
        raise ValueError("size_of_rolling_windows must not be negative")
    names = list(self._securities_names_list)
    self._pairs_of_securities_list = list(itertools.combinations(names, 2))
    self._pairs_walk_state = _engine.PairsWalk(
        len(names),
        [int(self._securities_and_position_index_dict[name]) for name in names],
        int(self._NEW_SPREAD_UPDATE_INTERVAL),
        int(self._JOHANSEN_RESAMPLING_INTERVAL),
        int(self._MAX_ZSCORE_ROLLING_WINDOW),
        int(self._TRIPLE_BARRIER_UPDATE_INTERVAL),
        int(self._MINIMUM_SIZE_OF_ROLLING_WINDOW),
    )


def get_positions_from_rolling_cube(self, params, data_matrix_mv, size_of_rolling_windows):
    """One run's walk over every bar: resets the per-pair state, writes rows
    W..T-1 of the raw positions in place and returns that matrix."""
    window = _window_size(size_of_rolling_windows)
    getattr(self, "__intialize_pairs_trading_data_structures_factor_specific_data_structures")(window)
    times = self._data_datetime_array
    bars = int(self._datetime_length)
    positions = self._raw_positions_matrix_array
    data = np.asarray(data_matrix_mv)
    if data.ndim != 2 or data.shape[0] != bars or len(times) != bars:
        raise ValueError("the data matrix and the bar times must hold one row per bar (%d)" % bars)
    if positions.shape != (bars, len(self._securities_names_list)):
        raise ValueError("raw_positions_matrix_array must be a bars x securities matrix")
    if bars <= window:
        if bars:
            self._current_time = times[bars - 1]
        return positions
    try:
        params_in_use = _engine_params(params)
    except Exception:
        self._current_time = times[window]  # the first bar that would read them
        raise
    close, log_close = _price_panels(data, _close_columns(self))
    times_ns = np.ascontiguousarray(times, dtype="datetime64[ns]").view(np.int64)
    store = _trade_store(self)
    state = self._pairs_walk_state
    trades = _engine.TradeLog()
    try:
        state.walk(params_in_use, close, log_close, times_ns, window, positions, trades,
                   _entry_hooks(self, data, times, store), threads=thread_count())
    finally:
        if state.last_bar >= 0:
            self._current_time = times[state.last_bar]
        _after_engine_call(self, state, store, trades)
    return positions


def populate_rolling_window_matrix(self, rolling_window_matrix_mv, data_matrix_mv, start_of_rolling_window,
                                   size_of_rolling_windows, column_length):
    """Rows start .. start + size - 1 of the data matrix, a view. A window
    that does not fit the bars is an error, never a shorter window."""
    start = operator.index(start_of_rolling_window)
    size = _window_size(size_of_rolling_windows)
    bars = len(data_matrix_mv)
    if start < 0 or start + size > bars:
        raise Exception(
            "size_of_rolling_windows (%d) does not fit the bars available: rows %d to %d requested, %d bars held"
            % (size, start, start + size - 1, bars))
    return data_matrix_mv[start : start + size]


def get_positions_array_from_rolling_matrix(self, params, temp_rolling_window_matrix_mv, size_of_rolling_windows):
    """One live step of every pair on one window (W rows, oldest first, the
    newest bar last), continuing the per-pair state; trades that close are
    stamped with current_time. Returns the new current_positions_array."""
    window_size = _window_size(size_of_rolling_windows)
    window = np.asarray(temp_rolling_window_matrix_mv)
    if window.ndim != 2 or window.shape[0] != window_size:
        raise ValueError("the window must hold size_of_rolling_windows (%d) rows" % window_size)
    state = getattr(self, "_pairs_walk_state", None)
    if state is None:
        raise Exception("the per-pair state is not initialised; reset it before a live step")
    params_in_use = _engine_params(params)
    close, log_close = _price_panels(window, _close_columns(self))
    store = _trade_store(self)
    trades = _engine.TradeLog()
    try:
        state.step(params_in_use, close, log_close, _time_ns(self._current_time), trades,
                   _entry_hooks(self, window, None, store))
    finally:
        _after_engine_call(self, state, store, trades)
    return self._current_positions_array


# ---------------------------------------------------------------------------
# pure steps, for inspection
# ---------------------------------------------------------------------------
def get_hedge_ratio_from_johansen(self, security_1_close_log_mv, security_2_close_log_mv,
                                  JOHANSEN_resampling_interval_to_convert_into_daily):
    return _engine.johansen(np.ascontiguousarray(security_1_close_log_mv, dtype=np.float64),
                            np.ascontiguousarray(security_2_close_log_mv, dtype=np.float64),
                            operator.index(JOHANSEN_resampling_interval_to_convert_into_daily))


def get_halflife_from_spread(self, is_cointegrated, size_of_rolling_windows, pair_of_security_spread):
    return _engine.half_life(bool(is_cointegrated), operator.index(size_of_rolling_windows),
                             np.ascontiguousarray(pair_of_security_spread, dtype=np.float64))


def get_log_transform_close_array(self, security, dict_of_securities_and_close_column_index,
                                  rolling_window_matrix_mv, size_of_rolling_windows):
    column = dict_of_securities_and_close_column_index[security + "_close"]
    return np.log(np.asarray(rolling_window_matrix_mv)[:, column])


def pair_state_dicts(factor):
    """The per-pair state as the classic dictionaries keyed by pair, built on
    demand (the spreads are not kept between bars and are left out)."""
    pairs = factor._pairs_of_securities_list or []
    state = factor._pairs_walk_state.pair_state() if pairs else {}

    def keyed(column, convert):
        return {pair: convert(state[column][i]) for i, pair in enumerate(pairs)}

    return {
        "pairs_of_securities_and_hedge_ratios_dict": {
            pair: (float(state["hedge_ratio_1"][i]), float(state["hedge_ratio_2"][i])) for i, pair in enumerate(pairs)
        },
        "pairs_of_securities_and_is_cointegrated_dict": keyed("is_cointegrated", bool),
        "pairs_of_securities_and_halflife_dict": keyed("halflife", int),
        "pairs_of_securities_and_spread_position_dict": keyed("spread_position", int),
        "pairs_of_securities_and_need_new_hedge_ratios_and_halflife_countdown_dict": keyed(
            "reestimation_countdown", int),
        "pairs_of_securities_and_take_profit_spread_value_dict": keyed("take_profit", float),
        "pairs_of_securities_and_stop_loss_spread_value_dict": keyed("stop_loss", float),
        "pairs_of_securities_and_countdown_to_time_stop_dict": keyed("time_stop", float),
        "pairs_of_securities_and_spread_value_at_time_of_entry_dict": keyed("entry_value", float),
        "pairs_of_securities_and_spread_std_value_at_time_of_entry_dict": keyed("entry_std", float),
        "pairs_of_securities_and_need_triple_barrier_adjustment_countdown_dict": keyed(
            "barrier_adjustment_countdown", int),
        "pairs_of_securities_and_block_spread_pos_to_preserve_time_branch": keyed("vetoed", bool),
    }


# ---------------------------------------------------------------------------
# trade tables
# ---------------------------------------------------------------------------
def _store_columns(store):
    if isinstance(store, TradeStore):
        return store.columns(), store
    # A plain dictionary of records: read once into a temporary store.
    names = sorted({name for record in store.values() for name in record["trade_securities"]})
    temporary = TradeStore(names)
    for key in store:
        temporary.append_record(store[key])
    return temporary.columns(), temporary


def get_train_test_split_for_finml_trades(self, end_of_train_datetime, finml_trades_store_dict):
    """(train table, test table) of every stored trade, sorted by entry time,
    features spread over columns; a trade entered exactly at the end of the
    train range is in both. (None, None) for an empty store."""
    if not finml_trades_store_dict:
        return None, None
    columns, store = _store_columns(finml_trades_store_dict)
    entry = columns["time_of_entry"]
    order = np.argsort(entry, kind="stable")
    feature_names, feature_matrix = store.feature_block(columns["features_id"][order])
    table = pd.DataFrame({key: columns[key][order] for key in _TABLE_KEYS})
    if feature_names:
        features = pd.DataFrame(feature_matrix, columns=pd.Index(feature_names, dtype=object))
        table = pd.concat([table, features], axis=1)
    end = np.datetime64(_time_ns(end_of_train_datetime), "ns")
    sorted_entry = entry[order]
    train = table.loc[sorted_entry <= end].reset_index(drop=True)
    test = table.loc[sorted_entry >= end].reset_index(drop=True)
    return train, test


def preprocess_train_trades_store_df_for_finML(self, finml_train_trades_store_df, impact_col="trade_returns"):
    """(features_df, labels_series, time_of_entry_series, time_of_exit_series,
    impact_series) of the train trade table."""
    time_of_entry_series = finml_train_trades_store_df.reset_index(drop=True)["time_of_entry"]
    time_of_exit_series = finml_train_trades_store_df["time_of_exit"]
    magnitude = finml_train_trades_store_df[impact_col].abs()
    impact_series = magnitude / magnitude.sum()
    feature_columns = [c for c in finml_train_trades_store_df.columns if c not in _NOT_FEATURES]
    features_df = finml_train_trades_store_df[feature_columns]
    labels_series = finml_train_trades_store_df["trade_label"]
    return features_df, labels_series, time_of_entry_series, time_of_exit_series, impact_series
