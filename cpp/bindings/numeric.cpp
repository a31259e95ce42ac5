/*
 * Binds three reductions of a float64 vector. Each views the numpy array as a span and returns a
 * Python float. noconvert stops pybind11 from converting other dtypes, so only arrays the wrapper
 * takes as they are reach the engine.
 */
#include "tarnwick/numeric.hpp"

#include "arrays.hpp"

namespace tarnwick::bindings {

void bind_numeric(py::module_& m) {
  m.def("pairwise_sum",
        [](const DoubleArray& values) { return engine::pairwise_sum(as_span_1d(values, "values")); },
        py::arg("values").noconvert(), "numpy.sum of a float64 vector, bit for bit.");
  m.def("mean", [](const DoubleArray& values) { return engine::mean(as_span_1d(values, "values")); },
        py::arg("values").noconvert(), "numpy.mean of a float64 vector, bit for bit.");
  m.def("population_std",
        [](const DoubleArray& values) { return engine::population_std(as_span_1d(values, "values")); },
        py::arg("values").noconvert(), "numpy.std (ddof=0) of a float64 vector, bit for bit.");
}

}  // namespace tarnwick::bindings
