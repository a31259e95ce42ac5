// Johansen cointegration test of two log-price series, as statsmodels 0.15.0
// computes coint_johansen(endog, det_order=1, k_ar_diff=0) (Lütkepohl 2005,
// ch. 8), reduced to what the pairs walk reads: the first eigenvector and the
// rank-0 trace and maximum-eigenvalue statistics against their 90 % values.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace tarnwick::engine {

// statsmodels.tsa.coint_tables: c_sjt(2, 1)[0] and c_sja(2, 1)[0], the 90 %
// critical values of the trace and maximum-eigenvalue statistics for two
// series with a linear trend.
inline constexpr double kJohansenTrace90 = 16.1619;
inline constexpr double kJohansenMaxEigen90 = 15.0006;

// With fewer samples the demeaned levels and differences span at most three
// dimensions, so the largest canonical correlation is 1 whatever the data and
// the statistics are rounding noise.
inline constexpr std::size_t kJohansenMinimumSamples = 6;

// Windows on which statsmodels' answer is rounding noise are treated as a
// failed test: a series within kJohansenFlatResidual (relative to its largest
// value) of a straight line, and a pair of levels or of differences that are
// collinear to rounding: the part of one orthogonal to the other is at most
// sqrt(kJohansenCollinearity) of its norm.
inline constexpr double kJohansenFlatResidual = 1e-10;
inline constexpr double kJohansenCollinearity = 1e-24;

// Below this 1 - (squared correlation) of a block, its thin QR is formed from
// the vectors (re-orthogonalised Gram-Schmidt) rather than from the moments:
// the moment route loses digits in proportion to 1 / (1 - r^2).
inline constexpr double kJohansenWellConditioned = 1e-3;

struct JohansenResult {
  double hedge_ratio_1 = 0.0;
  double hedge_ratio_2 = 0.0;
  bool is_cointegrated = false;
  // False for the neutral result of a failed test (0.0, 0.0, not cointegrated).
  bool computed = false;
  double eigenvalue_1 = 0.0;  // descending
  double eigenvalue_2 = 0.0;
  double trace_statistic = 0.0;
  double max_eigen_statistic = 0.0;
  double hedge_ratio_1_second = 0.0;  // second eigenvector, for tests
  double hedge_ratio_2_second = 0.0;
};

// R of the thin QR of a t x 2 block [x, y]: x = r11 q1, y = r12 q1 + r22 q2.
struct Triangle {
  double r11 = 0.0, r12 = 0.0, r22 = 0.0;
};

// L'D of the demeaned levels L and differences D (row: level, column: difference).
struct CrossMoments {
  double c11 = 0.0, c12 = 0.0, c21 = 0.0, c22 = 0.0;
};

// The test from the triangles of both blocks and their cross moments over
// `periods` rows (both blocks well conditioned; the caller checks).
JohansenResult johansen_from_triangles(const Triangle& levels, const Triangle& diffs, const CrossMoments& cross,
                                       std::size_t periods);

// Scratch space reused across calls so the walk allocates nothing per bar.
struct JohansenWorkspace {
  std::vector<double> sample_1, sample_2, level_1, level_2, diff_1, diff_2;
  void reserve(std::size_t samples);
};

// Rows step, 2*step, ... of a window of `window_rows` rows: the samples the
// test sees (statsmodels' caller subsamples [::step][1:]).
std::size_t johansen_sample_count(std::size_t window_rows, std::int64_t step);

// The test on two already subsampled series of equal length. Any series that
// is constant or not finite, too few samples, or a singular moment matrix give
// the neutral result.
JohansenResult johansen_test(std::span<const double> series_1, std::span<const double> series_2,
                             JohansenWorkspace& workspace);

// Subsamples both log-close windows with `step` (>= 1), then runs the test.
JohansenResult johansen_hedge_ratios(std::span<const double> log_close_1, std::span<const double> log_close_2,
                                     std::int64_t step, JohansenWorkspace& workspace);

}  // namespace tarnwick::engine
