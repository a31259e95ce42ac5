/*
 * Turns an engine entry request into a Python call with the GIL held, and converts the required
 * two-element result into an EntryVerdict. A Python exception, a non-tuple result or a wrong size
 * ends as a C++ exception.
 */
#include "callbacks.hpp"

#include <stdexcept>

#include "gil.hpp"

namespace tarnwick::bindings {

engine::EntryVerdict PythonEntryHooks::on_entry(const engine::EntryRequest& request) {
  GilHeld gil;
  const py::tuple arguments = py::make_tuple(request.first, request.second, request.bar, request.window_start,
                                             request.window_rows, request.hedge_ratio_1, request.hedge_ratio_2);
  // Called through call_parking_at_exit, not pybind11's call: see there.
  PyObject* const result = call_parking_at_exit(callback_.ptr(), arguments.ptr());
  // A null result means Python raised; error_already_set carries that pending exception outward.
  if (result == nullptr) throw py::error_already_set();
  const auto answer = py::reinterpret_steal<py::object>(result);
  const auto verdict = answer.cast<py::tuple>();
  if (verdict.size() != 2) throw std::invalid_argument("entry hook must return (features_id, take)");
  return {verdict[0].cast<std::int64_t>(), verdict[1].cast<bool>()};
}

}  // namespace tarnwick::bindings
