"""Backtest accounting of the pairs factor: one range of bars into a FactorResults.

The functions here are bound into ``PairsTradingSerialCointegrationFactor``
(solvane.py) as its private accounting methods. The driver,
``get_results_from_positions_matrix``, hands a whole range to the engine in
one call (bar loop, sizing, mark-to-market, commissions, slippage, equity and
the ruin cut-off) and wraps the twelve arrays in a ``FactorResults``. The
other functions are the same steps one at a time, on the same engine code, so
their results are bit for bit those of the driver.

Each range is a book of its own: it starts flat at ``starting_equity`` and is
re-sized at every bar to the equity before costs. The first bar whose equity
after costs is not a positive finite number ruins the book: that bar loses
exactly what was left (equity 0, return -1) and every later row is zero.
"""

import numpy as np

from tarnwick._common.engine import _engine
from tarnwick.utils.results.brummage import RESULT_ARRAY_KEYWORDS, FactorResults

# The engine's twelve results, in the order of their FactorResults keywords.
RESULT_KEYWORDS = RESULT_ARRAY_KEYWORDS


def _contiguous(values):
    # The run passes row ranges of C-ordered matrices, for which this is free;
    # any other view is copied once here rather than refused.
    return np.ascontiguousarray(values, dtype=np.float64)


def get_results_from_positions_matrix(
    self,
    params,
    datetime_array,
    raw_positions_matrix_mv,
    close_columns_only_data_matrix_mv,
    pct_commissions,
    bid_ask_spread_pct_slippage,
):
    """Accounts one contiguous range of bars and returns its ``FactorResults``.

    Args:
        dict params: the run's parameters (not read)
        np.ndarray datetime_array: the range's bar times, N
        np.ndarray raw_positions_matrix_mv: raw positions, N x S
        np.ndarray close_columns_only_data_matrix_mv: close prices, N x S
        float pct_commissions: commission as a share of traded market value
        float bid_ask_spread_pct_slippage: share of each security's estimated spread paid per trade

    Raises:
        ValueError: the matrices and the bar times do not have the same N bars,
            the matrices do not have one column per security, or a money
            setting is not a finite number (``starting_equity`` must also be > 0).
    """
    datetime_length = len(datetime_array)
    raw = _contiguous(raw_positions_matrix_mv)
    close = _contiguous(close_columns_only_data_matrix_mv)
    if raw.ndim != 2 or raw.shape[0] != datetime_length:
        raise ValueError("raw positions must have one row per bar time (%d)" % datetime_length)
    arrays = _engine.account_range(
        float(self._starting_equity),
        float(self._pct_equity_invested),
        bool(self._scale_equity_to_traded_securities),
        raw,
        close,
        self._estimated_proportional_slippage_array,
        float(pct_commissions),
        float(bid_ask_spread_pct_slippage),
    )
    return FactorResults(
        starting_equity=self._starting_equity,
        securities_names_list=self._securities_names_list,
        datetime_length=datetime_length,
        datetime_array=datetime_array,
        **dict(zip(RESULT_KEYWORDS, arrays)),
    )


def get_results_from_positions_and_equity(
    self,
    starting_equity,
    pct_equity_invested,
    raw_positions_matrix_mv,
    close_columns_only_data_matrix_mv,
    datetime_length,
    number_of_securities,
):
    """The bar loop of one range: (positions, market values, change in positions,
    change in market value, P&L before costs), each ``datetime_length`` x S."""
    return _engine.rebalance_and_mark_range(
        float(starting_equity),
        float(pct_equity_invested),
        bool(self._scale_equity_to_traded_securities),
        _contiguous(raw_positions_matrix_mv),
        _contiguous(close_columns_only_data_matrix_mv),
        int(datetime_length),
        int(number_of_securities),
    )


def get_current_scaled_positions_market_value_array_at_this_timestep(
    self,
    current_raw_positions_array,
    current_total_abs_raw_positions_value,
    current_raw_close_prices_array,
    current_equity,
    pct_equity_invested,
):
    """Signed market value to hold per security at one bar, weighted by market value."""
    return _engine.size_bar_positions(
        _contiguous(current_raw_positions_array),
        float(current_total_abs_raw_positions_value),
        _contiguous(current_raw_close_prices_array),
        float(current_equity),
        float(pct_equity_invested),
        bool(self._scale_equity_to_traded_securities),
    )


def get_correct_equity_after_pnl_change(
    self,
    current_raw_close_prices_array,
    previous_raw_close_prices_array,
    previous_actual_positions_array,
    previous_equity,
):
    """(P&L per security of the units carried into a bar, equity after it)."""
    return _engine.mark_bar_to_market(
        _contiguous(current_raw_close_prices_array),
        _contiguous(previous_raw_close_prices_array),
        _contiguous(previous_actual_positions_array),
        float(previous_equity),
    )


def get_commissions_and_slippage_from_change_in_positions(
    self,
    change_in_positions_market_value_matrix_array,
    estimated_proportional_slippage_array,
    number_of_securities,
    pct_commissions,
    bid_ask_spread_pct_slippage,
):
    """(commissions, slippage), both charged on the absolute traded market value."""
    return _engine.charge_transaction_costs(
        _contiguous(change_in_positions_market_value_matrix_array),
        _contiguous(estimated_proportional_slippage_array),
        int(number_of_securities),
        float(pct_commissions),
        float(bid_ask_spread_pct_slippage),
    )


def get_results_after_commissions_and_slippage(
    self,
    securities_pnl_matrix_array,
    positions_matrix_array,
    positions_market_value_matrix_array,
    change_in_positions_matrix_array,
    change_in_positions_market_value_matrix_array,
    commissions_matrix_array,
    slippage_matrix_array,
    starting_equity,
    datetime_length,
):
    """After-cost P&L, per-bar total, equity, returns and cumulative returns, then
    the seven matrices passed in, cleared in place after a ruin (12 arrays)."""
    passed = (
        securities_pnl_matrix_array,
        positions_matrix_array,
        positions_market_value_matrix_array,
        change_in_positions_matrix_array,
        change_in_positions_market_value_matrix_array,
        commissions_matrix_array,
        slippage_matrix_array,
    )
    results = _engine.finish_range_after_costs(*passed, float(starting_equity), int(datetime_length))
    # The passed matrices follow as commissions, slippage, then the book.
    return results + passed[5:] + passed[:5]
