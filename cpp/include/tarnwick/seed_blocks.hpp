// numpy's legacy 32-bit Mersenne Twister (RandomState: init_genrand seeding,
// genrand_int32 output), and the first block of outputs of a run of seeds kept
// for the whole process: seeding is a chain of 623 dependent multiplies per
// seed, the same in every bootstrap of a fit.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

namespace tarnwick::engine {

class MersenneTwister {
 public:
  static constexpr std::size_t kN = 624;
  using Block = std::array<std::uint32_t, kN>;

  explicit MersenneTwister(std::uint32_t seed);
  // Continues the generator that produced `first_block` as its first kN
  // outputs (the state is recovered by undoing the tempering).
  static MersenneTwister after_first_block(std::span<const std::uint32_t, kN> first_block);
  // The same in place: this generator continues the one of first_block.
  void continue_after(std::span<const std::uint32_t, kN> first_block);

  // The next kN outputs, all at once: the whole-block twist, tempered.
  void next_block(Block& out);

 private:
  MersenneTwister() = default;

  Block state_;
};

// The first kN outputs of every seed first_seed .. first_seed + count - 1,
// seed-major. Immutable once built.
class SeedBlocks {
 public:
  // Built on up to `threads` threads.
  SeedBlocks(std::uint32_t first_seed, std::size_t count, std::size_t threads = 1);

  bool covers(std::uint32_t first_seed, std::size_t count) const;
  std::span<const std::uint32_t, MersenneTwister::kN> first_block(std::uint32_t seed) const;

 private:
  std::uint32_t first_seed_;
  std::size_t count_;
  std::unique_ptr<std::uint32_t[]> outputs_;  // every entry written once, never zeroed first
};

// The process's table for these seeds: the last one built when it covers them,
// else a new one that replaces it (one table at a time: 2.5 kB per seed).
// Safe to call from several threads.
std::shared_ptr<const SeedBlocks> shared_seed_blocks(std::uint32_t first_seed, std::size_t count,
                                                     std::size_t threads = 1);

// How many tables this process has built (to check the reuse).
std::size_t seed_blocks_built();

}  // namespace tarnwick::engine
