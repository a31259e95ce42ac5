#include "tarnwick/halflife.hpp"

#include <cmath>
#include <limits>
#include <numbers>

namespace tarnwick::engine {

double half_life_slope(std::span<const double> spread, std::size_t window_rows) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  if (window_rows < 2 || spread.size() < window_rows) return nan;
  const std::size_t n = window_rows - 1;  // pairs (s(t - 1), s(t) - s(t - 1))
  double sum_x = 0.0, sum_y = 0.0;
  for (std::size_t t = 0; t < n; ++t) {
    const double x = spread[t];
    const double y = spread[t + 1] - x;
    if (!std::isfinite(x) || !std::isfinite(y)) return nan;  // sklearn's input check
    sum_x += x;
    sum_y += y;
  }
  const double mean_x = sum_x / static_cast<double>(n);
  const double mean_y = sum_y / static_cast<double>(n);
  // Least squares on the centred data, as LinearRegression solves it.
  double sxx = 0.0, sxy = 0.0;
  for (std::size_t t = 0; t < n; ++t) {
    const double x = spread[t] - mean_x;
    const double y = (spread[t + 1] - spread[t]) - mean_y;
    sxx += x * x;
    sxy += x * y;
  }
  // A constant regressor has no least-squares slope but the minimum-norm one, 0.
  return sxx > 0.0 ? sxy / sxx : 0.0;
}

std::int64_t half_life_bars(bool is_cointegrated, std::span<const double> spread, std::int64_t window_rows) {
  if (!is_cointegrated) return 0;
  if (window_rows < 0 || spread.size() != static_cast<std::size_t>(window_rows)) return 0;
  const double slope = half_life_slope(spread, static_cast<std::size_t>(window_rows));
  const double quotient = std::numbers::ln2 / slope;
  // int() of an infinite or NaN quotient raises; so does an integer outside
  // int64 once negated.
  if (!(std::fabs(quotient) < 9223372036854775808.0)) return 0;
  const double truncated = std::trunc(quotient);
  if (truncated == -9223372036854775808.0) return 0;
  return -static_cast<std::int64_t>(truncated);
}

}  // namespace tarnwick::engine
