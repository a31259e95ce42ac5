#include "tarnwick/numeric.hpp"

#include <cmath>
#include <limits>

namespace tarnwick::engine {
namespace {

constexpr std::size_t kBlock = 128;  // numpy's PW_BLOCKSIZE

// Mirrors numpy/_core/src/umath/loops_utils.h.src, pairwise_sum_DOUBLE.
double pairwise_block(const double* a, std::size_t n) {
  if (n < 8) {
    double res = 0.0;
    for (std::size_t i = 0; i < n; ++i) res += a[i];
    return res;
  }
  if (n <= kBlock) {
    double r[8];
    for (std::size_t j = 0; j < 8; ++j) r[j] = a[j];
    std::size_t i = 8;
    for (; i < n - (n % 8); i += 8) {
      for (std::size_t j = 0; j < 8; ++j) r[j] += a[i + j];
    }
    double res = ((r[0] + r[1]) + (r[2] + r[3])) + ((r[4] + r[5]) + (r[6] + r[7]));
    for (; i < n; ++i) res += a[i];
    return res;
  }
  std::size_t n2 = n / 2;
  n2 -= n2 % 8;
  return pairwise_block(a, n2) + pairwise_block(a + n2, n - n2);
}

}  // namespace

double pairwise_sum(std::span<const double> values) {
  // The reduction starts from add's identity, so an all -0.0 input gives +0.0
  // as numpy does.
  return 0.0 + pairwise_block(values.data(), values.size());
}

double mean(std::span<const double> values) {
  if (values.empty()) return std::numeric_limits<double>::quiet_NaN();
  return pairwise_sum(values) / static_cast<double>(values.size());
}

double population_std_about(std::span<const double> values, double mean_value) {
  const std::size_t n = values.size();
  if (n == 0) return std::numeric_limits<double>::quiet_NaN();
  // numpy squares in a temporary array and sums it pairwise; blocks of 128
  // keep that order without allocating.
  double squares[kBlock];
  auto sum_squares = [&](auto&& self, std::size_t begin, std::size_t count) -> double {
    if (count <= kBlock) {
      for (std::size_t i = 0; i < count; ++i) {
        const double d = values[begin + i] - mean_value;
        squares[i] = d * d;
      }
      return pairwise_block(squares, count);
    }
    std::size_t n2 = count / 2;
    n2 -= n2 % 8;
    return self(self, begin, n2) + self(self, begin + n2, count - n2);
  };
  const double total = 0.0 + sum_squares(sum_squares, 0, n);
  return std::sqrt(total / static_cast<double>(n));
}

double population_std(std::span<const double> values) {
  return population_std_about(values, mean(values));
}

}  // namespace tarnwick::engine
