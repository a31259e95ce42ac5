"""Plain numpy / statsmodels / scikit-learn formulation of the pairs signal.

A direct, slow transcription of the walk over bars and pairs, written the way
the factor was first described: per-pair dictionaries, statsmodels'
``coint_johansen`` for the hedge ratios, scikit-learn's ``LinearRegression``
for the half-life, numpy for the z-score and the volatility multiplier, the
triple barrier and the trade records as dictionaries. The engine is compared
with it run by run (tests) and timed against it (bench).

Where the engine deliberately mends a fault, the oracle carries the same
mend, written plainly, so that both describe one behaviour:

* a Johansen window with fewer than six samples, a series that is constant,
  not finite or a straight line to rounding, or collinear levels or
  differences to rounding, is a failed test: (0.0, 0.0, False);
* a trade whose entry spread value is exactly 0 returns 0.0.
"""

from __future__ import annotations

import copy
import itertools
import sys
import warnings

import numpy as np
import pandas as pd
from numpy.lib.stride_tricks import sliding_window_view
from sklearn.linear_model import LinearRegression
from statsmodels.tsa.vector_ar.vecm import coint_johansen

TRADE_KEYS = ("time_of_entry", "time_of_exit", "trade_label", "trade_returns", "trade_securities", "features")



def trading_params(size_of_rolling_windows=60, **overrides):
    """Parameters that open and close trades on make_ohlcv_frame data."""
    params = {
        "size_of_rolling_windows": size_of_rolling_windows,
        "zscore_halflife_multiplier": 3.0,
        "starting_sd_for_position_entry": 1,
        "rolling_volatility_halflife_multiplier": 2.0,
        "take_profit_std_multiplier": 1.0,
        "take_profit_current_volatility_multiplier_sensitivity_at_time_of_entry": 0.5,
        "take_profit_current_volatility_multiplier_sensitivity_at_adjustment": 0.6,
        "stop_loss_std_multiplier": 1.5,
        "stop_loss_current_volatility_multiplier_sensitivity_at_time_of_entry": 0.5,
        "stop_loss_current_volatility_multiplier_sensitivity_at_adjustment": 0.7,
        "time_stop_halflife_multiplier": 2.0,
        "time_stop_adjustment_sensitivity": 1.0,
    }
    params.update(overrides)
    return params


def _degenerate_johansen_window(endog):
    n = endog.shape[0]
    if n < 6 or not np.all(np.isfinite(endog)):
        return True
    x = np.linspace(-1, 1, n)
    design = np.column_stack([x, np.ones(n)])
    levels = endog - design @ np.linalg.lstsq(design, endog, rcond=None)[0]
    for j in range(2):
        if np.all(endog[:, j] == endog[0, j]):
            return True
        if np.max(np.abs(levels[:, j])) <= 1e-10 * np.max(np.abs(endog[:, j])):
            return True
    for block in (levels[1:], np.diff(levels, axis=0)):
        block = block - block.mean(axis=0)
        moments = block.T @ block
        if moments[0, 1] ** 2 >= (1 - 1e-10) * moments[0, 0] * moments[1, 1]:
            return True
    return False


def johansen_oracle(security_1_close_log, security_2_close_log, resampling_interval):
    """(h1, h2, is_cointegrated) from statsmodels' coint_johansen."""
    resampled_1 = security_1_close_log[::resampling_interval][1:]
    resampled_2 = security_2_close_log[::resampling_interval][1:]
    try:
        endog = np.column_stack((resampled_1, resampled_2))
        if _degenerate_johansen_window(endog):
            raise ValueError("degenerate window")
        with np.errstate(invalid="ignore"), warnings.catch_warnings():
            warnings.simplefilter("ignore")
            result = coint_johansen(endog=endog, det_order=1, k_ar_diff=0)
        h1 = float(result.evec[0][0])
        h2 = float(result.evec[1][0])
        eigen_statistic = float(result.max_eig_stat[0])
        eigen_critical = float(result.max_eig_stat_crit_vals[0][0])
        trace_statistic = float(result.lr1[0])
        trace_critical = float(result.cvt[0][0])
        return h1, h2, bool(eigen_statistic >= eigen_critical and trace_statistic >= trace_critical)
    except Exception:
        return 0.0, 0.0, False


def halflife_oracle(is_cointegrated, size_of_rolling_windows, spread):
    if not is_cointegrated:
        return 0
    try:
        lagged = spread[: size_of_rolling_windows - 1]
        reg = LinearRegression().fit(lagged.reshape(-1, 1), spread[1:] - lagged)
        with np.errstate(divide="ignore", invalid="ignore"):
            return int(np.int64(-int(np.log(2) / float(reg.coef_[0]))))
    except Exception:
        return 0


def zscore_oracle(pair_halflife, spread, zscore_halflife_multiplier, is_cointegrated, max_window, min_window=30):
    current_value = spread[len(spread) - 1]
    window = max(int(zscore_halflife_multiplier * pair_halflife), min_window)
    if pair_halflife > 0 and window <= max_window and is_cointegrated:
        tail = spread[-min(window, len(spread)):]
        mean = np.mean(tail)
        std = np.std(tail)
        zscore = (current_value - mean) / std if std > 0 else 0.0
        return float(zscore), float(current_value), float(std)
    return 0.0, float(current_value), 0.0


def volatility_multiplier_oracle(params, spread, pair_halflife):
    try:
        window = int(params["rolling_volatility_halflife_multiplier"] * pair_halflife)
        window = max(min(window, len(spread) - 30), 2)
        rolling = sliding_window_view(spread, window).std(axis=-1)
        mean = np.mean(rolling)
        return float(1 + rolling[-1] / mean) if mean > 0 else 1.0
    except Exception as error:  # reported, never raised
        sys.stderr.write("Exception ignored in volatility multiplier: %r\n" % (error,))
        return 0.0


def trade_return_oracle(position, entry_value, current_value):
    if entry_value == 0:
        return 0.0
    if position > 0:
        return (current_value - entry_value) / abs(entry_value)
    return (entry_value - current_value) / abs(entry_value)


class PairsWalkOracle:
    """The factor's signal fields and steps, with dictionaries and library calls."""

    MINIMUM_SIZE_OF_ROLLING_WINDOW = 30

    def __init__(self, data_matrix, data_column_names_array, data_datetime_array, securities_names_list,
                 bars_per_trading_day, finML_calverett=None, finML_optimal_entry_model=None, fit_finML=False,
                 finML_optimal_entry_ready=False):
        self.data_matrix = data_matrix
        self.data_column_names_array = np.asarray(data_column_names_array)
        self.data_datetime_array = np.asarray(data_datetime_array)
        self.securities_names_list = list(securities_names_list)
        self.datetime_length = data_matrix.shape[0]
        self.number_of_securities = len(self.securities_names_list)
        self.NEW_SPREAD_UPDATE_INTERVAL = bars_per_trading_day
        self.JOHANSEN_RESAMPLING_INTERVAL = bars_per_trading_day
        self.TRIPLE_BARRIER_UPDATE_INTERVAL = bars_per_trading_day
        self.MAX_ZSCORE_ROLLING_WINDOW = int(0.5 * self.datetime_length)
        self.raw_positions_matrix_array = np.zeros((self.datetime_length, self.number_of_securities))
        self.current_positions_array = np.zeros(self.number_of_securities)
        self.securities_and_position_index_dict = {s: i for i, s in enumerate(self.securities_names_list)}
        self.finML_calverett = finML_calverett
        self.finML_optimal_entry_model = finML_optimal_entry_model
        self.fit_finML = fit_finML
        self.finML_optimal_entry_ready = finML_optimal_entry_ready
        self.finml_trades_count = 0
        self.finml_clean_single_trade_store_dict = dict.fromkeys(TRADE_KEYS)
        self.finml_trades_store_dict = {}
        self.current_time = None
        self.pairs_of_securities_list = None

    # walk -------------------------------------------------------------
    def walk(self, params, size_of_rolling_windows):
        self.reset(size_of_rolling_windows)
        for i in range(self.datetime_length):
            self.current_time = self.data_datetime_array[i]
            start = i - size_of_rolling_windows
            if start < 0:
                continue
            window = self.data_matrix[start:start + size_of_rolling_windows]
            positions = self.step(params, window, size_of_rolling_windows)
            self.raw_positions_matrix_array[i, :] = positions
        return self.raw_positions_matrix_array

    def step(self, params, window, size_of_rolling_windows):
        close_index = {name: k for k, name in enumerate(self.data_column_names_array) if "close" in name}
        self.current_positions_array = np.zeros(self.number_of_securities)
        positions = self.current_positions_array
        for pair in self.pairs_of_securities_list:
            hedge_ratios, spread, halflife = self.reestimate(pair, close_index, window, size_of_rolling_windows)
            self.hedge_ratios[pair] = hedge_ratios
            self.spread[pair] = spread
            self.halflife[pair] = halflife
            positions = self.positions_for_pair(params, positions, pair, close_index, size_of_rolling_windows,
                                                self.hedge_ratios[pair], self.spread[pair], self.halflife[pair],
                                                window)
        return positions

    def reset(self, size_of_rolling_windows):
        pairs = list(itertools.combinations(self.securities_names_list, 2))
        self.pairs_of_securities_list = pairs
        self.hedge_ratios = {p: np.zeros(2) for p in pairs}
        self.is_cointegrated = {p: False for p in pairs}
        self.halflife = {p: 0 for p in pairs}
        self.spread = {p: np.zeros(size_of_rolling_windows) for p in pairs}
        self.spread_position = {p: 0 for p in pairs}
        self.reestimation_countdown = {p: 0 for p in pairs}
        self.take_profit = {p: 0 for p in pairs}
        self.stop_loss = {p: 0 for p in pairs}
        self.time_stop = {p: 0 for p in pairs}
        self.entry_value = {p: 0 for p in pairs}
        self.entry_std = {p: 0 for p in pairs}
        self.barrier_countdown = {p: 0 for p in pairs}
        self.open_trade = {p: copy.copy(self.finml_clean_single_trade_store_dict) for p in pairs}
        self.vetoed = {p: False for p in pairs}

    # re-estimation ----------------------------------------------------
    def log_close(self, security, close_index, window):
        return np.log(window[:, close_index[security + "_close"]])

    def reestimate(self, pair, close_index, window, size_of_rolling_windows):
        flat = self.spread_position[pair] == 0
        due = self.reestimation_countdown[pair] <= 0
        security_1, security_2 = pair
        if flat and due:
            log_1 = self.log_close(security_1, close_index, window)
            log_2 = self.log_close(security_2, close_index, window)
            h1, h2, is_cointegrated = johansen_oracle(log_1, log_2, self.JOHANSEN_RESAMPLING_INTERVAL)
            self.is_cointegrated[pair] = is_cointegrated
            spread = h1 * log_1 + h2 * log_2
            halflife = halflife_oracle(is_cointegrated, size_of_rolling_windows, spread)
            self.reestimation_countdown[pair] = self.NEW_SPREAD_UPDATE_INTERVAL
        else:
            self.reestimation_countdown[pair] -= 1
            h1, h2 = (float(v) for v in self.hedge_ratios[pair])
            log_1 = self.log_close(security_1, close_index, window)
            log_2 = self.log_close(security_2, close_index, window)
            spread = h1 * log_1 + h2 * log_2
            halflife = int(self.halflife[pair])
        return (h1, h2), spread, halflife

    # position logic ---------------------------------------------------
    def positions_for_pair(self, params, positions, pair, close_index, size, hedge_ratios, spread, halflife,
                           window):
        zscore, current_value, std = zscore_oracle(
            halflife, spread, params["zscore_halflife_multiplier"], self.is_cointegrated[pair],
            self.MAX_ZSCORE_ROLLING_WINDOW, self.MINIMUM_SIZE_OF_ROLLING_WINDOW)
        position = int(self.spread_position_step(params, pair, hedge_ratios, zscore, current_value, std,
                                                 halflife, spread, window))
        return self.convert(pair, position, hedge_ratios, close_index, window, positions)

    def spread_position_step(self, params, pair, hedge_ratios, zscore, current_value, std, halflife, spread,
                             window):
        position = self.spread_position[pair]
        if abs(zscore) > params["starting_sd_for_position_entry"] and position == 0:
            features = None
            if self.fit_finML or self.finML_optimal_entry_ready:
                features = self.finML_calverett.generate_features_for_pair_spreads(
                    pair_of_security=pair, pair_hedge_ratios=hedge_ratios,
                    data_column_names_array=self.data_column_names_array, rolling_window_matrix_array=window)
            if self.finML_optimal_entry_ready:
                predicted = bool(self.finML_optimal_entry_model.predict(
                    pd.DataFrame.from_dict(features, orient="index").T))
                print("CURRENT TIME: " + str(self.current_time) + " | PAIR: " + str(pair) + " | PREDICTION: "
                      + str(predicted))
                if not predicted:
                    self.vetoed[pair] = True
            position = int(-np.sign(zscore))
            self.spread_position[pair] = position
            self.set_barrier(params, pair, position, current_value, std, halflife, spread)
            if not self.vetoed[pair]:
                record = copy.copy(self.finml_clean_single_trade_store_dict)
                record["time_of_entry"] = self.current_time
                record["trade_securities"] = pair
                record["features"] = features
                self.open_trade[pair] = record
        elif position != 0:
            self.update_barrier(params, pair, spread, halflife, position)
            position, crossed, returns = self.check_crossed(pair, current_value)
            position = int(position)
            self.spread_position[pair] = position
            if position == 0:
                if self.vetoed[pair]:
                    self.vetoed[pair] = False
                else:
                    record = self.open_trade[pair]
                    record["time_of_exit"] = self.current_time
                    record["trade_label"] = crossed
                    record["trade_returns"] = returns
                    self.finml_trades_store_dict[self.finml_trades_count] = copy.copy(record)
                    self.finml_trades_count += 1
        return 0 if self.vetoed[pair] else self.spread_position[pair]

    def convert(self, pair, position, hedge_ratios, close_index, window, positions):
        security_1, security_2 = pair
        h1, h2 = hedge_ratios
        column_1 = close_index[security_1 + "_close"]
        column_2 = close_index[security_2 + "_close"]
        if position == 0:
            return positions
        close_1 = window[len(window) - 1, column_1]
        close_2 = window[len(window) - 1, column_2]
        positions[self.securities_and_position_index_dict[security_1]] += position * h1 * close_2
        positions[self.securities_and_position_index_dict[security_2]] += position * h2 * close_1
        return positions

    # triple barrier ---------------------------------------------------
    def set_barrier(self, params, pair, position, current_value, std, halflife, spread):
        multiplier = volatility_multiplier_oracle(params, spread, halflife)
        sign = np.sign(position)
        take_profit = current_value + (params["take_profit_std_multiplier"] * std) * (
            params["take_profit_current_volatility_multiplier_sensitivity_at_time_of_entry"] * multiplier) * sign
        stop_loss = current_value - (params["stop_loss_std_multiplier"] * std) * (
            params["stop_loss_current_volatility_multiplier_sensitivity_at_time_of_entry"] * multiplier) * sign
        time_stop = float(params["time_stop_halflife_multiplier"] * halflife)
        self.take_profit[pair] = float(take_profit)
        self.stop_loss[pair] = float(stop_loss)
        self.time_stop[pair] = time_stop
        self.entry_value[pair] = float(current_value)
        self.entry_std[pair] = float(std)

    def update_barrier(self, params, pair, spread, halflife, position):
        countdown = self.barrier_countdown[pair]
        if countdown <= 0:
            entry_value = self.entry_value[pair]
            entry_std = self.entry_std[pair]
            multiplier = volatility_multiplier_oracle(params, spread, halflife)
            sign = np.sign(position)
            self.take_profit[pair] = float(entry_value + (params["take_profit_std_multiplier"] * entry_std) * (
                params["take_profit_current_volatility_multiplier_sensitivity_at_adjustment"] * multiplier) * sign)
            self.stop_loss[pair] = float(entry_value - (params["stop_loss_std_multiplier"] * entry_std) * (
                params["stop_loss_current_volatility_multiplier_sensitivity_at_adjustment"] * multiplier) * sign)
            self.barrier_countdown[pair] = self.TRIPLE_BARRIER_UPDATE_INTERVAL
        else:
            self.barrier_countdown[pair] = countdown - 1
        self.time_stop[pair] = self.time_stop[pair] - 1 * params["time_stop_adjustment_sensitivity"]

    def check_crossed(self, pair, current_value):
        entry_value = self.entry_value[pair]
        position = float(self.spread_position[pair])
        take_profit, stop_loss, time_stop = self.take_profit[pair], self.stop_loss[pair], self.time_stop[pair]
        crossed, returns = None, 0.0
        trade_return = trade_return_oracle(position, entry_value, current_value)
        if position > 0:
            if current_value >= take_profit:
                crossed = 1
            elif current_value <= stop_loss:
                crossed = 0
            elif time_stop <= 0:
                crossed = 1 if trade_return > 0 else 0
        elif position < 0:
            if current_value <= take_profit:
                crossed = 1
            elif current_value >= stop_loss:
                crossed = 0
            elif time_stop <= 0:
                crossed = 1 if trade_return > 0 else 0
        if crossed is not None:
            returns = trade_return
            position = 0
        return position, crossed, returns


# trade store preparation ---------------------------------------------------
def split_trades_oracle(end_of_train_datetime, finml_trades_store_dict):
    """The store as one table sorted by entry time, features spread over
    columns, split at end_of_train_datetime with both bounds inclusive."""
    if not finml_trades_store_dict:
        return None, None
    df = pd.DataFrame.from_dict(finml_trades_store_dict, orient="index", columns=list(TRADE_KEYS))
    df = df.set_index("time_of_entry").sort_index(kind="stable")
    features = df["features"].apply(lambda f: pd.Series(f, dtype=np.float64))
    df = pd.concat([df.drop(columns="features"), features.astype(np.float64)], axis=1)
    train = df.loc[df.index <= end_of_train_datetime].reset_index()
    test = df.loc[df.index >= end_of_train_datetime].reset_index()
    return train, test


def preprocess_oracle(train_df, impact_col="trade_returns"):
    entry = train_df.reset_index(drop=True)["time_of_entry"]
    exit_ = train_df["time_of_exit"]
    impact = train_df[impact_col].abs() / train_df[impact_col].abs().sum()
    skip = {"time_of_exit", "trade_label", "trade_returns", "trade_securities", "time_of_entry"}
    columns = [c for c in train_df.columns if c not in skip]
    return train_df[columns], train_df["trade_label"], entry, exit_, impact
