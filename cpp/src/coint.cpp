#include "tarnwick/coint.hpp"

#include <algorithm>
#include <cmath>

namespace tarnwick::engine {
namespace {

double dot(const std::vector<double>& a, const std::vector<double>& b) {
  double total = 0.0;
  for (std::size_t i = 0; i < a.size(); ++i) total += a[i] * b[i];
  return total;
}

// From the moments x'x, x'y, y'y of a well-conditioned block.
Triangle triangle_of_moments(double xx, double xy, double yy) {
  Triangle r;
  r.r11 = std::sqrt(xx);
  r.r12 = xy / r.r11;
  r.r22 = std::sqrt(yy - r.r12 * r.r12);
  return r;
}

// From the vectors, which become q1 and q2 in place. False when y is x times
// a number to rounding: then q2 would be noise.
bool orthonormalise(std::vector<double>& x, std::vector<double>& y, Triangle& r) {
  const double norm_y = std::sqrt(dot(y, y));
  r.r11 = std::sqrt(dot(x, x));
  for (double& v : x) v /= r.r11;
  r.r12 = 0.0;
  for (int pass = 0; pass < 2; ++pass) {
    const double c = dot(x, y);
    for (std::size_t i = 0; i < y.size(); ++i) y[i] -= c * x[i];
    r.r12 += c;
  }
  r.r22 = std::sqrt(dot(y, y));
  if (!((r.r22 / norm_y) * (r.r22 / norm_y) > kJohansenCollinearity)) return false;
  for (double& v : y) v /= r.r22;
  return true;
}

// 1 - (squared correlation) of a block from its moments (to about 1e-16).
double decorrelation(double xx, double xy, double yy) { return 1.0 - (xy / xx) * (xy / yy); }

}  // namespace

void JohansenWorkspace::reserve(std::size_t samples) {
  for (auto* v : {&sample_1, &sample_2, &level_1, &level_2, &diff_1, &diff_2}) v->reserve(samples);
}

std::size_t johansen_sample_count(std::size_t window_rows, std::int64_t step) {
  if (step < 1 || window_rows == 0) return 0;
  const auto k = static_cast<std::size_t>(step);
  return (window_rows + k - 1) / k - 1;
}

namespace {

// From G = Qk' Q0 of the thin QR factors of both blocks and the levels' R.
JohansenResult johansen_from_g(const Triangle& levels, double g11, double g12, double g21, double g22,
                               std::size_t periods_count) {
  JohansenResult result;
  const double periods = static_cast<double>(periods_count);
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
  // Unit eigenvector of the larger eigenvalue, from the row of H - lambda_1 I
  // without cancellation (half_gap + root or root - half_gap, both >= root),
  // turned to a non-negative first entry.
  double e1 = half_gap >= 0.0 ? half_gap + root : h12;
  double e2 = half_gap >= 0.0 ? h12 : root - half_gap;
  if (e1 < 0.0 || (e1 == 0.0 && e2 < 0.0)) {
    e1 = -e1;
    e2 = -e2;
  }
  const double larger = std::max(e1, std::fabs(e2));  // scaled: no underflow in the squares
  const double f1 = e1 / larger, f2 = e2 / larger;
  const double length = std::sqrt(f1 * f1 + f2 * f2);
  const double u1 = f1 / length, u2 = f2 / length;

  // v = sqrt(t) Rk^-1 u, so that v' skk v = v' Rk'Rk v / t = 1.
  const double scale = std::sqrt(periods);
  const double v2 = scale * u2 / levels.r22;
  const double v1 = (scale * u1 - levels.r12 * v2) / levels.r11;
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
  const double minus_t = -periods;
  result.trace_statistic = minus_t * (std::log(1.0 - lambda_1) + std::log(1.0 - lambda_2));
  result.max_eigen_statistic = minus_t * std::log(1.0 - lambda_1);
  // NaN statistics compare false, as in numpy.
  result.is_cointegrated =
      result.max_eigen_statistic >= kJohansenMaxEigen90 && result.trace_statistic >= kJohansenTrace90;
  return result;
}

}  // namespace

JohansenResult johansen_from_triangles(const Triangle& levels, const Triangle& diffs, const CrossMoments& cross,
                                       std::size_t periods) {
  // G = Rk^-T (L'D) R0^-1, all 2 x 2.
  const double k11 = 1.0 / levels.r11, k21 = -levels.r12 / (levels.r11 * levels.r22), k22 = 1.0 / levels.r22;
  const double z11 = 1.0 / diffs.r11, z12 = -diffs.r12 / (diffs.r11 * diffs.r22), z22 = 1.0 / diffs.r22;
  const double m11 = k11 * cross.c11, m12 = k11 * cross.c12;  // Rk^-T C
  const double m21 = k21 * cross.c11 + k22 * cross.c21, m22 = k21 * cross.c12 + k22 * cross.c22;
  return johansen_from_g(levels, m11 * z11, m11 * z12 + m12 * z22, m21 * z11, m21 * z12 + m22 * z22, periods);
}

JohansenResult johansen_test(std::span<const double> series_1, std::span<const double> series_2,
                             JohansenWorkspace& ws) {
  JohansenResult result;
  const std::size_t n = series_1.size();
  if (series_2.size() != n || n < kJohansenMinimumSamples) return result;

  // x = numpy.linspace(-1, 1, n): i * (2 / (n - 1)) - 1, the last point exactly 1.
  const double x_step = 2.0 / static_cast<double>(n - 1);
  auto x_at = [&](std::size_t i) { return i + 1 == n ? 1.0 : static_cast<double>(i) * x_step + -1.0; };

  // A series that is constant or not finite fails the test (statsmodels
  // returns rounding noise or raises there).
  double sum_x = 0.0, sum_1 = 0.0, sum_2 = 0.0, largest_1 = 0.0, largest_2 = 0.0;
  bool varies_1 = false, varies_2 = false;
  for (std::size_t i = 0; i < n; ++i) {
    const double y1 = series_1[i], y2 = series_2[i];
    if (!std::isfinite(y1) || !std::isfinite(y2)) return result;
    varies_1 = varies_1 || y1 != series_1[0];
    varies_2 = varies_2 || y2 != series_2[0];
    sum_x += x_at(i);
    sum_1 += y1;
    sum_2 += y2;
    largest_1 = std::max(largest_1, std::fabs(y1));
    largest_2 = std::max(largest_2, std::fabs(y2));
  }
  if (!varies_1 || !varies_2) return result;
  const double count = static_cast<double>(n);
  const double mean_x = sum_x / count, mean_1 = sum_1 / count, mean_2 = sum_2 / count;

  // Detrend: least squares of y on [x, 1] (statsmodels' detrend, order 1).
  double sxx = 0.0, sxy_1 = 0.0, sxy_2 = 0.0;
  for (std::size_t i = 0; i < n; ++i) {
    const double dx = x_at(i) - mean_x;
    sxx += dx * dx;
    sxy_1 += dx * (series_1[i] - mean_1);
    sxy_2 += dx * (series_2[i] - mean_2);
  }
  const double slope_1 = sxy_1 / sxx, slope_2 = sxy_2 / sxx;

  // Levels e[1:] and differences diff(e) of the same period (k_ar_diff = 0).
  const std::size_t t = n - 1;
  ws.level_1.resize(t);
  ws.level_2.resize(t);
  ws.diff_1.resize(t);
  ws.diff_2.resize(t);
  double previous_1 = 0.0, previous_2 = 0.0, residual_1 = 0.0, residual_2 = 0.0;
  double level_sum_1 = 0.0, level_sum_2 = 0.0, diff_sum_1 = 0.0, diff_sum_2 = 0.0;
  for (std::size_t i = 0; i < n; ++i) {
    const double dx = x_at(i) - mean_x;
    const double e1 = (series_1[i] - mean_1) - slope_1 * dx;
    const double e2 = (series_2[i] - mean_2) - slope_2 * dx;
    residual_1 = std::max(residual_1, std::fabs(e1));
    residual_2 = std::max(residual_2, std::fabs(e2));
    if (i > 0) {
      ws.level_1[i - 1] = e1;
      ws.level_2[i - 1] = e2;
      ws.diff_1[i - 1] = e1 - previous_1;
      ws.diff_2[i - 1] = e2 - previous_2;
      level_sum_1 += e1;
      level_sum_2 += e2;
      diff_sum_1 += e1 - previous_1;
      diff_sum_2 += e2 - previous_2;
    }
    previous_1 = e1;
    previous_2 = e2;
  }
  // A straight line to rounding leaves only noise after the detrend.
  if (residual_1 <= kJohansenFlatResidual * largest_1 || residual_2 <= kJohansenFlatResidual * largest_2) {
    return result;
  }

  // Demean both blocks (detrend, order 0) and take their moments in one pass.
  const double periods = static_cast<double>(t);
  const double level_mean_1 = level_sum_1 / periods, level_mean_2 = level_sum_2 / periods;
  const double diff_mean_1 = diff_sum_1 / periods, diff_mean_2 = diff_sum_2 / periods;
  double l11 = 0.0, l12 = 0.0, l22 = 0.0, d11 = 0.0, d12 = 0.0, d22 = 0.0;
  double c11 = 0.0, c12 = 0.0, c21 = 0.0, c22 = 0.0;
  for (std::size_t i = 0; i < t; ++i) {
    const double a = ws.level_1[i] -= level_mean_1;
    const double b = ws.level_2[i] -= level_mean_2;
    const double c = ws.diff_1[i] -= diff_mean_1;
    const double d = ws.diff_2[i] -= diff_mean_2;
    l11 += a * a;
    l12 += a * b;
    l22 += b * b;
    d11 += c * c;
    d12 += c * d;
    d22 += d * d;
    c11 += a * c;
    c12 += a * d;
    c21 += b * c;
    c22 += b * d;
  }

  // The eigenvalues statsmodels takes from skk^-1 sk0 s00^-1 s0k are the
  // squared canonical correlations of levels and differences: the squared
  // singular values of G = Qk' Q0 for the thin QR factors Qk Rk and Q0 R0 of
  // the two blocks. Collinear columns to rounding leave only noise.
  const double levels_free = decorrelation(l11, l12, l22), diffs_free = decorrelation(d11, d12, d22);
  if (!(l11 > 0.0) || !(l22 > 0.0) || !(d11 > 0.0) || !(d22 > 0.0)) return result;
  if (levels_free >= kJohansenWellConditioned && diffs_free >= kJohansenWellConditioned) {
    return johansen_from_triangles(triangle_of_moments(l11, l12, l22), triangle_of_moments(d11, d12, d22),
                                   {c11, c12, c21, c22}, t);
  }
  Triangle levels, diffs;
  if (!orthonormalise(ws.level_1, ws.level_2, levels) || !orthonormalise(ws.diff_1, ws.diff_2, diffs)) {
    return result;
  }
  return johansen_from_g(levels, dot(ws.level_1, ws.diff_1), dot(ws.level_1, ws.diff_2), dot(ws.level_2, ws.diff_1),
                         dot(ws.level_2, ws.diff_2), t);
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
