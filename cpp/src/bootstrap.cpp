#include "tarnwick/bootstrap.hpp"

#include "tarnwick/seed_blocks.hpp"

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

// The indices of one round, in a buffer reused from round to round.
class IndexDrawer {
 public:
  // Room for a whole block past n: blocks are filtered without a bound check.
  explicit IndexDrawer(std::size_t n) : n_(n), indices_(n + MersenneTwister::kN) {
    if (n > 1 && n - 1 > std::numeric_limits<std::uint32_t>::max()) {
      throw std::invalid_argument("bootstrap supports at most 2**32 returns");
    }
  }

  // What RandomState(seed).randint(0, n, size=n) draws, given the seed's
  // first block of outputs. Each index is the first masked output not above
  // n - 1; the rejected outputs are skipped without a branch. n == 1 draws
  // nothing (numpy returns the bound).
  std::span<const std::uint32_t> draw(std::span<const std::uint32_t, MersenneTwister::kN> first_block) {
    const std::size_t n = n_;
    const std::span<const std::uint32_t> drawn(indices_.data(), n);
    if (n <= 1) {
      std::fill(indices_.begin(), indices_.end(), 0U);
      return drawn;
    }
    const auto rng = static_cast<std::uint32_t>(n - 1);
    const std::uint32_t mask = gen_mask(rng);
    std::size_t accepted = accept(first_block, 0, rng, mask);
    if (accepted < n) {
      MersenneTwister generator = MersenneTwister::after_first_block(first_block);
      while (accepted < n) {
        generator.next_block(block_);
        accepted = accept(block_, accepted, rng, mask);
      }
    }
    return drawn;
  }

  std::span<const std::uint32_t> draw(std::uint32_t seed) {
    MersenneTwister generator(seed);
    generator.next_block(block_);
    const MersenneTwister::Block first = block_;
    return draw(first);
  }

 private:
  std::size_t accept(std::span<const std::uint32_t, MersenneTwister::kN> outputs, std::size_t accepted,
                     std::uint32_t rng, std::uint32_t mask) {
    for (std::size_t i = 0; i < MersenneTwister::kN; ++i) {
      const std::uint32_t value = outputs[i] & mask;
      indices_[accepted] = value;
      accepted += value <= rng ? 1 : 0;
    }
    return accepted;
  }

  std::size_t n_;
  std::vector<std::uint32_t> indices_;
  MersenneTwister::Block block_{};
};

}  // namespace

void legacy_randint_indices(std::uint32_t seed, std::span<std::int64_t> indices) {
  IndexDrawer drawer(indices.size());
  const auto drawn = drawer.draw(seed);
  std::copy(drawn.begin(), drawn.end(), indices.begin());
}

namespace {

void fill_round(std::span<const double> returns, std::span<const std::uint32_t> drawn, std::span<double> sample,
                std::span<double> path) {
  if (sample.size() != returns.size() || path.size() != returns.size()) {
    throw std::invalid_argument("sample and path must have one value per return");
  }
  double product = 1.0;
  for (std::size_t i = 0; i < drawn.size(); ++i) {
    sample[i] = returns[drawn[i]];
    const double growth = 1.0 + sample[i];
    product = i == 0 ? growth : product * growth;  // numpy.cumprod, left to right
    path[i] = product;
  }
}

}  // namespace

void bootstrap_round(std::span<const double> returns, std::uint32_t seed, std::span<double> sample,
                     std::span<double> path) {
  IndexDrawer drawer(returns.size());
  fill_round(returns, drawer.draw(seed), sample, path);
}

void bootstrap_end_values(std::span<const double> returns, std::uint32_t first_seed,
                          std::span<double> end_values) {
  if (returns.empty()) throw std::invalid_argument("bootstrap needs at least one return");
  if (end_values.empty()) return;
  const std::size_t n = returns.size();
  // 1 + r once per return: the same rounding as numpy's 1 + sample.
  std::vector<double> growth(n);
  for (std::size_t i = 0; i < n; ++i) growth[i] = 1.0 + returns[i];
  const auto blocks = shared_seed_blocks(first_seed, end_values.size());
  // Rounds side by side: each end value is a chain of dependent multiplies
  // (left to right, as numpy.cumprod), so several chains overlap.
  constexpr std::size_t kSideBySide = 8;
  std::vector<IndexDrawer> drawers(kSideBySide, IndexDrawer(n));
  const std::uint32_t* drawn[kSideBySide];
  double product[kSideBySide];
  for (std::size_t first = 0; first < end_values.size(); first += kSideBySide) {
    const std::size_t rounds = std::min(kSideBySide, end_values.size() - first);
    for (std::size_t r = 0; r < kSideBySide; ++r) {
      // Spare lanes repeat the first round and are dropped.
      const auto seed = static_cast<std::uint32_t>(first_seed + first + std::min(r, rounds - 1));
      drawn[r] = r < rounds ? drawers[r].draw(blocks->first_block(seed)).data() : drawn[0];
      product[r] = growth[drawn[r][0]];
    }
    for (std::size_t i = 1; i < n; ++i) {
      for (std::size_t r = 0; r < kSideBySide; ++r) product[r] *= growth[drawn[r][i]];
    }
    for (std::size_t r = 0; r < rounds; ++r) end_values[first + r] = product[r];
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
  IndexDrawer drawer(n);
  const auto blocks = shared_seed_blocks(first_seed, end_values.size());  // the table the end values used
  for (double p : percentiles) {
    const std::int64_t round = select_round(end_values, percentile_linear(end_values, p));
    result.rounds.push_back(round);
    if (round < 0) continue;
    const std::size_t offset = result.samples.size();
    result.samples.resize(offset + n);
    result.paths.resize(offset + n);
    const auto seed = static_cast<std::uint32_t>(first_seed + static_cast<std::uint64_t>(round));
    fill_round(returns, drawer.draw(blocks->first_block(seed)),
               std::span<double>(result.samples).subspan(offset, n),
               std::span<double>(result.paths).subspan(offset, n));
  }
  return result;
}

}  // namespace tarnwick::engine
