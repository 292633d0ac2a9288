// `StreamingAsyncSession` and `BackpressurePolicy`: pull-mode streaming woken through a
// non-blocking self-pipe that the event loop watches. The members whose bodies never suspend
// return a future of the running loop, settled at once; `__anext__`, `streaming_async_for_each`
// and `__aexit__` return a step that the awaiting task drives, which gives the loop a turn before
// each drain (see StepObject).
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
#include "errors/exceptions.h"
#include "runtime/runtime.h"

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

// The running loop, or nullptr with get_running_loop()'s error.
PyObject* running_loop() {
  PyObject* asyncio = PyImport_ImportModule("asyncio");
  if (!asyncio) return nullptr;
  PyObject* loop = PyObject_CallMethod(asyncio, "get_running_loop", nullptr);
  Py_DECREF(asyncio);
  return loop;
}

// The running loop's new future, or nullptr with get_running_loop()'s error.
PyObject* new_future() {
  PyObject* loop = running_loop();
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

// The checks every awaitable member makes at the call.
bool usable(PyObject* self) {
  auto& s = sess(self);
  return s.made_in.check("session") && s.bound.check(s.qualname) && s.bound.shared_ok();
}

// The checks, then a future of the running loop.
PyObject* begin(PyObject* self) { return usable(self) ? new_future() : nullptr; }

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
  } catch (const std::exception&) {
    raise_runtime_error(runtime::current_exception_text());
    return nullptr;
  }
  if (batch.length == 0) return PyList_New(0);
  return arrow::record_batch_to_pyarrow_batch(std::move(batch));
}

// --- __anext__ and for_each

// The awaitable of `__anext__` and of `streaming_async_for_each`: an iterator that the awaiting
// task drives. Every drain comes after the loop has had a turn: a step whose events are queued
// already yields once first (a bare yield, as `asyncio.sleep(0)`), and a step that found the
// queue empty awaits the session's event, which suspends. A drain and the hand-over of its batch
// run in one step of the task, so a cancellation lands at a yield, before a drain or while the
// step waits, and never takes a drained batch with it: events still queued stay queued for the
// next call. The exit's awaitable is the same object with its result ready (`kReady`).
enum class StepKind : std::uint8_t { kNext, kForEach, kReady };

struct StepObject {
  PyObject_HEAD
  StepKind kind;
  PyObject* session;   // the session (kNext, kForEach)
  PyObject* callback;  // the for-each callback, or the ready result (kReady)
  PyObject* inner;     // what the step awaits now: the event's wait or a callback's awaitable
  bool waiting_event;  // `inner` is the event's wait: clear the event once it is done
  bool turned;         // the loop has run since the last drain
  bool finished;
};

StepObject* step_of(PyObject* o) { return reinterpret_cast<StepObject*>(o); }

// Ends the step with `value` (borrowed) as the result of the await.
PyObject* step_return(StepObject* s, PyObject* value) {
  s->finished = true;
  PyObject* stop = PyObject_CallOneArg(PyExc_StopIteration, value);
  if (stop) {
    PyErr_SetObject(PyExc_StopIteration, stop);
    Py_DECREF(stop);
  }
  return nullptr;
}

// Ends the step with the pending exception.
PyObject* step_fail(StepObject* s) {
  s->finished = true;
  Py_CLEAR(s->inner);
  return nullptr;
}

// The iterator that awaiting `aw` runs (what `await aw` would drive), or nullptr with TypeError.
PyObject* await_iter(PyObject* aw) {
  if (PyCoro_CheckExact(aw) || PyGen_Check(aw)) return Py_NewRef(aw);
  PyTypeObject* t = Py_TYPE(aw);
  if (t->tp_as_async && t->tp_as_async->am_await) {
    PyObject* it = t->tp_as_async->am_await(aw);
    if (it && !PyIter_Check(it)) {
      PyErr_Format(PyExc_TypeError, "__await__() returned non-iterator of type '%.100s'", Py_TYPE(it)->tp_name);
      Py_CLEAR(it);
    }
    return it;
  }
  PyErr_Format(PyExc_TypeError, "object %.100s can't be used in 'await' expression", t->tp_name);
  return nullptr;
}

// The awaited `inner` has finished: the event is cleared after its wait.
bool inner_done(StepObject* s) {
  Py_CLEAR(s->inner);
  if (!s->waiting_event) return true;
  auto& ss = sess(s->session);
  if (!ss.event) return true;
  PyObject* r = PyObject_CallMethod(ss.event.get(), "clear", nullptr);
  Py_XDECREF(r);
  return r != nullptr;
}

// Sends `value` into `inner`: 1 with `*out` what it yields (handed up to the task), 0 when it
// has finished, -1 with the exception set.
int step_delegate(StepObject* s, PyObject* value, PyObject** out) {
  PyObject* res = nullptr;
  switch (PyIter_Send(s->inner, value, &res)) {
    case PYGEN_NEXT:
      s->turned = true;
      *out = res;
      return 1;
    case PYGEN_RETURN:
      Py_XDECREF(res);
      return inner_done(s) ? 0 : -1;
    default:
      return -1;
  }
}

// Awaits `aw` from inside the step: 1 with `*out` to hand up, 0 when it finished at once, -1.
int step_await(StepObject* s, PyObject* aw, bool event_wait, PyObject** out) {
  s->inner = await_iter(aw);
  if (!s->inner) return -1;
  s->waiting_event = event_wait;
  return step_delegate(s, Py_None, out);
}

// Runs the step from where it stands until it yields (returns what to hand up) or ends.
PyObject* step_run(StepObject* s) {
  for (;;) {
    if (!s->turned) {  // let the loop run once before the drain
      s->turned = true;
      Py_RETURN_NONE;
    }
    if (s->kind == StepKind::kReady) {  // the settled future's outcome
      PyObject* r = PyObject_CallMethod(s->callback, "result", nullptr);
      if (!r) return step_fail(s);
      step_return(s, r);
      Py_DECREF(r);
      return nullptr;
    }
    s->turned = false;
    auto& ss = sess(s->session);
    PyObject* batch = nullptr;
    bool closed = true;
    if (ss.exited) {
      batch = PyList_New(0);
    } else if (!ss.iterator) {
      session_error(ss, " not entered -- call `async with session:` first");
    } else if (!ss.wake) {
      session_error(ss, " wake handle missing -- enter the context manager first");
    } else {
      ss.wake->rearm();
      drain_read_pipe(ss.read_fd);
      batch = ss.schema ? drain_arrow(ss, closed) : drain_batch(*ss.iterator, closed);
    }
    if (!batch) return step_fail(s);
    const Py_ssize_t n = PyList_Check(batch) ? PyList_GET_SIZE(batch) : 1;
    PyObject* out = nullptr;
    if (n == 0 && !closed) {
      Py_DECREF(batch);
      if (!ss.event) {
        session_error(ss, " asyncio.Event missing -- enter the context manager first");
        return step_fail(s);
      }
      PyObject* wait = PyObject_CallMethod(ss.event.get(), "wait", nullptr);
      const int r = wait ? step_await(s, wait, true, &out) : -1;
      Py_XDECREF(wait);
      if (r < 0) return step_fail(s);
      if (r > 0) return out;
      continue;  // already set (a byte left from an earlier wake): yield, then drain again
    }
    if (n == 0) {  // the end
      Py_DECREF(batch);
      if (ss.iterator && raise_stream_end(*ss.iterator)) return step_fail(s);  // ended on its own: say why
      if (s->kind == StepKind::kForEach) return step_return(s, Py_None);
      PyErr_SetNone(PyExc_StopAsyncIteration);
      return step_fail(s);
    }
    if (s->kind == StepKind::kNext) {
      step_return(s, batch);
      Py_DECREF(batch);
      return nullptr;
    }
    // for_each: hand the batch over; an awaitable result is awaited before the next drain.
    PyObject* ret = PyObject_CallOneArg(s->callback, batch);
    Py_DECREF(batch);
    if (!ret) return step_fail(s);
    PyObject* inspect = PyImport_ImportModule("inspect");
    PyObject* aw = inspect ? PyObject_CallMethod(inspect, "isawaitable", "O", ret) : nullptr;
    Py_XDECREF(inspect);
    const int awaitable = aw ? PyObject_IsTrue(aw) : -1;
    Py_XDECREF(aw);
    const int r = awaitable == 1 ? step_await(s, ret, false, &out) : awaitable;
    Py_DECREF(ret);
    if (r < 0) return step_fail(s);
    if (r > 0) return out;
  }
}

PyObject* step_send(PyObject* self, PyObject* value) {
  StepObject* s = step_of(self);
  if (s->finished) {
    PyErr_SetString(PyExc_RuntimeError, "cannot reuse already awaited coroutine");
    return nullptr;
  }
  return guarded([&]() -> PyObject* {
    if (s->inner) {
      PyObject* out = nullptr;
      const int r = step_delegate(s, value, &out);
      if (r < 0) return step_fail(s);
      if (r > 0) return out;
    }
    return step_run(s);
  });
}

PyObject* step_next(PyObject* self) { return step_send(self, Py_None); }

// A cancellation (or any exception) thrown in: into what the step awaits, or raised here.
PyObject* step_throw(PyObject* self, PyObject* args) {
  StepObject* s = step_of(self);
  PyObject *type = nullptr, *value = nullptr, *tb = nullptr;
  if (!PyArg_UnpackTuple(args, "throw", 1, 3, &type, &value, &tb)) return nullptr;
  if (s->inner && !s->finished) {
    return guarded([&]() -> PyObject* {
      PyObject* meth = PyObject_GetAttrString(s->inner, "throw");
      PyObject* res = meth ? PyObject_Call(meth, args, nullptr) : nullptr;
      Py_XDECREF(meth);
      if (res) {
        s->turned = true;
        return res;
      }
      if (!PyErr_ExceptionMatches(PyExc_StopIteration)) return step_fail(s);
      PyErr_Clear();  // it took the exception and finished
      if (!inner_done(s)) return step_fail(s);
      return step_run(s);
    });
  }
  s->finished = true;
  if (PyExceptionInstance_Check(type)) {
    PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(type)), type);
  } else if (PyExceptionClass_Check(type)) {
    PyErr_SetObject(type, value ? value : Py_None);
  } else {
    PyErr_Format(PyExc_TypeError, "exceptions must be classes or instances deriving from BaseException, not %s",
                 Py_TYPE(type)->tp_name);
  }
  return nullptr;
}

PyObject* step_close(PyObject* self, PyObject*) {
  StepObject* s = step_of(self);
  s->finished = true;
  if (!s->inner) Py_RETURN_NONE;
  PyObject* inner = s->inner;
  s->inner = nullptr;
  PyObject* r = PyObject_CallMethod(inner, "close", nullptr);
  Py_DECREF(inner);
  return r;
}

PyObject* step_self(PyObject* self) { return Py_NewRef(self); }

int step_traverse(PyObject* self, visitproc visit, void* arg) {
  StepObject* s = step_of(self);
  Py_VISIT(Py_TYPE(self));
  Py_VISIT(s->session);
  Py_VISIT(s->callback);
  Py_VISIT(s->inner);
  return 0;
}

int step_clear(PyObject* self) {
  StepObject* s = step_of(self);
  Py_CLEAR(s->session);
  Py_CLEAR(s->callback);
  Py_CLEAR(s->inner);
  return 0;
}

void step_dealloc(PyObject* self) {
  PyTypeObject* type = Py_TYPE(self);
  PyObject_GC_UnTrack(self);
  step_clear(self);
  type->tp_free(self);
  Py_DECREF(type);
}

PyMethodDef kStepMethods[] = {
    {"send", &step_send, METH_O, nullptr},
    {"throw", &step_throw, METH_VARARGS, nullptr},
    {"close", &step_close, METH_NOARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

PyType_Slot kStepSlots[] = {
    {Py_tp_dealloc, reinterpret_cast<void*>(&step_dealloc)},
    {Py_tp_traverse, reinterpret_cast<void*>(&step_traverse)},
    {Py_tp_clear, reinterpret_cast<void*>(&step_clear)},
    {Py_am_await, reinterpret_cast<void*>(&step_self)},
    {Py_tp_iter, reinterpret_cast<void*>(&step_self)},
    {Py_tp_iternext, reinterpret_cast<void*>(&step_next)},
    {Py_tp_methods, kStepMethods},
    {0, nullptr},
};

PyType_Spec kStepSpec{"quotarch._streaming_async_step", sizeof(StepObject), 0,
                      Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_DISALLOW_INSTANTIATION, kStepSlots};

// A new step; `first` is the session or, for kReady, the result (both borrowed).
PyObject* new_step(StepKind kind, PyObject* first, PyObject* callback) {
  static PyObject* type = PyType_FromSpec(&kStepSpec);  // made once, under the interpreter
  if (!type) return nullptr;
  StepObject* s = PyObject_GC_New(StepObject, reinterpret_cast<PyTypeObject*>(type));
  if (!s) return nullptr;
  s->kind = kind;
  s->session = kind == StepKind::kReady ? nullptr : Py_NewRef(first);
  s->callback = Py_XNewRef(kind == StepKind::kReady ? first : callback);
  s->inner = nullptr;
  s->waiting_event = false;
  s->turned = false;
  s->finished = false;
  PyObject_GC_Track(reinterpret_cast<PyObject*>(s));
  return reinterpret_cast<PyObject*>(s);
}

// The checks of `begin` and the running loop's presence, then the step.
PyObject* begin_step(PyObject* self, StepKind kind, PyObject* callback) {
  if (!usable(self)) return nullptr;
  PyObject* loop = running_loop();
  if (!loop) return nullptr;
  Py_DECREF(loop);
  return new_step(kind, self, callback);
}

PyObject* anext(PyObject* self) {
  return guarded([&] { return begin_step(self, StepKind::kNext, nullptr); });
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
  return guarded([&] { return begin_step(self, StepKind::kForEach, a[0]); });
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
  // The exit runs now; its awaitable still gives the loop one turn before the `async with` goes
  // on, so a cancel or Ctrl-C that came during the exit's waits lands there instead of being
  // lost with the end of the task.
  PyObject* fut = settle_now(self, [&] { return aexit_inner(self); });
  if (!fut) return nullptr;
  PyObject* step = new_step(StepKind::kReady, fut, nullptr);
  Py_DECREF(fut);
  return step;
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
  } catch (const std::exception&) {
    raise_runtime_error({"failed to build empty batch: ", runtime::current_exception_text()});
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
