// Seeded bootstrap of daily returns, drawing exactly what
// sklearn.utils.resample(returns, random_state=seed) draws.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace tarnwick::engine {

// Indices of numpy's legacy RandomState(seed).randint(0, n, size=n) (what
// resample draws): the 32-bit Mersenne Twister seeded by init_genrand, each
// index a masked rejection draw, nothing drawn when n == 1.
void legacy_randint_indices(std::uint32_t seed, std::span<std::int64_t> indices);

// One round: sample[i] = returns[index i] and path = cumprod(1 + sample),
// multiplied left to right like numpy.cumprod. Both spans hold returns.size().
void bootstrap_round(std::span<const double> returns, std::uint32_t seed, std::span<double> sample,
                     std::span<double> path);

// End value of every round k (seed first_seed + k) without keeping the paths,
// the rounds split over up to `threads` threads (the same values for any
// count). returns must not be empty.
void bootstrap_end_values(std::span<const double> returns, std::uint32_t first_seed, std::span<double> end_values,
                          std::size_t threads = 1);

// numpy.percentile(values, percent) with the default "linear" method, exact.
// values must not be empty; percent within [0, 100].
double percentile_linear(std::span<const double> values, double percent);

// numpy.isclose(a, b, rtol=rtol, atol=atol) for two scalars.
bool isclose(double a, double b, double rtol, double atol);

// The first round whose end value is close to target (rtol = atol = 1e-3);
// when none is, the round whose end value is nearest (lowest round on ties).
// -1 when target is NaN or there are no rounds.
std::int64_t select_round(std::span<const double> end_values, double target);

struct PercentilePaths {
  std::vector<std::int64_t> rounds;  // per percentile: its round, or -1
  std::vector<double> samples;       // one row of n values per selected round
  std::vector<double> paths;         // the matching cumulative paths
};

// The whole bootstrap: `rounds` rounds seeded first_seed + k, the end value
// of each, then for each percentile its target and selected round, whose
// sample and path are regenerated from the seed. Memory O(rounds + n).
// The rounds run on up to `threads` threads, to the same result.
PercentilePaths bootstrap_percentile_paths(std::span<const double> returns, std::int64_t rounds,
                                           std::uint32_t first_seed, std::span<const double> percentiles,
                                           std::size_t threads = 1);

}  // namespace tarnwick::engine
