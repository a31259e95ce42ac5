// The GIL given up around engine work and taken back in a way that lets the
// interpreter end the thread at exit.
//
// While the interpreter finalizes (the script's main thread has ended),
// CPython 3.11 ends a daemon thread that asks for the GIL back with
// pthread_exit, which unwinds the thread's stack. pybind11's scoped guards
// ask for the GIL in a destructor, where that unwinding calls std::terminate:
// the process aborted (SIGABRT) instead of ending with the script's status,
// whenever a daemon thread's fit, backtest or live step came back from the
// engine at that moment. These guards never unwind: a thread that finds the
// interpreter ending, or is ended while it waits for the GIL (here or in
// Python code the engine calls), stays parked until the process exits, as
// later Pythons park such threads themselves.
// Unwinding instead would also drop Python objects without the GIL.
// The thread that finalizes is the exception: CPython gives it the GIL back
// (it runs generators' finally blocks, __del__ methods and the collection at
// exit), so engine work it asks for then is done, not parked for good.
#pragma once

#include <pybind11/pybind11.h>  // brings Python.h in the order both need

namespace tarnwick::bindings {

// Parks the calling thread for good: the process is ending under it.
[[noreturn]] void park_until_process_exit() noexcept;

// Takes the GIL for `state`; parks the thread instead once the interpreter
// is ending, unless `finalizing_thread` (it gave the GIL up while already
// finalizing).
void restore_thread(PyThreadState* state, bool finalizing_thread) noexcept;

// PyObject_Call(callable, arguments) with the GIL held. The interpreter may
// end the thread inside the call (Python code in it gives the GIL up and asks
// for it back after finalization began): the thread then parks here, before
// any destructor of its callers runs without the GIL.
PyObject* call_parking_at_exit(PyObject* callable, PyObject* arguments) noexcept;

// Gives the GIL up for the guard's scope (construct with the GIL held).
class GilReleased {
 public:
  GilReleased();
  ~GilReleased();
  GilReleased(const GilReleased&) = delete;
  GilReleased& operator=(const GilReleased&) = delete;

 private:
  const bool finalizing_thread_;  // set first, while the GIL is still held
  PyThreadState* const state_;
};

// Holds the GIL for the guard's scope, on a thread that may not hold it.
// While the interpreter ends, only the finalizing thread gets it: one that
// holds it already, or gave it up in a GilReleased still open.
class GilHeld {
 public:
  GilHeld();
  ~GilHeld() { PyGILState_Release(state_); }
  GilHeld(const GilHeld&) = delete;
  GilHeld& operator=(const GilHeld&) = delete;

 private:
  PyGILState_STATE state_;
};

}  // namespace tarnwick::bindings
