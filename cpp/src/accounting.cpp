#include "tarnwick/accounting.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <vector>

#include "tarnwick/numeric.hpp"

namespace tarnwick::engine {
namespace {

// np.sum(np.abs(values)): numpy sums the absolute values from a temporary
// vector, pairwise.
double sum_of_abs(std::span<const double> values, std::span<double> scratch) {
  for (std::size_t j = 0; j < values.size(); ++j) scratch[j] = std::fabs(values[j]);
  return pairwise_sum(scratch.first(values.size()));
}

// np.nan_to_num with its defaults.
double nan_to_num(double x) {
  if (std::isnan(x)) return 0.0;
  if (std::isinf(x)) return x > 0 ? std::numeric_limits<double>::max() : std::numeric_limits<double>::lowest();
  return x;
}

// Ruin: an equity of 0 or less, and an equity that is no longer a finite
// number (a NaN or infinite price got into the book).
bool is_ruined(double equity) { return !(std::isfinite(equity) && equity > 0.0); }

void fill_zero(std::span<double> values) { std::fill(values.begin(), values.end(), 0.0); }

}  // namespace

void size_bar_positions(std::span<const double> raw, double total_abs_raw, std::span<const double> close,
                        double equity, double pct_equity_invested, bool scale_to_traded,
                        std::span<double> out_market_value, std::span<double> scratch) {
  const std::size_t s = raw.size();
  // Position weights, then unscaled market values, kept in the output.
  for (std::size_t j = 0; j < s; ++j) out_market_value[j] = (raw[j] / total_abs_raw) * close[j];
  const double total_abs_market_value = sum_of_abs(out_market_value.first(s), scratch);
  std::size_t traded = 0;
  for (std::size_t j = 0; j < s; ++j) {
    const double market_value_weight = out_market_value[j] / total_abs_market_value;
    if (market_value_weight != 0.0) ++traded;  // true for NaN, as in numpy
    out_market_value[j] = (market_value_weight * equity) * pct_equity_invested;
  }
  if (scale_to_traded) {
    const double traded_ratio = static_cast<double>(traded) / static_cast<double>(s);
    for (std::size_t j = 0; j < s; ++j) out_market_value[j] = out_market_value[j] * traded_ratio;
  }
}

double mark_bar_to_market(std::span<const double> close, std::span<const double> previous_close,
                          std::span<const double> previous_units, double previous_equity,
                          std::span<double> out_pnl) {
  const std::size_t s = close.size();
  for (std::size_t j = 0; j < s; ++j) out_pnl[j] = previous_units[j] * (close[j] - previous_close[j]);
  return pairwise_sum(out_pnl.first(s)) + previous_equity;
}

void rebalance_and_mark_range(double starting_equity, double pct_equity_invested, bool scale_to_traded,
                              std::span<const double> raw, std::span<const double> close, std::size_t n,
                              std::size_t s, const BookMatrices& out) {
  std::vector<double> scratch(s);
  const std::vector<double> no_units(s, 0.0);
  bool in_position = false;
  double equity = starting_equity;
  for (std::size_t i = 0; i < n; ++i) {
    const auto row = [&](auto matrix) { return matrix.subspan(i * s, s); };
    const auto raw_row = row(raw);
    const auto close_row = row(close);
    const auto units = row(out.positions);
    const auto market_value = row(out.market_value);
    const auto pnl = row(out.pnl);
    // The units held after the previous bar; none before the first.
    const std::span<const double> previous_units =
        i == 0 ? std::span<const double>(no_units) : out.positions.subspan((i - 1) * s, s);

    fill_zero(market_value);
    fill_zero(pnl);
    const double total_abs_raw = sum_of_abs(raw_row, scratch);
    // Exact test, no tolerance; a NaN total counts as a position.
    const bool wants_position = total_abs_raw != 0.0;
    if (!in_position) {
      if (wants_position) {
        size_bar_positions(raw_row, total_abs_raw, close_row, equity, pct_equity_invested, scale_to_traded,
                           market_value, scratch);
        in_position = true;
      }
    } else {
      equity = mark_bar_to_market(close_row, close.subspan((i - 1) * s, s), previous_units, equity, pnl);
      if (wants_position) {
        size_bar_positions(raw_row, total_abs_raw, close_row, equity, pct_equity_invested, scale_to_traded,
                           market_value, scratch);
      } else {
        in_position = false;
      }
    }
    const auto change = row(out.change_in_positions);
    const auto change_value = row(out.change_in_market_value);
    for (std::size_t j = 0; j < s; ++j) {
      const double held = market_value[j] / close_row[j];
      const double traded = held - previous_units[j];
      units[j] = held;
      change[j] = traded;
      change_value[j] = traded * close_row[j];
    }
  }
}

void charge_transaction_costs(std::span<const double> change_in_market_value,
                              std::span<const double> estimated_spread, std::size_t n, std::size_t s,
                              double pct_commissions, double bid_ask_spread_pct_slippage,
                              std::span<double> out_commissions, std::span<double> out_slippage) {
  for (std::size_t i = 0; i < n; ++i) {
    for (std::size_t j = 0; j < s; ++j) {
      const std::size_t k = i * s + j;
      const double traded = std::fabs(change_in_market_value[k]);
      out_commissions[k] = traded * pct_commissions;
      out_slippage[k] = (traded * estimated_spread[j]) * bid_ask_spread_pct_slippage;
    }
  }
}

std::size_t finish_range_after_costs(double starting_equity, std::size_t n, std::size_t s,
                                     const BookMatrices& book, std::span<double> commissions,
                                     std::span<double> slippage, const AfterCostResults& out) {
  std::size_t ruin = n;
  double running_total = 0.0;
  for (std::size_t i = 0; i < n; ++i) {
    const auto after = out.pnl_after_costs.subspan(i * s, s);
    for (std::size_t j = 0; j < s; ++j) {
      const std::size_t k = i * s + j;
      after[j] = (book.pnl[k] - commissions[k]) - slippage[k];
    }
    const double total = pairwise_sum(after);
    // np.cumsum keeps its first element as it is, then adds in order.
    running_total = i == 0 ? total : running_total + total;
    out.total_pnl_after_costs[i] = total;
    out.equity[i] = starting_equity + running_total;
    if (is_ruined(out.equity[i])) {
      ruin = i;
      break;
    }
  }

  if (ruin < n) {
    // The book loses what it had left at the ruin bar and nothing after it.
    const double remaining = ruin > 0 ? out.equity[ruin - 1] : starting_equity;
    const double capped = 0.0 - remaining;
    const double uncapped = out.total_pnl_after_costs[ruin];
    const double share = capped / uncapped;
    const std::span<double> matrices[] = {out.pnl_after_costs, commissions,           slippage,
                                          book.pnl,            book.positions,        book.market_value,
                                          book.change_in_positions, book.change_in_market_value};
    // A finite total means every entry of the row is finite: the securities
    // then share the capped loss in proportion to their own.
    if (std::isfinite(uncapped) && std::isfinite(share)) {
      for (double& value : out.pnl_after_costs.subspan(ruin * s, s)) value = value * share;
    } else {
      // A bar that cannot be valued books nothing per security.
      for (const auto& matrix : matrices) fill_zero(matrix.subspan(ruin * s, s));
    }
    out.total_pnl_after_costs[ruin] = capped;
    fill_zero(out.equity.subspan(ruin));
    fill_zero(out.total_pnl_after_costs.subspan(ruin + 1));
    for (const auto& matrix : matrices) fill_zero(matrix.subspan((ruin + 1) * s));
  }

  const std::size_t n_returns = n > 0 ? n - 1 : 0;
  double product = 1.0;
  for (std::size_t t = 0; t < n_returns; ++t) {
    double r = nan_to_num(out.total_pnl_after_costs[t + 1] / out.equity[t]);
    // The first bar has no return of its own, so a ruin there shows in the
    // first return.
    if (t == 0 && ruin == 0) r = -1.0;
    out.returns[t] = r;
    product = t == 0 ? 1.0 + r : product * (1.0 + r);
    out.cumprod_returns[t] = product;
  }
  return ruin;
}

std::size_t account_range(const AccountingSettings& settings, std::span<const double> raw,
                          std::span<const double> close, std::span<const double> estimated_spread,
                          std::size_t n, std::size_t s, const BookMatrices& book,
                          std::span<double> commissions, std::span<double> slippage,
                          const AfterCostResults& out) {
  rebalance_and_mark_range(settings.starting_equity, settings.pct_equity_invested,
                           settings.scale_equity_to_traded_securities, raw, close, n, s, book);
  charge_transaction_costs(book.change_in_market_value, estimated_spread, n, s, settings.pct_commissions,
                           settings.bid_ask_spread_pct_slippage, commissions, slippage);
  return finish_range_after_costs(settings.starting_equity, n, s, book, commissions, slippage, out);
}

}  // namespace tarnwick::engine
