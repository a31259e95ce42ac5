/*
 * Defines the _engine extension module. Its initializer runs each bind_ function declared below,
 * and each one adds its own functions and classes to the same module object. The declarations here
 * only let this file call them.
 */
#include <pybind11/pybind11.h>

namespace py = pybind11;

namespace tarnwick::bindings {
void bind_numeric(py::module_& m);
void bind_bootstrap(py::module_& m);
void bind_accounting(py::module_& m);
void bind_coint(py::module_& m);
void bind_halflife(py::module_& m);
void bind_spread_signal(py::module_& m);
void bind_pairs_walk(py::module_& m);
void bind_sample_uniqueness(py::module_& m);
}  // namespace tarnwick::bindings

PYBIND11_MODULE(_engine, m) {
  m.doc() = "tarnwick's C++ engine: the loops over bars, pairs, trades and samples.";
  tarnwick::bindings::bind_numeric(m);
  tarnwick::bindings::bind_bootstrap(m);
  tarnwick::bindings::bind_accounting(m);
  tarnwick::bindings::bind_coint(m);
  tarnwick::bindings::bind_halflife(m);
  tarnwick::bindings::bind_spread_signal(m);
  tarnwick::bindings::bind_pairs_walk(m);
  tarnwick::bindings::bind_sample_uniqueness(m);
}
