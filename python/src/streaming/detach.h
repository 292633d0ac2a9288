#pragma once

// Running core calls with the calling thread detached from the interpreter.

#include <Python.h>

#include <type_traits>
#include <utility>

#include "bridge/pyref.h"

namespace quotarch::python::streaming {

// Runs `f` detached (any core call that can wait, or drop the last handle of a streaming
// client, which joins its threads) and re-attaches before returning its result (once the
// interpreter is exiting, a thread other than the exiting one parks there instead).
template <class F>
auto detached(F&& f) -> decltype(f()) {
  PyThreadState* state = PyEval_SaveThread();
  if constexpr (std::is_void_v<decltype(f())>) {
    std::forward<F>(f)();
    bridge::reattach(state);
  } else {
    auto r = std::forward<F>(f)();
    bridge::reattach(state);
    return r;
  }
}

// Runs `f` detached when the calling thread is attached (a destructor or teardown that may
// also run on one of our own threads), else as it is.
template <class F>
void detached_if_attached(F&& f) {
  if (Py_IsInitialized() && PyGILState_Check()) {
    detached(std::forward<F>(f));
  } else {
    std::forward<F>(f)();
  }
}

}  // namespace quotarch::python::streaming
