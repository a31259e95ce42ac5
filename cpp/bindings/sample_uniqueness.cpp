/*
 * Binds the average-uniqueness computation. The output array is allocated and viewed as a span
 * while the GIL is held, the engine fills it with the GIL given up, and the result tuple is built
 * once the GIL is back.
 */
#include "tarnwick/sample_uniqueness.hpp"

#include "arrays.hpp"
#include "gil.hpp"

namespace tarnwick::bindings {

void bind_sample_uniqueness(py::module_& m) {
  m.def(
      "average_uniqueness",
      [](const Int64Array& bar_times, const Int64Array& starts, const Int64Array& ends) {
        const auto bars = as_span_1d(bar_times, "bar_times");
        const auto start_span = as_span_1d(starts, "starts");
        const auto end_span = as_span_1d(ends, "ends");
        DoubleArray out(static_cast<py::ssize_t>(start_span.size()));
        std::span<double> dst{out.mutable_data(), start_span.size()};
        // The value returned by the engine replaces this -1 starting value.
        std::int64_t first_empty = -1;
        {
          GilReleased gil_released;  // no Python object touched below
          first_empty = engine::average_uniqueness(bars, start_span, end_span, dst);
        }
        return py::make_tuple(out, first_empty);
      },
      py::arg("bar_times").noconvert(), py::arg("starts").noconvert(), py::arg("ends").noconvert(),
      "(uniqueness, first sample without bars or -1): mean of 1 / concurrency over each span "
      "series.loc[start:end] of a non-decreasing int64 bar-time index; NaN for a span without bars.");
}

}  // namespace tarnwick::bindings
