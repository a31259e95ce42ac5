"""Which pairs a parameter set trades: the closed trades of one walk, per trade.

The factor's accounting is per security, so a results table cannot say which
pair earned what. This report walks the bars once more on a copy of the factor
(rebuilt as pickling rebuilds it, so the factor itself, its trade store and
its positions are left as they are) and lists every trade the walk closes. No
accounting runs, no feature is computed, no classifier is asked and nothing is
downloaded.
"""

from __future__ import annotations

import copy

import numpy as np
import pandas as pd

from tarnwick.factors.technical import _fitting
from tarnwick.factors.technical._shared_factor import factor_lock

_COLUMNS = ("first", "second", "time_of_entry", "time_of_exit", "trade_returns", "trade_label", "set")


def closed_trades(factor, params=None) -> pd.DataFrame:
    """Every trade that a walk with ``params`` closes, sorted by entry time.

    Args:
        factor: a ``PairsTradingSerialCointegrationFactor``
        dict params: the twelve trading parameters; None takes the best trial
            of the factor's study (which must exist)

    Returns:
        pd.DataFrame: one row per closed trade with the pair's two securities
        (``first``, ``second``), ``time_of_entry``, ``time_of_exit``,
        ``trade_returns`` (the spread's return over the trade), ``trade_label``
        and ``set``: "train" for trades entered up to the end of the train
        range, "test" after it.
    """
    if params is None:
        # Read and used as one: another thread's predict() reads the same field.
        with factor_lock(factor):
            _fitting.load_best_params(factor)
            params = factor._factor_best_params_dict
    params = dict(params)
    # A copy as pickling makes it: the constructor's bars and those update() added.
    walker = copy.copy(factor)
    # Every entry the signal takes, whatever a classifier would say of it.
    walker._fit_finML = False
    walker._finML_optimal_entry_ready = False

    window = _fitting.window_size_of(params)
    _fitting.check_window_size(window, walker._datetime_length, walker._train_split_ratio)
    getattr(walker, "__get_positions_from_rolling_cube_for_pairs_trading_serial_cointegration_factor")(
        params, _fitting._matrix_view(walker._data_matrix), window
    )

    store = walker._finml_trades_store_dict
    if len(store) == 0:
        return pd.DataFrame({name: [] for name in _COLUMNS})
    columns = store.columns()
    order = np.argsort(columns["time_of_entry"], kind="stable")
    train_size = _fitting.train_size_of(walker._train_split_ratio, walker._datetime_length, window)
    end_of_train = walker._data_datetime_array[train_size - 1]
    entry = columns["time_of_entry"][order]
    pairs = columns["trade_securities"][order]
    return pd.DataFrame(
        {
            "first": [pair[0] for pair in pairs],
            "second": [pair[1] for pair in pairs],
            "time_of_entry": entry,
            "time_of_exit": columns["time_of_exit"][order],
            "trade_returns": columns["trade_returns"][order],
            "trade_label": columns["trade_label"][order],
            "set": np.where(entry <= end_of_train, "train", "test"),
        }
    )
