#pragma once

// Python references held by C++ across threads, and the rules for touching the interpreter
// from the bridges: a reference dropped by a thread that is not attached goes to a deferred list
// that the next bridge attach flushes; once the bridges are closed (interpreter exit) nothing
// attaches any more.

#include <Python.h>

#include <utility>

namespace quotarch::python::bridge {

// One owned reference. Safe to destroy on any thread.
class PyRef {
 public:
  PyRef() noexcept = default;
  // Takes over a new reference.
  static PyRef steal(PyObject* o) noexcept { return PyRef(o); }
  // Adds a reference; needs the calling thread attached.
  static PyRef borrow(PyObject* o) noexcept {
    Py_XINCREF(o);
    return PyRef(o);
  }
  PyRef(PyRef&& o) noexcept : p_(std::exchange(o.p_, nullptr)) {}
  PyRef& operator=(PyRef&& o) noexcept {
    if (this != &o) {
      reset();
      p_ = std::exchange(o.p_, nullptr);
    }
    return *this;
  }
  PyRef(const PyRef&) = delete;
  PyRef& operator=(const PyRef&) = delete;
  ~PyRef() { reset(); }

  PyObject* get() const noexcept { return p_; }
  explicit operator bool() const noexcept { return p_ != nullptr; }
  // Hands the reference to the caller.
  PyObject* release() noexcept { return std::exchange(p_, nullptr); }
  // Drops the reference: at once when attached, else through the deferred list.
  void reset() noexcept;

 private:
  explicit PyRef(PyObject* o) noexcept : p_(o) {}
  PyObject* p_ = nullptr;
};

// True while a detached thread may attach: the bridges are open and the interpreter is neither
// uninitialised nor finalizing.
bool can_attach() noexcept;

// Applies the deferred releases; the calling thread must be attached.
void flush_deferred_releases() noexcept;

// Registers the exit hook that closes the bridges (once per process).
void install_bridge_close_hook();

// The fault text of a wait whose slice came due while the interpreter was going away.
inline constexpr const char* kFinalizingText =
    "Cannot attach to the Python interpreter while it is finalizing.";

}  // namespace quotarch::python::bridge
