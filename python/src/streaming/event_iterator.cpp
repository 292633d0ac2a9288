/*
 * Exposes a core event queue to Python as an iterator with blocking and non-blocking reads. Each
 * member first checks the process and the thread, then takes shared use of the object, or
 * exclusive use in `__exit__`. `__next__` waits detached in short slices and converts the event
 * once attached again, while `try_next` never waits. Both pop through `pop_now` when no wait is
 * wanted, and the end of a stream becomes either `StopIteration` or an error naming its cause.
 */
#include "streaming/event_iterator.h"

#include <chrono>
#include <optional>

#include "binder/binder.h"
#include "errors/exceptions.h"
#include "bridge/origin.h"
#include "bridge/pyref.h"
#include "module/catalogue.h"
#include "module/class_docs_generated.h"
#include "streaming/detach.h"
#include "streaming/events.h"
#include "ticks/thread_bound.h"

namespace quotarch::python::streaming {
namespace {

constexpr std::string_view kQualname = "quotarch::event_iterator::EventIterator";
// The longest single wait in `__next__`, and so about the longest a pending signal such as Ctrl-C
// goes unnoticed there.
constexpr auto kSlice = std::chrono::milliseconds(50);

struct EventIteratorObject {
  explicit EventIteratorObject(strevo::EventIterator it) : inner(std::move(it)) {}
  // `keep_if_foreign` must see the handle before `release_bound` deals with it.
  ~EventIteratorObject() {
    made_in.keep_if_foreign(inner);
    release_bound(bound, kQualname, inner);
  }
  std::optional<strevo::EventIterator> inner;
  ThreadBound bound;
  bridge::MadeIn made_in;
  static const ClassRow& catalogue_row();
};

EventIteratorObject& it_of(PyObject* self) { return self_of<EventIteratorObject>(self); }

// The checks of every member: made in this process, used on the thread that made it.
bool usable(const EventIteratorObject& o) { return o.made_in.check("iterator") && o.bound.check(kQualname); }

// nullptr means either nothing queued or a failed conversion; callers tell them apart with
// `PyErr_Occurred`. A failed event has left the queue all the same.
PyObject* pop_now(strevo::EventIterator& it) {
  auto r = it.try_next();
  if (!r.is_event()) return nullptr;
  return convert_event(std::get<strevo::events::StrevoEvent>(r.value));
}

PyObject* next(PyObject* self) {
  return guarded([&]() -> PyObject* {
    auto& o = it_of(self);
    if (!usable(o) || !o.bound.shared_ok()) return nullptr;
    strevo::EventIterator& it = *o.inner;
    for (;;) {
      // Once closed there is nothing to wait for: what is still queued is handed out one event per
      // call, then iteration stops. A conversion error already set must not be replaced by
      // `StopIteration`.
      if (it.is_closed()) {
        if (PyObject* e = pop_now(it)) return e;
        if (!PyErr_Occurred()) PyErr_SetNone(PyExc_StopIteration);
        return nullptr;
      }
      // Only the wait runs detached, so other Python threads can go on; the conversion below needs
      // the thread attached.
      strevo::NextTimeoutResult r = detached([&] { return it.next_timeout(kSlice); });
      if (r.is_event()) return convert_event(std::get<strevo::events::StrevoEvent>(r.value));
      if (std::holds_alternative<strevo::NextTimeoutResult::Closed>(r.value)) {
        // A stream that ended on its own raises its cause, so a `for` loop does not mistake a lost
        // connection for a normal end.
        if (!raise_stream_end(it)) PyErr_SetNone(PyExc_StopIteration);
        return nullptr;
      }
      // Reached when a slice passes without an event. A true result means a handler raised, and
      // that exception is passed on.
      if (bridge::check_signals()) return nullptr;
    }
  });
}

PyObject* iter_self(PyObject* self) {
  auto& o = it_of(self);
  if (!usable(o) || !o.bound.shared_ok()) return nullptr;
  // CPython expects a new reference from `tp_iter`, even for the object itself.
  return Py_NewRef(self);
}

PyObject* try_next(PyObject* self, PyObject*) {
  return guarded([&]() -> PyObject* {
    auto& o = it_of(self);
    if (!usable(o) || !o.bound.shared_ok()) return nullptr;
    if (PyObject* e = pop_now(*o.inner)) return e;
    if (PyErr_Occurred()) return nullptr;
    Py_RETURN_NONE;
  });
}

PyObject* close(PyObject* self, PyObject*) {
  auto& o = it_of(self);
  if (!usable(o) || !o.bound.shared_ok()) return nullptr;
  o.inner->close();
  Py_RETURN_NONE;
}

PyObject* enter(PyObject* self, PyObject*) { return iter_self(self); }

// The arguments are counted but not read: one positional and three keywords make 4 and are
// refused.
PyObject* exit_(PyObject* self, PyObject* const*, Py_ssize_t nargs, PyObject* kwnames) {
  if (nargs > 3 || (kwnames && PyTuple_GET_SIZE(kwnames) + nargs > 3)) {
    PyErr_SetString(PyExc_TypeError, "EventIterator.__exit__() takes at most 3 arguments");
    return nullptr;
  }
  auto& o = it_of(self);
  if (!usable(o)) return nullptr;
  if (!o.bound.take_exclusive()) return nullptr;
  o.inner->close();
  o.bound.drop_exclusive();
  // False tells the `with` statement not to swallow the body's exception.
  Py_RETURN_FALSE;
}

PyObject* queue_len(PyObject* self, PyObject*) {
  auto& o = it_of(self);
  if (!usable(o) || !o.bound.shared_ok()) return nullptr;
  return PyLong_FromUnsignedLongLong(o.inner->queue_len());
}

// The text up to `--` in each docstring is the signature CPython shows as `__text_signature__`.
// The cast of `exit_` goes through a plain function pointer because its fastcall signature differs
// from `PyCFunction`.
PyMethodDef kMethods[] = {
    {"try_next", &try_next, METH_NOARGS,
     "try_next($self)\n--\n\nThe next event, or `None` at once when nothing is queued. `None` stands "
     "both for an empty live queue and for a drained, stopped stream; only the blocking "
     "`__next__` tells the two apart."},
    {"close", &close, METH_NOARGS,
     "close($self)\n--\n\nMarks the iterator closed: `__next__` raises `StopIteration` once the "
     "queue is drained. Streaming is not shut down (the client stops it). Idempotent."},
    {"__enter__", &enter, METH_NOARGS, "__enter__($self)\n--\n\nReturns the iterator itself."},
    {"__exit__", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&exit_)), METH_FASTCALL | METH_KEYWORDS,
     "__exit__($self, exc_type=None, exc_value=None, traceback=None)\n--\n\nCloses the iterator, as "
     "`close()`; an exception of the `with` body propagates."},
    {"queue_len", &queue_len, METH_NOARGS,
     "queue_len($self)\n--\n\nThe number of events queued right now (a snapshot the consumer may "
     "change at once)."},
    {nullptr, nullptr, 0, nullptr},
};

const PyType_Slot kSlots[] = {
    {Py_tp_iter, reinterpret_cast<void*>(&iter_self)},
    {Py_tp_iternext, reinterpret_cast<void*>(&next)},
    {0, nullptr},
};

}  // namespace

// Leaves the exception state alone when it returns false, so the caller has to set `StopIteration`
// itself.
bool raise_stream_end(const strevo::EventIterator& it) {
  auto cause = it.end_cause();
  if (!cause) return false;
  raise(Error::strevo(error::StrevoErrorKind::Disconnected, error::ours(cause->ended())));
  return true;
}

const ClassRow& EventIteratorObject::catalogue_row() {
  static const ClassRow row{.name = "EventIterator",
                            .module = "quotarch",
                            .doc = class_docs::doc("EventIterator"),
                            .ctor = nullptr,
                            .methods = kMethods,
                            .slots = kSlots};
  return row;
}

PyObject* new_event_iterator(strevo::EventIterator inner) {
  return new_instance<EventIteratorObject>(std::move(inner));
}

void add_event_iterator_class(nanobind::handle module) { add_class<EventIteratorObject>(module); }

}  // namespace quotarch::python::streaming
