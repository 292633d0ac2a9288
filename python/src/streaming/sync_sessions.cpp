// `StreamingSession` and `StreamingIterSession`: a client's start on entry; on exit its stop and
// a drain wait of at most 5000 ms (the client's own `await_drain`, which waits detached), with a
// RuntimeWarning when the consumer has not finished by then. Both sessions reach the client
// through its own methods, so the standalone and the unified client behave alike.
#include "streaming/sync_sessions.h"

#include <atomic>
#include <string>

#include "binder/binder.h"
#include "bridge/pyref.h"
#include "module/catalogue.h"
#include "module/class_docs_generated.h"

namespace quotarch::python::streaming {
namespace {

using bridge::PyRef;

// Goes to `await_drain` as a Python int and into both time-out messages. The `__exit__` docstring
// spells out 5000 ms by itself, so it has to be edited along with this value.
constexpr long kDrainBudgetMs = 5000;

// The per-object borrow flag: one exclusive holder, or any number of shared ones.
class Borrow {
 public:
  // Moves the flag only from 0 to -1, so shared holders block it as well as another exclusive one.
  // It does not wait: on false the RuntimeError is set and the caller must not release.
  bool exclusive() noexcept {
    int expected = 0;
    if (state_.compare_exchange_strong(expected, -1, std::memory_order_acq_rel)) return true;
    PyErr_SetString(PyExc_RuntimeError, "Already borrowed");
    return false;
  }
  // Counts up from any non-negative value. A failed exchange reloads `cur`, so the loop retries
  // when another holder came or went (2 read, 3 found, then 3 to 4) and ends once it sees -1.
  bool shared() noexcept {
    int cur = state_.load(std::memory_order_acquire);
    while (cur >= 0) {
      if (state_.compare_exchange_weak(cur, cur + 1, std::memory_order_acq_rel)) return true;
    }
    PyErr_SetString(PyExc_RuntimeError, "Already mutably borrowed");
    return false;
  }
  // Stores 0 without looking, so only the holder may call it. There is no scope guard: a path that
  // took the flag has to reach its release, or the session stays borrowed.
  void release_exclusive() noexcept { state_.store(0, std::memory_order_release); }
  void release_shared() noexcept { state_.fetch_sub(1, std::memory_order_acq_rel); }

 private:
  // 0 is free, -1 is one exclusive holder, n > 0 is that many shared ones. Two client lookups in
  // progress make it 2, and an `__exit__` arriving then is refused.
  std::atomic<int> state_{0};
};

// The client owning the connection, and the operations both sessions need of it.
struct StreamableHandle {
  PyRef client;

  // Returns a new reference, or nullptr with the exception set; `arg` stays the caller's. The
  // count includes the client in args[0], so it is 1 or 2, and the offset flag permits args[0] to
  // be changed for the length of the call.
  PyObject* call(const char* method, PyObject* arg = nullptr) const {
    PyObject* name = PyUnicode_FromString(method);
    if (!name) return nullptr;
    PyObject* args[2] = {client.get(), arg};
    PyObject* r = PyObject_VectorcallMethod(name, args, (arg ? 2 : 1) | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr);
    Py_DECREF(name);
    return r;
  }
  // Stop (never fails), then the bounded drain; nullptr with the exception set, else the
  // drain's outcome as a new bool reference.
  PyObject* stop_and_drain() const {
    PyObject* stopped = call("stop_streaming");
    if (!stopped) return nullptr;
    Py_DECREF(stopped);
    PyObject* budget = PyLong_FromLong(kDrainBudgetMs);
    if (!budget) return nullptr;
    PyObject* drained = call("await_drain", budget);
    Py_DECREF(budget);
    return drained;
  }
};

// The exit's end: False once drained, else the RuntimeWarning (which may raise under a filter).
PyObject* finish_exit(PyObject* drained, const char* message) {
  // Passes on an exception from the stop or the drain. Otherwise the reference is used up here, so
  // the callers must not release it.
  if (!drained) return nullptr;
  const int ok = PyObject_IsTrue(drained);
  Py_DECREF(drained);
  if (ok < 0) return nullptr;
  if (!ok && PyErr_WarnEx(PyExc_RuntimeWarning, message, 2) < 0) return nullptr;
  Py_RETURN_FALSE;
}

bool exit_args_ok(const char* cls, Py_ssize_t nargs, PyObject* kwnames) {
  // Keywords are counted, not matched by name, and the values are never read: two positional and
  // one keyword make 3 and pass, two and two make 4 and raise. Fewer than three are accepted too.
  const Py_ssize_t total = nargs + (kwnames ? PyTuple_GET_SIZE(kwnames) : 0);
  if (total <= 3) return true;
  PyErr_Format(PyExc_TypeError, "%s.__exit__() takes at most 3 arguments (%zd given)", cls, total);
  return false;
}

// The attribute fallback: the session's own attribute, else the client's.
template <class T>
PyObject* getattro(PyObject* self, PyObject* name) {
  PyObject* own = PyObject_GenericGetAttr(self, name);
  if (own || !PyErr_ExceptionMatches(PyExc_AttributeError)) return own;
  PyErr_Clear();
  T& s = self_of<T>(self);
  // Held while the client does its own lookup. During an `__exit__`, whose drain may take seconds,
  // a name that only the client has therefore raises RuntimeError.
  if (!s.borrow.shared()) return nullptr;
  PyObject* r = PyObject_GetAttr(s.handle.client.get(), name);
  s.borrow.release_shared();
  return r;
}

// --- StreamingSession

struct StreamingSessionObject {
  StreamingSessionObject(PyRef client, PyRef cb) : handle{std::move(client)}, callback(std::move(cb)) {}
  StreamableHandle handle;
  PyRef callback;
  Borrow borrow;
  static const ClassRow& catalogue_row();
};

PyObject* ss_enter(PyObject* self, PyObject*) {
  return guarded([&]() -> PyObject* {
    auto& s = self_of<StreamingSessionObject>(self);
    // Shared is enough because entry only reads the callback: attribute lookups still reach the
    // client while `start_streaming` runs, but a concurrent `__exit__` is refused.
    if (!s.borrow.shared()) return nullptr;
    PyObject* r = nullptr;
    // `__exit__` takes the callback out whatever the stop and the drain returned, so a session
    // that was left cannot start again.
    if (!s.callback) {
      PyErr_SetString(PyExc_RuntimeError, "StreamingSession callback already consumed -- one session enters at most once");
    } else if (PyObject* started = s.handle.call("start_streaming", s.callback.get())) {
      Py_DECREF(started);
      r = Py_NewRef(self);
    }
    s.borrow.release_shared();
    return r;
  });
}

PyObject* ss_exit(PyObject* self, PyObject* const*, Py_ssize_t nargs, PyObject* kwnames) {
  return guarded([&]() -> PyObject* {
    if (!exit_args_ok("StreamingSession", nargs, kwnames)) return nullptr;
    auto& s = self_of<StreamingSessionObject>(self);
    if (!s.borrow.exclusive()) return nullptr;
    PyObject* drained = s.handle.stop_and_drain();
    // Moved to a local so that the reference goes when the lambda returns, after the borrow is
    // released: a finaliser that touches the session then finds it free.
    PyRef released = std::move(s.callback);
    PyObject* r = finish_exit(drained, ("streaming drain timed out after " + std::to_string(kDrainBudgetMs) +
                                        "ms; consumer callback may still be firing.")
                                           .c_str());
    s.borrow.release_exclusive();
    return r;
  });
}

// --- StreamingIterSession

struct StreamingIterSessionObject {
  explicit StreamingIterSessionObject(PyRef client) : handle{std::move(client)} {}
  StreamableHandle handle;
  PyRef iterator;
  Borrow borrow;
  static const ClassRow& catalogue_row();
};

PyObject* si_enter(PyObject* self, PyObject*) {
  return guarded([&]() -> PyObject* {
    auto& s = self_of<StreamingIterSessionObject>(self);
    // Exclusive, unlike the callback session's entry, because a successful start writes
    // `iterator`. A failed start leaves it empty.
    if (!s.borrow.exclusive()) return nullptr;
    PyObject* r = nullptr;
    if (s.iterator) {
      PyErr_SetString(PyExc_RuntimeError, "StreamingIterSession is already entered -- one session enters at most once");
    } else if (PyObject* it = s.handle.call("start_streaming_iter")) {
      // The session keeps the reference the call returned, for `__exit__` to close; the `with`
      // target gets a second one.
      s.iterator = PyRef::steal(it);
      r = Py_NewRef(it);
    }
    s.borrow.release_exclusive();
    return r;
  });
}

PyObject* si_exit(PyObject* self, PyObject* const*, Py_ssize_t nargs, PyObject* kwnames) {
  return guarded([&]() -> PyObject* {
    if (!exit_args_ok("StreamingIterSession", nargs, kwnames)) return nullptr;
    auto& s = self_of<StreamingIterSessionObject>(self);
    if (!s.borrow.exclusive()) return nullptr;
    // The iterator is closed and its reference dropped within this block, before the stop and the
    // drain. It is empty when `__enter__` did not succeed, and the exit then goes straight to the
    // stop.
    if (PyRef it = std::move(s.iterator)) {
      PyObject* closed = PyObject_CallMethod(it.get(), "close", nullptr);
      if (closed) {
        Py_DECREF(closed);
      } else {
        PyErr_Clear();  // a failing close does not stop the exit
      }
    }
    PyObject* drained = s.handle.stop_and_drain();
    PyObject* r = finish_exit(drained, ("streaming iter drain timed out after " + std::to_string(kDrainBudgetMs) +
                                        "ms; the consumer thread may still be pushing events into the queue.")
                                           .c_str());
    s.borrow.release_exclusive();
    return r;
  });
}

// The functions have the fast-call signature with keywords, not the one `PyCFunction` names, so
// the two METH flags must stay in step with it: CPython picks the calling form from them.
#define QUOTARCH_EXIT_DEF(fn)                                                                           \
  {"__exit__", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&fn)), METH_FASTCALL | METH_KEYWORDS, \
   "__exit__($self, exc_type=None, exc_value=None, traceback=None)\n--\n\nStops streaming and waits up to "   \
   "5000 ms for the consumer; a drain time-out only warns (RuntimeWarning). Returns False, so an "       \
   "exception of the `with` body propagates."}

PyMethodDef kSessionMethods[] = {
    {"__enter__", &ss_enter, METH_NOARGS,
     "__enter__($self)\n--\n\nStarts streaming with the session's callback (`start_streaming`); returns "
     "the session."},
    QUOTARCH_EXIT_DEF(ss_exit),
    {nullptr, nullptr, 0, nullptr},
};
PyMethodDef kIterSessionMethods[] = {
    {"__enter__", &si_enter, METH_NOARGS,
     "__enter__($self)\n--\n\nStarts pull streaming; returns the `EventIterator`."},
    QUOTARCH_EXIT_DEF(si_exit),
    {nullptr, nullptr, 0, nullptr},
};

// `with` looks up `__enter__` and `__exit__` on the type itself, so this slot serves ordinary
// attribute access only.
const PyType_Slot kSessionSlots[] = {{Py_tp_getattro, reinterpret_cast<void*>(&getattro<StreamingSessionObject>)},
                                     {0, nullptr}};
const PyType_Slot kIterSessionSlots[] = {
    {Py_tp_getattro, reinterpret_cast<void*>(&getattro<StreamingIterSessionObject>)}, {0, nullptr}};

}  // namespace

const ClassRow& StreamingSessionObject::catalogue_row() {
  static const ClassRow row{
      .name = "StreamingSession",
      .module = "quotarch",
      .doc = class_docs::doc("StreamingSession"),
      .ctor = nullptr,
      .methods = kSessionMethods,
      .slots = kSessionSlots};
  return row;
}

const ClassRow& StreamingIterSessionObject::catalogue_row() {
  static const ClassRow row{
      .name = "StreamingIterSession",
      .module = "quotarch",
      .doc = class_docs::doc("StreamingIterSession"),
      .ctor = nullptr,
      .methods = kIterSessionMethods,
      .slots = kIterSessionSlots};
  return row;
}

PyObject* new_streaming_session(PyObject* client, PyObject* callback) {
  return new_instance<StreamingSessionObject>(PyRef::borrow(client), PyRef::borrow(callback));
}

PyObject* new_streaming_iter_session(PyObject* client) {
  return new_instance<StreamingIterSessionObject>(PyRef::borrow(client));
}

void add_sync_session_classes(nanobind::handle module) {
  add_class<StreamingSessionObject>(module);
  add_class<StreamingIterSessionObject>(module);
}

}  // namespace quotarch::python::streaming
