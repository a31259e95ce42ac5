/*
 * Binds the seeded bootstrap engine and its helpers. The array-producing entries check their
 * inputs with the GIL held, run the engine on spans with it released, and fill numpy arrays after
 * it returns. Every seed a call uses passes through as_seed, which confines it to the 32-bit
 * range.
 */
#include "tarnwick/bootstrap.hpp"
#include "tarnwick/seed_blocks.hpp"

#include <algorithm>
#include <limits>

#include "arrays.hpp"
#include "gil.hpp"

namespace tarnwick::bindings {

namespace {

// The test is done in int64 before narrowing: -1 and 4294967296 are refused, while 0 and
// 4294967295 pass.
std::uint32_t as_seed(std::int64_t seed) {
  if (seed < 0 || seed > static_cast<std::int64_t>(std::numeric_limits<std::uint32_t>::max())) {
    throw std::invalid_argument("seed must be between 0 and 2**32 - 1");
  }
  return static_cast<std::uint32_t>(seed);
}

}  // namespace

void bind_bootstrap(py::module_& m) {
  m.def(
      "bootstrap_percentile_paths",
      [](const DoubleArray& returns, std::int64_t rounds, std::int64_t first_seed, const DoubleArray& percentiles,
         std::int64_t threads) {
        const auto in = as_span_1d(returns, "returns");
        const auto wanted = as_span_1d(percentiles, "percentiles");
        if (in.empty()) throw std::invalid_argument("returns must not be empty");
        // rounds is not range-checked here; it goes to the engine as given.
        const std::uint32_t seed = as_seed(first_seed);
        engine::PercentilePaths found;
        {
          GilReleased gil_released;  // spans only below
          found = engine::bootstrap_percentile_paths(in, rounds, seed, wanted, thread_count(threads));
        }
        // The engine returns samples and paths as flat vectors of selected * n values. For
        // example, n = 250 with 750 samples gives 3 rows.
        const auto n = static_cast<py::ssize_t>(in.size());
        const auto selected = static_cast<py::ssize_t>(in.empty() ? 0 : found.samples.size() / in.size());
        // The arrays are allocated and filled only after the GIL is back, since creating numpy
        // arrays needs it.
        py::array_t<std::int64_t> chosen(static_cast<py::ssize_t>(found.rounds.size()));
        py::array_t<double> samples({selected, n});
        py::array_t<double> paths({selected, n});
        std::copy(found.rounds.begin(), found.rounds.end(), chosen.mutable_data());
        std::copy(found.samples.begin(), found.samples.end(), samples.mutable_data());
        std::copy(found.paths.begin(), found.paths.end(), paths.mutable_data());
        return py::make_tuple(chosen, samples, paths);
      },
      py::arg("returns").noconvert(), py::arg("rounds"), py::arg("first_seed"), py::arg("percentiles").noconvert(),
      py::kw_only(), py::arg("threads") = 1,
      "Seeded bootstrap (round k draws resample(returns, random_state=first_seed + k)); for each "
      "percentile of the rounds' end values, the round chosen (-1 if none) and its daily returns "
      "and cumulative path, one row per chosen round. The rounds run on `threads` threads, to the same result.");
  m.def(
      "bootstrap_end_values",
      [](const DoubleArray& returns, std::int64_t rounds, std::int64_t first_seed, std::int64_t threads) {
        const auto in = as_span_1d(returns, "returns");
        if (in.empty()) throw std::invalid_argument("returns must not be empty");
        if (rounds < 0) throw std::invalid_argument("rounds must not be negative");
        const std::uint32_t seed = as_seed(first_seed);
        // Round k uses first_seed + k, so checking the last seed covers them all. first_seed =
        // 4294967295 with rounds = 2 is refused.
        if (rounds > 0) as_seed(first_seed + rounds - 1);
        py::array_t<double> out(static_cast<py::ssize_t>(rounds));
        // The engine writes straight into the numpy buffer, so nothing is copied afterwards;
        // rounds = 0 gives an empty array.
        std::span<double> dst{out.mutable_data(), static_cast<std::size_t>(rounds)};
        {
          GilReleased gil_released;
          engine::bootstrap_end_values(in, seed, dst, thread_count(threads));
        }
        return out;
      },
      py::arg("returns").noconvert(), py::arg("rounds"), py::arg("first_seed"), py::kw_only(), py::arg("threads") = 1,
      "End value of cumprod(1 + resample(returns, random_state=first_seed + k)) for every round k.");
  m.def(
      "legacy_randint_indices",
      [](std::int64_t seed, std::int64_t n) {
        if (n < 0) throw std::invalid_argument("n must not be negative");
        py::array_t<std::int64_t> out(static_cast<py::ssize_t>(n));
        // Runs with the GIL held; n = 0 gives an empty array.
        engine::legacy_randint_indices(as_seed(seed), {out.mutable_data(), static_cast<std::size_t>(n)});
        return out;
      },
      py::arg("seed"), py::arg("n"), "numpy.random.RandomState(seed).randint(0, n, size=n).");
  m.def(
      "bootstrap_seed_tables_built", [] { return engine::seed_blocks_built(); },
      "How many tables of the seeds' first generator outputs this process has built (each bootstrap reuses "
      "the last one when it covers its seeds).");
  m.def(
      "percentile_linear",
      [](const DoubleArray& values, double percent) {
        // Runs with the GIL held and returns a Python float.
        return engine::percentile_linear(as_span_1d(values, "values"), percent);
      },
      py::arg("values").noconvert(), py::arg("percent"), "numpy.percentile(values, percent), exact.");
}

}  // namespace tarnwick::bindings
