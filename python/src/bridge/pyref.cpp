#include "bridge/pyref.h"

#include <nanobind/nanobind.h>

#include <pthread.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

#include "runtime/first_use.h"
#include "runtime/runtime.h"

namespace nb = nanobind;

namespace quotarch::python::bridge {
namespace {

std::atomic<bool> g_closed{false};
// The passes given and not yet given back, and the thread that ran the exit hook.
std::atomic<int> g_inside{0};
thread_local int t_passes = 0;  // those of g_inside this thread holds
std::atomic<std::thread::id> g_exit_thread{};
constexpr auto kCloseWait = std::chrono::seconds(2);

struct Deferred {
  std::mutex mu;
  std::vector<PyObject*> refs;
};

// Outlives every thread that may still drop a reference; per process (see below).
std::atomic<Deferred*> g_deferred{nullptr};

Deferred& deferred() { return runtime::first_use(g_deferred); }

// A forked child has only the forking thread: the passes of the parent's other threads are not
// its own, and the parent's list may be locked for good. Its references are left as they are.
[[maybe_unused]] const bool g_fork_handler_installed =
    ::pthread_atfork(nullptr, nullptr, [] {
      g_inside.store(t_passes);
      g_deferred.store(nullptr);
    }) == 0;

bool interpreter_running() noexcept {
  if (!Py_IsInitialized()) return false;
#if PY_VERSION_HEX >= 0x030D0000
  return !Py_IsFinalizing();
#else
  return !_Py_IsFinalizing();
#endif
}

// Run by `atexit`, before the interpreter starts to finalize.
void close_bridges() {
  g_exit_thread.store(std::this_thread::get_id());
  g_closed.store(true);
  if (g_inside.load() == 0) return;
  nb::gil_scoped_release released;
  const auto until = std::chrono::steady_clock::now() + kCloseWait;
  while (g_inside.load() != 0 && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

[[noreturn]] void park_for_good() noexcept {
  for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
}

}  // namespace

PyGILState_STATE attach_keeping_state() {
  const bool keep =
      runtime::on_runtime_own_thread() && PyGILState_GetThisThreadState() == nullptr;
  const PyGILState_STATE state = PyGILState_Ensure();
  if (keep) (void)PyGILState_Ensure();  // a count never given back: the state stays
  return state;
}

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

Admission::Admission() noexcept {
  // Counted in before the gate is looked at: the hook closes it before it counts.
  g_inside.fetch_add(1);
  admitted_ = g_closed.load()
                  ? Py_IsInitialized() && g_exit_thread.load() == std::this_thread::get_id()
                  : interpreter_running();
  if (!admitted_) {
    g_inside.fetch_sub(1);
  } else {
    ++t_passes;
  }
}

Admission::~Admission() {
  if (!admitted_) return;
  --t_passes;
  g_inside.fetch_sub(1);
}

void reattach(PyThreadState* state) {
  {
    Admission pass;
    // Refused with the gate still open: the interpreter finalizes without our hook having run,
    // so nothing tells the finalizing thread apart; attach as plain CPython code would.
    if (pass || !g_closed.load()) {
      PyEval_RestoreThread(state);
      return;
    }
  }
  park_for_good();
}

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
