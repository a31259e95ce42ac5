// The Johansen test of one pair as its window moves through a walk, at a cost
// independent of the window. The detrend on linspace(-1, 1, n) is a least
// squares on the sample number, so every moment the test reads follows from
// sums over the window of the samples, their differences, their products and
// their products with the sample number. Those sums are kept exactly, in
// 128-bit integers over fixed-point images of the samples, so they are the
// same whichever way a window was reached (moved to, rebuilt, or taken alone
// by a live step), and the test read from them is a function of the window
// only. The moments are then formed in double-double arithmetic.
//
// The answer: the test from the sums when every sample is finite, non-zero
// and of a sane magnitude, each series' samples lie within a factor 8 of each
// other in magnitude (so their images fit), and the sums leave no doubt
// (neither block close to collinear, neither series close to a straight line,
// neither statistic within kJohansenVerdictMargin of its critical value);
// otherwise johansen_hedge_ratios on the window. Both agree to rounding.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "tarnwick/coint.hpp"
#include "tarnwick/double_double.hpp"

namespace tarnwick::engine {

// Relative distance of a statistic from its critical value within which the
// exact test decides the verdict.
inline constexpr double kJohansenVerdictMargin = 1e-7;

// Windows of more samples are tested directly (the sums' headroom).
inline constexpr std::size_t kRollingJohansenMaxSamples = 8192;

// Fixed-point images y * 2^scale of one security's log closes over a walk,
// when every finite non-zero value fits one scale (else `fits` is false and
// each window is imaged on its own).
struct FixedPointSeries {
  std::vector<std::int64_t> images;
  std::vector<std::uint8_t> usable;  // finite, non-zero, within 2^-300 .. 2^300 in magnitude
  int scale = 0;
  bool fits = false;

  void assign(std::span<const double> values);
};

// Sums over samples j = 1 .. m of two series x, y (the images of both log
// closes, or of their differences from the sample before): of x, y, their
// squares and product, and their products with the sample number j.
struct PairSums {
  __int128 x = 0, y = 0, xx = 0, xy = 0, yy = 0, jx = 0, jy = 0;
};

// The exact sums of one window: over samples j = 1 .. m (each with its
// predecessor) of the images A, B and of their differences dA, dB, the cross
// products of images and differences, and the first sample's images a0, b0.
struct WindowSums {
  PairSums levels, diffs;
  __int128 ada = 0, adb = 0, bda = 0, bdb = 0;
  std::int64_t a0 = 0, b0 = 0;
  std::int64_t periods = 0;  // m
  int scale_1 = 0, scale_2 = 0;
};

// What the test reads of the sample count alone (m periods, m + 1 samples).
struct JohansenCountTerms {
  std::int64_t periods = -1;
  DoubleDouble per_period, per_jj_all, jj_later;  // 1 / m, 1 / centred sum of j^2 over 0..m, that over 1..m

  static JohansenCountTerms of_periods(std::int64_t m);
};

// The test on one window read from its sums (terms of its sums' periods):
// computed == false where the exact test must answer.
JohansenResult johansen_from_sums(const WindowSums& sums, const JohansenCountTerms& terms);

// The test of johansen_hedge_ratios(window_1, window_2, step) as described
// above, for a window taken alone (O(window)).
JohansenResult johansen_of_window(std::span<const double> window_1, std::span<const double> window_2,
                                  std::int64_t step, JohansenWorkspace& workspace);

class RollingJohansen {
 public:
  // johansen_of_window on rows [window_start, + window_rows) of both walk
  // series, moving the sums when both securities' images fit one scale.
  JohansenResult estimate(const FixedPointSeries& images_1, const FixedPointSeries& images_2,
                          std::span<const double> series_1, std::span<const double> series_2,
                          std::size_t window_start, std::size_t window_rows, std::int64_t step,
                          JohansenWorkspace& workspace);

  // Forgets every sum (new series).
  void reset() { phases_.clear(); }

  // Windows answered from moved sums, for tests and benchmarks.
  std::uint64_t moved_answers() const { return moved_answers_; }

 private:
  // The sums of one sampling phase (window_start modulo step): samples are
  // rows phase + u * step; the sums hold samples u_first + 1 .. u_last, with
  // the sample number counted from `base`.
  struct Phase {
    bool valid = false;
    std::uint64_t u_first = 0, u_last = 0, base = 0;
    std::int64_t unusable = 0;
    WindowSums sums;
  };

  std::vector<Phase> phases_;
  JohansenCountTerms terms_;
  std::uint64_t moved_answers_ = 0;
};

}  // namespace tarnwick::engine
