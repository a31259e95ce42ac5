// The arithmetic floor of bench_bootstrap.py's engine figure (10,000 rounds of
// N days, one thread): the same work without a generator and with everything
// in cache. A round multiplies the growth of every masked draw up to its N-th
// accepted one, a rejected draw by 1.0, so it takes about N / acceptance
// products. "products" is those gathered multiplications alone (draws ready,
// eight rounds side by side); "with the draws" adds, per round, masking and
// counting the blocks of outputs it consumes, as every draw must. The
// generator (twisting and tempering the blocks past a seed's first, kept in
// the seed table) is the rest of the engine's time beyond 624 draws.
//
// Run on demand (same flags as the engine):
//   g++ -O3 -std=c++20 -ffp-contract=off bench/bootstrap_floor.cpp -o /tmp/bootstrap_floor
//   /tmp/bootstrap_floor 365 1200 2400
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <vector>

namespace {

constexpr std::size_t kRounds = 10000, kBlock = 624, kSideBySide = 8, kBlocksKept = 64;

void floor_of(std::size_t days) {
  std::uint32_t mask = 1;
  while (mask < days - 1) mask = mask * 2 + 1;
  const auto largest = static_cast<std::uint32_t>(days - 1);
  // Draws up to the days-th accepted one, in whole blocks.
  const std::size_t drawn = static_cast<std::size_t>(static_cast<double>(days) * (mask + 1) / days);
  const std::size_t blocks = (drawn + kBlock - 1) / kBlock;
  std::mt19937 generator(1);
  std::vector<double> growth(mask + 2, 1.0);
  for (std::size_t i = 0; i < days; ++i) growth[i] = 1.0 + static_cast<double>(generator() % 1000) * 1e-5;
  std::vector<std::uint32_t> kept(kBlocksKept * kBlock);
  for (std::uint32_t& v : kept) v = generator();
  std::vector<std::uint32_t> masked(kSideBySide * blocks * kBlock);
  for (std::uint32_t& v : masked) v = generator() & mask;

  double best[2] = {1e9, 1e9}, sink = 0.0;
  for (int repeat = 0; repeat < 10; ++repeat) {
    for (int with_draws = 0; with_draws < 2; ++with_draws) {
      const auto start = std::chrono::steady_clock::now();
      for (std::size_t first = 0; first < kRounds; first += kSideBySide) {
        const std::uint32_t* lanes[kSideBySide];
        double product[kSideBySide];
        for (std::size_t r = 0; r < kSideBySide; ++r) {
          std::uint32_t* out = &masked[r * blocks * kBlock];
          if (with_draws != 0) {
            std::size_t accepted = 0;
            for (std::size_t b = 0; b < blocks; ++b) {
              const std::uint32_t* block = &kept[((first + r + b) % kBlocksKept) * kBlock];
              for (std::size_t i = 0; i < kBlock; ++i) {
                const std::uint32_t value = block[i] & mask;
                out[b * kBlock + i] = value;
                accepted += value <= largest ? 1 : 0;
              }
            }
            sink += static_cast<double>(accepted);
          }
          lanes[r] = out;
          product[r] = 1.0;
        }
        for (std::size_t i = 0; i < drawn; ++i) {
          for (std::size_t r = 0; r < kSideBySide; ++r) product[r] *= growth[lanes[r][i]];
        }
        for (double p : product) sink += p;
      }
      const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
      best[with_draws] = std::min(best[with_draws], seconds);
    }
  }
  std::printf("floor of %zu rounds x %zu days (%zu draws a round): products %.2f ms, with the draws %.2f ms "
              "(%.2f ns a day; checksum %g)\n",
              kRounds, days, drawn, best[0] * 1e3, best[1] * 1e3, best[1] * 1e9 / (kRounds * days), sink);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    floor_of(365);
    return 0;
  }
  for (int i = 1; i < argc; ++i) floor_of(static_cast<std::size_t>(std::strtoul(argv[i], nullptr, 10)));
}
