/*
 * Binds the Johansen cointegration test in four forms. johansen tests a whole pair.
 * rolling_johansen walks a list of windows through one RollingJohansen that carries running sums
 * between windows. johansen_of_window tests one window alone, and johansen_statistics returns the
 * raw test's eigenvalues and statistics. pair_series holds the checks the first three share. Only
 * johansen and rolling_johansen release the GIL.
 */
#include "tarnwick/coint.hpp"
#include "tarnwick/rolling_johansen.hpp"

#include <span>
#include <utility>

#include "arrays.hpp"
#include "gil.hpp"

namespace tarnwick::bindings {
namespace {

// The two log-close series of a pair as spans, after the checks every entry
// point makes.
std::pair<std::span<const double>, std::span<const double>> pair_series(const DoubleArray& log_close_1,
                                                                          const DoubleArray& log_close_2,
                                                                          std::int64_t step) {
  const auto a = as_span_1d(log_close_1, "log_close_1");
  const auto b = as_span_1d(log_close_2, "log_close_2");
  if (a.size() != b.size()) throw std::invalid_argument("log_close_1 and log_close_2 differ in length");
  // A step below 1 is refused here, before any engine call sees it.
  if (step < 1) throw std::invalid_argument("step must be at least 1");
  return {a, b};
}

}  // namespace

void bind_coint(py::module_& m) {
  m.def(
      "johansen",
      [](const DoubleArray& log_close_1, const DoubleArray& log_close_2, std::int64_t step) {
        const auto [a, b] = pair_series(log_close_1, log_close_2, step);
        engine::JohansenResult r;
        {
          GilReleased gil_released;
          engine::JohansenWorkspace workspace;
          r = engine::johansen_hedge_ratios(a, b, step, workspace);
        }
        return py::make_tuple(r.hedge_ratio_1, r.hedge_ratio_2, r.is_cointegrated);
      },
      py::arg("log_close_1").noconvert(), py::arg("log_close_2").noconvert(), py::arg("step"),
      "(h1, h2, is_cointegrated) of coint_johansen(column_stack of both windows[::step][1:], det_order=1, "
      "k_ar_diff=0); (0.0, 0.0, False) when the test fails.");
  m.def(
      "rolling_johansen",
      [](const DoubleArray& log_close_1, const DoubleArray& log_close_2, std::int64_t window_rows, std::int64_t step,
         const py::array_t<std::int64_t, py::array::c_style>& window_starts) {
        const auto [a, b] = pair_series(log_close_1, log_close_2, step);
        // After this loop every window has 0 <= start and start + window_rows <= length. With a
        // length of 100 and window_rows of 60, starts 0 to 40 pass.
        if (window_rows < 1) throw std::invalid_argument("window_rows must be at least 1");
        if (window_starts.ndim() != 1) throw std::invalid_argument("window_starts must be one-dimensional");
        const auto count = static_cast<std::size_t>(window_starts.shape(0));
        const std::int64_t* starts = window_starts.data();
        for (std::size_t i = 0; i < count; ++i) {
          // The sign is tested before the cast, so a negative start cannot wrap into a large
          // size_t.
          if (starts[i] < 0 || static_cast<std::size_t>(starts[i] + window_rows) > a.size()) {
            throw std::invalid_argument("every window must lie within the series");
          }
        }
        // One row of two ratios per window, and one verdict per window; an empty window_starts
        // gives empty arrays.
        py::array_t<double> hedge({static_cast<py::ssize_t>(count), py::ssize_t{2}});
        py::array_t<bool> verdict(static_cast<py::ssize_t>(count));
        // Declared outside the released scope because moved_answers() is read after the GIL
        // returns. Its state carries from one estimate to the next, taken in the order of
        // window_starts.
        engine::RollingJohansen rolling;
        {
          GilReleased gil_released;
          engine::JohansenWorkspace workspace;
          // Built once from the whole series and reused by every window in the loop.
          engine::FixedPointSeries images_1, images_2;
          images_1.assign(a);
          images_2.assign(b);
          double* h = hedge.mutable_data();
          bool* v = verdict.mutable_data();
          for (std::size_t i = 0; i < count; ++i) {
            const engine::JohansenResult r =
                rolling.estimate(images_1, images_2, a, b, static_cast<std::size_t>(starts[i]),
                                 static_cast<std::size_t>(window_rows), step, workspace);
            // Row-major: window i's two ratios sit at 2i and 2i + 1.
            h[2 * i] = r.hedge_ratio_1;
            h[2 * i + 1] = r.hedge_ratio_2;
            v[i] = r.is_cointegrated;
          }
        }
        return py::make_tuple(hedge, verdict, rolling.moved_answers());
      },
      py::arg("log_close_1").noconvert(), py::arg("log_close_2").noconvert(), py::arg("window_rows"),
      py::arg("step"), py::arg("window_starts").noconvert(),
      "The test of johansen on each window [start, start + window_rows) in turn, as a walk runs it from running "
      "sums: ((h1, h2) per window, verdicts, how many windows were reached by moving the sums).");
  m.def(
      "johansen_of_window",
      [](const DoubleArray& log_close_1, const DoubleArray& log_close_2, std::int64_t step) {
        const auto [a, b] = pair_series(log_close_1, log_close_2, step);
        engine::JohansenWorkspace workspace;
        // Runs with the GIL held, unlike johansen, and returns the same three-element tuple.
        const engine::JohansenResult r = engine::johansen_of_window(a, b, step, workspace);
        return py::make_tuple(r.hedge_ratio_1, r.hedge_ratio_2, r.is_cointegrated);
      },
      py::arg("log_close_1").noconvert(), py::arg("log_close_2").noconvert(), py::arg("step"),
      "The walk's test of one window taken alone (what a live step runs): johansen's answer, read from the "
      "window's exact sums where they leave no doubt.");
  m.def(
      "johansen_statistics",
      [](const DoubleArray& series_1, const DoubleArray& series_2) {
        const auto a = as_span_1d(series_1, "series_1");
        const auto b = as_span_1d(series_2, "series_2");
        if (a.size() != b.size()) throw std::invalid_argument("series_1 and series_2 differ in length");
        // No step here: the series go to the test exactly as given, and only their lengths are
        // checked.
        engine::JohansenWorkspace workspace;
        const engine::JohansenResult r = engine::johansen_test(a, b, workspace);
        // The dict adds what the tuple entries leave out: whether the test was computed, the
        // second eigenvector, both eigenvalues, and the trace and max-eigen statistics.
        py::dict out;
        out["computed"] = r.computed;
        out["is_cointegrated"] = r.is_cointegrated;
        out["hedge_ratios"] = py::make_tuple(r.hedge_ratio_1, r.hedge_ratio_2);
        out["second_eigenvector"] = py::make_tuple(r.hedge_ratio_1_second, r.hedge_ratio_2_second);
        out["eigenvalues"] = py::make_tuple(r.eigenvalue_1, r.eigenvalue_2);
        out["trace_statistic"] = r.trace_statistic;
        out["max_eigen_statistic"] = r.max_eigen_statistic;
        return out;
      },
      py::arg("series_1").noconvert(), py::arg("series_2").noconvert(),
      "The test on two already subsampled series, with its eigenvalues and statistics.");
}

}  // namespace tarnwick::bindings
