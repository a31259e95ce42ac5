#include "tarnwick/bootstrap.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <stdexcept>

namespace tarnwick::engine {
namespace {

// The smallest 2^b - 1 that covers max (numpy's gen_mask).
std::uint32_t gen_mask(std::uint32_t max) {
  std::uint32_t mask = max;
  mask |= mask >> 1;
  mask |= mask >> 2;
  mask |= mask >> 4;
  mask |= mask >> 8;
  mask |= mask >> 16;
  return mask;
}

// numpy's legacy MT19937 (init_genrand seeding, genrand_int32 output) with the
// state refreshed one word at a time as it is drawn, in the same in-place
// order as the usual whole-block twist: a round drawing a few hundred
// numbers pays for those words only.
class LazyMersenneTwister {
 public:
  explicit LazyMersenneTwister(std::uint32_t seed) {
    state_[0] = seed;
    for (std::uint32_t i = 1; i < kN; ++i) {
      state_[i] = 1812433253U * (state_[i - 1] ^ (state_[i - 1] >> 30)) + i;
    }
  }

  std::uint32_t next() {
    const std::uint32_t i = position_;
    const std::uint32_t after = i + 1 == kN ? 0 : i + 1;
    const std::uint32_t ahead = i + kM < kN ? i + kM : i + kM - kN;
    const std::uint32_t y = (state_[i] & kUpperMask) | (state_[after] & kLowerMask);
    state_[i] = state_[ahead] ^ (y >> 1) ^ ((y & 1U) ? kMatrixA : 0U);
    position_ = after;
    std::uint32_t out = state_[i];
    out ^= out >> 11;
    out ^= (out << 7) & 0x9d2c5680U;
    out ^= (out << 15) & 0xefc60000U;
    out ^= out >> 18;
    return out;
  }

 private:
  static constexpr std::uint32_t kN = 624;
  static constexpr std::uint32_t kM = 397;
  static constexpr std::uint32_t kMatrixA = 0x9908b0dfU;
  static constexpr std::uint32_t kUpperMask = 0x80000000U;
  static constexpr std::uint32_t kLowerMask = 0x7fffffffU;
  std::array<std::uint32_t, kN> state_;
  std::uint32_t position_ = 0;
};

template <typename Emit>
void draw_indices(std::uint32_t seed, std::size_t n, Emit&& emit) {
  if (n <= 1) {  // numpy returns the lower bound without drawing
    for (std::size_t i = 0; i < n; ++i) emit(i, 0);
    return;
  }
  if (n - 1 > std::numeric_limits<std::uint32_t>::max()) {
    throw std::invalid_argument("bootstrap supports at most 2**32 returns");
  }
  LazyMersenneTwister generator(seed);
  const auto rng = static_cast<std::uint32_t>(n - 1);
  const std::uint32_t mask = gen_mask(rng);
  for (std::size_t i = 0; i < n; ++i) {
    std::uint32_t value;
    do {
      value = generator.next() & mask;
    } while (value > rng);
    emit(i, value);
  }
}

}  // namespace

void legacy_randint_indices(std::uint32_t seed, std::span<std::int64_t> indices) {
  draw_indices(seed, indices.size(),
               [&](std::size_t i, std::uint32_t v) { indices[i] = static_cast<std::int64_t>(v); });
}

void bootstrap_round(std::span<const double> returns, std::uint32_t seed, std::span<double> sample,
                     std::span<double> path) {
  if (sample.size() != returns.size() || path.size() != returns.size()) {
    throw std::invalid_argument("sample and path must have one value per return");
  }
  double product = 1.0;
  draw_indices(seed, returns.size(), [&](std::size_t i, std::uint32_t v) {
    const double drawn = returns[v];
    sample[i] = drawn;
    const double growth = 1.0 + drawn;
    product = i == 0 ? growth : product * growth;
    path[i] = product;
  });
}

void bootstrap_end_values(std::span<const double> returns, std::uint32_t first_seed,
                          std::span<double> end_values) {
  if (returns.empty()) throw std::invalid_argument("bootstrap needs at least one return");
  // 1 + r once per return: the same rounding as numpy's 1 + sample.
  std::vector<double> growth(returns.size());
  for (std::size_t i = 0; i < returns.size(); ++i) growth[i] = 1.0 + returns[i];
  for (std::size_t k = 0; k < end_values.size(); ++k) {
    double product = 1.0;
    draw_indices(static_cast<std::uint32_t>(first_seed + k), returns.size(),
                 [&](std::size_t i, std::uint32_t v) { product = i == 0 ? growth[v] : product * growth[v]; });
    end_values[k] = product;
  }
}

double percentile_linear(std::span<const double> values, double percent) {
  if (values.empty()) throw std::invalid_argument("percentile of no values");
  if (!(percent >= 0.0 && percent <= 100.0)) {
    throw std::invalid_argument("Percentiles must be in the range [0, 100]");
  }
  for (double v : values) {
    if (std::isnan(v)) return std::numeric_limits<double>::quiet_NaN();
  }
  const std::size_t n = values.size();
  const double q = percent / 100.0;
  const double virtual_index = static_cast<double>(n - 1) * q;
  // numpy clamps indices at or beyond the last one to -1 and takes gamma
  // against that -1, so gamma is virtual_index + 1 there.
  std::size_t previous;
  std::size_t next;
  double gamma;
  if (virtual_index >= static_cast<double>(n - 1)) {
    previous = next = n - 1;
    gamma = virtual_index - (-1.0);
  } else {
    const double floor_index = std::floor(virtual_index);
    previous = static_cast<std::size_t>(floor_index);
    next = previous + 1;
    gamma = virtual_index - floor_index;
  }
  std::vector<double> sorted(values.begin(), values.end());
  std::nth_element(sorted.begin(), sorted.begin() + static_cast<std::ptrdiff_t>(previous), sorted.end());
  const double a = sorted[previous];
  double b = a;
  if (next != previous) b = *std::min_element(sorted.begin() + static_cast<std::ptrdiff_t>(next), sorted.end());
  // numpy's _lerp, including its second form for gamma >= 0.5.
  const double diff_b_a = b - a;
  if (gamma >= 0.5) return b - diff_b_a * (1.0 - gamma);
  return a + diff_b_a * gamma;
}

bool isclose(double a, double b, double rtol, double atol) {
  return (std::fabs(a - b) <= atol + rtol * std::fabs(b) && std::isfinite(b)) || a == b;
}

std::int64_t select_round(std::span<const double> end_values, double target) {
  if (std::isnan(target) || end_values.empty()) return -1;
  for (std::size_t k = 0; k < end_values.size(); ++k) {
    if (isclose(end_values[k], target, 1e-3, 1e-3)) return static_cast<std::int64_t>(k);
  }
  std::int64_t nearest = -1;
  double best = std::numeric_limits<double>::infinity();
  for (std::size_t k = 0; k < end_values.size(); ++k) {
    const double distance = std::fabs(end_values[k] - target);
    if (distance < best) {
      best = distance;
      nearest = static_cast<std::int64_t>(k);
    }
  }
  return nearest;
}

PercentilePaths bootstrap_percentile_paths(std::span<const double> returns, std::int64_t rounds,
                                           std::uint32_t first_seed, std::span<const double> percentiles) {
  if (rounds < 1) throw std::invalid_argument("bootstrap needs at least one round");
  if (static_cast<std::uint64_t>(first_seed) + static_cast<std::uint64_t>(rounds) - 1 >
      std::numeric_limits<std::uint32_t>::max()) {
    throw std::invalid_argument("bootstrap seeds must stay below 2**32");
  }
  for (double p : percentiles) {
    if (!(p >= 0.0 && p <= 100.0)) throw std::invalid_argument("Percentiles must be in the range [0, 100]");
  }
  std::vector<double> end_values(static_cast<std::size_t>(rounds));
  bootstrap_end_values(returns, first_seed, end_values);

  PercentilePaths result;
  const std::size_t n = returns.size();
  for (double p : percentiles) {
    const std::int64_t round = select_round(end_values, percentile_linear(end_values, p));
    result.rounds.push_back(round);
    if (round < 0) continue;
    const std::size_t offset = result.samples.size();
    result.samples.resize(offset + n);
    result.paths.resize(offset + n);
    bootstrap_round(returns, static_cast<std::uint32_t>(first_seed + static_cast<std::uint64_t>(round)),
                    std::span<double>(result.samples).subspan(offset, n),
                    std::span<double>(result.paths).subspan(offset, n));
  }
  return result;
}

}  // namespace tarnwick::engine
