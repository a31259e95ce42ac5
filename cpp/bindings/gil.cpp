#include "gil.hpp"

#include <unistd.h>

#include <cxxabi.h>

namespace tarnwick::bindings {
namespace {

// GilReleased scopes open on this thread that gave the GIL up while the
// interpreter finalized: this thread finalizes it, and callbacks from inside
// such a scope may take the GIL back.
thread_local int finalizing_releases = 0;

// Whether the interpreter has begun to finalize. Asked with the GIL held, a
// yes also says the caller is the finalizing thread: once finalization has
// begun, CPython lets no other thread hold the GIL.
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

void restore_thread(PyThreadState* state, bool finalizing_thread) noexcept {
  if (!finalizing_thread && interpreter_ending()) park_until_process_exit();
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

// Asked before the GIL goes: see interpreter_ending.
GilReleased::GilReleased() : finalizing_thread_(interpreter_ending()), state_(PyEval_SaveThread()) {
  if (finalizing_thread_) ++finalizing_releases;
}

GilReleased::~GilReleased() {
  restore_thread(state_, finalizing_thread_);
  if (finalizing_thread_) --finalizing_releases;
}

GilHeld::GilHeld() {
  if (interpreter_ending() && finalizing_releases == 0 && !PyGILState_Check()) park_until_process_exit();
  try {
    state_ = PyGILState_Ensure();
  } catch (abi::__forced_unwind&) {
    park_until_process_exit();  // as in restore_thread
  }
}

}  // namespace tarnwick::bindings
