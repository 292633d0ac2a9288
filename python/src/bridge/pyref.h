#pragma once

// Python references held by C++ across threads, and the rules for touching the interpreter
// from the bridges: a reference dropped by a thread that is not attached goes to a deferred list
// that the next bridge attach flushes; once the bridges are closed (interpreter exit) no thread
// of ours attaches any more.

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

// Applies the deferred releases; the calling thread must be attached.
void flush_deferred_releases() noexcept;

// True while a detached thread may attach: the bridges are open and the interpreter is neither
// uninitialised nor finalizing.
bool can_attach() noexcept;

// The pass every attach of a thread of ours holds, from before the attach until it has let the
// interpreter go again. CPython ends a thread that attaches to a finalizing interpreter by
// unwinding it, and that unwinding may not cross our frames (nor the binding layer's). So the
// module's exit hook, which runs while threads may still attach, closes the gate and then waits
// (the interpreter released, for at most 2 s) for the passes already given; after it no pass
// is given, except on the thread that runs the exit: it finalizes the interpreter itself.
class Admission {
 public:
  Admission() noexcept;
  ~Admission();
  Admission(const Admission&) = delete;
  Admission& operator=(const Admission&) = delete;
  explicit operator bool() const noexcept { return admitted_; }

 private:
  bool admitted_;
};

// Takes the interpreter back for a thread that let it go with PyEval_SaveThread. Once the gate
// is closed, a thread other than the exiting one parks for good instead: it may neither attach
// nor return to the Python code that called it, and the process is ending.
void reattach(PyThreadState* state);

// PyGILState_Ensure for a thread of ours (std::bad_alloc when no thread state can be made for
// it); the caller holds a pass and ends the attach with
// PyGILState_Release. A runtime's own thread (a worker, a blocking-pool or an I/O thread, which
// lasts as long as the process) keeps the thread state its first attach makes: a new one for
// every attach would cost its making, a system call for the thread's id and a fresh mapping of
// its frame stack each time. The interpreter frees the kept states at its exit. Threads that end
// earlier (a client's decode threads) take a new state for each attach, as PyGILState_Ensure
// does, so that ending never needs the interpreter (whoever joins them may hold it).
PyGILState_STATE attach_keeping_state();

// Attaches a thread of ours (a pool thread) for `body`, applying the deferred releases first;
// false when refused at the gate (nothing ran).
template <class F>
bool run_attached(F&& body) {
  Admission pass;
  if (!pass) return false;
  const PyGILState_STATE state = attach_keeping_state();
  flush_deferred_releases();
  std::forward<F>(body)();
  PyGILState_Release(state);
  return true;
}

// A delivery of ours into Python code (a log record) contains what that code raises, except an
// exception a signal handler raised there: on the main thread, where signal handlers run, the
// handler's pending call runs inside whatever Python code runs, and the signal's flag is used up
// by then, so clearing its exception would lose the Ctrl-C for good. Such an exception (one that
// is not an Exception: KeyboardInterrupt, SystemExit) is kept instead, and raised at the next
// check after the delivery: the next signal check of a wait of ours, or the interpreter's own
// next check in the Python code the thread returns to, whichever comes first. Attached, no
// unwinding between the calls (a thread ended inside leaves nothing to undo).
//
// begin_delivery() before the delivery's Python code; true on the main thread.
bool begin_delivery() noexcept;
// With the delivery's exception set: keeps it (and clears it) when it is a signal's; else
// leaves it set for the caller to clear.
void keep_signal_exception(bool main_thread) noexcept;
// After the delivery (nothing set): schedules the raise once the outermost delivery is over.
void end_delivery(bool main_thread) noexcept;
// Sets the kept exception as the pending one (on the main thread only); true when it did.
bool raise_kept_signal_exception() noexcept;
// The signal check of every wait of ours: the pending signal handlers, then a delivery's kept
// exception; true with the exception set when either raised. Attached.
inline bool check_signals() noexcept { return PyErr_CheckSignals() < 0 || raise_kept_signal_exception(); }

// Registers the exit hook that closes the bridges, and the fork hooks that keep a fork from
// Python clear of an attach under way (once per process).
void install_bridge_close_hook();

// The fault text of a wait whose slice came due while the interpreter was going away.
inline constexpr char kFinalizingText[] =
    "Cannot attach to the Python interpreter while it is finalizing.";

}  // namespace quotarch::python::bridge
