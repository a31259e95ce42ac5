#include "tarnwick/sample_uniqueness.hpp"

#include <algorithm>
#include <limits>
#include <stdexcept>
#include <vector>

#include "tarnwick/double_double.hpp"

namespace tarnwick::engine {
namespace {

// The span sum is a difference of two prefix sums, and in plain doubles that
// difference loses up to log10(bars) digits when the prefix is large and the
// span short: the prefixes are carried as double-doubles.
DoubleDouble add(DoubleDouble total, double x) {
  const DoubleDouble sum = dd::two_sum(total.hi, x);
  return dd::two_sum(sum.hi, sum.lo + total.lo);
}

double difference(DoubleDouble upper, DoubleDouble lower) {
  const DoubleDouble sum = dd::two_sum(upper.hi, -lower.hi);
  return sum.hi + (sum.lo + (upper.lo - lower.lo));
}

struct Span {
  std::size_t first;  // first bar at or after the start
  std::size_t last;   // one past the last bar at or before the end
  bool empty() const { return last <= first; }
};

Span span_of(std::span<const std::int64_t> bar_times, std::int64_t start, std::int64_t end) {
  // Label slicing on a monotonic index: searchsorted left for the start,
  // right for the end.
  const auto first = std::lower_bound(bar_times.begin(), bar_times.end(), start) - bar_times.begin();
  const auto last = std::upper_bound(bar_times.begin(), bar_times.end(), end) - bar_times.begin();
  return {static_cast<std::size_t>(first), static_cast<std::size_t>(last)};
}

}  // namespace

std::int64_t average_uniqueness(std::span<const std::int64_t> bar_times, std::span<const std::int64_t> starts,
                                std::span<const std::int64_t> ends, std::span<double> out_uniqueness) {
  if (ends.size() < starts.size()) throw std::invalid_argument("fewer sample ends than sample starts");
  if (out_uniqueness.size() != starts.size()) throw std::invalid_argument("one uniqueness per sample start");
  const std::size_t bars = bar_times.size();
  const std::size_t samples = starts.size();

  std::vector<Span> spans(samples);
  // Concurrency by a difference array: +1 where a span begins, -1 after it ends.
  std::vector<std::int64_t> concurrency_change(bars + 1, 0);
  for (std::size_t i = 0; i < samples; ++i) {
    spans[i] = span_of(bar_times, starts[i], ends[i]);
    if (spans[i].empty()) continue;
    concurrency_change[spans[i].first] += 1;
    concurrency_change[spans[i].last] -= 1;
  }

  // Prefix sums of 1 / concurrency; a bar no span covers adds nothing.
  std::vector<DoubleDouble> prefix(bars + 1);
  std::int64_t concurrency = 0;
  for (std::size_t t = 0; t < bars; ++t) {
    concurrency += concurrency_change[t];
    prefix[t + 1] = concurrency > 0 ? add(prefix[t], 1.0 / static_cast<double>(concurrency)) : prefix[t];
  }

  std::int64_t first_empty = -1;
  for (std::size_t i = 0; i < samples; ++i) {
    const Span span = spans[i];
    if (span.empty()) {
      out_uniqueness[i] = std::numeric_limits<double>::quiet_NaN();
      if (first_empty < 0) first_empty = static_cast<std::int64_t>(i);
      continue;
    }
    const double bars_in_span = static_cast<double>(span.last - span.first);
    out_uniqueness[i] = difference(prefix[span.last], prefix[span.first]) / bars_in_span;
  }
  return first_empty;
}

}  // namespace tarnwick::engine
