#pragma once

// The state of a `QuotarchClient` object: the shared handle of the connected core client, never
// replaced. Its stream (and the callback kept beside it) has one owner in the core client.

#include <Python.h>

#include <memory>
#include <mutex>

#include "bridge/failure.h"
#include "binder/binder.h"
#include "binder/convert.h"
#include "classes/config.h"
#include "classes/credentials.h"
#include "bridge/origin.h"
#include "bridge/pyref.h"
#include "client/quotarch_client.h"
#include "module/catalogue.h"

namespace quotarch::python {

struct QuotarchClientObject {
  // Releases of the core client wait for no stopped stream from here on: the deliveries own
  // their callables.
  explicit QuotarchClientObject(std::shared_ptr<quotarch::client::QuotarchClient> c)
      : inner(std::move(c)) {
    if (inner) inner->release_without_waiting();
  }
  ~QuotarchClientObject();
  QuotarchClientObject(QuotarchClientObject&&) = delete;

  // The stop step (the stream's owner's stop, the callback let go). Fails only with the
  // exception of a signal handler that raised while it waited for the old socket (the stop
  // itself is complete then): false with it set. Call attached.
  bool stop_streaming();

  std::shared_ptr<quotarch::client::QuotarchClient> inner;  // set once, never replaced
  bridge::MadeIn made_in;

  static const ClassRow& catalogue_row();
};

// The client of `receiver` when it is a QuotarchClient made in this process; else nullptr with
// the exception set (TypeError naming the class, or the error of another process's client).
QuotarchClientObject* client_receiver(PyObject* receiver);

// Drops a core-client handle with the calling thread detached from the interpreter: the last
// drop may wait for threads that need the interpreter.
void drop_detached(std::shared_ptr<quotarch::client::QuotarchClient> handle);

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

// The constructors of a wrapper class around one `QuotarchClient` object (`Object` holds it as
// `bridge::PyRef inner`): `Object(creds, config)`, bound by `New`, and the static
// `from_file(path, config=None)`, bound by `FromFile`.
template <class Object, const MethodDescriptor& New, const MethodDescriptor& FromFile>
struct WrapperConstructors {
  // The wrapper around `inner` (a new reference, or nullptr with the exception set).
  static PyObject* wrap(PyObject* inner) {
    if (!inner) return nullptr;
    return new_instance<Object>(Object{bridge::PyRef::steal(inner)});
  }
  static PyObject* construct(PyTypeObject*, PyObject* args, PyObject* kwargs) {
    return guarded([&]() -> PyObject* {
      PyObject* a[2];
      if (!bind(New, args, kwargs, a)) return nullptr;
      if (!arg<InstanceOf<CredentialsObject>>(New, 0, a[0])) return nullptr;
      if (!arg<InstanceOf<ConfigObject>>(New, 1, a[1])) return nullptr;
      return wrap(new_quotarch_client(a[0], a[1]));
    });
  }
  static PyObject* from_file(PyObject*, PyObject* const* args, Py_ssize_t nargs,
                             PyObject* kwnames) {
    return guarded([&]() -> PyObject* {
      PyObject* a[2];
      if (!bind(FromFile, args, static_cast<std::size_t>(nargs), kwnames, a)) return nullptr;
      return wrap(new_quotarch_client_from_file(FromFile, a[0], a[1]));
    });
  }
};

// The attribute lookup of a wrapper class that hands names it does not have to `Forward` (the
// `tp_getattro` slot), and its explicit `__getattr__(name)` bound by `Getattr`.
// An attribute name's text, for matching against a set of names: nullopt with the error set
// when `name` is not a str (reported under `param`); an empty text for a str without a UTF-8
// form (a lone surrogate), which is in no such set.
inline std::optional<std::string_view> attribute_name(std::string_view param, PyObject* name) {
  if (!PyUnicode_Check(name)) return arg<Str>(param, name);
  Py_ssize_t size = 0;
  const char* text = PyUnicode_AsUTF8AndSize(name, &size);
  if (!text) {
    PyErr_Clear();
    return std::string_view();
  }
  return std::string_view(text, static_cast<std::size_t>(size));
}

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
