#pragma once

// The process an object was made in. An object that drives the shared runtime or threads of
// its own (a client, a builder, an iterator, a session) is bound to the process that made it: a
// child made by fork has none of those threads. There the object refuses every call with a
// clear error instead of waiting for them, and when it goes it is left behind rather than torn
// down (its teardown would wait for them too).

#include <memory>
#include <string>
#include <utility>

#include "errors/exceptions.h"
#include "runtime/runtime.h"

namespace quotarch::python::bridge {

class MadeIn {
 public:
  bool here() const noexcept { return pid_ == runtime::process_id(); }

  // True in the process that made the object; else false with VantrelError "this {what} was
  // made in another process; make a new one after fork" set. Attached; not noexcept: making the
  // exception runs the interpreter, which may end this thread by unwinding it.
  bool check(const char* what) const {
    if (here()) return true;
    raise_py_err(PyErrSpec{PyErrClass::VantrelError,
                           std::string("this ") + what +
                               " was made in another process; make a new one after fork"});
    return false;
  }

  // In another process, takes `held` over for good: it is never destroyed there.
  template <class T>
  void keep_if_foreign(T& held) const noexcept {
    if (here()) return;
    try {
      (void)new T(std::move(held));
    } catch (...) {
      // No memory even for the holder: it goes as usual.
    }
  }

 private:
  int pid_ = runtime::process_id();
};

}  // namespace quotarch::python::bridge
