#include "bridge/pyref.h"

#include <nanobind/nanobind.h>

#include <atomic>
#include <mutex>
#include <vector>

namespace nb = nanobind;

namespace quotarch::python::bridge {
namespace {

std::atomic<bool> g_closed{false};

struct Deferred {
  std::mutex mu;
  std::vector<PyObject*> refs;
};

Deferred& deferred() {
  static auto* d = new Deferred;  // outlives every thread that may still drop a reference
  return *d;
}

bool interpreter_running() noexcept {
  if (!Py_IsInitialized()) return false;
#if PY_VERSION_HEX >= 0x030D0000
  return !Py_IsFinalizing();
#else
  return !_Py_IsFinalizing();
#endif
}

void close_bridges() { g_closed.store(true); }

}  // namespace

void PyRef::reset() noexcept {
  PyObject* o = std::exchange(p_, nullptr);
  if (!o) return;
  if (interpreter_running() && PyGILState_Check()) {
    Py_DECREF(o);
    return;
  }
  if (g_closed.load() || !interpreter_running()) return;  // the interpreter reclaims it
  auto& d = deferred();
  std::lock_guard lock(d.mu);
  try {
    d.refs.push_back(o);
  } catch (...) {
    // Out of memory: the reference is leaked rather than dropped without the interpreter.
  }
}

bool can_attach() noexcept { return !g_closed.load() && interpreter_running(); }

void flush_deferred_releases() noexcept {
  auto& d = deferred();
  std::vector<PyObject*> refs;
  {
    std::lock_guard lock(d.mu);
    refs.swap(d.refs);
  }
  for (PyObject* o : refs) Py_DECREF(o);
}

void install_bridge_close_hook() {
  static std::once_flag once;
  std::call_once(once, [] {
    nb::module_::import_("atexit").attr("register")(nb::cpp_function(&close_bridges));
  });
}

}  // namespace quotarch::python::bridge
