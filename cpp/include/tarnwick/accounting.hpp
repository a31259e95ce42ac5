// Backtest accounting of one contiguous range of bars: per-bar rebalancing to
// the raw positions, mark-to-market, commissions and slippage, the equity curve
// with its ruin cut-off, returns and their cumulative product.
//
// Every function reproduces the numpy formulation bit for bit: sums across
// securities are numpy's pairwise sums (np.sum of a vector, sum(axis=1) of a
// C-contiguous matrix), the equity is np.cumsum, the cumulative returns
// np.cumprod, the returns pass through np.nan_to_num, and every element-wise
// expression keeps numpy's order of operations.
//
// Matrices are row-major N x S spans (bar by security).
#pragma once

#include <cstddef>
#include <span>

namespace tarnwick::engine {

struct AccountingSettings {
  double starting_equity;
  double pct_equity_invested;
  bool scale_equity_to_traded_securities;
  double pct_commissions;
  double bid_ask_spread_pct_slippage;
};

// The five matrices of the bar loop, each N x S.
struct BookMatrices {
  std::span<double> positions;
  std::span<double> market_value;
  std::span<double> change_in_positions;
  std::span<double> change_in_market_value;
  std::span<double> pnl;
};

// What the cost-and-results step adds: the after-cost matrix (N x S), the
// per-bar total and equity (N) and the returns and cumulative returns
// (N - 1, none for an empty range).
struct AfterCostResults {
  std::span<double> pnl_after_costs;
  std::span<double> total_pnl_after_costs;
  std::span<double> equity;
  std::span<double> returns;
  std::span<double> cumprod_returns;
};

// Signed market value to hold per security at one bar:
// weights = raw / total_abs_raw; value = weights * close; value weights =
// value / sum|value|; (value weights * equity) * pct_equity_invested, times the
// share of non-zero value weights (NaN counts) when scale_to_traded is set.
// `scratch` holds at least S values.
void size_bar_positions(std::span<const double> raw, double total_abs_raw, std::span<const double> close,
                        double equity, double pct_equity_invested, bool scale_to_traded,
                        std::span<double> out_market_value, std::span<double> scratch);

// Profit and loss of the units carried into a bar, previous_units *
// (close - previous_close), and the equity after it: sum(pnl) + previous_equity.
double mark_bar_to_market(std::span<const double> close, std::span<const double> previous_close,
                          std::span<const double> previous_units, double previous_equity,
                          std::span<double> out_pnl);

// The bar loop over n bars: a flat book enters at the first non-zero raw row,
// a held book is marked at every bar and re-sized to the equity before costs
// at every non-zero raw row, and an all-zero raw row closes it. Every call
// starts flat at starting_equity. Writes every row of the five matrices.
void rebalance_and_mark_range(double starting_equity, double pct_equity_invested, bool scale_to_traded,
                              std::span<const double> raw, std::span<const double> close, std::size_t n,
                              std::size_t s, const BookMatrices& out);

// Commission |traded value| * pct_commissions and slippage
// (|traded value| * estimated_spread[j]) * bid_ask_spread_pct_slippage.
void charge_transaction_costs(std::span<const double> change_in_market_value,
                              std::span<const double> estimated_spread, std::size_t n, std::size_t s,
                              double pct_commissions, double bid_ask_spread_pct_slippage,
                              std::span<double> out_commissions, std::span<double> out_slippage);

// After-cost profit and loss, per-bar totals, equity, returns and cumulative
// returns, with the ruin cut-off. The first bar whose equity is not a positive
// finite number is the ruin bar: its loss is capped at the equity left before
// it (equity exactly 0, return -1), and every later row of the book, the
// costs and the results is zero. Returns the ruin row, or n when there is none.
// The seven book and cost matrices are cleared in place where the cut-off
// applies.
std::size_t finish_range_after_costs(double starting_equity, std::size_t n, std::size_t s,
                                     const BookMatrices& book, std::span<double> commissions,
                                     std::span<double> slippage, const AfterCostResults& out);

// All of the above for one range in one pass over the bars, bit for bit the
// three steps in turn; the bars after a ruin are not computed, only zeroed.
std::size_t account_range(const AccountingSettings& settings, std::span<const double> raw,
                          std::span<const double> close, std::span<const double> estimated_spread,
                          std::size_t n, std::size_t s, const BookMatrices& book,
                          std::span<double> commissions, std::span<double> slippage,
                          const AfterCostResults& out);

}  // namespace tarnwick::engine
