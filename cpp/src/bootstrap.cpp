#include "tarnwick/bootstrap.hpp"

#include "tarnwick/seed_blocks.hpp"
#include "tarnwick/thread_pool.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <limits>
#include <stdexcept>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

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

namespace {

// Writes the 16 outputs at `in` masked to `out`; bit i set when output i is
// accepted (not above rng). Masked values and rng stay below 2**31, so the
// signed compare of SSE2 orders them as unsigned.
inline std::uint32_t mask_chunk(const std::uint32_t* in, std::uint32_t* out, std::uint32_t mask, std::uint32_t rng) {
#if defined(__SSE2__)
  const __m128i wide_mask = _mm_set1_epi32(static_cast<int>(mask));
  const __m128i wide_rng = _mm_set1_epi32(static_cast<int>(rng));
  std::uint32_t rejected = 0;
  for (int q = 0; q < 4; ++q) {
    const __m128i value = _mm_and_si128(_mm_loadu_si128(reinterpret_cast<const __m128i*>(in) + q), wide_mask);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out) + q, value);
    const int above = _mm_movemask_ps(_mm_castsi128_ps(_mm_cmpgt_epi32(value, wide_rng)));
    rejected |= static_cast<std::uint32_t>(above) << (4 * q);
  }
  return ~rejected & 0xFFFFU;
#else
  std::uint32_t accepted = 0;
  for (int i = 0; i < 16; ++i) {
    out[i] = in[i] & mask;
    accepted |= (out[i] <= rng ? 1U : 0U) << i;
  }
  return accepted;
#endif
}

constexpr std::array<std::uint8_t, 256> kBitsIn = [] {
  std::array<std::uint8_t, 256> bits{};
  for (std::size_t i = 0; i < 256; ++i) bits[i] = static_cast<std::uint8_t>(std::popcount(i));
  return bits;
}();

// The end values of a run of rounds, eight side by side. A round's end value
// is a chain of dependent multiplies (left to right, as numpy.cumprod), so
// several chains overlap; each chain multiplies by the growth of every masked
// output up to its n-th accepted one, a rejected output by exactly 1.0 (an
// exact no-op), so the draws need no compaction. The table lookup replaces
// the rejection branch; the outputs past a round's first block come from its
// generator, whose state is the untempered first block.
class EndValues {
 public:
  EndValues(std::span<const double> returns, const SeedBlocks& blocks) : n_(returns.size()), blocks_(blocks) {
    if (n_ - 1 >= std::numeric_limits<std::uint32_t>::max() / 2) {
      throw std::invalid_argument("bootstrap supports at most 2**31 returns");
    }
    rng_ = static_cast<std::uint32_t>(n_ - 1);
    mask_ = gen_mask(rng_);
    skip_ = mask_ + 1;  // never a masked output
    // 1 + r once per return: the same rounding as numpy's 1 + sample.
    growth_.assign(static_cast<std::size_t>(skip_) + 1, 1.0);
    for (std::size_t i = 0; i < n_; ++i) growth_[i] = 1.0 + returns[i];
  }

  // Rounds first .. first + count - 1 of the table (count <= kSideBySide).
  void run(std::uint32_t first_seed, std::size_t count, double* out) {
    std::size_t longest = 0;
    for (std::size_t r = 0; r < count; ++r) {
      lengths_[r] = draw(blocks_.first_block(first_seed + static_cast<std::uint32_t>(r)), lanes_[r]);
      longest = std::max(longest, lengths_[r]);
    }
    const std::uint32_t* drawn[kSideBySide];
    double product[kSideBySide];
    for (std::size_t r = 0; r < kSideBySide; ++r) {
      if (r >= count) lengths_[r] = 0;  // spare lanes multiply nothing and are dropped
      if (lanes_[r].size() < longest) lanes_[r].resize(longest);
      std::fill(lanes_[r].begin() + static_cast<std::ptrdiff_t>(lengths_[r]),
                lanes_[r].begin() + static_cast<std::ptrdiff_t>(longest), skip_);
      drawn[r] = lanes_[r].data();
      product[r] = 1.0;  // 1.0 * g == g: the first factor is exact
    }
    const double* growth = growth_.data();
    for (std::size_t i = 0; i < longest; ++i) {
      for (std::size_t r = 0; r < kSideBySide; ++r) product[r] *= growth[drawn[r][i]];
    }
    for (std::size_t r = 0; r < count; ++r) out[r] = product[r];
  }

  static constexpr std::size_t kSideBySide = 8;

 private:
  static constexpr std::size_t kN = MersenneTwister::kN;
  static constexpr std::size_t kChunk = 16;  // outputs masked and counted at once

  // Masked outputs of one seed up to its n-th accepted one, into lane; their count.
  std::size_t draw(std::span<const std::uint32_t, kN> first_block, std::vector<std::uint32_t>& lane) {
    std::size_t accepted = 0, written = 0;
    const std::uint32_t* outputs = first_block.data();
    bool generating = false;
    for (;;) {
      if (lane.size() < written + kN) lane.resize(written + kN + written / 2);
      std::uint32_t* masked = lane.data() + written;
      for (std::size_t c = 0; c < kN; c += kChunk) {
        std::uint32_t bits = mask_chunk(outputs + c, masked + c, mask_, rng_);
        const std::size_t in_chunk = kBitsIn[bits & 0xFFU] + kBitsIn[bits >> 8];
        if (accepted + in_chunk >= n_) {
          for (std::size_t k = n_ - accepted; k > 1; --k) bits &= bits - 1;  // the n-th accepted is the lowest left
          return written + c + static_cast<std::size_t>(std::countr_zero(bits)) + 1;
        }
        accepted += in_chunk;
      }
      written += kN;
      if (!generating) generator_.continue_after(first_block);
      generating = true;
      generator_.next_block(block_);
      outputs = block_.data();
    }
  }

  std::size_t n_;
  const SeedBlocks& blocks_;
  std::uint32_t rng_ = 0, mask_ = 0, skip_ = 0;
  std::vector<double> growth_;
  std::array<std::vector<std::uint32_t>, kSideBySide> lanes_;
  std::array<std::size_t, kSideBySide> lengths_{};
  MersenneTwister generator_ = MersenneTwister(0);
  MersenneTwister::Block block_{};
};

static_assert(MersenneTwister::kN % 16 == 0);

}  // namespace

void bootstrap_end_values(std::span<const double> returns, std::uint32_t first_seed, std::span<double> end_values,
                          std::size_t threads) {
  if (returns.empty()) throw std::invalid_argument("bootstrap needs at least one return");
  if (end_values.empty()) return;
  if (returns.size() == 1) {  // nothing drawn: every round is the one return
    std::fill(end_values.begin(), end_values.end(), 1.0 + returns[0]);
    return;
  }
  const auto blocks = shared_seed_blocks(first_seed, end_values.size(), threads);
  // Whole groups of rounds per task; a task's rounds and its output are its own.
  constexpr std::size_t kGroup = EndValues::kSideBySide;
  parallel_for_ranges((end_values.size() + kGroup - 1) / kGroup, threads, [&](std::size_t begin, std::size_t end) {
    EndValues rounds(returns, *blocks);
    for (std::size_t g = begin; g < end; ++g) {
      const std::size_t first = g * kGroup;
      const std::size_t count = std::min(kGroup, end_values.size() - first);
      rounds.run(first_seed + static_cast<std::uint32_t>(first), count, end_values.data() + first);
    }
  });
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
                                           std::uint32_t first_seed, std::span<const double> percentiles,
                                           std::size_t threads) {
  if (rounds < 1) throw std::invalid_argument("bootstrap needs at least one round");
  if (static_cast<std::uint64_t>(first_seed) + static_cast<std::uint64_t>(rounds) - 1 >
      std::numeric_limits<std::uint32_t>::max()) {
    throw std::invalid_argument("bootstrap seeds must stay below 2**32");
  }
  for (double p : percentiles) {
    if (!(p >= 0.0 && p <= 100.0)) throw std::invalid_argument("Percentiles must be in the range [0, 100]");
  }
  std::vector<double> end_values(static_cast<std::size_t>(rounds));
  bootstrap_end_values(returns, first_seed, end_values, threads);

  PercentilePaths result;
  const std::size_t n = returns.size();
  IndexDrawer drawer(n);
  const auto blocks = shared_seed_blocks(first_seed, end_values.size(), threads);  // the table the end values used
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
