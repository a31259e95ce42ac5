#include "tarnwick/numeric.hpp"

#include <cmath>
#include <limits>

namespace tarnwick::engine {
namespace {

constexpr std::size_t kBlock = 128;  // numpy's PW_BLOCKSIZE

// Two lanes of the eight accumulators: lane-wise adds keep each accumulator's
// order, so the sums are numpy's bit for bit.
using Pair = double __attribute__((vector_size(16)));

// Mirrors numpy/_core/src/umath/loops_utils.h.src, pairwise_sum_DOUBLE, over
// the terms term(0) .. term(n - 1) (the values, or squared deviations that
// numpy would first write to a temporary).
template <typename Term>
double pairwise_block(const Term& term, std::size_t begin, std::size_t n) {
  if (n < 8) {
    double res = 0.0;
    for (std::size_t i = 0; i < n; ++i) res += term(begin + i);
    return res;
  }
  if (n <= kBlock) {
    auto pair_at = [&](std::size_t i) { return Pair{term(begin + i), term(begin + i + 1)}; };
    Pair r0 = pair_at(0), r1 = pair_at(2), r2 = pair_at(4), r3 = pair_at(6);
    std::size_t i = 8;
    for (; i < n - (n % 8); i += 8) {
      r0 += pair_at(i);
      r1 += pair_at(i + 2);
      r2 += pair_at(i + 4);
      r3 += pair_at(i + 6);
    }
    double res = ((r0[0] + r0[1]) + (r1[0] + r1[1])) + ((r2[0] + r2[1]) + (r3[0] + r3[1]));
    for (; i < n; ++i) res += term(begin + i);
    return res;
  }
  std::size_t n2 = n / 2;
  n2 -= n2 % 8;
  return pairwise_block(term, begin, n2) + pairwise_block(term, begin + n2, n - n2);
}

}  // namespace

double pairwise_sum(std::span<const double> values) {
  // The reduction starts from add's identity, so an all -0.0 input gives +0.0
  // as numpy does.
  const double* data = values.data();
  return 0.0 + pairwise_block([data](std::size_t i) { return data[i]; }, 0, values.size());
}

double mean(std::span<const double> values) {
  if (values.empty()) return std::numeric_limits<double>::quiet_NaN();
  return pairwise_sum(values) / static_cast<double>(values.size());
}

double population_std_about(std::span<const double> values, double mean_value) {
  const std::size_t n = values.size();
  if (n == 0) return std::numeric_limits<double>::quiet_NaN();
  // numpy squares the deviations into a temporary and sums it pairwise; the
  // squares are formed where the sum reads them, in the same order.
  const double* data = values.data();
  auto square = [data, mean_value](std::size_t i) {
    const double d = data[i] - mean_value;
    return d * d;
  };
  const double total = 0.0 + pairwise_block(square, 0, n);
  return std::sqrt(total / static_cast<double>(n));
}

double population_std(std::span<const double> values) {
  return population_std_about(values, mean(values));
}

}  // namespace tarnwick::engine
