/*
 * Computes spread statistics: a z-score lookback derived from a halflife, the newest z-score over
 * that lookback, and a volatility multiplier built from rolling population standard deviations.
 * volatility_multiplier chains volatility_window, rolling_population_std (filling the caller's
 * scratch buffer) and multiplier_of_rolling_std, reporting problems as a MultiplierFailure rather
 * than throwing. zscore_window instead throws on NaN or infinite products and returns 0 for "no
 * window", which newest_zscore takes as a signal to leave the score unset.
 */
#include "tarnwick/spread_signal.hpp"

#include <algorithm>
#include <cmath>
#include <stdexcept>

#include "tarnwick/numeric.hpp"

namespace tarnwick::engine {
namespace {

// 2^63 as a double, the first value beyond int64's range, so products at or above it cannot be
// cast.
constexpr double kTwoTo63 = 9223372036854775808.0;

}  // namespace

std::size_t zscore_window(double zscore_halflife_multiplier, std::int64_t halflife_bars, std::int64_t min_window,
                          std::int64_t max_window, bool is_cointegrated) {
  const double product = zscore_halflife_multiplier * static_cast<double>(halflife_bars);
  if (std::isnan(product)) throw std::domain_error("cannot convert float NaN to integer");
  if (std::isinf(product)) throw std::overflow_error("cannot convert float infinity to integer");
  // The NaN and infinity checks come first, so they throw even when halflife_bars is non-positive.
  if (halflife_bars <= 0) return 0;
  // Beyond int64 the window is certainly above max_window.
  if (product >= kTwoTo63) return 0;
  // The -2^62 floor keeps the cast in range for huge negative products; multiplier 1.5 with
  // halflife 7 gives 10.5, truncated to 10, then raised to min_window.
  const std::int64_t window = std::max(static_cast<std::int64_t>(std::trunc(std::max(product, -kTwoTo63 / 2))),
                                       min_window);
  // window <= 0 catches a non-positive min_window paired with a negative product.
  if (window > max_window || !is_cointegrated || window <= 0) return 0;
  return static_cast<std::size_t>(window);
}

ZScore newest_zscore(std::span<const double> spread, std::size_t window) {
  ZScore z;
  // spread must be non-empty.
  z.current_value = spread.back();
  if (window == 0) return z;
  // A window longer than the series uses the whole series.
  const std::size_t length = std::min(window, spread.size());
  const auto tail = spread.subspan(spread.size() - length);
  const double m = mean(tail);
  z.window_std = population_std_about(tail, m);
  // A NaN std compares false and gives 0 as well.
  if (z.window_std > 0.0) z.zscore = (z.current_value - m) / z.window_std;
  return z;
}

VolatilityWindow volatility_window(std::size_t length, double rolling_volatility_halflife_multiplier,
                                   bool multiplier_given, std::int64_t halflife_bars) {
  VolatilityWindow result;
  if (!multiplier_given) {
    result.failure = MultiplierFailure::missing_parameter;
    return result;
  }
  const double product = rolling_volatility_halflife_multiplier * static_cast<double>(halflife_bars);
  if (std::isnan(product)) {
    result.failure = MultiplierFailure::nan_window;
    return result;
  }
  if (std::isinf(product)) {
    result.failure = MultiplierFailure::infinite_window;
    return result;
  }
  const auto values = static_cast<std::int64_t>(length);
  // For length 100, product 12.7 gives min(12, 70) = 12, and product 500 gives 70.
  const std::int64_t largest = values - 30;
  // min(int(product), L - 30) without converting products beyond int64.
  std::int64_t window = static_cast<double>(largest) <= product ? largest
                                                                 : static_cast<std::int64_t>(std::trunc(product));
  // For length 1, largest is -29, so window becomes 2, which exceeds 1 and fails as
  // window_too_large.
  window = std::max<std::int64_t>(window, 2);
  if (window > values) {
    result.failure = MultiplierFailure::window_too_large;
    return result;
  }
  result.rows = static_cast<std::size_t>(window);
  return result;
}

void rolling_population_std(std::span<const double> spread, std::size_t rows, std::span<double> out,
                            std::size_t from) {
  // out[i] is the std of rows values starting at i, so out.size() + rows - 1 must not exceed
  // spread.size().
  for (std::size_t i = from; i < out.size(); ++i) out[i] = population_std(spread.subspan(i, rows));
}

double multiplier_of_rolling_std(std::span<const double> rolling_std) {
  const double average = mean(rolling_std);
  // Rolling stds [1, 2, 3] average 2, giving 1 + 3/2 = 2.5; a flat spread gives 1.
  return average > 0.0 ? 1.0 + rolling_std.back() / average : 1.0;
}

VolatilityMultiplier volatility_multiplier(std::span<const double> spread, double rolling_volatility_halflife_multiplier,
                                           bool multiplier_given, std::int64_t halflife_bars,
                                           std::vector<double>& scratch) {
  VolatilityMultiplier result;
  const VolatilityWindow window =
      volatility_window(spread.size(), rolling_volatility_halflife_multiplier, multiplier_given, halflife_bars);
  result.failure = window.failure;
  if (window.failure != MultiplierFailure::none) return result;
  // One entry per full window: length 100 with rows 12 gives 89.
  scratch.resize(spread.size() - window.rows + 1);
  rolling_population_std(spread, window.rows, scratch, 0);
  result.value = multiplier_of_rolling_std(scratch);
  return result;
}

}  // namespace tarnwick::engine
