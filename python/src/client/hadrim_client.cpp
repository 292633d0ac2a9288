// The standalone historical client class `HadrimClient` and `_blocked_strevo_methods`: a
// wrapper around one `QuotarchClient` that forwards every attribute except the streaming and
// lifecycle names of its block list.
#include <array>
#include <string>

#include "binder/binder.h"
#include "binder/convert.h"
#include "bridge/pyref.h"
#include "classes/config.h"
#include "classes/credentials.h"
#include "client/client_object.h"
#include "errors/exceptions.h"
#include "module/class_docs_generated.h"
#include "module/add.h"
#include "module/steps.h"

namespace quotarch::python {
namespace {

// Builds a Python class whose instances hold one unified client object and answer attribute reads
// in two stages. The class's own attributes come first; a name not found there reaches `forward`,
// which checks it against this list and reads anything else from the inner client.
// `_blocked_strevo_methods` copies the same list, so what is refused and what is reported cannot
// differ. Construction from credentials or from a file is left to the shared
// `WrapperConstructors`, configured by the descriptors below.
constexpr std::array<std::string_view, 18> kStrevoTouchingMethods{
    "start_streaming",      "stop_streaming",
    "shutdown",             "reconnect",
    "is_streaming",         "await_drain",
    "subscribe",            "subscribe_many",
    "unsubscribe",          "unsubscribe_many",
    "active_subscriptions", "active_full_subscriptions",
    "dropped_event_count",  "panic_count",
    "start_streaming_iter", "streaming",
    "streaming_iter",       "streaming_async",
};

struct HadrimClientObject {
  bridge::PyRef inner;  // the QuotarchClient object; set once, never replaced
  static const ClassRow& catalogue_row();
};

// The closing 2 is the number of required parameters, so both must be given; `kFromFile` below has
// 1, which makes its `config` optional.
constexpr std::array<std::string_view, 2> kNewParams{"creds", "config"};
constexpr MethodDescriptor kNew{"__new__", "HadrimClient", kNewParams, 2};
constexpr std::array<std::string_view, 2> kFromFileParams{"path", "config"};
constexpr MethodDescriptor kFromFile{"from_file", "HadrimClient", kFromFileParams, 1};
constexpr std::array<std::string_view, 1> kGetattrParams{"name"};
constexpr MethodDescriptor kGetattr{"__getattr__", "HadrimClient", kGetattrParams, 1};

using Constructors = WrapperConstructors<HadrimClientObject, kNew, kFromFile>;

PyObject* repr(PyObject*) { return PyUnicode_FromString("HadrimClient(historical=connected)"); }

// After the normal lookup failed with AttributeError: a blocked name is refused, anything else
// comes from the unified client.
PyObject* forward(PyObject* self, PyObject* name) {
  auto n = attribute_name(kGetattr.param(0), name);
  if (!n) return nullptr;
  // Names are compared whole, not by prefix, so `subscribe` does not cover `subscribe_many` and
  // each needs its own entry. A new streaming method of the unified client is forwarded until its
  // name is added to the list.
  for (std::string_view blocked : kStrevoTouchingMethods) {
    if (*n == blocked) {
      std::string t = "HadrimClient is the standalone historical surface and does not expose `";
      t.append(*n);
      t +=
          "`. Use StrevoClient(creds, config) for STREVO streaming, or QuotarchClient(creds, "
          "config) for the unified handle.";
      // AttributeError is the type that `hasattr` and three-argument `getattr` take to mean an
      // absent attribute, so a refused name looks missing to them.
      PyErr_SetString(PyExc_AttributeError, t.c_str());
      return nullptr;
    }
  }
  // A method fetched here is bound to the inner client, not to this wrapper, which is what the
  // receiver check of the client's methods accepts. An error of the inner lookup passes through
  // unchanged.
  return PyObject_GetAttr(self_of<HadrimClientObject>(self).inner.get(), name);
}

using Lookup = ForwardingLookup<kGetattr, &forward>;

PyMethodDef kMethods[] = {
    {"from_file", as_method(&Constructors::from_file), METH_FASTCALL | METH_KEYWORDS | METH_STATIC,
     "from_file(path, config=None)\n--\n\n"
     "Connect with the credentials of a file (line 1 = email, line 2 = password); without a "
     "config, the production preset."},
    {"__getattr__", as_method(&Lookup::getattr_method), METH_FASTCALL | METH_KEYWORDS,
     "__getattr__($self, name)\n--\n\n"
     "Every attribute of the unified client except the streaming and lifecycle methods."},
    {nullptr, nullptr, 0, nullptr},
};

// The slot serves ordinary attribute reads and the `__getattr__` entry above serves explicit
// calls; both go through `Lookup`, so the block list applies to either route.
const PyType_Slot kSlots[] = {
    {Py_tp_repr, reinterpret_cast<void*>(&repr)},
    {Py_tp_getattro, reinterpret_cast<void*>(&Lookup::getattro)},
    {0, nullptr},
};

PyObject* blocked_strevo_methods(PyObject*, PyObject*) {
  PyObject* out = PyList_New(static_cast<Py_ssize_t>(kStrevoTouchingMethods.size()));
  if (!out) return nullptr;
  for (std::size_t i = 0; i < kStrevoTouchingMethods.size(); ++i) {
    std::string_view s = kStrevoTouchingMethods[i];
    PyObject* item = PyUnicode_FromStringAndSize(s.data(), static_cast<Py_ssize_t>(s.size()));
    if (!item) {
      // Releasing a partly filled list is allowed: the places not yet set are null, and the list's
      // deallocation skips them.
      Py_DECREF(out);
      return nullptr;
    }
    // PyList_SET_ITEM takes over the reference to `item`, so there is no release after it.
    PyList_SET_ITEM(out, static_cast<Py_ssize_t>(i), item);
  }
  return out;
}

// Python keeps a pointer to this definition for as long as the function object lives, so it needs
// static storage.
PyMethodDef kBlockedDef = {
    "_blocked_strevo_methods", &blocked_strevo_methods, METH_NOARGS,
    "_blocked_strevo_methods()\n--\n\n"
    "The method names that HadrimClient refuses, in order (a new list on every call)."};

}  // namespace

const ClassRow& HadrimClientObject::catalogue_row() {
  // `row` stores the pointer from `doc.c_str()`, so `doc` must be initialised first and stay
  // unmodified. The text up to `--` is the signature that Python shows as `__text_signature__`.
  static const std::string doc =
      std::string("HadrimClient(creds, config)\n--\n\n") + class_docs::doc("HadrimClient");
  static const ClassRow row{
      .name = "HadrimClient",
      .module = "quotarch",
      .doc = doc.c_str(),
      .ctor = &Constructors::construct,
      .methods = kMethods,
      .slots = kSlots,
  };
  return row;
}

namespace client {

void register_hadrim_client(Module& m) {
  add_class<HadrimClientObject>(m);
}

void register_blocked_strevo_methods(Module& m) {
  add_function(m, &kBlockedDef);
}

}  // namespace client
}  // namespace quotarch::python
