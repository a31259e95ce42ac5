/*
 * Exposes two half-life estimates of a spread to Python. Each is a thin wrapper that views a
 * float64 numpy vector as a span and calls the engine.
 */
#include "tarnwick/halflife.hpp"

#include "arrays.hpp"

namespace tarnwick::bindings {

void bind_halflife(py::module_& m) {
  m.def(
      "half_life",
      [](bool is_cointegrated, std::int64_t window_rows, const DoubleArray& spread) {
        // The engine takes the spread before window_rows, which is the reverse of the Python
        // argument order.
        return engine::half_life_bars(is_cointegrated, as_span_1d(spread, "spread"), window_rows);
      },
      py::arg("is_cointegrated"), py::arg("window_rows"), py::arg("spread").noconvert(),
      "-int(log(2) / slope) of LinearRegression on (s[:-1], diff(s)); 0 when not cointegrated or on failure.");
  m.def(
      "half_life_slope",
      [](const DoubleArray& spread) {
        const auto s = as_span_1d(spread, "spread");
        // Passes the spread's own length where half_life passes window_rows.
        return engine::half_life_slope(s, s.size());
      },
      py::arg("spread").noconvert(), "LinearRegression().fit(s[:-1, None], diff(s)).coef_[0]; NaN on failure.");
}

}  // namespace tarnwick::bindings
