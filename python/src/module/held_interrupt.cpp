#include "module/held_interrupt.h"

#include <csignal>

namespace nb = nanobind;

namespace quotarch::python {
namespace {

// Whether an interrupt came while the holding handler was in place. Python runs its signal
// handlers on the main thread only, which is also the only one that installs the holder.
bool held = false;

PyObject* hold(PyObject*, PyObject* const*, Py_ssize_t) {
  held = true;
  Py_RETURN_NONE;
}

PyMethodDef kHold = {"held_interrupt",
                     reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(hold)),
                     METH_FASTCALL, nullptr};

// `set_handler(SIGINT, handler)`. The call first runs the handlers of signals already pending:
// an interrupt pending for the application's handler (its KeyboardInterrupt) is held as well,
// and the call made again.
bool set_sigint(nb::handle set_handler, nb::handle handler) {
  for (int attempt = 0; attempt < 2; ++attempt) {
    PyObject* r = PyObject_CallFunction(set_handler.ptr(), "iO", SIGINT, handler.ptr());
    if (r != nullptr) {
      Py_DECREF(r);
      return true;
    }
    const bool interrupted = PyErr_ExceptionMatches(PyExc_KeyboardInterrupt) != 0;
    PyErr_Clear();  // not the thread that handles signals (ValueError): nothing to hold there
    if (!interrupted) return false;
    held = true;
  }
  return false;
}

}  // namespace

HeldInterrupt::HeldInterrupt() {
  PyObject* module = PyImport_ImportModule("_signal");  // built in, imported at start-up
  if (module == nullptr) {
    PyErr_Clear();
    return;
  }
  nb::object signal = nb::steal(module);
  PyObject* previous = PyObject_CallMethod(signal.ptr(), "getsignal", "i", SIGINT);
  if (previous == nullptr) {
    PyErr_Clear();
    return;
  }
  previous_ = nb::steal(previous);
  // SIG_IGN and SIG_DFL are numbers, a handler set from C is None: those raise nothing here.
  if (PyCallable_Check(previous) == 0) return;
  nb::object holder = nb::steal(PyCFunction_New(&kHold, nullptr));
  if (!holder.is_valid()) {
    PyErr_Clear();
    return;
  }
  nb::object set_handler = signal.attr("signal");
  if (set_sigint(set_handler, holder)) set_handler_ = std::move(set_handler);
}

HeldInterrupt::~HeldInterrupt() {
  if (set_handler_.is_valid()) {
    // A failing step's error stays what it is.
    PyObject *type, *value, *trace;
    PyErr_Fetch(&type, &value, &trace);
    set_sigint(set_handler_, previous_);
    PyErr_Restore(type, value, trace);
  }
  if (held) {
    held = false;
    PyErr_SetInterruptEx(SIGINT);
  }
}

}  // namespace quotarch::python
