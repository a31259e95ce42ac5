#include "callbacks.hpp"

#include <stdexcept>

#include "gil.hpp"

namespace tarnwick::bindings {

engine::EntryVerdict PythonEntryHooks::on_entry(const engine::EntryRequest& request) {
  GilHeld gil;
  const py::object answer = callback_(request.first, request.second, request.bar, request.window_start,
                                      request.window_rows, request.hedge_ratio_1, request.hedge_ratio_2);
  const auto verdict = answer.cast<py::tuple>();
  if (verdict.size() != 2) throw std::invalid_argument("entry hook must return (features_id, take)");
  return {verdict[0].cast<std::int64_t>(), verdict[1].cast<bool>()};
}

}  // namespace tarnwick::bindings
