// `StreamingAsyncSession` and `BackpressurePolicy`: pull-mode streaming woken through a
// non-blocking self-pipe that the event loop watches. Every awaitable member returns a future of
// the running loop; bodies that never suspend settle it at once, and `__anext__` /
// `streaming_async_for_each` resume from done-callbacks. A resumed step whose future is already
// done (cancelled) drains nothing, so a cancel never loses an event.
#include "streaming/async_session.h"

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <string>
#include <system_error>

#include "binder/binder.h"
#include "binder/convert.h"
#include "bridge/pyref.h"
#include "client/client_object.h"
#include "module/catalogue.h"
#include "module/class_docs_generated.h"
#include "observability/log.h"
#include "arrow/frames.h"
#include "streaming/event_batch.h"
#include "streaming/event_iterator.h"
#include "streaming/events.h"
#include "bridge/origin.h"
#include "ticks/thread_bound.h"

namespace quotarch::python::streaming {
namespace {

using bridge::PyRef;
using strevo::BackpressurePolicy;

constexpr std::string_view kQualname = "quotarch::streaming_async_session::StreamingAsyncSession";
constexpr std::string_view kBatchesQualname = "quotarch::streaming_async_batches::StreamingAsyncBatchesSession";
constexpr long kDrainBudgetMs = 5000;

// --- BackpressurePolicy

struct BackpressurePolicyObject {
  BackpressurePolicy policy;
  static const ClassRow& catalogue_row();
};

constexpr const char* kPolicyNames[] = {"Block", "DropOldest", "DropNewest"};

PyObject* bp_repr(PyObject* self) {
  return PyUnicode_FromFormat("BackpressurePolicy.%s",
                              kPolicyNames[static_cast<int>(self_of<BackpressurePolicyObject>(self).policy)]);
}
PyObject* bp_int(PyObject* self) { return PyLong_FromLong(static_cast<long>(self_of<BackpressurePolicyObject>(self).policy)); }
PyObject* bp_richcompare(PyObject* a, PyObject* b, int op) {
  if (op != Py_EQ && op != Py_NE) Py_RETURN_NOTIMPLEMENTED;
  const long left = static_cast<long>(self_of<BackpressurePolicyObject>(a).policy);
  long right;
  if (auto* o = instance_of<BackpressurePolicyObject>(b)) {
    right = static_cast<long>(o->policy);
  } else if (PyLong_Check(b)) {
    right = PyLong_AsLong(b);
    if (right == -1 && PyErr_Occurred()) {
      PyErr_Clear();
      return PyBool_FromLong(op == Py_NE);
    }
  } else {
    PyErr_Clear();
    Py_RETURN_NOTIMPLEMENTED;
  }
  return PyBool_FromLong((left == right) == (op == Py_EQ));
}
bool bp_members(PyObject* type) {
  for (int i = 0; i < 3; ++i) {
    PyObject* m = new_instance<BackpressurePolicyObject>(BackpressurePolicyObject{static_cast<BackpressurePolicy>(i)});
    if (!set_class_attr(type, kPolicyNames[i], m)) return false;
  }
  return true;
}
PyObject* policy_member(BackpressurePolicy p) {
  PyObject* type = type_of<BackpressurePolicyObject>();
  return type ? PyObject_GetAttrString(type, kPolicyNames[static_cast<int>(p)]) : nullptr;
}

const PyType_Slot kPolicySlots[] = {
    {Py_tp_repr, reinterpret_cast<void*>(&bp_repr)},
    {Py_tp_richcompare, reinterpret_cast<void*>(&bp_richcompare)},
    {Py_tp_hash, reinterpret_cast<void*>(&PyObject_HashNotImplemented)},
    {Py_nb_int, reinterpret_cast<void*>(&bp_int)},
    {Py_nb_index, reinterpret_cast<void*>(&bp_int)},
    {0, nullptr},
};

// --- the session

// The two asyncio sessions share this state and every step; the batch session drains into one
// Arrow batch instead of a list and names itself in its texts.
struct StreamingAsyncSessionObject {
  StreamingAsyncSessionObject(PyRef c, bool u, std::uint64_t depth, BackpressurePolicy p,
                              std::shared_ptr<const ::quotarch::arrow::Schema> batch_schema = nullptr)
      : client(std::move(c)), unified(u), max_queue_depth(depth), backpressure(p), schema(std::move(batch_schema)),
        name(schema ? "StreamingAsyncBatchesSession" : "StreamingAsyncSession"),
        qualname(schema ? kBatchesQualname : kQualname) {}
  ~StreamingAsyncSessionObject() {
    if (read_fd >= 0) ::close(read_fd);
    made_in.keep_if_foreign(iterator);
    made_in.keep_if_foreign(wake);
  }
  PyRef client;
  bool unified;
  std::uint64_t max_queue_depth;
  BackpressurePolicy backpressure;
  std::shared_ptr<strevo::wake::WakeFd> wake;
  std::optional<strevo::EventIterator> iterator;
  PyRef loop;
  PyRef event;
  int read_fd = -1;
  bool exited = false;
  std::shared_ptr<const ::quotarch::arrow::Schema> schema;  // the batch session's event schema
  std::string name;
  std::string_view qualname;
  ThreadBound bound;
  bridge::MadeIn made_in;
  static const ClassRow& catalogue_row();
};
using Session = StreamingAsyncSessionObject;

struct StreamingAsyncBatchesSessionObject : StreamingAsyncSessionObject {
  using StreamingAsyncSessionObject::StreamingAsyncSessionObject;
  static const ClassRow& catalogue_row();
};

// A message naming the session's class.
void session_error(const Session& s, const char* rest) {
  PyErr_SetString(PyExc_RuntimeError, (s.name + rest).c_str());
}

Session& sess(PyObject* self) { return self_of<Session>(self); }

// The running loop's new future, or nullptr with get_running_loop()'s error.
PyObject* new_future() {
  PyObject* asyncio = PyImport_ImportModule("asyncio");
  if (!asyncio) return nullptr;
  PyObject* loop = PyObject_CallMethod(asyncio, "get_running_loop", nullptr);
  Py_DECREF(asyncio);
  if (!loop) return nullptr;
  PyObject* fut = PyObject_CallMethod(loop, "create_future", nullptr);
  Py_DECREF(loop);
  return fut;
}

bool fut_done(PyObject* fut) {
  PyObject* d = PyObject_CallMethod(fut, "done", nullptr);
  const bool done = d == nullptr || PyObject_IsTrue(d) == 1;
  Py_XDECREF(d);
  if (!d) PyErr_Clear();
  return done;
}

void settle_result(PyObject* fut, PyObject* value) {
  if (!fut_done(fut)) {
    PyObject* r = PyObject_CallMethod(fut, "set_result", "O", value);
    if (!r) PyErr_WriteUnraisable(fut);
    Py_XDECREF(r);
  }
}

// Moves the pending exception into the future.
void settle_error(PyObject* fut) {
  PyObject *type, *value, *tb;
  PyErr_Fetch(&type, &value, &tb);
  PyErr_NormalizeException(&type, &value, &tb);
  if (tb && value) PyException_SetTraceback(value, tb);
  if (value && !fut_done(fut)) {
    PyObject* r = PyObject_CallMethod(fut, "set_exception", "O", value);
    if (!r) PyErr_WriteUnraisable(fut);
    Py_XDECREF(r);
  }
  Py_XDECREF(type);
  Py_XDECREF(value);
  Py_XDECREF(tb);
}

// The checks every awaitable member makes at the call, then a future of the running loop.
PyObject* begin(PyObject* self) {
  auto& s = sess(self);
  if (!s.made_in.check("session") || !s.bound.check(s.qualname) || !s.bound.shared_ok()) return nullptr;
  return new_future();
}

// A future settled by a body that never suspends.
template <class Body>
PyObject* settle_now(PyObject* self, Body body) {
  PyObject* fut = begin(self);
  if (!fut) return nullptr;
  PyObject* r = guarded(body);
  if (r) {
    settle_result(fut, r);
    Py_DECREF(r);
  } else {
    settle_error(fut);
  }
  return fut;
}

void drain_read_pipe(int fd) {
  if (fd < 0) return;
  std::uint8_t buf[64];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n > 0) continue;
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
      observability::log::warn("quotarch::streaming_async_session",
                               "wake-fd read failed; next batch may need a redundant wake", {{"errno", errno}});
    }
    return;
  }
}

// Everything queued now, as typed objects; `closed` when the stream has ended.
PyObject* drain_batch(strevo::EventIterator& it, bool& closed) {
  closed = false;
  PyObject* list = PyList_New(0);
  if (!list) return nullptr;
  for (;;) {
    auto r = it.try_next();
    if (r.is_event()) {
      PyObject* obj = convert_event(std::get<strevo::events::StrevoEvent>(r.value));
      if (!obj || PyList_Append(list, obj) != 0) {
        Py_XDECREF(obj);
        Py_DECREF(list);
        return nullptr;
      }
      Py_DECREF(obj);
      continue;
    }
    closed = std::holds_alternative<strevo::TryNextResult::Closed>(r.value);
    return list;
  }
}

// The batch session's drain: one pyarrow.RecordBatch, or an empty list when no data event came.
PyObject* drain_arrow(Session& s, bool& closed) {
  ::quotarch::arrow::RecordBatch batch;
  try {
    batch = drain_batch_arrow(s.schema, *s.iterator, closed);
  } catch (const std::exception& e) {
    PyErr_SetString(PyExc_RuntimeError, e.what());
    return nullptr;
  }
  if (batch.length == 0) return PyList_New(0);
  return arrow::record_batch_to_pyarrow_batch(std::move(batch));
}

PyObject* make_callback(PyMethodDef* def, PyObject* state) {
  PyObject* fn = PyCFunction_New(def, state);
  Py_DECREF(state);
  return fn;
}

// --- __anext__ and for_each

// One step of `__anext__`: a non-empty list settles `fut`; the end settles it with
// StopAsyncIteration; otherwise it waits on the event and comes back through `resume`.
// With `callback` (the for_each loop) each list goes to it instead, and the end resolves to None.
void anext_step(PyObject* self, PyObject* fut, PyObject* callback);

PyObject* resume_anext(PyObject* state, PyObject* /*waiter*/) {
  PyObject* self = PyTuple_GET_ITEM(state, 0);
  PyObject* fut = PyTuple_GET_ITEM(state, 1);
  PyObject* callback = PyTuple_GET_ITEM(state, 2);
  if (fut_done(fut)) Py_RETURN_NONE;  // cancelled meanwhile: drain nothing
  auto& s = sess(self);
  if (s.event) {
    PyObject* r = PyObject_CallMethod(s.event.get(), "clear", nullptr);
    if (!r) {
      settle_error(fut);
      Py_RETURN_NONE;
    }
    Py_DECREF(r);
  }
  anext_step(self, fut, callback == Py_None ? nullptr : callback);
  Py_RETURN_NONE;
}
PyMethodDef kResumeAnext{"_resume", &resume_anext, METH_O, nullptr};

// Cancels `waiter` when the outer future is cancelled.
PyObject* propagate_cancel(PyObject* waiter, PyObject* fut) {
  PyObject* c = PyObject_CallMethod(fut, "cancelled", nullptr);
  if (c && PyObject_IsTrue(c) == 1) {
    PyObject* r = PyObject_CallMethod(waiter, "cancel", nullptr);
    Py_XDECREF(r);
  }
  Py_XDECREF(c);
  PyErr_Clear();
  Py_RETURN_NONE;
}
PyMethodDef kPropagateCancel{"_propagate_cancel", &propagate_cancel, METH_O, nullptr};

// Awaits `awaitable` (ensure_future) and calls `resume` with `state` when it is done; the
// outer future's cancel cancels it.
bool wait_then(PyObject* awaitable, PyObject* fut, PyMethodDef* resume, PyObject* state) {
  PyObject* asyncio = PyImport_ImportModule("asyncio");
  if (!asyncio) {
    Py_DECREF(state);
    return false;
  }
  PyObject* waiter = PyObject_CallMethod(asyncio, "ensure_future", "O", awaitable);
  Py_DECREF(asyncio);
  if (!waiter) {
    Py_DECREF(state);
    return false;
  }
  PyObject* cb = make_callback(resume, state);
  PyObject* canceller = cb ? PyCFunction_New(&kPropagateCancel, waiter) : nullptr;
  PyObject* r1 = cb ? PyObject_CallMethod(waiter, "add_done_callback", "O", cb) : nullptr;
  PyObject* r2 = canceller ? PyObject_CallMethod(fut, "add_done_callback", "O", canceller) : nullptr;
  const bool ok = r1 && r2;
  Py_XDECREF(r1);
  Py_XDECREF(r2);
  Py_XDECREF(cb);
  Py_XDECREF(canceller);
  Py_DECREF(waiter);
  return ok;
}


PyObject* resume_for_each(PyObject* state, PyObject* done) {
  PyObject* self = PyTuple_GET_ITEM(state, 0);
  PyObject* fut = PyTuple_GET_ITEM(state, 1);
  PyObject* callback = PyTuple_GET_ITEM(state, 2);
  if (fut_done(fut)) Py_RETURN_NONE;
  PyObject* r = PyObject_CallMethod(done, "result", nullptr);  // the callback's awaitable's outcome
  if (!r) {
    settle_error(fut);
    Py_RETURN_NONE;
  }
  Py_DECREF(r);
  anext_step(self, fut, callback);
  Py_RETURN_NONE;
}
PyMethodDef kResumeForEach{"_resume_for_each", &resume_for_each, METH_O, nullptr};

void anext_step(PyObject* self, PyObject* fut, PyObject* callback) {
  for (;;) {
    if (fut_done(fut)) return;
    auto& s = sess(self);
    PyObject* batch = nullptr;
    bool closed = true;
    if (s.exited) {
      batch = PyList_New(0);
    } else if (!s.iterator) {
      session_error(s, " not entered -- call `async with session:` first");
    } else if (!s.wake) {
      session_error(s, " wake handle missing -- enter the context manager first");
    } else {
      s.wake->rearm();
      drain_read_pipe(s.read_fd);
      batch = s.schema ? drain_arrow(s, closed) : drain_batch(*s.iterator, closed);
    }
    if (!batch) {
      settle_error(fut);
      return;
    }
    const Py_ssize_t n = PyList_Check(batch) ? PyList_GET_SIZE(batch) : 1;
    if (n == 0 && !closed) {
      Py_DECREF(batch);
      if (!s.event) {
        session_error(s, " asyncio.Event missing -- enter the context manager first");
        settle_error(fut);
        return;
      }
      PyObject* wait = PyObject_CallMethod(s.event.get(), "wait", nullptr);
      PyObject* state = wait ? PyTuple_Pack(3, self, fut, callback ? callback : Py_None) : nullptr;
      if (!wait || !state || !wait_then(wait, fut, &kResumeAnext, state)) settle_error(fut);
      Py_XDECREF(wait);
      return;
    }
    if (n == 0) {  // the end
      Py_DECREF(batch);
      if (s.iterator && raise_stream_end(*s.iterator)) {  // ended on its own: say why
        settle_error(fut);
      } else if (callback) {
        settle_result(fut, Py_None);
      } else {
        PyErr_SetNone(PyExc_StopAsyncIteration);
        settle_error(fut);
      }
      return;
    }
    if (!callback) {
      settle_result(fut, batch);
      Py_DECREF(batch);
      return;
    }
    // for_each: hand the batch over; an awaitable result is awaited before the next drain.
    PyObject* ret = PyObject_CallOneArg(callback, batch);
    Py_DECREF(batch);
    if (!ret) {
      settle_error(fut);
      return;
    }
    PyObject* inspect = PyImport_ImportModule("inspect");
    PyObject* aw = inspect ? PyObject_CallMethod(inspect, "isawaitable", "O", ret) : nullptr;
    Py_XDECREF(inspect);
    if (!aw) {
      Py_DECREF(ret);
      settle_error(fut);
      return;
    }
    const bool awaitable = PyObject_IsTrue(aw) == 1;
    Py_DECREF(aw);
    if (awaitable) {
      PyObject* state = PyTuple_Pack(3, self, fut, callback);
      if (!state || !wait_then(ret, fut, &kResumeForEach, state)) settle_error(fut);
      Py_DECREF(ret);
      return;
    }
    Py_DECREF(ret);
  }
}

PyObject* anext(PyObject* self) {
  PyObject* fut = begin(self);
  if (!fut) return nullptr;
  guarded([&]() -> PyObject* {
    anext_step(self, fut, nullptr);
    return Py_None;
  });
  if (PyErr_Occurred()) settle_error(fut);
  return fut;
}

PyObject* aiter(PyObject* self) {
  auto& s = sess(self);
  if (!s.bound.check(s.qualname) || !s.bound.shared_ok()) return nullptr;
  return Py_NewRef(self);
}

PyObject* for_each(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static constexpr std::array<std::string_view, 1> kParams{"callback"};
  static constexpr MethodDescriptor kD{"streaming_async_for_each", "StreamingAsyncSession", kParams, 1};
  PyObject* a[1];
  if (!bind(kD, args, static_cast<std::size_t>(nargs), kwnames, a)) return nullptr;
  PyObject* fut = begin(self);
  if (!fut) return nullptr;
  guarded([&]() -> PyObject* {
    anext_step(self, fut, a[0]);
    return Py_None;
  });
  if (PyErr_Occurred()) settle_error(fut);
  return fut;
}

// --- enter and exit

PyObject* aenter_inner(PyObject* self) {
  auto& s = sess(self);
  if (!s.bound.take_exclusive()) return nullptr;
  struct Release {
    ThreadBound& b;
    ~Release() { b.drop_exclusive(); }
  } release{s.bound};
  if (s.iterator) {
    session_error(s, " is already entered -- one session enters at most once");
    return nullptr;
  }
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) {
    const int e = errno;
    const std::string msg = "pipe2(2) failed allocating wake FDs for streaming_async: " +
                            std::system_category().message(e) + " (os error " + std::to_string(e) + ")";
    PyErr_SetString(PyExc_RuntimeError, msg.c_str());
    return nullptr;
  }
  const std::size_t depth = static_cast<std::size_t>(s.max_queue_depth);
  auto started = s.unified ? start_unified_async(s.client.get(), fds[1], depth, s.backpressure)
                           : start_standalone_async(s.client.get(), fds[1], depth, s.backpressure);
  if (!started) {
    ::close(fds[0]);
    return nullptr;
  }
  PyObject* asyncio = PyImport_ImportModule("asyncio");
  PyObject* loop = asyncio ? PyObject_CallMethod(asyncio, "get_running_loop", nullptr) : nullptr;
  PyObject* event = loop ? PyObject_CallMethod(asyncio, "Event", nullptr) : nullptr;
  PyObject* set = event ? PyObject_GetAttrString(event, "set") : nullptr;
  PyObject* added = set ? PyObject_CallMethod(loop, "add_reader", "iO", fds[0], set) : nullptr;
  Py_XDECREF(asyncio);
  Py_XDECREF(set);
  if (!added) {
    Py_XDECREF(loop);
    Py_XDECREF(event);
    ::close(fds[0]);
    return nullptr;  // streaming stays started on the client until its stop
  }
  Py_DECREF(added);
  s.read_fd = fds[0];
  s.wake = std::move(started->wake);
  s.iterator.emplace(std::move(started->iterator));
  s.loop = PyRef::steal(loop);
  s.event = PyRef::steal(event);
  s.exited = false;
  return Py_NewRef(self);
}

PyObject* aexit_inner(PyObject* self) {
  auto& s = sess(self);
  if (!s.bound.take_exclusive()) return nullptr;
  struct Release {
    ThreadBound& b;
    ~Release() { b.drop_exclusive(); }
  } release{s.bound};
  if (s.exited) Py_RETURN_NONE;
  s.exited = true;
  PyObject* removed = Py_None;
  Py_INCREF(removed);
  if (s.loop && s.read_fd >= 0) {
    Py_DECREF(removed);
    removed = PyObject_CallMethod(s.loop.get(), "remove_reader", "i", s.read_fd);
  }
  PyObject *et = nullptr, *ev = nullptr, *etb = nullptr;
  if (!removed) PyErr_Fetch(&et, &ev, &etb);
  if (s.read_fd >= 0) {
    ::close(s.read_fd);
    s.read_fd = -1;
  }
  if (!removed) {
    PyErr_Restore(et, ev, etb);
    return nullptr;
  }
  Py_DECREF(removed);
  PyObject* stopped = PyObject_CallMethod(s.client.get(), "stop_streaming", nullptr);
  if (!stopped) return nullptr;
  Py_DECREF(stopped);
  PyObject* drained = PyObject_CallMethod(s.client.get(), "await_drain", "l", kDrainBudgetMs);
  if (!drained) return nullptr;
  const int ok = PyObject_IsTrue(drained);
  Py_DECREF(drained);
  if (ok < 0) return nullptr;
  // A waiting __anext__ wakes, sees the exit and ends.
  if (s.event) {
    PyObject* r = PyObject_CallMethod(s.event.get(), "set", nullptr);
    Py_XDECREF(r);
    PyErr_Clear();
  }
  s.iterator.reset();
  s.wake.reset();
  s.loop = PyRef();
  s.event = PyRef();
  if (!ok) {
    const std::string msg = std::string(s.schema ? "streaming_async_batches" : "streaming_async") +
                            " drain timed out after " + std::to_string(kDrainBudgetMs) +
                            "ms; the consumer thread may still be draining residual events.";
    if (PyErr_WarnEx(PyExc_RuntimeWarning, msg.c_str(), 2) < 0) return nullptr;
  }
  Py_RETURN_NONE;
}

PyObject* aenter(PyObject* self, PyObject*) { return settle_now(self, [&] { return aenter_inner(self); }); }

PyObject* aexit(PyObject* self, PyObject* const*, Py_ssize_t nargs, PyObject* kwnames) {
  const Py_ssize_t total = nargs + (kwnames ? PyTuple_GET_SIZE(kwnames) : 0);
  if (total > 3) {
    PyErr_Format(PyExc_TypeError, "StreamingAsyncSession.__aexit__() takes at most 3 arguments (%zd given)", total);
    return nullptr;
  }
  return settle_now(self, [&] { return aexit_inner(self); });
}

template <const char* Name>
PyObject* forward(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static constexpr std::array<std::string_view, 1> kParams{std::string_view(Name).starts_with("subscribe_many") ||
                                                                   std::string_view(Name).starts_with("unsubscribe_many")
                                                               ? "subs"
                                                               : "sub"};
  static constexpr MethodDescriptor kD{Name, "StreamingAsyncSession", kParams, 1};
  PyObject* a[1];
  if (!bind(kD, args, static_cast<std::size_t>(nargs), kwnames, a)) return nullptr;
  return settle_now(self, [&]() -> PyObject* { return PyObject_CallMethod(sess(self).client.get(), Name, "O", a[0]); });
}
constexpr char kSubscribe[] = "subscribe";
constexpr char kSubscribeMany[] = "subscribe_many";
constexpr char kUnsubscribe[] = "unsubscribe";
constexpr char kUnsubscribeMany[] = "unsubscribe_many";

PyObject* queue_len(PyObject* self, PyObject*) {
  auto& s = sess(self);
  if (!s.bound.check(s.qualname) || !s.bound.shared_ok()) return nullptr;
  return PyLong_FromUnsignedLongLong(s.iterator ? s.iterator->queue_len() : 0);
}
PyObject* dropped(PyObject* self, PyObject*) {
  auto& s = sess(self);
  if (!s.bound.check(s.qualname)) return nullptr;
  PyObject* r = PyObject_CallMethod(s.client.get(), "dropped_event_count", nullptr);
  if (!r) return nullptr;
  auto v = U64::convert(r);
  Py_DECREF(r);
  if (!v) return nullptr;
  return PyLong_FromUnsignedLongLong(*v);
}
PyObject* schema_of_session(PyObject* self, PyObject*) {
  auto& s = sess(self);
  if (!s.bound.check(s.qualname) || !s.bound.shared_ok()) return nullptr;
  ::quotarch::arrow::RecordBatch empty;
  try {
    empty = empty_record_batch(s.schema);
  } catch (const std::exception& e) {
    PyErr_Format(PyExc_RuntimeError, "failed to build empty batch: %s", e.what());
    return nullptr;
  }
  PyObject* rb = arrow::record_batch_to_pyarrow_batch(std::move(empty));
  if (!rb) return nullptr;
  PyObject* schema = PyObject_GetAttrString(rb, "schema");
  Py_DECREF(rb);
  return schema;
}

// The two properties check the thread like every other member.
PyObject* get_depth(PyObject* self, void*) {
  auto& s = sess(self);
  if (!s.bound.check(s.qualname) || !s.bound.shared_ok()) return nullptr;
  return PyLong_FromUnsignedLongLong(s.max_queue_depth);
}
PyObject* get_policy(PyObject* self, void*) {
  auto& s = sess(self);
  if (!s.bound.check(s.qualname) || !s.bound.shared_ok()) return nullptr;
  return policy_member(s.backpressure);
}

#define QUOTARCH_FASTCALL(f) reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&f)), METH_FASTCALL | METH_KEYWORDS

PyMethodDef kMethods[] = {
    {"__aenter__", &aenter, METH_NOARGS,
     "__aenter__($self)\n--\n\nAllocates the non-blocking self-pipe, hands its write end to the core, "
     "registers the read end on the running loop, creates the `asyncio.Event` and resolves to the "
     "session. Runs on the calling loop."},
    {"__aexit__", QUOTARCH_FASTCALL(aexit),
     "__aexit__($self, exc_type=None, exc_value=None, traceback=None)\n--\n\nRemoves the reader, closes "
     "the read end, stops streaming and waits up to 5000 ms for the consumer (a time-out warns); "
     "resolves to None, so exceptions of the `async with` body propagate."},
    {"subscribe", QUOTARCH_FASTCALL(forward<kSubscribe>),
     "subscribe($self, sub)\n--\n\nAwaitable wrapper of the client's non-blocking subscribe."},
    {"subscribe_many", QUOTARCH_FASTCALL(forward<kSubscribeMany>),
     "subscribe_many($self, subs)\n--\n\nAwaitable bulk-subscribe, one subscription after the other."},
    {"unsubscribe", QUOTARCH_FASTCALL(forward<kUnsubscribe>), "unsubscribe($self, sub)\n--\n\nAwaitable unsubscribe."},
    {"unsubscribe_many", QUOTARCH_FASTCALL(forward<kUnsubscribeMany>),
     "unsubscribe_many($self, subs)\n--\n\nAwaitable bulk-unsubscribe."},
    {"streaming_async_for_each", QUOTARCH_FASTCALL(for_each),
     "streaming_async_for_each($self, callback)\n--\n\nCalls `callback(batch)` with each list of events "
     "until the stream ends; an awaitable result (an `async def` callback) is awaited before the next "
     "drain. A plain callback runs on the loop and must be fast."},
    {"queue_len", &queue_len, METH_NOARGS,
     "queue_len($self)\n--\n\nEvents queued now (a snapshot the consumer changes concurrently)."},
    {"queue_depth", &queue_len, METH_NOARGS, "queue_depth($self)\n--\n\nAlias of `queue_len()`."},
    {"dropped_event_count", &dropped, METH_NOARGS,
     "dropped_event_count($self)\n--\n\nEvents the consumer failed to deliver, from the client."},
    {nullptr, nullptr, 0, nullptr},
};
PyMethodDef kBatchMethods[] = {
    {"__aenter__", &aenter, METH_NOARGS,
     "__aenter__($self)\n--\n\nAs `StreamingAsyncSession.__aenter__`."},
    {"__aexit__", QUOTARCH_FASTCALL(aexit),
     "__aexit__($self, exc_type=None, exc_value=None, traceback=None)\n--\n\nAs "
     "`StreamingAsyncSession.__aexit__`."},
    {"subscribe", QUOTARCH_FASTCALL(forward<kSubscribe>), "subscribe($self, sub)\n--\n\nAwaitable subscribe."},
    {"subscribe_many", QUOTARCH_FASTCALL(forward<kSubscribeMany>),
     "subscribe_many($self, subs)\n--\n\nAwaitable bulk-subscribe."},
    {"unsubscribe", QUOTARCH_FASTCALL(forward<kUnsubscribe>), "unsubscribe($self, sub)\n--\n\nAwaitable unsubscribe."},
    {"unsubscribe_many", QUOTARCH_FASTCALL(forward<kUnsubscribeMany>),
     "unsubscribe_many($self, subs)\n--\n\nAwaitable bulk-unsubscribe."},
    {"queue_len", &queue_len, METH_NOARGS, "queue_len($self)\n--\n\nEvents queued now."},
    {"queue_depth", &queue_len, METH_NOARGS, "queue_depth($self)\n--\n\nAlias of `queue_len()`."},
    {"dropped_event_count", &dropped, METH_NOARGS,
     "dropped_event_count($self)\n--\n\nEvents the consumer failed to deliver, from the client."},
    {"schema", &schema_of_session, METH_NOARGS,
     "schema($self)\n--\n\nThe `pyarrow.Schema` of every batch: 37 event columns."},
    {nullptr, nullptr, 0, nullptr},
};

PyGetSetDef kGetSet[] = {
    {"max_queue_depth", &get_depth, nullptr, "The factory's `max_queue_depth` (diagnostic).", nullptr},
    {"backpressure", &get_policy, nullptr, "The factory's `BackpressurePolicy` (diagnostic).", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};
const PyType_Slot kSlots[] = {
    {Py_am_aiter, reinterpret_cast<void*>(&aiter)},
    {Py_am_anext, reinterpret_cast<void*>(&anext)},
    {0, nullptr},
};

}  // namespace

const ClassRow& BackpressurePolicyObject::catalogue_row() {
  static const ClassRow row{
      .name = "BackpressurePolicy",
      .module = "quotarch",
      .doc = class_docs::doc("BackpressurePolicy"),
      .ctor = nullptr,
      .slots = kPolicySlots,
      .class_attrs = &bp_members};
  return row;
}

const ClassRow& StreamingAsyncSessionObject::catalogue_row() {
  static const ClassRow row{
      .name = "StreamingAsyncSession",
      .module = "quotarch",
      .doc = class_docs::doc("StreamingAsyncSession"),
      .ctor = nullptr,
      .methods = kMethods,
      .getset = kGetSet,
      .slots = kSlots};
  return row;
}

const ClassRow& StreamingAsyncBatchesSessionObject::catalogue_row() {
  static const ClassRow row{
      .name = "StreamingAsyncBatchesSession",
      .module = "quotarch",
      .doc = class_docs::doc("StreamingAsyncBatchesSession"),
      .ctor = nullptr,
      .methods = kBatchMethods,
      .getset = kGetSet,
      .slots = kSlots};
  return row;
}

PyObject* streaming_async_factory(PyObject* client, bool unified, const char* class_name, PyObject* const* args,
                                  Py_ssize_t nargs, PyObject* kwnames, bool batches) {
  static constexpr std::array<std::string_view, 2> kKw{"max_queue_depth", "backpressure"};
  const MethodDescriptor d{batches ? "streaming_async_batches" : "streaming_async", class_name, {}, 0, kKw};
  return guarded([&]() -> PyObject* {
    PyObject* a[2];
    if (!bind(d, args, static_cast<std::size_t>(nargs), kwnames, a)) return nullptr;
    std::uint64_t depth = 4096;
    if (a[0]) {
      auto v = arg<U64>("max_queue_depth", a[0]);
      if (!v) return nullptr;
      depth = *v;
    }
    BackpressurePolicy policy = BackpressurePolicy::Block;
    if (a[1]) {
      auto p = arg<InstanceOf<BackpressurePolicyObject>>("backpressure", a[1]);
      if (!p) return nullptr;
      policy = (*p)->policy;
    }
    if (batches) {
      return new_instance<StreamingAsyncBatchesSessionObject>(PyRef::borrow(client), unified, depth, policy,
                                                              strevo_event_schema());
    }
    return new_instance<StreamingAsyncSessionObject>(PyRef::borrow(client), unified, depth, policy);
  });
}

void add_async_session_classes(nanobind::handle module) {
  add_class<StreamingAsyncSessionObject>(module);
  add_class<StreamingAsyncBatchesSessionObject>(module);
  add_class<BackpressurePolicyObject>(module);
}

}  // namespace quotarch::python::streaming
