/*
 * Failures made from an Error or a text stay plain data until make() builds the instance, while an
 * exception Python already raised is carried as the object itself.
 */
#include "bridge/failure.h"

#include "binder/pycompat.h"
#include "errors/exceptions.h"

namespace quotarch::python::bridge {

PyFailure PyFailure::mapped(Error e) {
  PyErrSpec spec = to_py_err(std::move(e));
  // The text the one mapping made of the Error's own text.
  PyFailure f(Kind::Mapped, error::ours(std::move(spec.message)));
  // Only the enum value is kept here; make() looks the class object up later, attached.
  f.cls_ = spec.cls;
  return f;
}

PyFailure PyFailure::take_pending() {
  PyObject* exc = take_exception();
  if (!exc) return system_error(kNoExceptionText);
  return object(PyRef::steal(exc));
}

PyObject* PyFailure::make() const noexcept {
  switch (kind_) {
    case Kind::Object:
      // The failure keeps its own reference, so make() can be called again.
      return Py_NewRef(object_.get());
    case Kind::RuntimeError:
      return new_exception(PyExc_RuntimeError, message_);
    case Kind::SystemError:
      return new_exception(PyExc_SystemError, message_);
    case Kind::Fault: {
      PyObject* cls = panic_exception_type();
      return cls ? new_exception(cls, message_) : nullptr;
    }
    case Kind::Mapped: {
      PyObject* cls = exception_class(cls_);
      return cls ? new_exception(cls, message_) : nullptr;
    }
  }
  return nullptr;
}

void PyFailure::raise() const noexcept {
  PyObject* exc = make();
  // On nullptr, the error make() left pending is raised in its place.
  if (exc) restore_exception(exc);
}

}  // namespace quotarch::python::bridge
