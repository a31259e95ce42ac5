#include "tarnwick/rolling_johansen.hpp"

#include <cmath>

namespace tarnwick::engine {
namespace {

using dd::add;
using dd::div;
using dd::mul;
using dd::of;
using dd::sub;

inline void accumulate(DoubleDouble& sum, double x) { sum = add(sum, of(x)); }
inline void accumulate(DoubleDouble& sum, double x, double y) { sum = add(sum, dd::two_prod(x, y)); }

// Centred cross sum over m terms: sum xy - (sum x)(sum y) / m.
inline DoubleDouble centred(DoubleDouble xy, DoubleDouble x, DoubleDouble y, DoubleDouble m) {
  return sub(xy, div(mul(x, y), m));
}

// Below this 1 - (squared correlation) of a block the exact test answers
// (there it takes another route).
constexpr double kWellConditioned = 1e-3;

}  // namespace

void RollingJohansen::reset() {
  phases_.clear();
}

void RollingJohansen::add_term(Phase& phase, std::uint64_t u, double sign, std::span<const double> s1,
                               std::span<const double> s2, std::size_t offset, std::size_t step) const {
  const std::size_t row = offset + u * step, previous = row - step;
  const double a = s1[row], b = s2[row], a0 = s1[previous], b0 = s2[previous];
  if (!std::isfinite(a) || !std::isfinite(b) || !std::isfinite(a0) || !std::isfinite(b0)) {
    // Kept out of the sums (an infinity would poison them for good); the
    // exact test answers while one is in the window.
    phase.non_finite += sign > 0.0 ? 1 : -1;
    return;
  }
  const double da = a - a0, db = b - b0;
  const double r = static_cast<double>(u - phase.base);
  const double sa = sign * a, sb = sign * b, sda = sign * da, sdb = sign * db;
  accumulate(phase.a, sa);
  accumulate(phase.b, sb);
  accumulate(phase.aa, sa, a);
  accumulate(phase.ab, sa, b);
  accumulate(phase.bb, sb, b);
  accumulate(phase.ua, r, sa);
  accumulate(phase.ub, r, sb);
  accumulate(phase.da, sda);
  accumulate(phase.db, sdb);
  accumulate(phase.dada, sda, da);
  accumulate(phase.dadb, sda, db);
  accumulate(phase.dbdb, sdb, db);
  accumulate(phase.ada, sa, da);
  accumulate(phase.adb, sa, db);
  accumulate(phase.bda, sb, da);
  accumulate(phase.bdb, sb, db);
  accumulate(phase.uda, r, sda);
  accumulate(phase.udb, r, sdb);
}

void RollingJohansen::rebuild(Phase& phase, std::uint64_t u_first, std::uint64_t u_last, std::span<const double> s1,
                              std::span<const double> s2, std::size_t offset, std::size_t step) const {
  const bool seen = phase.seen;
  const std::uint64_t last_first = phase.last_first;
  phase = Phase{};
  phase.seen = seen;
  phase.last_first = last_first;
  phase.base = u_first;
  for (std::uint64_t u = u_first + 1; u <= u_last; ++u) add_term(phase, u, 1.0, s1, s2, offset, step);
  phase.u_first = u_first;
  phase.u_last = u_last;
  phase.valid = true;
}

JohansenResult RollingJohansen::from_sums(const Phase& phase, std::span<const double> s1, std::span<const double> s2,
                                          std::size_t offset, std::size_t step) const {
  if (phase.non_finite != 0) return {};
  const std::size_t first_row = offset + phase.u_first * step;
  const double a0 = s1[first_row], b0 = s2[first_row];
  if (!std::isfinite(a0) || !std::isfinite(b0)) return {};
  const auto samples = static_cast<std::int64_t>(phase.u_last - phase.u_first + 1);
  const std::int64_t m = samples - 1;  // periods: levels e[1:] and diff(e)
  const DoubleDouble count = of(static_cast<double>(samples)), periods = of(static_cast<double>(m));

  // Sample numbers r = u - base: the first sample p, the later ones p+1 .. p+m.
  const auto p = static_cast<std::int64_t>(phase.u_first - phase.base);
  const DoubleDouble sum_r = of(static_cast<double>((2 * p + 1 + m) * m / 2));
  // Centred sums of squares of consecutive sample numbers: k (k^2 - 1) / 12,
  // a multiple of 1/2 (exact in double for any window that fits in memory).
  const DoubleDouble rr_all = of(static_cast<double>(samples * (samples * samples - 1) / 6) / 2.0);
  const DoubleDouble rr_later = of(static_cast<double>(m * (m * m - 1) / 6) / 2.0);
  const double rp = static_cast<double>(p);

  // Detrend over all samples: the least-squares slope on the sample number.
  const DoubleDouble sum_r_all = add(sum_r, of(rp));
  const DoubleDouble a_all = add(phase.a, of(a0)), b_all = add(phase.b, of(b0));
  const DoubleDouble ra_all = add(phase.ua, dd::two_prod(rp, a0)), rb_all = add(phase.ub, dd::two_prod(rp, b0));
  const DoubleDouble aa_all = add(phase.aa, dd::two_prod(a0, a0)), bb_all = add(phase.bb, dd::two_prod(b0, b0));
  const DoubleDouble cov_ra = centred(ra_all, sum_r_all, a_all, count);
  const DoubleDouble cov_rb = centred(rb_all, sum_r_all, b_all, count);
  const DoubleDouble slope_a = div(cov_ra, rr_all), slope_b = div(cov_rb, rr_all);

  // Not a straight line for sure: the mean squared residual exceeds what the
  // exact test's flatness bound allows (its largest |value| is at most the
  // root of the sum of squares). Otherwise the exact test decides.
  const DoubleDouble residual_a = sub(centred(aa_all, a_all, a_all, count), mul(cov_ra, slope_a));
  const DoubleDouble residual_b = sub(centred(bb_all, b_all, b_all, count), mul(cov_rb, slope_b));
  const double bound = 4.0 * kJohansenFlatResidual * kJohansenFlatResidual * static_cast<double>(samples);
  if (!(residual_a.value() > bound * aa_all.value()) || !(residual_b.value() > bound * bb_all.value())) return {};

  // Levels e[1:] demeaned: covariances of (y - slope r) over the later samples.
  const DoubleDouble ra = centred(phase.ua, sum_r, phase.a, periods);
  const DoubleDouble rb = centred(phase.ub, sum_r, phase.b, periods);
  const DoubleDouble l11 = add(sub(centred(phase.aa, phase.a, phase.a, periods), mul(of(2.0), mul(slope_a, ra))),
                               mul(mul(slope_a, slope_a), rr_later));
  const DoubleDouble l22 = add(sub(centred(phase.bb, phase.b, phase.b, periods), mul(of(2.0), mul(slope_b, rb))),
                               mul(mul(slope_b, slope_b), rr_later));
  const DoubleDouble l12 =
      add(sub(sub(centred(phase.ab, phase.a, phase.b, periods), mul(slope_b, ra)), mul(slope_a, rb)),
          mul(mul(slope_a, slope_b), rr_later));
  // Differences diff(e) demeaned: the slope is a constant there and drops out.
  const DoubleDouble d11 = centred(phase.dada, phase.da, phase.da, periods);
  const DoubleDouble d12 = centred(phase.dadb, phase.da, phase.db, periods);
  const DoubleDouble d22 = centred(phase.dbdb, phase.db, phase.db, periods);
  const DoubleDouble rda = centred(phase.uda, sum_r, phase.da, periods);
  const DoubleDouble rdb = centred(phase.udb, sum_r, phase.db, periods);
  CrossMoments cross;
  cross.c11 = sub(centred(phase.ada, phase.a, phase.da, periods), mul(slope_a, rda)).value();
  cross.c12 = sub(centred(phase.adb, phase.a, phase.db, periods), mul(slope_a, rdb)).value();
  cross.c21 = sub(centred(phase.bda, phase.b, phase.da, periods), mul(slope_b, rda)).value();
  cross.c22 = sub(centred(phase.bdb, phase.b, phase.db, periods), mul(slope_b, rdb)).value();

  if (!(l11.value() > 0.0) || !(l22.value() > 0.0) || !(d11.value() > 0.0) || !(d22.value() > 0.0)) return {};
  const DoubleDouble levels_det = sub(mul(l11, l22), mul(l12, l12));
  const DoubleDouble diffs_det = sub(mul(d11, d22), mul(d12, d12));
  if (!(div(levels_det, mul(l11, l22)).value() >= kWellConditioned) ||
      !(div(diffs_det, mul(d11, d22)).value() >= kWellConditioned)) {
    return {};
  }
  // The thin QR's R from the moments, its last entry from the determinant
  // (no cancellation left in double).
  auto triangle = [](DoubleDouble xx, DoubleDouble xy, DoubleDouble det) {
    Triangle t;
    t.r11 = std::sqrt(xx.value());
    t.r12 = div(xy, of(t.r11)).value();
    t.r22 = std::sqrt(div(det, xx).value());
    return t;
  };
  const JohansenResult result =
      johansen_from_triangles(triangle(l11, l12, levels_det), triangle(d11, d12, diffs_det), cross,
                              static_cast<std::size_t>(m));
  if (!result.computed) return {};
  const bool near_trace =
      std::fabs(result.trace_statistic - kJohansenTrace90) <= kJohansenVerdictMargin * kJohansenTrace90;
  const bool near_max_eigen =
      std::fabs(result.max_eigen_statistic - kJohansenMaxEigen90) <= kJohansenVerdictMargin * kJohansenMaxEigen90;
  if (near_trace || near_max_eigen) return {};
  return result;
}

JohansenResult RollingJohansen::estimate(std::span<const double> series_1, std::span<const double> series_2,
                                         std::size_t window_start, std::size_t window_rows, std::int64_t step,
                                         JohansenWorkspace& workspace) {
  auto exact = [&] {
    ++exact_answers_;
    return johansen_hedge_ratios(series_1.subspan(window_start, window_rows),
                                 series_2.subspan(window_start, window_rows), step, workspace);
  };
  const std::size_t n = johansen_sample_count(window_rows, step);
  if (n < kJohansenMinimumSamples || series_1.size() != series_2.size() ||
      window_start + window_rows > series_1.size()) {
    return exact();
  }
  const auto k = static_cast<std::size_t>(step);
  const std::size_t offset = window_start % k;
  if (phases_.size() < k) phases_.resize(k);
  Phase& phase = phases_[offset];
  // Samples are rows window_start + k, ..., window_start + n k.
  const std::uint64_t u_first = window_start / k + 1, u_last = u_first + n - 1;

  // Move the sums when few samples changed since this phase's last window;
  // rebuild them when this phase comes round often enough to pay for it (and
  // every few windows, so rounding cannot build up); else the exact test.
  const std::uint64_t budget = n / 4 + 2;
  bool ready = false;
  if (phase.valid && u_first >= phase.u_first && u_last >= phase.u_last && u_first <= phase.u_last) {
    const std::uint64_t moves = (u_first - phase.u_first) + (u_last - phase.u_last);
    if (moves <= budget && phase.updates + moves <= 4 * n + 64) {
      for (std::uint64_t u = phase.u_last + 1; u <= u_last; ++u) add_term(phase, u, 1.0, series_1, series_2, offset, k);
      for (std::uint64_t u = phase.u_first + 1; u <= u_first; ++u) {
        add_term(phase, u, -1.0, series_1, series_2, offset, k);
      }
      phase.u_first = u_first;
      phase.u_last = u_last;
      phase.updates += moves;
      ready = true;
    }
  }
  if (!ready && phase.seen && u_first >= phase.last_first && u_first - phase.last_first <= budget) {
    rebuild(phase, u_first, u_last, series_1, series_2, offset, k);
    ready = true;
  }
  phase.seen = true;
  phase.last_first = u_first;
  if (!ready) return exact();
  const JohansenResult result = from_sums(phase, series_1, series_2, offset, k);
  if (!result.computed) return exact();
  ++rolling_answers_;
  return result;
}

}  // namespace tarnwick::engine
