// Reductions that reproduce numpy's float64 results bit for bit.
#pragma once

#include <cstddef>
#include <span>

namespace tarnwick::engine {

// numpy.add.reduce over a contiguous float64 run (numpy's pairwise_sum):
// below 8 elements a plain loop, up to 128 eight interleaved accumulators
// combined as ((r0+r1)+(r2+r3))+((r4+r5)+(r6+r7)) followed by the tail in
// order, above 128 a split at n/2 rounded down to a multiple of 8.
double pairwise_sum(std::span<const double> values);

// numpy.mean: the pairwise sum divided by the count (NaN for no values).
double mean(std::span<const double> values);

// numpy.std with ddof=0: two passes, the pairwise sum of squared deviations
// from numpy.mean divided by the count, then the square root.
double population_std(std::span<const double> values);

// Same as population_std when the caller already holds numpy.mean(values).
double population_std_about(std::span<const double> values, double mean_value);

}  // namespace tarnwick::engine
