"""Rebuild functions named by pickled objects.

A factor, an entry classifier or a Binance connection pickles as one of these
functions plus its constructor values in constructor order; unpickling calls
the function, which constructs a new object from exactly those values, so every
check and initialisation of the constructor runs again in the receiving
process. The classes are imported on call: this module stays cheap to import
and loads no module that the pickled object does not need.

Unpickling in a fresh process imports this module first, before the values:
it imports NumPy and pandas, which the frames among the values name, with
Ctrl-C held (see ctrl_c_held). Imported by pickle as it reads the values, a
Ctrl-C could cut them in two, and every later unpickle of the process failed
(``partially initialized module 'pandas'``).
"""

from tarnwick._common.ctrl_c_held import ctrl_c_held

with ctrl_c_held():
    import numpy  # noqa: F401
    import pandas  # noqa: F401


def rebuild_pairs_trading_serial_cointegration_factor(*constructor_values):
    """A new factor from its fifteen constructor values: universe_name,
    raw_OHCLV_dataframe, resolution_in_mins, trading_hours,
    trades_only_on_weekdays, finML_calverett, finML_optimal_entry_model,
    securities_names_list, objective, train_split_ratio, starting_equity,
    pct_equity_invested, market_value_pct_commissions,
    bid_ask_spread_pct_slippage, scale_equity_to_traded_securities."""
    with ctrl_c_held():
        from tarnwick.factors.technical.solvane import PairsTradingSerialCointegrationFactor

    return PairsTradingSerialCointegrationFactor(*constructor_values)


def rebuild_optimal_entry_classifier(*constructor_values):
    """A new entry classifier from its eleven constructor values: study_name,
    storage_name, n_splits, n_test_splits, embargo_td, X_train_df,
    y_train_series, complete_datetime_index_series, train_time_of_entry_series,
    train_time_of_exit_series, impact_series."""
    with ctrl_c_held():
        from tarnwick.finML.kestrine import OptimalEntryClassifier

    return OptimalEntryClassifier(*constructor_values)


def rebuild_ostrelle(binance_api_key, binance_api_secret):
    """A new Binance connection from its API key and secret."""
    with ctrl_c_held():
        from tarnwick.connections.binance.ostrelle import BinanceConnection

    return BinanceConnection(binance_api_key, binance_api_secret)
