/*
 * Gives Python a class around one core routing policy. The two static factories bind their
 * arguments and wrap a policy in a new instance, while the getters and the repr read it back
 * through `self_of` and leave it unchanged. Whether the policy holds a REST base URL decides what
 * `base_url` and the repr show. The tables of methods, getters and slots meet in the catalogue
 * row, which `register_` hands to the module through `add_class`.
 */
#include "classes/fallback_policy.h"

#include <array>
#include <string>

#include "binder/binder.h"
#include "binder/convert.h"
#include "error/text.h"
#include "module/add.h"
#include "module/class_docs_generated.h"
#include "module/steps.h"

namespace nb = nanobind;

namespace quotarch::python::fallback {
namespace {

using Self = FallbackPolicyObject;

PyObject* text(std::string_view s) {
  return PyUnicode_FromStringAndSize(s.data(), static_cast<Py_ssize_t>(s.size()));
}

constexpr MethodDescriptor kDisabled{"disabled", "FallbackPolicy", {}, 0};
constexpr std::array<std::string_view, 1> kRestAlwaysParams{"base_url"};
constexpr MethodDescriptor kRestAlways{"rest_always", "FallbackPolicy", kRestAlwaysParams, 1};

PyObject* disabled(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guarded([&]() -> PyObject* {
    // With no parameters there is nothing to store, so the output array is null; the call still
    // rejects surplus arguments.
    if (!bind(kDisabled, args, static_cast<std::size_t>(nargs), kwnames, nullptr)) {
      return nullptr;
    }
    return new_instance<Self>(Self{config::FallbackPolicy::disabled()});
  });
}

PyObject* rest_always(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guarded([&]() -> PyObject* {
    PyObject* a[1];
    if (!bind(kRestAlways, args, static_cast<std::size_t>(nargs), kwnames, a)) return nullptr;
    auto url = arg<Str>(kRestAlways, 0, a[0]);
    if (!url) return nullptr;
    // `url` is a view of the Python string's text, so the policy gets a `std::string` of its own
    // that can outlive the call.
    return new_instance<Self>(Self{config::FallbackPolicy::rest_always(std::string(*url))});
  });
}

PyObject* get_variant(PyObject* self, void*) {
  return text(self_of<Self>(self).policy.is_disabled() ? "Disabled" : "RestAlways");
}

PyObject* get_base_url(PyObject* self, void*) {
  const std::string* url = self_of<Self>(self).policy.rest_base_url();
  // A null pointer is the disabled policy; it becomes None here and selects the `disabled()` form
  // in `repr`.
  if (!url) Py_RETURN_NONE;
  return text(*url);
}

PyObject* repr(PyObject* self) {
  return guarded([&]() -> PyObject* {
    const std::string* url = self_of<Self>(self).policy.rest_base_url();
    if (!url) return text("FallbackPolicy.disabled()");
    return text("FallbackPolicy.rest_always(" + error::quoted(*url) + ")");
  });
}

// METH_STATIC makes both callable on the class without an instance, which is why the functions
// ignore their first parameter. The all-null entry ends the table.
PyMethodDef kMethods[] = {
    {"disabled", as_method(&disabled), METH_FASTCALL | METH_KEYWORDS | METH_STATIC,
     "disabled()\n--\n\nEvery request over gRPC (the default)."},
    {"rest_always", as_method(&rest_always), METH_FASTCALL | METH_KEYWORDS | METH_STATIC,
     "rest_always(base_url)\n--\n\nThe four historical-quote endpoints that have a REST twin "
     "go to the local terminal's REST interface at `base_url`."},
    {nullptr, nullptr, 0, nullptr},
};

PyGetSetDef kGetSet[] = {
    {"base_url", &get_base_url, nullptr,
     "The REST base URL, or None for the disabled policy.", nullptr},
    {"variant", &get_variant, nullptr, "\"Disabled\" or \"RestAlways\".", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

const PyType_Slot kSlots[] = {
    {Py_tp_repr, reinterpret_cast<void*>(&repr)},
    {0, nullptr},
};

}  // namespace

const ClassRow& FallbackPolicyObject::catalogue_row() {
  // Built on the first call and kept for the life of the process, so the returned reference stays
  // valid.
  static const ClassRow row{
      .name = "FallbackPolicy",
      .module = "quotarch",
      .doc = class_docs::doc("FallbackPolicy"),
      .ctor = nullptr,
      .methods = kMethods,
      .getset = kGetSet,
      .slots = kSlots,
  };
  return row;
}

void register_(Module& m) {
  add_class<FallbackPolicyObject>(m);
  add(m, "DEFAULT_REST_BASE_URL", nb::str(kDefaultRestBaseUrl));
}

}  // namespace quotarch::python::fallback
