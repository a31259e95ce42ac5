#include "tarnwick/accounting.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <vector>

#include "tarnwick/numeric.hpp"

namespace tarnwick::engine {
namespace {

// Element-wise loops over the securities run two lanes at a time (GCC/Clang
// vector extensions: SSE2 on x86-64, NEON on arm64, no compiler flags). Each
// lane performs exactly the scalar IEEE operation, so the results are the
// scalar loop's bit for bit; the lanes only halve the divisions' cost.
using Lanes = double __attribute__((vector_size(16)));
using LaneBits = std::int64_t __attribute__((vector_size(16)));

template <typename T>
T load(const double* from) {
  T value;
  std::memcpy(&value, from, sizeof value);
  return value;
}

template <typename T>
void store(double* to, T value) {
  std::memcpy(to, &value, sizeof value);
}

double abs_of(double x) { return std::fabs(x); }
Lanes abs_of(Lanes x) {
  constexpr std::int64_t kMagnitude = std::numeric_limits<std::int64_t>::max();  // all bits but the sign
  return reinterpret_cast<Lanes>(reinterpret_cast<LaneBits>(x) & LaneBits{kMagnitude, kMagnitude});
}

// Entries not equal to 0 (a NaN is not equal to 0).
std::size_t count_nonzero(double x) { return x != 0.0 ? 1 : 0; }
std::size_t count_nonzero(Lanes x) {
  const LaneBits nonzero = x != Lanes{0.0, 0.0};  // -1 in each true lane
  return static_cast<std::size_t>(-(nonzero[0] + nonzero[1]));
}

// body(j, T{}) for the element(s) from j on, with T = Lanes while two remain.
template <typename Body>
void by_lanes(std::size_t n, Body&& body) {
  std::size_t j = 0;
  for (; j + 2 <= n; j += 2) body(j, Lanes{});
  for (; j < n; ++j) body(j, 0.0);
}

// np.sum(np.abs(values)): numpy sums the absolute values from a temporary
// vector, pairwise.
double sum_of_abs(std::span<const double> values, std::span<double> scratch) {
  by_lanes(values.size(), [&](std::size_t j, auto lanes) {
    using T = decltype(lanes);
    store(&scratch[j], abs_of(load<T>(&values[j])));
  });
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
  double* value = out_market_value.data();
  // Position weights times closes: unscaled market values, kept in the output,
  // and their absolute values for the pairwise total.
  by_lanes(s, [&](std::size_t j, auto lanes) {
    using T = decltype(lanes);
    const T unscaled = (load<T>(&raw[j]) / total_abs_raw) * load<T>(&close[j]);
    store(value + j, unscaled);
    store(&scratch[j], abs_of(unscaled));
  });
  const double total_abs_market_value = pairwise_sum(scratch.first(s));
  std::size_t traded = 0;
  by_lanes(s, [&](std::size_t j, auto lanes) {
    using T = decltype(lanes);
    const T market_value_weight = load<T>(value + j) / total_abs_market_value;
    traded += count_nonzero(market_value_weight);
    store(value + j, (market_value_weight * equity) * pct_equity_invested);
  });
  if (scale_to_traded) {
    const double traded_ratio = static_cast<double>(traded) / static_cast<double>(s);
    by_lanes(s, [&](std::size_t j, auto lanes) {
      using T = decltype(lanes);
      store(value + j, load<T>(value + j) * traded_ratio);
    });
  }
}

double mark_bar_to_market(std::span<const double> close, std::span<const double> previous_close,
                          std::span<const double> previous_units, double previous_equity,
                          std::span<double> out_pnl) {
  const std::size_t s = close.size();
  by_lanes(s, [&](std::size_t j, auto lanes) {
    using T = decltype(lanes);
    store(&out_pnl[j], load<T>(&previous_units[j]) * (load<T>(&close[j]) - load<T>(&previous_close[j])));
  });
  return pairwise_sum(out_pnl.first(s)) + previous_equity;
}

namespace {

// The bar loop's state between bars: the book's equity before costs and
// whether it holds positions.
class BarLoop {
 public:
  BarLoop(double starting_equity, double pct_equity_invested, bool scale_to_traded, std::size_t s)
      : equity_(starting_equity), pct_equity_invested_(pct_equity_invested), scale_to_traded_(scale_to_traded),
        s_(s), scratch_(s), no_units_(s, 0.0) {}

  // Bar i: marks the units carried into it, re-sizes or closes the book, and
  // writes row i of the five book matrices.
  void step(std::size_t i, std::span<const double> raw, std::span<const double> close, const BookMatrices& out) {
    const auto row = [&](auto matrix) { return matrix.subspan(i * s_, s_); };
    const auto raw_row = row(raw);
    const auto close_row = row(close);
    const auto market_value = row(out.market_value);
    const auto pnl = row(out.pnl);
    // The units held after the previous bar; none before the first.
    const std::span<const double> previous_units =
        i == 0 ? std::span<const double>(no_units_) : out.positions.subspan((i - 1) * s_, s_);

    fill_zero(market_value);
    fill_zero(pnl);
    const double total_abs_raw = sum_of_abs(raw_row, scratch_);
    // Exact test, no tolerance; a NaN total counts as a position.
    const bool wants_position = total_abs_raw != 0.0;
    if (!in_position_) {
      if (wants_position) {
        size_bar_positions(raw_row, total_abs_raw, close_row, equity_, pct_equity_invested_, scale_to_traded_,
                           market_value, scratch_);
        in_position_ = true;
      }
    } else {
      equity_ = mark_bar_to_market(close_row, close.subspan((i - 1) * s_, s_), previous_units, equity_, pnl);
      if (wants_position) {
        size_bar_positions(raw_row, total_abs_raw, close_row, equity_, pct_equity_invested_, scale_to_traded_,
                           market_value, scratch_);
      } else {
        in_position_ = false;
      }
    }
    const auto units = row(out.positions);
    const auto change = row(out.change_in_positions);
    const auto change_value = row(out.change_in_market_value);
    by_lanes(s_, [&](std::size_t j, auto lanes) {
      using T = decltype(lanes);
      const T price = load<T>(&close_row[j]);
      const T held = load<T>(&market_value[j]) / price;
      const T traded = held - load<T>(&previous_units[j]);
      store(&units[j], held);
      store(&change[j], traded);
      store(&change_value[j], traded * price);
    });
  }

 private:
  bool in_position_ = false;
  double equity_;
  double pct_equity_invested_;
  bool scale_to_traded_;
  std::size_t s_;
  std::vector<double> scratch_;
  std::vector<double> no_units_;
};

void charge_costs_of_row(std::span<const double> change_in_market_value, std::span<const double> estimated_spread,
                         double pct_commissions, double bid_ask_spread_pct_slippage,
                         std::span<double> out_commissions, std::span<double> out_slippage) {
  by_lanes(estimated_spread.size(), [&](std::size_t j, auto lanes) {
    using T = decltype(lanes);
    const T traded = abs_of(load<T>(&change_in_market_value[j]));
    store(&out_commissions[j], traded * pct_commissions);
    store(&out_slippage[j], (traded * load<T>(&estimated_spread[j])) * bid_ask_spread_pct_slippage);
  });
}

// The equity curve, np.cumsum of the per-bar totals plus the starting equity,
// one bar at a time; reports the ruin bar.
class EquityCurve {
 public:
  explicit EquityCurve(double starting_equity) : starting_equity_(starting_equity) {}

  // After-cost row i, its total and the equity after it; true at a ruin.
  bool step(std::size_t i, std::size_t s, const BookMatrices& book, std::span<const double> commissions,
            std::span<const double> slippage, const AfterCostResults& out) {
    const auto after = out.pnl_after_costs.subspan(i * s, s);
    const std::size_t row = i * s;
    by_lanes(s, [&](std::size_t j, auto lanes) {
      using T = decltype(lanes);
      store(&after[j], (load<T>(&book.pnl[row + j]) - load<T>(&commissions[row + j])) -
                           load<T>(&slippage[row + j]));
    });
    const double total = pairwise_sum(after);
    // np.cumsum keeps its first element as it is, then adds in order.
    running_total_ = i == 0 ? total : running_total_ + total;
    out.total_pnl_after_costs[i] = total;
    out.equity[i] = starting_equity_ + running_total_;
    return is_ruined(out.equity[i]);
  }

 private:
  double starting_equity_;
  double running_total_ = 0.0;
};

// The book loses what it had left at the ruin bar and nothing after it: the
// ruin row is capped, every later row of every array is zero (also rows the
// caller never computed).
void cut_at_ruin(std::size_t ruin, double starting_equity, std::size_t s, const BookMatrices& book,
                 std::span<double> commissions, std::span<double> slippage, const AfterCostResults& out) {
  const double remaining = ruin > 0 ? out.equity[ruin - 1] : starting_equity;
  const double capped = 0.0 - remaining;
  const double uncapped = out.total_pnl_after_costs[ruin];
  const double share = capped / uncapped;
  const std::span<double> matrices[] = {out.pnl_after_costs, commissions,    slippage,
                                        book.pnl,            book.positions, book.market_value,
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

// np.nan_to_num(total[1:] / equity[:-1]) and np.cumprod(1 + returns).
void fill_returns(std::size_t n, std::size_t ruin, const AfterCostResults& out) {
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
}

}  // namespace

void rebalance_and_mark_range(double starting_equity, double pct_equity_invested, bool scale_to_traded,
                              std::span<const double> raw, std::span<const double> close, std::size_t n,
                              std::size_t s, const BookMatrices& out) {
  BarLoop loop(starting_equity, pct_equity_invested, scale_to_traded, s);
  for (std::size_t i = 0; i < n; ++i) loop.step(i, raw, close, out);
}

void charge_transaction_costs(std::span<const double> change_in_market_value,
                              std::span<const double> estimated_spread, std::size_t n, std::size_t s,
                              double pct_commissions, double bid_ask_spread_pct_slippage,
                              std::span<double> out_commissions, std::span<double> out_slippage) {
  for (std::size_t i = 0; i < n; ++i) {
    charge_costs_of_row(change_in_market_value.subspan(i * s, s), estimated_spread.first(s), pct_commissions,
                        bid_ask_spread_pct_slippage, out_commissions.subspan(i * s, s),
                        out_slippage.subspan(i * s, s));
  }
}

std::size_t finish_range_after_costs(double starting_equity, std::size_t n, std::size_t s,
                                     const BookMatrices& book, std::span<double> commissions,
                                     std::span<double> slippage, const AfterCostResults& out) {
  EquityCurve curve(starting_equity);
  std::size_t ruin = n;
  for (std::size_t i = 0; i < n && ruin == n; ++i) {
    if (curve.step(i, s, book, commissions, slippage, out)) ruin = i;
  }
  if (ruin < n) cut_at_ruin(ruin, starting_equity, s, book, commissions, slippage, out);
  fill_returns(n, ruin, out);
  return ruin;
}

std::size_t account_range(const AccountingSettings& settings, std::span<const double> raw,
                          std::span<const double> close, std::span<const double> estimated_spread,
                          std::size_t n, std::size_t s, const BookMatrices& book,
                          std::span<double> commissions, std::span<double> slippage,
                          const AfterCostResults& out) {
  // One pass over the bars with each row still in cache; the bars after a
  // ruin are never computed, the cut-off zeroes them.
  BarLoop loop(settings.starting_equity, settings.pct_equity_invested,
               settings.scale_equity_to_traded_securities, s);
  EquityCurve curve(settings.starting_equity);
  std::size_t ruin = n;
  for (std::size_t i = 0; i < n && ruin == n; ++i) {
    loop.step(i, raw, close, book);
    charge_costs_of_row(book.change_in_market_value.subspan(i * s, s), estimated_spread.first(s),
                        settings.pct_commissions, settings.bid_ask_spread_pct_slippage,
                        commissions.subspan(i * s, s), slippage.subspan(i * s, s));
    if (curve.step(i, s, book, commissions, slippage, out)) ruin = i;
  }
  if (ruin < n) cut_at_ruin(ruin, settings.starting_equity, s, book, commissions, slippage, out);
  fill_returns(n, ruin, out);
  return ruin;
}

}  // namespace tarnwick::engine
