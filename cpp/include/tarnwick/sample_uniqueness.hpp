// Average uniqueness of overlapping labelled samples (López de Prado, Advances
// in Financial Machine Learning, 2018, ch. 4.4): the concurrency of a bar is the
// number of samples whose span [start, end] covers it, and a sample's average
// uniqueness is the mean of 1 / concurrency over the bars of its own span.
//
// Reproduces the pandas formulation on a bar-time index in non-decreasing
// order: `concurrency.loc[start:end] += 1` for every sample, then
// `(1 / concurrency.loc[start:end]).mean()`. Both bounds are included and need
// not be bar times; repeated bar times are all selected. Times are int64 on
// one basis (nanoseconds since the epoch, or plain integers).
#pragma once

#include <cstdint>
#include <span>

namespace tarnwick::engine {

// Writes each sample's average uniqueness to out_uniqueness (one value per
// start; ends beyond the starts are not read). A sample whose span holds no bar
// gets NaN, the mean of nothing. Returns the position of the first such sample,
// or -1 when every span holds a bar. O(bars + samples log bars).
// Throws std::invalid_argument when there are fewer ends than starts or the
// output is not one value per start.
std::int64_t average_uniqueness(std::span<const std::int64_t> bar_times, std::span<const std::int64_t> starts,
                                std::span<const std::int64_t> ends, std::span<double> out_uniqueness);

}  // namespace tarnwick::engine
