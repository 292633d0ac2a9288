/*
 * Exposes a login's email and password to Python as the `Credentials` class, made from two strings
 * or from a two-line file. Both routes bind and convert their arguments, then end in new_instance.
 * The file is read with the interpreter released, and a failure there becomes a Python exception
 * only after the thread is attached again.
 */
#include "classes/credentials.h"

#include <array>
#include <exception>
#include <filesystem>
#include <optional>
#include <string>

#include "binder/binder.h"
#include "binder/convert.h"
#include "bridge/pyref.h"
#include "errors/exceptions.h"
#include "module/steps.h"

namespace quotarch::python {
namespace {

using Self = CredentialsObject;
using auth::creds::WipedString;

constexpr std::array<std::string_view, 2> kNewParams{"email", "password"};
constexpr MethodDescriptor kNew{"__new__", "Credentials", kNewParams, 2};
constexpr std::array<std::string_view, 1> kFromFileParams{"path"};
constexpr MethodDescriptor kFromFile{"from_file", "Credentials", kFromFileParams, 1};

PyObject* construct(PyTypeObject*, PyObject* args, PyObject* kwargs) {
  return guarded([&]() -> PyObject* {
    PyObject* a[2];
    if (!bind(kNew, args, kwargs, a)) return nullptr;
    auto email = arg<Str>(kNew, 0, a[0]);
    if (!email) return nullptr;
    auto password = arg<Str>(kNew, 1, a[1]);
    if (!password) return nullptr;
    // From the interpreter's UTF-8 buffer straight into wiped memory.
    return new_instance<Self>(Self{auth::creds::Credentials::make(*email, WipedString(*password))});
  });
}

PyObject* from_file(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guarded([&]() -> PyObject* {
    PyObject* a[1];
    if (!bind(kFromFile, args, static_cast<std::size_t>(nargs), kwnames, a)) return nullptr;
    auto path = arg<Str>(kFromFile, 0, a[0]);
    if (!path) return nullptr;
    auto creds = read_credentials_file(*path);
    // A reported failure, as opposed to a thrown one, arrives in the result and becomes the Python
    // exception here.
    if (!creds) return raise(std::move(creds).error());
    return new_instance<Self>(Self{std::move(*creds)});
  });
}

// A fixed text that reads nothing from the object, so neither value reaches logs or tracebacks
// through it.
PyObject* repr(PyObject*) {
  return PyUnicode_FromString("Credentials(email=<redacted>)");
}

PyMethodDef kMethods[] = {
    {"from_file", as_method(&from_file), METH_FASTCALL | METH_KEYWORDS | METH_STATIC,
     "from_file(path)\n--\n\nLoad credentials from a file (line 1 = email, line 2 = password)."},
    {nullptr, nullptr, 0, nullptr},
};

const PyType_Slot kSlots[] = {
    {Py_tp_repr, reinterpret_cast<void*>(&repr)},
    {0, nullptr},
};

}  // namespace

const ClassRow& CredentialsObject::catalogue_row() {
  static const ClassRow row{
      .name = "Credentials",
      .module = "quotarch",
      .doc = "Credentials(email, password)\n--\n\n",
      .ctor = &construct,
      .methods = kMethods,
      .slots = kSlots,
  };
  return row;
}

Result<auth::creds::Credentials> read_credentials_file(std::string_view path) {
  // The path is copied while the thread is still attached, so the read does not depend on the
  // caller's view into Python's string.
  const std::filesystem::path p{std::string(path)};
  std::optional<Result<auth::creds::Credentials>> read;
  std::exception_ptr failure;
  // From here to the reattach no Python API may be called; other Python threads can run during the
  // read.
  PyThreadState* state = PyEval_SaveThread();
  try {
    // An exception must not leave this block directly: it would skip the reattach and reach the
    // guard on a detached thread.
    read.emplace(auth::creds::Credentials::from_file(p));
  } catch (...) {
    failure = std::current_exception();
  }
  bridge::reattach(state);
  if (failure) std::rethrow_exception(failure);  // the method's guard raises it
  // With no exception caught, `read` has been filled, so the dereference holds.
  return std::move(*read);
}

void register_credentials(Module& m) {
  add_class<CredentialsObject>(m);
}

}  // namespace quotarch::python
