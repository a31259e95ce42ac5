#include "gil.hpp"

#include <unistd.h>

#include <cxxabi.h>

namespace tarnwick::bindings {
namespace {

bool interpreter_ending() {
#if PY_VERSION_HEX >= 0x030D0000
  return Py_IsFinalizing() != 0;
#else
  return _Py_IsFinalizing() != 0;
#endif
}

}  // namespace

void park_until_process_exit() noexcept {
  for (;;) pause();
}

void restore_thread(PyThreadState* state) noexcept {
  if (interpreter_ending()) park_until_process_exit();
  try {
    PyEval_RestoreThread(state);
  } catch (abi::__forced_unwind&) {
    // Finalization began while this thread waited for the GIL: CPython ends
    // it by unwinding. Leaving this handler would resume that unwinding (or
    // abort, without a rethrow); the thread parks inside it instead.
    park_until_process_exit();
  }
}

PyObject* call_parking_at_exit(PyObject* callable, PyObject* arguments) noexcept {
  try {
    return PyObject_Call(callable, arguments, nullptr);
  } catch (abi::__forced_unwind&) {
    park_until_process_exit();  // as in restore_thread
  }
}

GilHeld::GilHeld() {
  if (interpreter_ending()) park_until_process_exit();
  try {
    state_ = PyGILState_Ensure();
  } catch (abi::__forced_unwind&) {
    park_until_process_exit();  // as in restore_thread
  }
}

}  // namespace tarnwick::bindings
