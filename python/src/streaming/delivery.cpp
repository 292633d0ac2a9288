#include "streaming/delivery.h"

#include <memory>
#include <optional>

#include "bridge/pyref.h"
#include "streaming/buffered.h"
#include "streaming/events.h"

namespace quotarch::python::streaming {
namespace {

// The consumer thread's one Python thread state: made by the first attach, kept detached
// between batches, and given back when the thread ends (unless the interpreter is going by
// then). One attach serves the events of a batch, at most kSpan of them in a row, and ends when
// the consumer has handed the batch over: a burst takes the interpreter once per span, not per
// event, and a quiet stream lets it go after each event. Every attach holds an Admission until
// it has detached again; an event that finds the bridges closing ends the attach first.
class ConsumerAttach {
 public:
  static constexpr int kSpan = 64;

  ~ConsumerAttach() {
    if (!made_ || attached_) return;  // attached here only when the thread is being ended
    bridge::Admission pass;
    if (!pass || !bridge::can_attach()) return;
    PyEval_RestoreThread(state_);
    PyGILState_Release(gil_);
  }

  // False when refused at the gate (not attached then).
  bool enter() {
    if (attached_) {
      if (++span_ < kSpan && bridge::can_attach()) return true;
      leave();
    }
    pass_.emplace();
    if (!*pass_) {
      pass_.reset();
      return false;
    }
    if (!made_) {
      gil_ = bridge::attach_keeping_state();  // makes the thread state inside the fork gate
      made_ = true;
      strevo::ring::after_each_batch([] { t_attach.leave(); });
    } else {
      PyEval_RestoreThread(state_);
    }
    attached_ = true;
    span_ = 0;
    bridge::flush_deferred_releases();
    return true;
  }
  void leave() {
    if (!attached_) return;
    attached_ = false;
    state_ = PyEval_SaveThread();
    pass_.reset();
  }

  static thread_local ConsumerAttach t_attach;

 private:
  bool made_ = false;
  bool attached_ = false;
  int span_ = 0;
  PyGILState_STATE gil_{};
  PyThreadState* state_ = nullptr;
  std::optional<bridge::Admission> pass_;
};

thread_local ConsumerAttach ConsumerAttach::t_attach;

void deliver(PyObject* callable, const strevo::events::StrevoEvent& event) {
  BufferedEvent copy = strevo_event_to_buffered(event);
  // Refused: the interpreter is going, and the event is dropped without a word.
  if (!ConsumerAttach::t_attach.enter()) return;
  if (PyObject* obj = buffered_event_to_typed(copy)) {
    PyObject* r = PyObject_CallOneArg(callable, obj);
    if (!r) PyErr_WriteUnraisable(nullptr);
    Py_XDECREF(r);
    Py_DECREF(obj);
  } else {
    PyErr_WriteUnraisable(nullptr);
  }
}

}  // namespace

strevo::EventCallback make_callback_delivery(PyObject* callable) {
  auto held = std::make_shared<bridge::PyRef>(bridge::PyRef::borrow(callable));
  return [held](const strevo::events::StrevoEvent& event) { deliver(held->get(), event); };
}

}  // namespace quotarch::python::streaming
