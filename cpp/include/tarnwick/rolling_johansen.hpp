// The Johansen test of one pair as its window moves through a walk, at a cost
// independent of the window: the detrend on linspace(-1, 1, n) is a least
// squares on the sample number, so every moment the test reads is a function
// of running sums of the samples, their differences and their products with
// the sample number. The sums are kept in double-double arithmetic, updated
// as samples enter and leave, and rebuilt from the samples every few windows.
// Wherever the answer could differ from johansen_hedge_ratios (a degenerate
// window, ill-conditioned blocks, a statistic within rounding of its critical
// value) that exact test answers instead.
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

class RollingJohansen {
 public:
  // What johansen_hedge_ratios(series_1[window_start, + window_rows),
  // series_2[...], step) returns: the same verdict, hedge ratios within
  // rounding. series_1 and series_2 are the whole walk's rows of the two
  // securities and must stay the same between calls until reset().
  JohansenResult estimate(std::span<const double> series_1, std::span<const double> series_2,
                          std::size_t window_start, std::size_t window_rows, std::int64_t step,
                          JohansenWorkspace& workspace);

  // Forgets every running sum (new series).
  void reset();

  // Estimates answered from the running sums, for tests and benchmarks.
  std::uint64_t rolling_answers() const { return rolling_answers_; }
  std::uint64_t exact_answers() const { return exact_answers_; }

 private:
  // The running sums of one sampling phase (window_start modulo step): the
  // samples are rows phase + u * step; the sums hold the terms of samples
  // u_first + 1 .. u_last (each with its predecessor), products with the
  // sample number taken as u - base.
  struct Phase {
    bool valid = false;
    bool seen = false;
    std::uint64_t last_first = 0;  // u_first of the last estimate of this phase
    std::uint64_t u_first = 0, u_last = 0, base = 0;
    std::uint64_t updates = 0;  // terms added or removed since the last rebuild
    std::int64_t non_finite = 0;
    DoubleDouble a, b, aa, ab, bb, ua, ub;
    DoubleDouble da, db, dada, dadb, dbdb, ada, adb, bda, bdb, uda, udb;
  };

  void add_term(Phase& phase, std::uint64_t u, double sign, std::span<const double> s1, std::span<const double> s2,
                std::size_t offset, std::size_t step) const;
  void rebuild(Phase& phase, std::uint64_t u_first, std::uint64_t u_last, std::span<const double> s1,
               std::span<const double> s2, std::size_t offset, std::size_t step) const;
  // The test from the sums; computed == false when the exact test must answer.
  JohansenResult from_sums(const Phase& phase, std::span<const double> s1, std::span<const double> s2,
                           std::size_t offset, std::size_t step) const;

  std::vector<Phase> phases_;
  std::uint64_t rolling_answers_ = 0;
  std::uint64_t exact_answers_ = 0;
};

}  // namespace tarnwick::engine
