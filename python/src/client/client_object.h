#pragma once

// The state of a `QuotarchClient` object: the shared handle of the connected core client, never
// replaced, and the callback slot of callback-mode streaming under its own mutex.

#include <Python.h>

#include <memory>
#include <mutex>

#include "bridge/failure.h"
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

// Puts every method of the client (the endpoint rows, `shutdown`) on `type`; false with the
// exception set.
bool install_client_methods(PyObject* type);
// Puts the fast-call bodies of `defs` (0-terminated, static; the receiver comes as the first
// argument) on `type` as instance methods; false with the exception set.
bool install_instance_methods(PyObject* type, PyMethodDef* defs);

}  // namespace quotarch::python
