// The two statistics of a pair's spread that the walk reads every bar or at
// barrier changes: the z-score of the newest value and the volatility
// multiplier. Both use numpy's pairwise mean and population std bit for bit.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace tarnwick::engine {

struct ZScore {
  double zscore = 0.0;
  double current_value = 0.0;
  double window_std = 0.0;
};

// Length of the trailing z-score window, max(int(multiplier * half-life),
// min_window), or 0 when the pair may not trade (half-life 0 or below, window
// above max_window, not cointegrated). Throws std::overflow_error where
// Python's int() of the product would (an infinite product).
std::size_t zscore_window(double zscore_halflife_multiplier, std::int64_t halflife_bars,
                          std::int64_t min_window, std::int64_t max_window, bool is_cointegrated);

// z-score of spread.back() against the last min(window, L) values of the
// spread: (value - np.mean(tail)) / np.std(tail), 0.0 when the std is not
// positive; window 0 gives zscore 0 and std 0. The spread must not be empty.
ZScore newest_zscore(std::span<const double> spread, std::size_t window);

enum class MultiplierFailure : std::uint8_t {
  none = 0,
  missing_parameter = 1,   // KeyError: 'rolling_volatility_halflife_multiplier'
  nan_window = 2,          // ValueError: cannot convert float NaN to integer
  infinite_window = 3,     // OverflowError: cannot convert float infinity to integer
  window_too_large = 4,    // ValueError: window shape cannot be larger than input array shape
};

struct VolatilityMultiplier {
  double value = 0.0;
  MultiplierFailure failure = MultiplierFailure::none;
};

struct VolatilityWindow {
  std::size_t rows = 0;  // v, the values per rolling window
  MultiplierFailure failure = MultiplierFailure::none;
};

// v = max(min(int(multiplier * half-life), L - 30), 2) for a spread of
// `length` values, or why it cannot be formed.
VolatilityWindow volatility_window(std::size_t length, double rolling_volatility_halflife_multiplier,
                                   bool multiplier_given, std::int64_t halflife_bars);

// out[i] = np.std(spread[i : i + rows]) for i in [from, out.size()).
void rolling_population_std(std::span<const double> spread, std::size_t rows, std::span<double> out,
                            std::size_t from);

// 1 + (newest rolling std) / np.mean(rolling stds); 1.0 when that mean is 0 or NaN.
double multiplier_of_rolling_std(std::span<const double> rolling_std);

// The whole multiplier: np.lib.stride_tricks.sliding_window_view(spread,
// v).std(axis=-1) and the ratio above. A failure gives 0.0 and says why.
// `scratch` receives the rolling stds (reused, no allocation once grown).
VolatilityMultiplier volatility_multiplier(std::span<const double> spread, double rolling_volatility_halflife_multiplier,
                                           bool multiplier_given, std::int64_t halflife_bars,
                                           std::vector<double>& scratch);

}  // namespace tarnwick::engine
