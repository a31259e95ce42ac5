#include "tarnwick/coint.hpp"

#include <algorithm>
#include <cmath>

namespace tarnwick::engine {
namespace {

// numpy.linspace(-1, 1, n)[i]: i * (2 / (n - 1)) - 1, the last point exactly 1.
double linspace_point(std::size_t i, std::size_t n) {
  if (i + 1 == n) return n == 1 ? -1.0 : 1.0;
  const double step = 2.0 / static_cast<double>(n - 1);
  return static_cast<double>(i) * step + -1.0;
}

double plain_mean(std::span<const double> values) {
  double total = 0.0;
  for (double v : values) total += v;
  return total / static_cast<double>(values.size());
}

bool usable_series(std::span<const double> series) {
  for (double v : series) {
    if (!std::isfinite(v)) return false;
  }
  for (double v : series) {
    if (v != series[0]) return true;
  }
  return false;  // constant: statsmodels would return rounding noise
}

// Residuals of the least-squares fit of y on [x, 1] with x = linspace(-1, 1, n)
// (statsmodels' detrend with order 1).
void detrend(std::span<const double> y, std::vector<double>& out) {
  const std::size_t n = y.size();
  double mean_x = 0.0;
  for (std::size_t i = 0; i < n; ++i) mean_x += linspace_point(i, n);
  mean_x /= static_cast<double>(n);
  const double mean_y = plain_mean(y);
  double sxx = 0.0, sxy = 0.0;
  for (std::size_t i = 0; i < n; ++i) {
    const double dx = linspace_point(i, n) - mean_x;
    sxx += dx * dx;
    sxy += dx * (y[i] - mean_y);
  }
  const double slope = sxy / sxx;
  out.resize(n);
  for (std::size_t i = 0; i < n; ++i) out[i] = (y[i] - mean_y) - slope * (linspace_point(i, n) - mean_x);
}

// Detrended values all within rounding of zero: the series was constant or a
// straight line, and the test would only see noise.
bool flat_after_detrend(std::span<const double> series, const std::vector<double>& detrended) {
  double largest_value = 0.0, largest_residual = 0.0;
  for (double v : series) largest_value = std::max(largest_value, std::fabs(v));
  for (double v : detrended) largest_residual = std::max(largest_residual, std::fabs(v));
  return largest_residual <= kJohansenFlatResidual * largest_value;
}

void demean(std::vector<double>& values) {
  const double m = plain_mean(values);
  for (double& v : values) v -= m;
}

double dot(const std::vector<double>& a, const std::vector<double>& b) {
  double total = 0.0;
  for (std::size_t i = 0; i < a.size(); ++i) total += a[i] * b[i];
  return total;
}

// Thin QR factorisation of the t x 2 block [x, y] by Gram-Schmidt with one
// re-orthogonalisation: x and y become the orthonormal columns q1, q2.
struct Triangle {
  double r11, r12, r22;
};

bool orthonormalise(std::vector<double>& x, std::vector<double>& y, Triangle& r) {
  const double norm_y = std::sqrt(dot(y, y));
  r.r11 = std::sqrt(dot(x, x));
  if (!(r.r11 > 0.0) || !(norm_y > 0.0)) return false;
  for (double& v : x) v /= r.r11;
  r.r12 = 0.0;
  for (int pass = 0; pass < 2; ++pass) {
    const double c = dot(x, y);
    for (std::size_t i = 0; i < y.size(); ++i) y[i] -= c * x[i];
    r.r12 += c;
  }
  r.r22 = std::sqrt(dot(y, y));
  // 1 - (squared correlation of the two columns) = (r22 / |y|)^2: collinear
  // columns to rounding leave only noise in q2.
  if (!(r.r22 > 0.0) || (r.r22 / norm_y) * (r.r22 / norm_y) <= kJohansenCollinearity) return false;
  for (double& v : y) v /= r.r22;
  return true;
}

}  // namespace

void JohansenWorkspace::reserve(std::size_t samples) {
  for (auto* v : {&sample_1, &sample_2, &level_1, &level_2, &diff_1, &diff_2}) v->reserve(samples);
}

std::size_t johansen_sample_count(std::size_t window_rows, std::int64_t step) {
  if (step < 1 || window_rows == 0) return 0;
  const auto k = static_cast<std::size_t>(step);
  return (window_rows + k - 1) / k - 1;
}

JohansenResult johansen_test(std::span<const double> series_1, std::span<const double> series_2,
                             JohansenWorkspace& ws) {
  JohansenResult result;
  const std::size_t n = series_1.size();
  if (series_2.size() != n || n < kJohansenMinimumSamples) return result;
  if (!usable_series(series_1) || !usable_series(series_2)) return result;

  // Detrended levels e; differences dx = diff(e) and levels e[1:] of the same
  // period (k_ar_diff = 0), both demeaned (detrend with order 0).
  detrend(series_1, ws.level_1);
  detrend(series_2, ws.level_2);
  if (flat_after_detrend(series_1, ws.level_1) || flat_after_detrend(series_2, ws.level_2)) return result;
  const std::size_t t = n - 1;
  ws.diff_1.resize(t);
  ws.diff_2.resize(t);
  for (std::size_t i = 0; i < t; ++i) {
    ws.diff_1[i] = ws.level_1[i + 1] - ws.level_1[i];
    ws.diff_2[i] = ws.level_2[i + 1] - ws.level_2[i];
  }
  ws.level_1.erase(ws.level_1.begin());
  ws.level_2.erase(ws.level_2.begin());
  demean(ws.diff_1);
  demean(ws.diff_2);
  demean(ws.level_1);
  demean(ws.level_2);

  // The eigenvalues statsmodels takes from skk^-1 sk0 s00^-1 s0k are the
  // squared canonical correlations of levels and differences; computed here
  // from orthonormal bases of both blocks (QR), which keeps their accuracy
  // when the moment matrices are ill-conditioned.
  Triangle levels, diffs;
  if (!orthonormalise(ws.level_1, ws.level_2, levels) || !orthonormalise(ws.diff_1, ws.diff_2, diffs)) {
    return result;
  }
  const double g11 = dot(ws.level_1, ws.diff_1), g12 = dot(ws.level_1, ws.diff_2);
  const double g21 = dot(ws.level_2, ws.diff_1), g22 = dot(ws.level_2, ws.diff_2);
  // Symmetric H = G G'; its eigenvalues are the squared singular values of G.
  const double h11 = g11 * g11 + g12 * g12, h12 = g11 * g21 + g12 * g22, h22 = g21 * g21 + g22 * g22;
  if (!std::isfinite(h11) || !std::isfinite(h12) || !std::isfinite(h22)) return result;
  const double half_gap = 0.5 * (h11 - h22);
  const double root = std::hypot(half_gap, h12);
  if (!(root > 0.0)) return result;  // repeated eigenvalue: no unique first eigenvector
  const double mid = 0.5 * (h11 + h22);
  // Squared canonical correlations lie in [0, 1]; rounding past 1 would turn
  // a perfect fit (an infinite statistic) into NaN.
  const double lambda_1 = std::min(mid + root, 1.0);
  const double lambda_2 = std::min(lambda_1 > 0.0 ? (h11 * h22 - h12 * h12) / lambda_1 : mid - root, 1.0);
  // Unit eigenvector of the larger eigenvalue by the Jacobi rotation angle.
  const double angle = 0.5 * std::atan2(2.0 * h12, h11 - h22);
  const double u1 = std::cos(angle), u2 = std::sin(angle);

  // v = sqrt(t) R^-1 u, so that v' skk v = v' R'R v / t = 1.
  const double scale = std::sqrt(static_cast<double>(t));
  double v2 = scale * u2 / levels.r22;
  double v1 = (scale * u1 - levels.r12 * v2) / levels.r11;
  // The orthogonal unit vector gives the second eigenvector (tests only).
  const double w2 = scale * u1 / levels.r22;
  const double w1 = (-scale * u2 - levels.r12 * w2) / levels.r11;
  if (!std::isfinite(v1) || !std::isfinite(v2)) return result;
  // statsmodels signs the eigenvectors by the first non-zero entry (GH 5517).
  const double sign = v1 != 0.0 ? (v1 < 0.0 ? -1.0 : 1.0) : (v2 < 0.0 ? -1.0 : 1.0);

  result.computed = true;
  result.hedge_ratio_1 = sign * v1;
  result.hedge_ratio_2 = sign * v2;
  result.hedge_ratio_1_second = w1;
  result.hedge_ratio_2_second = w2;
  result.eigenvalue_1 = lambda_1;
  result.eigenvalue_2 = lambda_2;
  const double minus_t = -static_cast<double>(t);
  result.trace_statistic = minus_t * (std::log(1.0 - lambda_1) + std::log(1.0 - lambda_2));
  result.max_eigen_statistic = minus_t * std::log(1.0 - lambda_1);
  // NaN statistics compare false, as in numpy.
  result.is_cointegrated =
      result.max_eigen_statistic >= kJohansenMaxEigen90 && result.trace_statistic >= kJohansenTrace90;
  return result;
}

JohansenResult johansen_hedge_ratios(std::span<const double> log_close_1, std::span<const double> log_close_2,
                                     std::int64_t step, JohansenWorkspace& ws) {
  if (log_close_1.size() != log_close_2.size()) return {};
  const std::size_t count = johansen_sample_count(log_close_1.size(), step);
  ws.sample_1.resize(count);
  ws.sample_2.resize(count);
  const auto k = static_cast<std::size_t>(step < 1 ? 1 : step);
  for (std::size_t j = 0; j < count; ++j) {
    ws.sample_1[j] = log_close_1[(j + 1) * k];
    ws.sample_2[j] = log_close_2[(j + 1) * k];
  }
  return johansen_test(ws.sample_1, ws.sample_2, ws);
}

}  // namespace tarnwick::engine
