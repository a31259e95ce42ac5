/*
 * Exposes the engine's accounting to Python. Each bound function checks shapes and scalars with
 * the GIL held, allocates fresh numpy outputs, lends their writable spans to the engine with the
 * GIL released, and returns the arrays as a tuple. Book and Results each own a group of outputs
 * while their spans are in the engine's hands. account_range does the whole range in one call.
 * rebalance_and_mark_range, charge_transaction_costs and finish_range_after_costs split the same
 * work into steps: the book and cost matrices the first two return are what the last one takes.
 * size_bar_positions and mark_bar_to_market each work on one bar and keep the GIL throughout.
 */
#include "tarnwick/accounting.hpp"

#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "arrays.hpp"
#include "gil.hpp"

namespace tarnwick::bindings {
namespace {

using engine::AfterCostResults;
using engine::BookMatrices;

// The span covers size() elements, which for a C-contiguous array is the whole buffer in row-major
// order. It stays valid only while the array object is alive.
std::span<double> mutable_span(DoubleArray& array) {
  return {array.mutable_data(), static_cast<std::size_t>(array.size())};
}

// The shape constructor allocates without setting the values, so the engine call has to fill every
// element.
DoubleArray new_matrix(std::size_t rows, std::size_t cols) {
  return DoubleArray({static_cast<py::ssize_t>(rows), static_cast<py::ssize_t>(cols)});
}

DoubleArray new_vector(std::size_t length) { return DoubleArray(static_cast<py::ssize_t>(length)); }

// Guards n == 0, where n - 1 would wrap to the largest size_t. For example, n = 5 gives 4 and n =
// 0 gives 0.
std::size_t returns_length(std::size_t n) { return n > 0 ? n - 1 : 0; }

// The cut-off caps the ruin bar's loss at what the book had before it, which
// needs a book that starts with money.
void check_starting_equity(double starting_equity) {
  // The negated conjunction rejects NaN, infinities, zero and negatives in one test.
  if (!(std::isfinite(starting_equity) && starting_equity > 0.0)) {
    throw std::invalid_argument("starting_equity must be a positive finite number");
  }
}

void check_finite(double value, const char* name) {
  if (!std::isfinite(value)) throw std::invalid_argument(std::string(name) + " must be a finite number");
}

void check_spread(std::span<const double> estimated_spread, std::size_t s) {
  if (estimated_spread.size() != s) {
    throw std::invalid_argument("estimated_spread must hold one value per security");
  }
  for (double value : estimated_spread) {
    // Written as a negation so that NaN, which fails every comparison, is refused; -0.0 passes,
    // since it compares equal to 0.0.
    if (!(std::isfinite(value) && value >= 0.0)) {
      throw std::invalid_argument("estimated_spread must hold finite, non-negative values");
    }
  }
}

// An N x S matrix that must match the shape already known.
std::span<const double> matrix_of_shape(const DoubleArray& array, const char* name, std::size_t n, std::size_t s) {
  // as_span_2d first refuses anything not two-dimensional. The shape must then match exactly, so a
  // 2 x 3 array fails against n = 3, s = 2 even though the element counts agree.
  std::size_t rows = 0, cols = 0;
  auto values = as_span_2d(array, name, rows, cols);
  if (rows != n || cols != s) {
    throw std::invalid_argument(std::string(name) + " must have " + std::to_string(n) + " rows and " +
                                std::to_string(s) + " columns");
  }
  return values;
}

std::span<double> mutable_matrix_of_shape(DoubleArray& array, const char* name, std::size_t n, std::size_t s) {
  // The const check is reused only for its throw; its span is dropped for a writable one over the
  // same buffer.
  matrix_of_shape(array, name, n, s);
  return mutable_span(array);
}

std::size_t as_count(std::int64_t value, const char* name) {
  // Checked before the cast, because -1 cast to size_t would become a huge count.
  if (value < 0) throw std::invalid_argument(std::string(name) + " must not be negative");
  return static_cast<std::size_t>(value);
}

// Five N x S outputs in a fixed order, which both spans() and as_tuple() follow. The Book must
// outlive the engine call that writes through its spans. The tuple holds the same arrays by
// reference, not copies.
struct Book {
  DoubleArray positions, market_value, change, change_value, pnl;
  Book(std::size_t n, std::size_t s)
      : positions(new_matrix(n, s)), market_value(new_matrix(n, s)), change(new_matrix(n, s)),
        change_value(new_matrix(n, s)), pnl(new_matrix(n, s)) {}
  BookMatrices spans() {
    return {mutable_span(positions), mutable_span(market_value), mutable_span(change), mutable_span(change_value),
            mutable_span(pnl)};
  }
  py::tuple as_tuple() const { return py::make_tuple(positions, market_value, change, change_value, pnl); }
};

// The after-cost matrix is N x S, total and equity hold N values, and returns and cumprod hold one
// fewer, through returns_length.
struct Results {
  DoubleArray pnl_after_costs, total, equity, returns, cumprod;
  Results(std::size_t n, std::size_t s)
      : pnl_after_costs(new_matrix(n, s)), total(new_vector(n)), equity(new_vector(n)),
        returns(new_vector(returns_length(n))), cumprod(new_vector(returns_length(n))) {}
  AfterCostResults spans() {
    return {mutable_span(pnl_after_costs), mutable_span(total), mutable_span(equity), mutable_span(returns),
            mutable_span(cumprod)};
  }
  py::tuple as_tuple() const { return py::make_tuple(pnl_after_costs, total, equity, returns, cumprod); }
};

// n and s come from raw_positions, and every other input is checked against them before anything
// is allocated. A bad argument therefore throws without doing any work.
py::tuple account_range(double starting_equity, double pct_equity_invested, bool scale_to_traded,
                        const DoubleArray& raw_positions, const DoubleArray& close_prices,
                        const DoubleArray& estimated_spread, double pct_commissions,
                        double bid_ask_spread_pct_slippage) {
  std::size_t n = 0, s = 0;
  const auto raw = as_span_2d(raw_positions, "raw_positions", n, s);
  const auto close = matrix_of_shape(close_prices, "close_prices", n, s);
  const auto spread = as_span_1d(estimated_spread, "estimated_spread");
  check_starting_equity(starting_equity);
  check_spread(spread, s);
  check_finite(pct_commissions, "pct_commissions");
  check_finite(bid_ask_spread_pct_slippage, "bid_ask_spread_pct_slippage");

  Book book(n, s);
  DoubleArray commissions = new_matrix(n, s), slippage = new_matrix(n, s);
  Results results(n, s);
  // Spans are taken while the GIL is still held. The arrays they point into stay owned by book,
  // results, commissions and slippage until the return.
  const BookMatrices book_spans = book.spans();
  const AfterCostResults result_spans = results.spans();
  const auto commission_span = mutable_span(commissions), slippage_span = mutable_span(slippage);
  // This is aggregate initialization, so the values bind to engine::AccountingSettings's fields in
  // their declaration order.
  const engine::AccountingSettings settings{starting_equity, pct_equity_invested, scale_to_traded, pct_commissions,
                                            bid_ask_spread_pct_slippage};
  {
    // If the engine throws, this destructor runs during unwinding and takes the GIL back, so
    // pybind11 can turn the exception into a Python error.
    GilReleased gil_released;
    engine::account_range(settings, raw, close, spread, n, s, book_spans, commission_span, slippage_span,
                          result_spans);
  }
  // Twelve arrays: the five book matrices, commissions and slippage, then the five results,
  // matching the docstring's order.
  return book.as_tuple() + py::make_tuple(commissions, slippage) + results.as_tuple();
}

// Here n and s are the caller's counts rather than read from an array, and both matrices must
// match them. Zero counts are accepted and give empty outputs.
py::tuple rebalance_and_mark_range(double starting_equity, double pct_equity_invested, bool scale_to_traded,
                                   const DoubleArray& raw_positions, const DoubleArray& close_prices,
                                   std::int64_t datetime_length, std::int64_t number_of_securities) {
  const std::size_t n = as_count(datetime_length, "datetime_length");
  const std::size_t s = as_count(number_of_securities, "number_of_securities");
  const auto raw = matrix_of_shape(raw_positions, "raw_positions", n, s);
  const auto close = matrix_of_shape(close_prices, "close_prices", n, s);
  check_starting_equity(starting_equity);
  Book book(n, s);
  const BookMatrices spans = book.spans();
  {
    GilReleased gil_released;
    engine::rebalance_and_mark_range(starting_equity, pct_equity_invested, scale_to_traded, raw, close, n, s,
                                     spans);
  }
  return book.as_tuple();
}

py::tuple charge_transaction_costs(const DoubleArray& change_in_market_value, const DoubleArray& estimated_spread,
                                   std::int64_t number_of_securities, double pct_commissions,
                                   double bid_ask_spread_pct_slippage) {
  // n comes from the traded matrix's rows; number_of_securities is only compared against its
  // columns.
  std::size_t n = 0, s = 0;
  const auto traded = as_span_2d(change_in_market_value, "change_in_market_value", n, s);
  // A negative number_of_securities throws from as_count inside this comparison, before the column
  // test.
  if (s != as_count(number_of_securities, "number_of_securities")) {
    throw std::invalid_argument("change_in_market_value must have number_of_securities columns");
  }
  const auto spread = as_span_1d(estimated_spread, "estimated_spread");
  check_spread(spread, s);
  check_finite(pct_commissions, "pct_commissions");
  check_finite(bid_ask_spread_pct_slippage, "bid_ask_spread_pct_slippage");
  DoubleArray commissions = new_matrix(n, s), slippage = new_matrix(n, s);
  const auto commission_span = mutable_span(commissions), slippage_span = mutable_span(slippage);
  {
    GilReleased gil_released;
    engine::charge_transaction_costs(traded, spread, n, s, pct_commissions, bid_ask_spread_pct_slippage,
                                     commission_span, slippage_span);
  }
  return py::make_tuple(commissions, slippage);
}

// n comes from datetime_length and s from the columns of securities_pnl. All seven matrices must
// then be n x s. The caller's arrays are written in place through their spans, and only the five
// results are new.
py::tuple finish_range_after_costs(DoubleArray& pnl, DoubleArray& positions, DoubleArray& market_value,
                                   DoubleArray& change, DoubleArray& change_value, DoubleArray& commissions,
                                   DoubleArray& slippage, double starting_equity, std::int64_t datetime_length) {
  const std::size_t n = as_count(datetime_length, "datetime_length");
  std::size_t rows = 0, s = 0;
  // Only s is taken here; the rows of securities_pnl are checked with the others just below.
  as_span_2d(pnl, "securities_pnl", rows, s);
  const BookMatrices book{mutable_matrix_of_shape(positions, "positions", n, s),
                          mutable_matrix_of_shape(market_value, "positions_market_value", n, s),
                          mutable_matrix_of_shape(change, "change_in_positions", n, s),
                          mutable_matrix_of_shape(change_value, "change_in_positions_market_value", n, s),
                          mutable_matrix_of_shape(pnl, "securities_pnl", n, s)};
  const auto commission_span = mutable_matrix_of_shape(commissions, "commissions", n, s);
  const auto slippage_span = mutable_matrix_of_shape(slippage, "slippage", n, s);
  check_starting_equity(starting_equity);
  Results results(n, s);
  const AfterCostResults spans = results.spans();
  {
    GilReleased gil_released;
    engine::finish_range_after_costs(starting_equity, n, s, book, commission_span, slippage_span, spans);
  }
  return results.as_tuple();
}

// No GIL release here: the work is a single bar. The scratch buffer holds one double per security
// for the engine's use.
DoubleArray size_bar_positions(const DoubleArray& raw_positions, double total_abs_raw,
                               const DoubleArray& close_prices, double equity, double pct_equity_invested,
                               bool scale_to_traded) {
  const auto raw = as_span_1d(raw_positions, "raw_positions");
  const auto close = as_span_1d(close_prices, "close_prices");
  // raw_positions sets the security count that close_prices must share.
  if (close.size() != raw.size()) throw std::invalid_argument("close_prices must hold one value per security");
  DoubleArray market_value = new_vector(raw.size());
  std::vector<double> scratch(raw.size());
  engine::size_bar_positions(raw, total_abs_raw, close, equity, pct_equity_invested, scale_to_traded,
                             mutable_span(market_value), scratch);
  return market_value;
}

py::tuple mark_bar_to_market(const DoubleArray& close_prices, const DoubleArray& previous_close_prices,
                             const DoubleArray& previous_positions, double previous_equity) {
  const auto close = as_span_1d(close_prices, "close_prices");
  const auto previous_close = as_span_1d(previous_close_prices, "previous_close_prices");
  const auto previous_units = as_span_1d(previous_positions, "previous_positions");
  // All three vectors must share the length of close_prices.
  if (previous_close.size() != close.size() || previous_units.size() != close.size()) {
    throw std::invalid_argument("prices and positions must hold one value per security");
  }
  DoubleArray pnl = new_vector(close.size());
  const double equity =
      engine::mark_bar_to_market(close, previous_close, previous_units, previous_equity, mutable_span(pnl));
  // Returns the per-security P&L array and the new equity as a Python float.
  return py::make_tuple(pnl, equity);
}

}  // namespace

// Keyword names come from py::arg in the C++ parameter order; scale_equity_to_traded_securities
// binds to scale_to_traded. With noconvert, an array of another dtype or layout finds no matching
// overload, and pybind11 raises TypeError.
void bind_accounting(py::module_& m) {
  m.def("account_range", &account_range, py::arg("starting_equity"), py::arg("pct_equity_invested"),
        py::arg("scale_equity_to_traded_securities"), py::arg("raw_positions").noconvert(),
        py::arg("close_prices").noconvert(), py::arg("estimated_spread").noconvert(), py::arg("pct_commissions"),
        py::arg("bid_ask_spread_pct_slippage"),
        "Accounting of one range of bars: positions, market values, their changes, P&L, commissions, slippage, "
        "after-cost P&L, per-bar total, equity, returns and cumulative returns, in that order.");
  m.def("rebalance_and_mark_range", &rebalance_and_mark_range, py::arg("starting_equity"),
        py::arg("pct_equity_invested"), py::arg("scale_equity_to_traded_securities"),
        py::arg("raw_positions").noconvert(), py::arg("close_prices").noconvert(), py::arg("datetime_length"),
        py::arg("number_of_securities"),
        "The bar loop: positions, market values, changes in positions and in market value, P&L before costs.");
  m.def("charge_transaction_costs", &charge_transaction_costs, py::arg("change_in_market_value").noconvert(),
        py::arg("estimated_spread").noconvert(), py::arg("number_of_securities"), py::arg("pct_commissions"),
        py::arg("bid_ask_spread_pct_slippage"), "Commissions and slippage on the traded market value.");
  m.def("finish_range_after_costs", &finish_range_after_costs, py::arg("securities_pnl").noconvert(),
        py::arg("positions").noconvert(), py::arg("positions_market_value").noconvert(),
        py::arg("change_in_positions").noconvert(), py::arg("change_in_positions_market_value").noconvert(),
        py::arg("commissions").noconvert(), py::arg("slippage").noconvert(), py::arg("starting_equity"),
        py::arg("datetime_length"),
        "After-cost P&L, per-bar total, equity, returns and cumulative returns, with the ruin cut-off applied "
        "in place to the seven matrices passed.");
  m.def("size_bar_positions", &size_bar_positions, py::arg("raw_positions").noconvert(), py::arg("total_abs_raw"),
        py::arg("close_prices").noconvert(), py::arg("equity"), py::arg("pct_equity_invested"),
        py::arg("scale_equity_to_traded_securities"), "Signed market value per security at one bar.");
  m.def("mark_bar_to_market", &mark_bar_to_market, py::arg("close_prices").noconvert(),
        py::arg("previous_close_prices").noconvert(), py::arg("previous_positions").noconvert(),
        py::arg("previous_equity"), "P&L of the units carried into one bar, and the equity after it.");
}

}  // namespace tarnwick::bindings
