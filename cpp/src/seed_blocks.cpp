/*
 * Precomputes, for a run of consecutive seeds, the first block of tempered outputs that each
 * seeded generator would produce, so a generator can later resume from that block instead of
 * reseeding and twisting. SeedBlocks fills its table in groups of kLanes seeds across threads, and
 * first_blocks_of_lanes interleaves the lanes so their independent seeding chains overlap. A
 * MersenneTwister rebuilt from a block untempers it into its state, and next_block then twists and
 * tempers each following block in one pass. shared_seed_blocks keeps one table behind a mutex and
 * replaces it whenever a request falls outside the seeds it covers.
 */
#include "tarnwick/seed_blocks.hpp"

#include "tarnwick/thread_pool.hpp"

#include <algorithm>
#include <atomic>
#include <mutex>
#include <stdexcept>

namespace tarnwick::engine {
namespace {

constexpr std::size_t kN = MersenneTwister::kN;
constexpr std::size_t kM = 397;
constexpr std::uint32_t kTemperB = 0x9d2c5680U;
constexpr std::uint32_t kTemperC = 0xefc60000U;

// Each state word depends on the one before, so one generator's seeding is a strictly serial chain
// of multiplies.
inline std::uint32_t seeded(std::uint32_t previous, std::uint32_t i) {
  return 1812433253U * (previous ^ (previous >> 30)) + i;
}

// Joins the top bit of current with the low 31 bits of after; 0 - (y & 1) is all ones when y is
// odd, which selects the constant without a branch.
inline std::uint32_t twisted(std::uint32_t ahead, std::uint32_t current, std::uint32_t after) {
  const std::uint32_t y = (current & 0x80000000U) | (after & 0x7fffffffU);
  return ahead ^ (y >> 1) ^ ((0U - (y & 1U)) & 0x9908b0dfU);
}

inline std::uint32_t tempered(std::uint32_t y) {
  y ^= y >> 11;
  y ^= (y << 7) & kTemperB;
  y ^= (y << 15) & kTemperC;
  y ^= y >> 18;
  return y;
}

// Inverse of y ^= y >> shift.
inline std::uint32_t unshift_right(std::uint32_t y, int shift) {
  std::uint32_t x = y;
  // Each pass fixes shift more bits from the top: for shift 11, passes at done = 11 and 22 give 33
  // correct bits; for shift 18, one pass gives 36.
  for (int done = shift; done < 32; done += shift) x = y ^ (x >> shift);
  return x;
}

// Inverse of y ^= (y << shift) & mask.
inline std::uint32_t unshift_left(std::uint32_t y, int shift, std::uint32_t mask) {
  std::uint32_t x = y;
  // Works like unshift_right but recovers bits from the bottom upward; the mask is applied again
  // on each pass.
  for (int done = shift; done < 32; done += shift) x = y ^ ((x << shift) & mask);
  return x;
}

// Undoes the four steps of tempered in reverse order.
inline std::uint32_t untempered(std::uint32_t y) {
  y = unshift_right(y, 18);
  y = unshift_left(y, 15, kTemperC);
  y = unshift_left(y, 7, kTemperB);
  return unshift_right(y, 11);
}

// Seeds several generators in lockstep: each seeding is one long chain of
// dependent multiplies, so side by side they overlap (and vectorise).
constexpr std::size_t kLanes = 8;

void first_blocks_of_lanes(std::uint32_t first_seed, std::size_t lanes, std::uint32_t* out) {
  // Laid out word by lane so each inner loop runs over adjacent words; thread_local because pool
  // threads call this at the same time.
  static thread_local std::array<std::array<std::uint32_t, kLanes>, kN> s;
  std::uint32_t chain[kLanes];  // the lanes' last values, kept in registers
  // Lane l starts from seed first_seed + l; all kLanes lanes are computed even when fewer are
  // copied out.
  for (std::size_t l = 0; l < kLanes; ++l) s[0][l] = chain[l] = first_seed + static_cast<std::uint32_t>(l);
  for (std::uint32_t i = 1; i < kN; ++i) {
    for (std::size_t l = 0; l < kLanes; ++l) s[i][l] = chain[l] = seeded(chain[l], i);
  }
  std::size_t k = 0;
  // The twist is done in place in this order, so words at k + kM - kN and the final wrap to s[0]
  // read values that are already twisted.
  for (; k < kN - kM; ++k) {
    for (std::size_t l = 0; l < kLanes; ++l) s[k][l] = twisted(s[k + kM][l], s[k][l], s[k + 1][l]);
  }
  for (; k < kN - 1; ++k) {
    for (std::size_t l = 0; l < kLanes; ++l) s[k][l] = twisted(s[k + kM - kN][l], s[k][l], s[k + 1][l]);
  }
  for (std::size_t l = 0; l < kLanes; ++l) s[kN - 1][l] = twisted(s[kM - 1][l], s[kN - 1][l], s[0][l]);
  for (std::size_t i = 0; i < kN; ++i) {
    for (std::size_t l = 0; l < kLanes; ++l) s[i][l] = tempered(s[i][l]);  // across lanes: vectorises
  }
  for (std::size_t l = 0; l < lanes; ++l) {
    for (std::size_t i = 0; i < kN; ++i) out[l * kN + i] = s[i][l];
  }
}

std::mutex table_mutex;
std::shared_ptr<const SeedBlocks> table;
std::atomic<std::size_t> tables_built{0};

}  // namespace

MersenneTwister::MersenneTwister(std::uint32_t seed) {
  state_[0] = seed;
  for (std::uint32_t i = 1; i < kN; ++i) state_[i] = seeded(state_[i - 1], i);
}

// A first block is the tempered state after one twist, so untempering it recovers that state and
// next_block goes on with the second block.
MersenneTwister MersenneTwister::after_first_block(std::span<const std::uint32_t, kN> first_block) {
  MersenneTwister generator;
  generator.continue_after(first_block);
  return generator;
}

// The integer passes over a whole state run twice as wide where the CPU has
// AVX2 (chosen at load time; integers, so the same bits either way).
#if defined(__x86_64__) && defined(__linux__) && (defined(__GNUC__) || defined(__clang__))
#define TARNWICK_WIDE_INTEGERS __attribute__((target_clones("avx2", "default")))
#else
#define TARNWICK_WIDE_INTEGERS
#endif

namespace {

// Twists the state and writes the tempered new state to out, in one pass.
TARNWICK_WIDE_INTEGERS void twist_and_temper(std::uint32_t* __restrict__ state, std::uint32_t* __restrict__ out) {
  std::size_t k = 0;
  for (; k < kN - kM; ++k) {
    state[k] = twisted(state[k + kM], state[k], state[k + 1]);
    out[k] = tempered(state[k]);
  }
  for (; k < kN - 1; ++k) {
    state[k] = twisted(state[k + kM - kN], state[k], state[k + 1]);
    out[k] = tempered(state[k]);
  }
  state[kN - 1] = twisted(state[kM - 1], state[kN - 1], state[0]);
  out[kN - 1] = tempered(state[kN - 1]);
}

TARNWICK_WIDE_INTEGERS void untemper_all(const std::uint32_t* __restrict__ outputs, std::uint32_t* __restrict__ state) {
  for (std::size_t i = 0; i < kN; ++i) state[i] = untempered(outputs[i]);
}

}  // namespace

void MersenneTwister::continue_after(std::span<const std::uint32_t, kN> first_block) {
  untemper_all(first_block.data(), state_.data());
}

void MersenneTwister::next_block(Block& out) { twist_and_temper(state_.data(), out.data()); }

SeedBlocks::SeedBlocks(std::uint32_t first_seed, std::size_t count, std::size_t threads)
    : first_seed_(first_seed), count_(count), outputs_(std::make_unique_for_overwrite<std::uint32_t[]>(count * kN)) {
  // Seeds are split into groups of kLanes, and the last group may be partial: a count of 20 gives
  // 3 groups, the last with min(8, 4) = 4 lanes.
  parallel_for_ranges((count + kLanes - 1) / kLanes, threads, [&](std::size_t begin, std::size_t end) {
    for (std::size_t g = begin; g < end; ++g) {
      const std::size_t done = g * kLanes;
      const std::size_t lanes = std::min(kLanes, count - done);
      first_blocks_of_lanes(first_seed + static_cast<std::uint32_t>(done), lanes, outputs_.get() + done * kN);
    }
  });
}

bool SeedBlocks::covers(std::uint32_t first_seed, std::size_t count) const {
  // The subtraction runs only after first_seed >= first_seed_, so it cannot wrap. For example, a
  // table for 100..199 with a count of 100 covers a request of 150 with a count of 50, since 50 +
  // 50 <= 100.
  return first_seed >= first_seed_ && first_seed - first_seed_ + count <= count_;
}

std::span<const std::uint32_t, kN> SeedBlocks::first_block(std::uint32_t seed) const {
  // The caller must pass a seed this table covers; nothing here checks it.
  return std::span<const std::uint32_t, kN>(outputs_.get() + static_cast<std::size_t>(seed - first_seed_) * kN, kN);
}

std::shared_ptr<const SeedBlocks> shared_seed_blocks(std::uint32_t first_seed, std::size_t count,
                                                     std::size_t threads) {
  std::lock_guard<std::mutex> lock(table_mutex);
  if (!table || !table->covers(first_seed, count)) {
    // Holders of the old pointer keep the old table alive, but this reference is dropped before
    // the new table is built.
    table.reset();  // free the old table before the new one is built
    table = std::make_shared<const SeedBlocks>(first_seed, count, threads);
    tables_built.fetch_add(1);
  }
  return table;
}

std::size_t seed_blocks_built() { return tables_built.load(); }

}  // namespace tarnwick::engine
