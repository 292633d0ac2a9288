#include "streaming/delivery.h"

#include <memory>

#include "bridge/pyref.h"
#include "common/thread_scratch.h"
#include "streaming/buffered.h"
#include "streaming/events.h"

namespace quotarch::python::streaming {
namespace {

// The consumer thread's one Python thread state: made by the first attach, kept detached
// between events, and given back when the thread ends (unless the interpreter is going by then).
// Every attach holds an Admission until it has detached again.
class ConsumerAttach {
 public:
  // Run as the thread ends, after the C library has cleared the thread's keys, the interpreter's
  // own among them: the state is given back by hand, as the interpreter's last release would.
  ~ConsumerAttach() {
    if (!made_) return;
    bridge::Admission pass;
    if (!pass || !bridge::can_attach()) return;
    PyEval_RestoreThread(state_);
    PyThreadState_Clear(state_);
    PyThreadState_DeleteCurrent();
  }

  void enter() {
    if (!made_) {
      (void)bridge::attach_keeping_state();  // makes the thread state inside the fork gate
      made_ = true;
    } else {
      PyEval_RestoreThread(state_);
    }
    bridge::flush_deferred_releases();
  }
  void leave() { state_ = PyEval_SaveThread(); }

 private:
  bool made_ = false;
  PyThreadState* state_ = nullptr;
};

void deliver(PyObject* callable, const strevo::events::StrevoEvent& event) {
  BufferedEvent copy = strevo_event_to_buffered(event);
  bridge::Admission pass;
  if (!pass) return;  // the interpreter is going: the event is dropped without a word
  // The thread's own, freed as it ends (thread_scratch: no thread_local destructor to register);
  // without memory for it the event goes undelivered as any that cannot be made.
  ConsumerAttach* const attach = common::thread_scratch<ConsumerAttach>();
  if (attach == nullptr) return;
  ConsumerAttach& t_attach = *attach;
  t_attach.enter();
  if (PyObject* obj = buffered_event_to_typed(copy)) {
    PyObject* r = PyObject_CallOneArg(callable, obj);
    if (!r) PyErr_WriteUnraisable(nullptr);
    Py_XDECREF(r);
    Py_DECREF(obj);
  } else {
    PyErr_WriteUnraisable(nullptr);
  }
  t_attach.leave();
}

}  // namespace

strevo::EventCallback make_callback_delivery(PyObject* callable) {
  auto held = std::make_shared<bridge::PyRef>(bridge::PyRef::borrow(callable));
  return [held](const strevo::events::StrevoEvent& event) { deliver(held->get(), event); };
}

}  // namespace quotarch::python::streaming
