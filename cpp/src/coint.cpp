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

void demean(std::vector<double>& values) {
  const double m = plain_mean(values);
  for (double& v : values) v -= m;
}

double dot(const std::vector<double>& a, const std::vector<double>& b) {
  double total = 0.0;
  for (std::size_t i = 0; i < a.size(); ++i) total += a[i] * b[i];
  return total;
}

struct Matrix2 {
  double a00, a01, a10, a11;
};

Matrix2 multiply(const Matrix2& l, const Matrix2& r) {
  return {l.a00 * r.a00 + l.a01 * r.a10, l.a00 * r.a01 + l.a01 * r.a11, l.a10 * r.a00 + l.a11 * r.a10,
          l.a10 * r.a01 + l.a11 * r.a11};
}

Matrix2 transpose(const Matrix2& m) { return {m.a00, m.a10, m.a01, m.a11}; }

bool invert(const Matrix2& m, Matrix2& out) {
  const double det = m.a00 * m.a11 - m.a01 * m.a10;
  if (det == 0.0 || !std::isfinite(det)) return false;  // numpy.linalg.inv: "Singular matrix"
  out = {m.a11 / det, -m.a01 / det, -m.a10 / det, m.a00 / det};
  return true;
}

// A moment matrix whose two series are collinear to working precision: its
// inverse, and everything statsmodels derives from it, is rounding noise.
bool numerically_singular(const Matrix2& m) {
  return m.a01 * m.a01 >= (1.0 - kJohansenCollinearity) * (m.a00 * m.a11);
}

// Detrended values all within rounding of zero: the series was constant or a
// straight line, and the test would only see noise.
bool flat_after_detrend(std::span<const double> series, const std::vector<double>& detrended) {
  double largest_value = 0.0, largest_residual = 0.0;
  for (double v : series) largest_value = std::max(largest_value, std::fabs(v));
  for (double v : detrended) largest_residual = std::max(largest_residual, std::fabs(v));
  return largest_residual <= kJohansenFlatResidual * largest_value;
}

bool finite(const Matrix2& m) {
  return std::isfinite(m.a00) && std::isfinite(m.a01) && std::isfinite(m.a10) && std::isfinite(m.a11);
}

// A vector spanning the null space of (a - lambda I), from the row of larger norm.
void eigenvector(const Matrix2& a, double lambda, double& v1, double& v2) {
  const double r00 = a.a00 - lambda, r11 = a.a11 - lambda;
  if (std::hypot(r00, a.a01) >= std::hypot(a.a10, r11)) {
    v1 = a.a01;
    v2 = -r00;
  } else {
    v1 = -r11;
    v2 = a.a10;
  }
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

  const double dt = static_cast<double>(t);
  const double kk01 = dot(ws.level_1, ws.level_2) / dt;
  const Matrix2 skk{dot(ws.level_1, ws.level_1) / dt, kk01, kk01, dot(ws.level_2, ws.level_2) / dt};
  const Matrix2 sk0{dot(ws.level_1, ws.diff_1) / dt, dot(ws.level_1, ws.diff_2) / dt,
                    dot(ws.level_2, ws.diff_1) / dt, dot(ws.level_2, ws.diff_2) / dt};
  const double s0001 = dot(ws.diff_1, ws.diff_2) / dt;
  const Matrix2 s00{dot(ws.diff_1, ws.diff_1) / dt, s0001, s0001, dot(ws.diff_2, ws.diff_2) / dt};

  // Eigen-decomposition of skk^-1 sk0 s00^-1 s0k, as statsmodels forms it.
  if (numerically_singular(skk) || numerically_singular(s00)) return result;
  Matrix2 s00_inv, skk_inv;
  if (!invert(s00, s00_inv) || !invert(skk, skk_inv)) return result;
  const Matrix2 sig = multiply(sk0, multiply(s00_inv, transpose(sk0)));
  const Matrix2 a = multiply(skk_inv, sig);
  if (!finite(a)) return result;

  // Real eigenvalues of the 2x2 matrix, descending; the smaller one from the
  // product of the roots to avoid cancellation.
  const double half_gap = 0.5 * (a.a00 - a.a11);
  const double disc = half_gap * half_gap + a.a01 * a.a10;
  if (!(disc > 0.0)) return result;  // complex or repeated roots: no unique first eigenvector
  const double mid = 0.5 * (a.a00 + a.a11);
  const double root = std::sqrt(disc);
  double lambda_1, lambda_2;
  const double det = a.a00 * a.a11 - a.a01 * a.a10;
  if (mid >= 0.0) {
    lambda_1 = mid + root;
    lambda_2 = lambda_1 != 0.0 ? det / lambda_1 : mid - root;
  } else {
    lambda_2 = mid - root;
    lambda_1 = lambda_2 != 0.0 ? det / lambda_2 : mid + root;
  }

  // Eigenvector of the largest eigenvalue scaled to v' skk v = 1, signed so
  // that its first non-zero component is positive (statsmodels GH 5517).
  double v1, v2;
  eigenvector(a, lambda_1, v1, v2);
  const double norm = std::sqrt(v1 * (skk.a00 * v1 + skk.a01 * v2) + v2 * (skk.a10 * v1 + skk.a11 * v2));
  if (!(norm > 0.0) || !std::isfinite(norm)) return result;
  v1 /= norm;
  v2 /= norm;
  const double sign = v1 != 0.0 ? (v1 < 0.0 ? -1.0 : 1.0) : (v2 < 0.0 ? -1.0 : 1.0);
  double w1, w2;
  eigenvector(a, lambda_2, w1, w2);
  const double norm_2 = std::sqrt(w1 * (skk.a00 * w1 + skk.a01 * w2) + w2 * (skk.a10 * w1 + skk.a11 * w2));

  result.computed = true;
  result.hedge_ratio_1 = sign * v1;
  result.hedge_ratio_2 = sign * v2;
  result.hedge_ratio_1_second = norm_2 > 0.0 ? w1 / norm_2 : 0.0;
  result.hedge_ratio_2_second = norm_2 > 0.0 ? w2 / norm_2 : 0.0;
  result.eigenvalue_1 = lambda_1;
  result.eigenvalue_2 = lambda_2;
  const double minus_t = -dt;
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
