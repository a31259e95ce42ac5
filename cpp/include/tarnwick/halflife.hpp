// Half-life of a spread's mean reversion, in bars: the slope b of
// sklearn.linear_model.LinearRegression().fit(s[:-1].reshape(-1, 1), diff(s))
// (an intercept fitted alongside) and -int(ln 2 / b).
#pragma once

#include <cstdint>
#include <span>

namespace tarnwick::engine {

// The regression slope over the first `window_rows` values of the spread, or
// NaN where scikit-learn would refuse the data (fewer than one pair of values,
// a non-finite regressor or regressand).
double half_life_slope(std::span<const double> spread, std::size_t window_rows);

// -trunc(ln 2 / slope) as a 64-bit integer; 0 for a pair that is not
// cointegrated, a spread that is not `window_rows` long, a zero or NaN slope,
// or a quotient outside the 64-bit range.
std::int64_t half_life_bars(bool is_cointegrated, std::span<const double> spread, std::int64_t window_rows);

}  // namespace tarnwick::engine
