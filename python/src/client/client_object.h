#pragma once

// The state of a `QuotarchClient` object: the shared handle of the connected core client, never
// replaced, and the callback slot of callback-mode streaming under its own mutex.

#include <Python.h>

#include <memory>
#include <mutex>

#include "bridge/failure.h"
#include "binder/binder.h"
#include "bridge/pyref.h"
#include "client/quotarch_client.h"
#include "module/catalogue.h"

namespace quotarch::python {

struct QuotarchClientObject {
  explicit QuotarchClientObject(std::shared_ptr<quotarch::client::QuotarchClient> c)
      : inner(std::move(c)) {}
  ~QuotarchClientObject();
  QuotarchClientObject(QuotarchClientObject&&) = delete;

  // The stop step: the core stop, then the callback slot emptied. Never fails.
  void stop_streaming() noexcept;

  std::shared_ptr<quotarch::client::QuotarchClient> inner;  // set once, never replaced
  std::mutex callback_mu;
  bridge::PyRef callback;

  static const ClassRow& catalogue_row();
};

// Drops a core-client handle with the calling thread detached from the interpreter: the last
// drop may wait for threads that need the interpreter.
void drop_detached(std::shared_ptr<quotarch::client::QuotarchClient> handle) noexcept;

// The connect step shared by the client classes: the configuration copied under its lock, the
// credentials copied, the core connect run through the blocking bridge. The objects must be a
// `Credentials` and a `Config`.
bridge::Bridged<std::shared_ptr<quotarch::client::QuotarchClient>> connect_client(PyObject* creds,
                                                                                  PyObject* config);

// A new `QuotarchClient` object connected from the two (already checked) objects, or nullptr
// with the exception set.
PyObject* new_quotarch_client(PyObject* creds, PyObject* config);

// The `from_file(path, config=None)` of the client classes, after binding by `d`: `path` a str,
// `config` a Config, or None or omitted for the production preset (checked before the file is
// read); the credentials read from the file, then connected as above. The credentials and any
// preset made here go when the call ends.
PyObject* new_quotarch_client_from_file(const MethodDescriptor& d, PyObject* path, PyObject* config);

// Puts every method of the client (the endpoint rows, `shutdown`) on `type`; false with the
// exception set.
bool install_client_methods(PyObject* type);

// The attribute lookup of a wrapper class that hands names it does not have to `Forward` (the
// `tp_getattro` slot), and its explicit `__getattr__(name)` bound by `Getattr`.
template <const MethodDescriptor& Getattr, PyObject* (*Forward)(PyObject*, PyObject*)>
struct ForwardingLookup {
  static PyObject* getattro(PyObject* self, PyObject* name) {
    return guarded([&]() -> PyObject* {
      PyObject* found = PyObject_GenericGetAttr(self, name);
      if (found || !PyErr_ExceptionMatches(PyExc_AttributeError)) return found;
      PyErr_Clear();
      return Forward(self, name);
    });
  }
  static PyObject* getattr_method(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                                  PyObject* kwnames) {
    return guarded([&]() -> PyObject* {
      PyObject* a[1];
      if (!bind(Getattr, args, static_cast<std::size_t>(nargs), kwnames, a)) return nullptr;
      return Forward(self, a[0]);
    });
  }
};

}  // namespace quotarch::python
