#include "bridge/pyref.h"

#include <nanobind/nanobind.h>

#include <pthread.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <new>
#include <thread>
#include <vector>

#include "common/thread_scratch.h"
#include "runtime/first_use.h"
#include "runtime/runtime.h"

#if PY_VERSION_HEX >= 0x030B0000 && PY_VERSION_HEX < 0x030C0000
// Exported by the interpreter, declared only among its internal headers.
extern "C" void _PyThreadState_SetCurrent(PyThreadState* tstate);
#endif

namespace nb = nanobind;

namespace quotarch::python::bridge {
namespace {

std::atomic<bool> g_closed{false};
// The passes given and not yet given back, and the thread that ran the exit hook.
std::atomic<int> g_inside{0};
QUOTARCH_INITIAL_EXEC thread_local int t_passes = 0;  // those of g_inside this thread holds
std::atomic<std::thread::id> g_exit_thread{};
constexpr auto kCloseWait = std::chrono::seconds(2);

struct Deferred {
  std::mutex mu;
  std::vector<PyObject*> refs;
};

// Outlives every thread that may still drop a reference; per process (see below).
std::atomic<Deferred*> g_deferred{nullptr};

Deferred& deferred() { return runtime::first_use(g_deferred); }

// A signal handler's exception kept from a delivery on the main thread (a new reference), and
// whether its raise is scheduled as a pending call. This thread's deliveries under way.
std::atomic<PyObject*> g_kept_signal{nullptr};
std::atomic<bool> g_raise_scheduled{false};
QUOTARCH_INITIAL_EXEC thread_local int t_deliveries = 0;

// A forked child has only the forking thread: the passes of the parent's other threads are not
// its own, and the parent's list may be locked for good. Its references are left as they are.
// A signal the parent had not raised yet is the parent's, as the interpreter's own tripped flags
// are.
[[maybe_unused]] const bool g_passes_reset_at_fork =
    ::pthread_atfork(nullptr, nullptr, [] {
      g_inside.store(t_passes);
      g_deferred.store(nullptr);
      g_kept_signal.store(nullptr);
      g_raise_scheduled.store(false);
    }) == 0;

bool on_main_thread() noexcept {
#if PY_VERSION_HEX < 0x030D0000
  return _PyOS_IsMainThread() != 0;
#else
  // The main thread as `threading` knows it.
  PyObject* name = PyUnicode_FromString("threading");
  PyObject* threading = name ? PyImport_GetModule(name) : nullptr;
  Py_XDECREF(name);
  bool main = false;
  if (threading != nullptr) {
    PyObject* t = PyObject_CallMethod(threading, "main_thread", nullptr);
    PyObject* ident = t ? PyObject_GetAttrString(t, "ident") : nullptr;
    main = ident && PyLong_AsUnsignedLong(ident) == PyThread_get_thread_ident();
    Py_XDECREF(ident);
    Py_XDECREF(t);
    Py_DECREF(threading);
  }
  PyErr_Clear();
  return main;
#endif
}

// Runs as the interpreter's pending call, on the main thread between two bytecodes: raises the
// kept exception there, unless a delivery is under way (its end schedules the raise again).
int raise_kept_pending(void*) {
  g_raise_scheduled.store(false);
  if (t_deliveries > 0) return 0;
  return raise_kept_signal_exception() ? -1 : 0;
}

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

// An attach that makes a thread state takes the interpreter's lock of the list of thread states
// before it waits for the interpreter, and a child forked while that lock is held blocks in the
// interpreter's own fork handling for good (CPython 3.11 takes it there before making it anew).
// So a fork from Python waits until no attach of ours is making a state, and none starts one
// until the fork is over. The forks under way are counted: the before hook lets go of the
// interpreter while it waits, so another thread's fork can start and end meanwhile.
std::atomic<int> g_making_state{0};
std::atomic<int> g_forks_pending{0};

void begin_making_state() noexcept {
  for (;;) {
    while (g_forks_pending.load()) std::this_thread::sleep_for(std::chrono::microseconds(100));
    g_making_state.fetch_add(1);
    if (!g_forks_pending.load()) return;
    g_making_state.fetch_sub(1);
  }
}

// os.fork's before hook (attached): the attaches under way may need the interpreter to finish.
void before_fork() {
  g_forks_pending.fetch_add(1);
  if (g_making_state.load() == 0) return;
  nb::gil_scoped_release released;
  while (g_making_state.load() != 0) std::this_thread::sleep_for(std::chrono::microseconds(50));
}

void after_fork_in_parent() { g_forks_pending.fetch_sub(1); }
// The child has only the forking thread: no other fork of its own is under way, and no attach
// of its own is making a state. An attach of the parent's that counted itself in after the
// before hook's last look (it then backs out, in the parent) is not the child's.
void after_fork_in_child() {
  g_forks_pending.store(0);
  g_making_state.store(0);
}

// Makes the calling thread's thread state for PyGILState_Ensure to find, as the state it would
// make itself (given back by the matching PyGILState_Release); false when it cannot be had.
// PyGILState_Ensure ends the process when its own allocation of the state fails, and 3.11's
// PyThreadState_New cannot be asked instead: it binds the state it failed to make to the thread
// (a null dereference). Its two halves can: the allocation, which fails with nullptr, and the
// binding.
#if PY_VERSION_HEX >= 0x030B0000 && PY_VERSION_HEX < 0x030C0000
bool make_thread_state() noexcept {
  PyThreadState* made = _PyThreadState_Prealloc(PyInterpreterState_Main());
  if (made == nullptr) return false;
  _PyThreadState_SetCurrent(made);
  made->gilstate_counter = 0;  // the count PyGILState_Ensure gives a state it made
  return true;
}
#else
// Elsewhere a block of the state's size is asked for first: refused, there is none; given, it goes
// straight back to this thread's cache, where the state's own allocation finds it.
bool make_thread_state() noexcept {
  void* room = PyMem_RawCalloc(1, sizeof(PyThreadState));
  if (room == nullptr) return false;
  PyMem_RawFree(room);
  return true;
}
#endif

}  // namespace

PyGILState_STATE attach_keeping_state() {
  const bool fresh = PyGILState_GetThisThreadState() == nullptr;
  const bool keep = runtime::on_runtime_own_thread() && fresh;
  if (fresh) {
    begin_making_state();
    if (!make_thread_state()) {
      g_making_state.fetch_sub(1);
      throw std::bad_alloc();
    }
  }
  const PyGILState_STATE state = PyGILState_Ensure();
  if (fresh) g_making_state.fetch_sub(1);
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

bool begin_delivery() noexcept {
  if (!on_main_thread()) return false;
  ++t_deliveries;
  return true;
}

void keep_signal_exception(bool main_thread) noexcept {
  if (!main_thread || PyErr_ExceptionMatches(PyExc_Exception)) return;
#if PY_VERSION_HEX >= 0x030C0000
  PyObject* value = PyErr_GetRaisedException();
#else
  PyObject *type, *value, *tb;
  PyErr_Fetch(&type, &value, &tb);
  PyErr_NormalizeException(&type, &value, &tb);
  if (tb != nullptr && value != nullptr) PyException_SetTraceback(value, tb);
  Py_XDECREF(type);
  Py_XDECREF(tb);
#endif
  if (value == nullptr) return;
  PyObject* expected = nullptr;
  // One kept is enough: a second Ctrl-C before the first was raised adds nothing.
  if (!g_kept_signal.compare_exchange_strong(expected, value)) Py_DECREF(value);
}

void end_delivery(bool main_thread) noexcept {
  if (!main_thread || --t_deliveries > 0) return;
  if (g_kept_signal.load() == nullptr || g_raise_scheduled.exchange(true)) return;
  // The queue is full: the next delivery's end, or a wait's check, raises it.
  if (Py_AddPendingCall(&raise_kept_pending, nullptr) != 0) g_raise_scheduled.store(false);
}

bool raise_kept_signal_exception() noexcept {
  if (g_kept_signal.load(std::memory_order_relaxed) == nullptr || !on_main_thread()) return false;
  PyObject* value = g_kept_signal.exchange(nullptr);
  if (value == nullptr) return false;
#if PY_VERSION_HEX >= 0x030C0000
  PyErr_SetRaisedException(value);
#else
  PyObject* type = reinterpret_cast<PyObject*>(Py_TYPE(value));
  Py_INCREF(type);
  PyErr_Restore(type, value, PyException_GetTraceback(value));
#endif
  return true;
}

void install_bridge_close_hook() {
  static std::once_flag once;
  std::call_once(once, [] {
    nb::module_::import_("atexit").attr("register")(nb::cpp_function(&close_bridges));
    nb::module_::import_("os").attr("register_at_fork")(
        nb::arg("before") = nb::cpp_function(&before_fork),
        nb::arg("after_in_parent") = nb::cpp_function(&after_fork_in_parent),
        nb::arg("after_in_child") = nb::cpp_function(&after_fork_in_child));
  });
}

}  // namespace quotarch::python::bridge
