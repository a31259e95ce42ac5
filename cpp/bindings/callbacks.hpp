// The one place the engine reaches Python: entry hooks backed by a Python
// callable.
#pragma once

#include <pybind11/pybind11.h>

#include "tarnwick/pairs_walk.hpp"

namespace tarnwick::bindings {

namespace py = pybind11;

// Calls callback(first, second, bar, window_start, window_rows, hedge_ratio_1,
// hedge_ratio_2) -> (features_id: int, take: bool) with the GIL held. A Python
// exception leaves as pybind11::error_already_set and ends the engine call.
// Construct and destroy with the GIL held; on_entry may run without it.
class PythonEntryHooks final : public engine::EntryHooks {
 public:
  explicit PythonEntryHooks(py::object callback) : callback_(std::move(callback)) {}
  engine::EntryVerdict on_entry(const engine::EntryRequest& request) override;

 private:
  py::object callback_;
};

}  // namespace tarnwick::bindings
