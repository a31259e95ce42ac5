"""Plain numpy formulation of the backtest accounting of one row range.

Written step by step the way the accounting reads, with numpy doing every
reduction: ``np.sum`` of a fresh vector and ``sum(axis=1)`` of a C-contiguous
matrix (pairwise sums), ``np.cumsum`` / ``np.cumprod`` (sequential) and
``np.nan_to_num``. The engine must reproduce these results bit for bit.
"""

import numpy as np

# The twelve result arrays, in the order of their results keywords.
from tarnwick.factors.technical._accounting import RESULT_KEYWORDS as RESULT_NAMES


def size_bar_positions(raw_row, total_abs_raw, close_row, equity, pct_equity_invested, scale_to_traded):
    """Signed market value to hold per security at one bar."""
    weights = raw_row / total_abs_raw
    raw_market_value = weights * close_row
    total_abs_raw_market_value = np.sum(np.abs(raw_market_value))
    market_value_weights = raw_market_value / total_abs_raw_market_value
    scaled = (market_value_weights * equity) * pct_equity_invested
    if scale_to_traded:
        # NaN != 0, so a NaN weight counts as traded.
        traded_ratio = np.count_nonzero(market_value_weights != 0) / len(raw_row)
        scaled = scaled * traded_ratio
    return scaled


def mark_bar_to_market(close_row, previous_close_row, previous_units, previous_equity):
    """Profit and loss of the units carried into a bar, and the equity after it."""
    change_in_close = close_row - previous_close_row
    pnl = previous_units * change_in_close
    change_in_pnl = np.sum(pnl)
    return pnl, change_in_pnl + previous_equity


def rebalance_and_mark_range(starting_equity, pct_equity_invested, scale_to_traded, raw, close):
    """The bar loop: five N x S matrices (units, market value, change in units,
    change in market value, profit and loss before costs)."""
    n, s = raw.shape
    positions = np.zeros((n, s))
    market_value = np.zeros((n, s))
    change = np.zeros((n, s))
    change_market_value = np.zeros((n, s))
    pnl = np.zeros((n, s))
    previous_units = np.zeros(s)
    previous_close = None
    previous_equity = None
    in_position = False
    equity = starting_equity
    with np.errstate(all="ignore"):
        for i in range(n):
            scaled = np.zeros(s)
            bar_pnl = np.zeros(s)
            raw_row = raw[i]
            total_abs = np.sum(np.abs(raw_row))
            close_row = close[i]
            if not in_position:
                if total_abs != 0:
                    scaled = size_bar_positions(raw_row, total_abs, close_row, equity,
                                                pct_equity_invested, scale_to_traded)
                    in_position = True
            else:
                bar_pnl, equity = mark_bar_to_market(close_row, previous_close, previous_units, previous_equity)
                if total_abs != 0:
                    scaled = size_bar_positions(raw_row, total_abs, close_row, equity,
                                                pct_equity_invested, scale_to_traded)
                else:
                    in_position = False
            units = scaled / close_row
            change_in_units = units - previous_units
            change_in_value = change_in_units * close_row
            previous_equity = equity
            previous_units = units.copy()
            previous_close = close_row.copy()
            positions[i] = units
            market_value[i] = scaled
            change[i] = change_in_units
            change_market_value[i] = change_in_value
            pnl[i] = bar_pnl
    return positions, market_value, change, change_market_value, pnl


def charge_transaction_costs(change_market_value, estimated_spread, pct_commissions, bid_ask_spread_pct_slippage):
    commissions = np.abs(change_market_value) * pct_commissions
    slippage = np.abs(change_market_value)
    for j in range(change_market_value.shape[1]):
        slippage[:, j] = (slippage[:, j] * estimated_spread[j]) * bid_ask_spread_pct_slippage
    return commissions, slippage


def first_ruin_row(equity):
    """First row whose equity is not a positive finite number, or None."""
    ruined = ~(np.isfinite(equity) & (equity > 0))
    return int(np.argmax(ruined)) if ruined.any() else None


def finish_range_after_costs(pnl, positions, market_value, change, change_market_value,
                             commissions, slippage, starting_equity):
    """After-cost results with the ruin cut-off. The seven matrices are cleared
    in place; returns (after-cost pnl, total, equity, returns, cumprod, ruin row)."""
    after_costs = (pnl - commissions) - slippage
    total = after_costs.sum(axis=1)
    equity = starting_equity + np.cumsum(total)
    ruin = first_ruin_row(equity)
    if ruin is not None:
        remaining = equity[ruin - 1] if ruin > 0 else starting_equity
        capped = 0.0 - remaining
        with np.errstate(all="ignore"):
            share = capped / total[ruin]
        if np.isfinite(total[ruin]) and np.isfinite(share):
            after_costs[ruin] = after_costs[ruin] * share
        else:
            # A bar that cannot be valued books nothing per security.
            for matrix in (after_costs, commissions, slippage, pnl, positions, market_value,
                           change, change_market_value):
                matrix[ruin] = 0.0
        total[ruin] = capped
        equity[ruin:] = 0.0
        for array in (total, after_costs, commissions, slippage, pnl, positions, market_value,
                      change, change_market_value):
            array[ruin + 1:] = 0.0
    with np.errstate(all="ignore"):
        returns = total[1:] / equity[:-1]
    returns = np.nan_to_num(returns)
    if ruin == 0 and len(returns):
        # The first bar has no return of its own; its ruin shows in the first one.
        returns[0] = -1.0
    cumprod = np.cumprod(1 + returns)
    return after_costs, total, equity, returns, cumprod, ruin


def account_range(starting_equity, pct_equity_invested, scale_to_traded, raw, close, estimated_spread,
                  pct_commissions, bid_ask_spread_pct_slippage):
    """The twelve result arrays, named by their results keyword."""
    positions, market_value, change, change_market_value, pnl = rebalance_and_mark_range(
        starting_equity, pct_equity_invested, scale_to_traded, raw, close)
    with np.errstate(all="ignore"):
        commissions, slippage = charge_transaction_costs(
            change_market_value, estimated_spread, pct_commissions, bid_ask_spread_pct_slippage)
        after_costs, total, equity, returns, cumprod, _ = finish_range_after_costs(
            pnl, positions, market_value, change, change_market_value, commissions, slippage, starting_equity)
    return dict(zip(RESULT_NAMES, (positions, market_value, change, change_market_value, pnl, commissions,
                                   slippage, after_costs, total, equity, returns, cumprod)))
