#include "tarnwick/rolling_johansen.hpp"

#include <algorithm>
#include <bit>
#include <climits>
#include <cstdint>
#include <cmath>

#include "tarnwick/double_double.hpp"

namespace tarnwick::engine {
namespace {

using Wide = __int128;
using dd::add;
using dd::div;
using dd::mul;
using dd::of;
using dd::sub;

// Values of one series within a factor 8 (exponents at most 2 apart) have
// images below 2^55 at the finest scale among them: products below 2^112,
// sums of up to kRollingJohansenMaxSamples of them well inside 2^127.
constexpr int kExponentSpan = 2;

// Sample numbers counted from a rebuild stay below this, so their products
// with images (below 2^57) and sums of those stay far inside 2^127.
constexpr std::uint64_t kLargestSampleNumber = std::uint64_t{1} << 40;

// Finite, non-zero and of a sane magnitude (so the scales' powers of two and
// the sums' values stay normal numbers).
bool usable(double value) {
  const double magnitude = std::fabs(value);
  return magnitude >= 0x1p-300 && magnitude <= 0x1p300;
}

// 2^e for a normal exponent, built from its bits.
double power_of_two(int e) { return std::bit_cast<double>(static_cast<std::uint64_t>(1023 + e) << 52); }

// The binary exponent of a normal number (every usable value is one).
int exponent_of(double value) {
  return static_cast<int>((std::bit_cast<std::uint64_t>(value) >> 52) & 0x7ff) - 1023;
}

// The binary exponents of some usable values, and the scale at which each
// has an exact image when they fit (span at most kExponentSpan).
struct ExponentRange {
  int lowest = INT_MAX, highest = INT_MIN;

  void include(double value) {
    const int e = exponent_of(value);
    lowest = std::min(lowest, e);
    highest = std::max(highest, e);
  }
  bool empty() const { return lowest == INT_MAX; }
  bool fits() const { return empty() || highest - lowest <= kExponentSpan; }
  int scale() const { return empty() ? 0 : 52 - lowest; }  // the finest value's last bit
};

// value * 2^scale, a whole number below 2^55 for the scales used.
std::int64_t image_of(double value, double power) { return static_cast<std::int64_t>(value * power); }

using Magnitude = unsigned __int128;

// The leading 53 bits of x as a double (exact), and what is left below them.
double leading_bits(Magnitude x, Magnitude& rest) {
  if ((x >> 53) == 0) {
    rest = 0;
    return static_cast<double>(static_cast<std::uint64_t>(x));
  }
  const auto high = static_cast<std::uint64_t>(x >> 64);
  const int bits = high != 0 ? 128 - std::countl_zero(high) : 64 - std::countl_zero(static_cast<std::uint64_t>(x));
  const int shift = bits - 53;
  const auto top = static_cast<std::uint64_t>(x >> shift);
  rest = x - (static_cast<Magnitude>(top) << shift);
  return static_cast<double>(top) * power_of_two(shift);
}

// A sum of images at 2^scale (unit = 2^-scale) as a double-double of the
// value it stands for: its leading 53 bits, then the next 53. That depends
// on the value only (scaling by powers of two shifts the same bits), so sums
// of the same samples at another scale give the same double-double.
DoubleDouble value_of(Wide sum, double unit) {
  const bool negative = sum < 0;
  const Magnitude magnitude = negative ? -static_cast<Magnitude>(sum) : static_cast<Magnitude>(sum);
  Magnitude rest = 0, dropped = 0;
  const double hi = leading_bits(magnitude, rest);
  const double lo = leading_bits(rest, dropped);
  return negative ? DoubleDouble{-hi * unit, -lo * unit} : DoubleDouble{hi * unit, lo * unit};
}

template <bool kAdd>
void put(Wide& sum, Wide term) {
  if constexpr (kAdd) {
    sum += term;
  } else {
    sum -= term;
  }
}

template <bool kAdd>
void put_pair(PairSums& s, std::int64_t x, std::int64_t y, std::int64_t j) {
  put<kAdd>(s.x, x);
  put<kAdd>(s.y, y);
  put<kAdd>(s.xx, static_cast<Wide>(x) * x);
  put<kAdd>(s.xy, static_cast<Wide>(x) * y);
  put<kAdd>(s.yy, static_cast<Wide>(y) * y);
  put<kAdd>(s.jx, static_cast<Wide>(j) * x);
  put<kAdd>(s.jy, static_cast<Wide>(j) * y);
}

// Adds (or takes out) the term of one sample: its images a, b, those of its
// predecessor, and its sample number j.
template <bool kAdd>
void accumulate(WindowSums& s, std::int64_t a, std::int64_t previous_a, std::int64_t b, std::int64_t previous_b,
                std::int64_t j) {
  const std::int64_t da = a - previous_a, db = b - previous_b;
  put_pair<kAdd>(s.levels, a, b, j);
  put_pair<kAdd>(s.diffs, da, db, j);
  put<kAdd>(s.ada, static_cast<Wide>(a) * da);
  put<kAdd>(s.adb, static_cast<Wide>(a) * db);
  put<kAdd>(s.bda, static_cast<Wide>(b) * da);
  put<kAdd>(s.bdb, static_cast<Wide>(b) * db);
}

// The scale at which every sample of a window has an exact image, or false
// when a sample is not finite, is zero, or the samples span too many binades.
bool common_scale(std::span<const double> window, std::size_t step, std::size_t samples, int& scale) {
  ExponentRange range;
  for (std::size_t j = 1; j <= samples; ++j) {
    const double v = window[j * step];
    if (!usable(v)) return false;
    range.include(v);
  }
  if (!range.fits()) return false;
  scale = range.scale();
  return true;
}

}  // namespace

JohansenCountTerms JohansenCountTerms::of_periods(std::int64_t m) {
  JohansenCountTerms terms;
  const std::int64_t samples = m + 1;
  terms.periods = m;
  terms.per_period = div(of(1.0), of(static_cast<double>(m)));
  // Sample numbers j = 0 .. m; the later samples 1 .. m. Centred sums of
  // squares of k consecutive integers are k (k^2 - 1) / 12, multiples of 1/2.
  terms.per_jj_all = div(of(1.0), of(static_cast<double>(samples * (samples * samples - 1) / 6) / 2.0));
  terms.jj_later = of(static_cast<double>(m * (m * m - 1) / 6) / 2.0);
  return terms;
}

void FixedPointSeries::assign(std::span<const double> values) {
  ExponentRange range;
  usable.resize(values.size());
  for (std::size_t i = 0; i < values.size(); ++i) {
    usable[i] = engine::usable(values[i]) ? 1 : 0;
    if (usable[i] != 0) range.include(values[i]);
  }
  fits = range.fits();
  scale = range.scale();
  images.assign(values.size(), 0);
  if (!fits) return;
  const double power = power_of_two(scale);
  for (std::size_t i = 0; i < values.size(); ++i) {
    if (usable[i] != 0) images[i] = image_of(values[i], power);
  }
}

JohansenResult johansen_from_sums(const WindowSums& s, const JohansenCountTerms& terms) {
  const double u1 = power_of_two(-s.scale_1), u2 = power_of_two(-s.scale_2);
  const double u11 = u1 * u1, u12 = u1 * u2, u22 = u2 * u2;
  const std::int64_t m = s.periods;  // levels e[1:] and diff(e)
  const std::int64_t samples = m + 1;
  const DoubleDouble per_period = terms.per_period, jj_later = terms.jj_later;
  const PairSums& levels = s.levels;
  const PairSums& diffs = s.diffs;
  const DoubleDouble a = value_of(levels.x, u1), b = value_of(levels.y, u2);
  const DoubleDouble aa = value_of(levels.xx, u11), ab = value_of(levels.xy, u12), bb = value_of(levels.yy, u22);
  const DoubleDouble ja = value_of(levels.jx, u1), jb = value_of(levels.jy, u2);
  const DoubleDouble da = value_of(diffs.x, u1), db = value_of(diffs.y, u2);
  const DoubleDouble dada = value_of(diffs.xx, u11), dadb = value_of(diffs.xy, u12), dbdb = value_of(diffs.yy, u22);
  const DoubleDouble ada = value_of(s.ada, u11), adb = value_of(s.adb, u12);
  const DoubleDouble bda = value_of(s.bda, u12), bdb = value_of(s.bdb, u22);
  const DoubleDouble jda = value_of(diffs.jx, u1), jdb = value_of(diffs.jy, u2);
  const double a0 = static_cast<double>(s.a0) * u1, b0 = static_cast<double>(s.b0) * u2;

  // Means over the later samples j = 1 .. m (of j itself: (m + 1) / 2, and
  // m / 2 over all samples j = 0 .. m, both exact).
  const double mean_j = 0.5 * static_cast<double>(m + 1), mean_j_all = 0.5 * static_cast<double>(m);
  const DoubleDouble mean_b = mul(b, per_period);
  const DoubleDouble mean_da = mul(da, per_period), mean_db = mul(db, per_period);
  // Centred cross sum: sum xy - (sum x)(mean y).
  auto centred = [](DoubleDouble xy, DoubleDouble x, DoubleDouble mean_y) { return sub(xy, mul(x, mean_y)); };
  auto centred_j = [](DoubleDouble jx, double mean, DoubleDouble x) { return sub(jx, dd::mul_double(x, mean)); };

  // Detrend over all samples: the least-squares slope on the sample number
  // (sample 0 adds nothing to the j-weighted sums).
  const DoubleDouble slope_a = mul(centred_j(ja, mean_j_all, add(a, of(a0))), terms.per_jj_all);
  const DoubleDouble slope_b = mul(centred_j(jb, mean_j_all, add(b, of(b0))), terms.per_jj_all);

  // Levels e[1:] demeaned: covariances of (y - slope j) over the later samples.
  const DoubleDouble ja_later = centred_j(ja, mean_j, a), jb_later = centred_j(jb, mean_j, b);
  const DoubleDouble aa_later = sub(aa, mul(mul(a, a), per_period));
  const DoubleDouble slope_a_ja = mul(slope_a, ja_later), slope_b_jb = mul(slope_b, jb_later);
  const DoubleDouble l11 = add(sub(aa_later, add(slope_a_ja, slope_a_ja)), mul(mul(slope_a, slope_a), jj_later));
  const DoubleDouble l22 = add(sub(centred(bb, b, mean_b), add(slope_b_jb, slope_b_jb)),
                               mul(mul(slope_b, slope_b), jj_later));
  const DoubleDouble l12 = add(sub(sub(centred(ab, a, mean_b), mul(slope_b, ja_later)), mul(slope_a, jb_later)),
                               mul(mul(slope_a, slope_b), jj_later));

  // Not a straight line for sure: these levels' squares are at most the
  // detrend's squared residuals, so their mean exceeding the exact test's
  // flatness bound squared (against the sum of squares, at least the largest
  // value squared) rules it out. Otherwise the exact test decides.
  const double bound = 4.0 * kJohansenFlatResidual * kJohansenFlatResidual * static_cast<double>(samples);
  if (!(l11.value() > bound * (aa.value() + a0 * a0)) || !(l22.value() > bound * (bb.value() + b0 * b0))) return {};

  // Differences diff(e) demeaned: the slope is a constant there and drops out.
  const DoubleDouble d11 = centred(dada, da, mean_da);
  const DoubleDouble d12 = centred(dadb, da, mean_db);
  const DoubleDouble d22 = centred(dbdb, db, mean_db);
  const DoubleDouble jda_later = centred_j(jda, mean_j, da), jdb_later = centred_j(jdb, mean_j, db);
  CrossMoments cross;
  cross.c11 = sub(centred(ada, a, mean_da), mul(slope_a, jda_later)).value();
  cross.c12 = sub(centred(adb, a, mean_db), mul(slope_a, jdb_later)).value();
  cross.c21 = sub(centred(bda, b, mean_da), mul(slope_b, jda_later)).value();
  cross.c22 = sub(centred(bdb, b, mean_db), mul(slope_b, jdb_later)).value();

  if (!(l11.value() > 0.0) || !(l22.value() > 0.0) || !(d11.value() > 0.0) || !(d22.value() > 0.0)) return {};
  const DoubleDouble levels_det = sub(mul(l11, l22), mul(l12, l12));
  const DoubleDouble diffs_det = sub(mul(d11, d22), mul(d12, d12));
  // Where the exact test takes its other route, it answers.
  if (!(levels_det.value() >= kJohansenWellConditioned * mul(l11, l22).value()) ||
      !(diffs_det.value() >= kJohansenWellConditioned * mul(d11, d22).value())) {
    return {};
  }
  // The thin QR's R from the moments, its last entry from the determinant
  // (no cancellation left in double).
  auto triangle = [](DoubleDouble xx, DoubleDouble xy, DoubleDouble det) {
    Triangle t;
    t.r11 = std::sqrt(xx.value());
    t.r12 = xy.value() / t.r11;
    t.r22 = std::sqrt(det.value() / xx.value());
    return t;
  };
  const JohansenResult result = johansen_from_triangles(triangle(l11, l12, levels_det),
                                                        triangle(d11, d12, diffs_det), cross,
                                                        static_cast<std::size_t>(m));
  if (!result.computed) return {};
  const bool near_trace =
      std::fabs(result.trace_statistic - kJohansenTrace90) <= kJohansenVerdictMargin * kJohansenTrace90;
  const bool near_max_eigen =
      std::fabs(result.max_eigen_statistic - kJohansenMaxEigen90) <= kJohansenVerdictMargin * kJohansenMaxEigen90;
  if (near_trace || near_max_eigen) return {};
  return result;
}

JohansenResult johansen_of_window(std::span<const double> window_1, std::span<const double> window_2,
                                  std::int64_t step, JohansenWorkspace& workspace) {
  const std::size_t n = window_1.size() == window_2.size() ? johansen_sample_count(window_1.size(), step) : 0;
  WindowSums sums;
  if (n >= kJohansenMinimumSamples && n <= kRollingJohansenMaxSamples) {
    const auto k = static_cast<std::size_t>(step);
    if (common_scale(window_1, k, n, sums.scale_1) && common_scale(window_2, k, n, sums.scale_2)) {
      const double power_1 = power_of_two(sums.scale_1), power_2 = power_of_two(sums.scale_2);
      sums.a0 = image_of(window_1[k], power_1);
      sums.b0 = image_of(window_2[k], power_2);
      sums.periods = static_cast<std::int64_t>(n - 1);
      std::int64_t previous_a = sums.a0, previous_b = sums.b0;
      for (std::size_t j = 1; j < n; ++j) {
        const std::int64_t a = image_of(window_1[(j + 1) * k], power_1), b = image_of(window_2[(j + 1) * k], power_2);
        accumulate<true>(sums, a, previous_a, b, previous_b, static_cast<std::int64_t>(j));
        previous_a = a;
        previous_b = b;
      }
      const JohansenResult result = johansen_from_sums(sums, JohansenCountTerms::of_periods(sums.periods));
      if (result.computed) return result;
    }
  }
  return johansen_hedge_ratios(window_1, window_2, step, workspace);
}

JohansenResult RollingJohansen::estimate(const FixedPointSeries& images_1, const FixedPointSeries& images_2,
                                         std::span<const double> series_1, std::span<const double> series_2,
                                         std::size_t window_start, std::size_t window_rows, std::int64_t step,
                                         JohansenWorkspace& workspace) {
  const auto window_1 = series_1.subspan(window_start, window_rows);
  const auto window_2 = series_2.subspan(window_start, window_rows);
  const std::size_t n = johansen_sample_count(window_rows, step);
  if (n < kJohansenMinimumSamples || n > kRollingJohansenMaxSamples || !images_1.fits || !images_2.fits) {
    return johansen_of_window(window_1, window_2, step, workspace);
  }
  const auto k = static_cast<std::size_t>(step);
  const std::size_t offset = window_start % k;
  if (phases_.size() < k) phases_.resize(k);
  Phase& phase = phases_[offset];
  // Samples are rows window_start + k, ..., window_start + n k.
  const std::uint64_t u_first = window_start / k + 1, u_last = u_first + n - 1;

  const auto& a = images_1.images;
  const auto& b = images_2.images;
  auto term = [&]<bool kAdd>(std::uint64_t u) {
    const std::size_t row = offset + u * k, previous = row - k;
    if ((images_1.usable[row] & images_1.usable[previous] & images_2.usable[row] & images_2.usable[previous]) == 0) {
      phase.unusable += kAdd ? 1 : -1;
      return;
    }
    accumulate<kAdd>(phase.sums, a[row], a[previous], b[row], b[previous], static_cast<std::int64_t>(u - phase.base));
  };
  // Move the sums when that takes no more terms than a rebuild (exact sums
  // never drift, so nothing else calls for one), else rebuild them.
  const bool movable = phase.valid && u_first >= phase.u_first && u_last >= phase.u_last &&
                       (u_first - phase.u_first) + (u_last - phase.u_last) <= n &&
                       u_last - phase.base <= kLargestSampleNumber;
  if (movable) {
    for (std::uint64_t u = phase.u_first + 1; u <= u_first; ++u) term.template operator()<false>(u);
    for (std::uint64_t u = phase.u_last + 1; u <= u_last; ++u) term.template operator()<true>(u);
    ++moved_answers_;
  } else {
    phase = Phase{};
    phase.base = u_first;
    for (std::uint64_t u = u_first + 1; u <= u_last; ++u) term.template operator()<true>(u);
    phase.valid = true;
  }
  phase.u_first = u_first;
  phase.u_last = u_last;

  const std::size_t first_row = offset + u_first * k;
  if (phase.unusable == 0 && images_1.usable[first_row] != 0 && images_2.usable[first_row] != 0) {
    // The same sums with the sample number counted from the first sample.
    WindowSums sums = phase.sums;
    const auto shift = static_cast<Wide>(u_first - phase.base);
    for (PairSums* pair : {&sums.levels, &sums.diffs}) {
      pair->jx -= shift * pair->x;
      pair->jy -= shift * pair->y;
    }
    sums.a0 = a[first_row];
    sums.b0 = b[first_row];
    sums.periods = static_cast<std::int64_t>(n - 1);
    sums.scale_1 = images_1.scale;
    sums.scale_2 = images_2.scale;
    if (terms_.periods != sums.periods) terms_ = JohansenCountTerms::of_periods(sums.periods);
    const JohansenResult result = johansen_from_sums(sums, terms_);
    if (result.computed) return result;
  }
  return johansen_hedge_ratios(window_1, window_2, step, workspace);
}

}  // namespace tarnwick::engine
