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

// numpy's legacy MT19937: init_genrand seeding, genrand_int32 output.
class MersenneTwister {
 public:
  static constexpr std::size_t kN = 624;

  explicit MersenneTwister(std::uint32_t seed) {
    state_[0] = seed;
    for (std::uint32_t i = 1; i < kN; ++i) {
      state_[i] = 1812433253U * (state_[i - 1] ^ (state_[i - 1] >> 30)) + i;
    }
  }

  // The next kN outputs, all at once: the whole-block twist, then tempering.
  void next_block(std::array<std::uint32_t, kN>& out) {
    std::size_t k = 0;
    for (; k < kN - kM; ++k) state_[k] = twisted(state_[k + kM], state_[k], state_[k + 1]);
    for (; k < kN - 1; ++k) state_[k] = twisted(state_[k + kM - kN], state_[k], state_[k + 1]);
    state_[kN - 1] = twisted(state_[kM - 1], state_[kN - 1], state_[0]);
    for (std::size_t i = 0; i < kN; ++i) {
      std::uint32_t y = state_[i];
      y ^= y >> 11;
      y ^= (y << 7) & 0x9d2c5680U;
      y ^= (y << 15) & 0xefc60000U;
      y ^= y >> 18;
      out[i] = y;
    }
  }

 private:
  static constexpr std::size_t kM = 397;

  static std::uint32_t twisted(std::uint32_t ahead, std::uint32_t current, std::uint32_t after) {
    const std::uint32_t y = (current & 0x80000000U) | (after & 0x7fffffffU);
    return ahead ^ (y >> 1) ^ ((0U - (y & 1U)) & 0x9908b0dfU);
  }

  std::array<std::uint32_t, kN> state_;
};

// The indices of one round, in a buffer reused from round to round.
class IndexDrawer {
 public:
  explicit IndexDrawer(std::size_t n) : indices_(n) {
    if (n > 1 && n - 1 > std::numeric_limits<std::uint32_t>::max()) {
      throw std::invalid_argument("bootstrap supports at most 2**32 returns");
    }
  }

  // What RandomState(seed).randint(0, n, size=n) draws. Each index is the
  // first masked output not above n - 1; the rejected outputs are skipped
  // without a branch. n == 1 draws nothing (numpy returns the bound).
  std::span<const std::uint32_t> draw(std::uint32_t seed) {
    const std::size_t n = indices_.size();
    if (n <= 1) {
      std::fill(indices_.begin(), indices_.end(), 0U);
      return indices_;
    }
    const auto rng = static_cast<std::uint32_t>(n - 1);
    const std::uint32_t mask = gen_mask(rng);
    MersenneTwister generator(seed);
    std::size_t accepted = 0;
    while (accepted < n) {
      generator.next_block(block_);
      for (std::size_t i = 0; i < MersenneTwister::kN && accepted < n; ++i) {
        const std::uint32_t value = block_[i] & mask;
        indices_[accepted] = value;
        accepted += value <= rng ? 1 : 0;
      }
    }
    return indices_;
  }

 private:
  std::vector<std::uint32_t> indices_;
  std::array<std::uint32_t, MersenneTwister::kN> block_;
};

}  // namespace

void legacy_randint_indices(std::uint32_t seed, std::span<std::int64_t> indices) {
  IndexDrawer drawer(indices.size());
  const auto drawn = drawer.draw(seed);
  std::copy(drawn.begin(), drawn.end(), indices.begin());
}

void bootstrap_round(std::span<const double> returns, std::uint32_t seed, std::span<double> sample,
                     std::span<double> path) {
  if (sample.size() != returns.size() || path.size() != returns.size()) {
    throw std::invalid_argument("sample and path must have one value per return");
  }
  IndexDrawer drawer(returns.size());
  const auto drawn = drawer.draw(seed);
  double product = 1.0;
  for (std::size_t i = 0; i < drawn.size(); ++i) {
    sample[i] = returns[drawn[i]];
    const double growth = 1.0 + sample[i];
    product = i == 0 ? growth : product * growth;  // numpy.cumprod, left to right
    path[i] = product;
  }
}

void bootstrap_end_values(std::span<const double> returns, std::uint32_t first_seed,
                          std::span<double> end_values) {
  if (returns.empty()) throw std::invalid_argument("bootstrap needs at least one return");
  // 1 + r once per return: the same rounding as numpy's 1 + sample.
  std::vector<double> growth(returns.size());
  for (std::size_t i = 0; i < returns.size(); ++i) growth[i] = 1.0 + returns[i];
  IndexDrawer drawer(returns.size());
  for (std::size_t k = 0; k < end_values.size(); ++k) {
    const auto drawn = drawer.draw(static_cast<std::uint32_t>(first_seed + k));
    double product = growth[drawn[0]];
    for (std::size_t i = 1; i < drawn.size(); ++i) product *= growth[drawn[i]];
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
