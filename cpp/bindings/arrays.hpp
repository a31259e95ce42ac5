// The few conversions between numpy arrays and engine spans.
#pragma once

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <cstddef>
#include <span>
#include <stdexcept>
#include <string>

namespace tarnwick::bindings {

namespace py = pybind11;

// C-contiguous float64 arrays only: a wrong dtype or layout is refused by
// pybind11 (noconvert) instead of being copied behind the caller's back.
using DoubleArray = py::array_t<double, py::array::c_style>;
using Int64Array = py::array_t<std::int64_t, py::array::c_style>;

template <typename T>
std::span<const T> as_span_1d(const py::array_t<T, py::array::c_style>& array, const char* name) {
  if (array.ndim() != 1) throw std::invalid_argument(std::string(name) + " must be one-dimensional");
  return {array.data(), static_cast<std::size_t>(array.shape(0))};
}

template <typename T>
std::span<const T> as_span_2d(const py::array_t<T, py::array::c_style>& array, const char* name,
                              std::size_t& rows, std::size_t& cols) {
  if (array.ndim() != 2) throw std::invalid_argument(std::string(name) + " must be two-dimensional");
  rows = static_cast<std::size_t>(array.shape(0));
  cols = static_cast<std::size_t>(array.shape(1));
  return {array.data(), rows * cols};
}

// The `threads` argument of an engine call: a positive count.
inline std::size_t thread_count(std::int64_t threads) {
  if (threads < 1) throw std::invalid_argument("threads must be at least 1, got " + std::to_string(threads));
  return static_cast<std::size_t>(threads);
}

}  // namespace tarnwick::bindings
