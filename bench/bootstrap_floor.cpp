// The arithmetic floor of bench_bootstrap.py's engine figure (10,000 rounds of
// 365 days): the same work without a generator and with everything in cache.
// "products" is the gathered multiplications alone (indices ready, eight
// rounds side by side); "with the draws" adds, per round, filtering one block
// of masked outputs into indices, as every draw must.
//
// Run on demand (same flags as the engine):
//   g++ -O2 -std=c++20 -ffp-contract=off bench/bootstrap_floor.cpp -o /tmp/bootstrap_floor && /tmp/bootstrap_floor
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <random>
#include <vector>

int main() {
  constexpr std::size_t kRounds = 10000, kDays = 365, kBlock = 624, kSideBySide = 8, kBlocksKept = 64;
  constexpr std::uint32_t kLargest = kDays - 1, kMask = 511;
  std::mt19937 generator(1);
  std::vector<double> growth(kDays);
  for (double& g : growth) g = 1.0 + static_cast<double>(generator() % 1000) * 1e-5;
  std::vector<std::uint32_t> blocks(kBlocksKept * kBlock);
  for (std::uint32_t& v : blocks) v = generator();
  std::vector<std::uint32_t> indices(kSideBySide * (kDays + kBlock));
  for (std::uint32_t& v : indices) v = generator() % kDays;

  double best[2] = {1e9, 1e9}, sink = 0.0;
  for (int repeat = 0; repeat < 20; ++repeat) {
    for (int with_draws = 0; with_draws < 2; ++with_draws) {
      const auto start = std::chrono::steady_clock::now();
      for (std::size_t first = 0; first < kRounds; first += kSideBySide) {
        double product[kSideBySide];
        const std::uint32_t* drawn[kSideBySide];
        for (std::size_t r = 0; r < kSideBySide; ++r) {
          std::uint32_t* out = &indices[r * (kDays + kBlock)];
          if (with_draws != 0) {
            const std::uint32_t* block = &blocks[((first + r) % kBlocksKept) * kBlock];
            std::size_t accepted = 0;
            for (std::size_t i = 0; i < kBlock; ++i) {
              const std::uint32_t value = block[i] & kMask;
              out[accepted] = value;
              accepted += value <= kLargest ? 1 : 0;
            }
          }
          drawn[r] = out;
          product[r] = growth[out[0]];
        }
        for (std::size_t i = 1; i < kDays; ++i) {
          for (std::size_t r = 0; r < kSideBySide; ++r) product[r] *= growth[drawn[r][i]];
        }
        for (double p : product) sink += p;
      }
      const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
      best[with_draws] = std::min(best[with_draws], seconds);
    }
  }
  std::printf("floor of %zu rounds x %zu days: products %.2f ms, with the draws %.2f ms (checksum %g)\n", kRounds,
              kDays, best[0] * 1e3, best[1] * 1e3, sink);
}
