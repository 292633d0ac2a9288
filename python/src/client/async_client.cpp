// The asyncio client class `AsyncQuotarchClient`: one connected `QuotarchClient` object behind an
// allow list. Every name ending in "_async" and the streaming and lifecycle helpers are looked
// up on the inner client (so a forwarded method is bound to it); every other name is refused.
#include <array>
#include <string>

#include "binder/binder.h"
#include "binder/convert.h"
#include "bridge/pyref.h"
#include "classes/config.h"
#include "classes/credentials.h"
#include "client/client_object.h"
#include "module/steps.h"

namespace quotarch::python {
namespace {

// No entry may be empty: `attribute_name` returns empty text for a name without a UTF-8 form, and
// an empty entry would let such a name through. A size above the number of names would add one.
constexpr std::array<std::string_view, 17> kForwarded{
    "shutdown",       "is_streaming",         "await_drain",    "dropped_event_count",
    "start_streaming", "start_streaming_iter", "stop_streaming", "reconnect",
    "streaming",      "streaming_iter",       "streaming_async", "subscribe",
    "unsubscribe",    "subscribe_many",       "unsubscribe_many", "active_subscriptions",
    "flat_files",
};

bool forwarded(std::string_view name) {
  // Only the ending is tested, so the bare name `_async` passes too; whether the attribute exists
  // is left to the inner client.
  if (name.size() >= 6 && name.ends_with("_async")) return true;
  for (std::string_view f : kForwarded) {
    if (name == f) return true;
  }
  return false;
}

// Must stay constructible from a single `PyRef`, because `WrapperConstructors` builds it as
// `Object{PyRef}`. The reference is owned, so the inner client lives at least as long as the
// wrapper.
struct AsyncClientObject {
  bridge::PyRef inner;  // the QuotarchClient object; set once, never replaced
  static const ClassRow& catalogue_row();
};

constexpr std::array<std::string_view, 2> kNewParams{"creds", "config"};
constexpr MethodDescriptor kNew{"__new__", "AsyncQuotarchClient", kNewParams, 2};
constexpr std::array<std::string_view, 2> kFromFileParams{"path", "config"};
// The last number counts the required parameters: `from_file` needs only `path`, whereas `kNew`
// requires both of its arguments.
constexpr MethodDescriptor kFromFile{"from_file", "AsyncQuotarchClient", kFromFileParams, 1};
constexpr std::array<std::string_view, 1> kGetattrParams{"name"};
constexpr MethodDescriptor kGetattr{"__getattr__", "AsyncQuotarchClient", kGetattrParams, 1};

using Constructors = WrapperConstructors<AsyncClientObject, kNew, kFromFile>;

// The inner client's text with every "QuotarchClient" in it made "AsyncQuotarchClient".
PyObject* repr(PyObject* self) {
  return guarded([&]() -> PyObject* {
    bridge::PyRef text = bridge::PyRef::steal(PyObject_Repr(self_of<AsyncClientObject>(self).inner.get()));
    if (!text) return nullptr;
    if (!PyUnicode_Check(text.get())) {
      not_an_instance(text.get(), "str");
      return nullptr;
    }
    bridge::PyRef from = bridge::PyRef::steal(PyUnicode_FromString("QuotarchClient"));
    bridge::PyRef to = bridge::PyRef::steal(PyUnicode_FromString("AsyncQuotarchClient"));
    if (!from || !to) return nullptr;
    // The limit of -1 replaces every occurrence. Replaced text is not scanned again, so the old
    // name inside the new one does not grow a second prefix.
    return PyUnicode_Replace(text.get(), from.get(), to.get(), -1);
  });
}

// Reached from attribute access after the ordinary lookup has failed, or directly from an explicit
// `__getattr__` call.
PyObject* forward(PyObject* self, PyObject* name) {
  auto n = attribute_name(kGetattr.param(0), name);
  if (!n) return nullptr;
  // The filter does not promise a result: `foo_async` passes it, and if the inner client lacks
  // that name, its own AttributeError reaches the caller.
  if (forwarded(*n)) return PyObject_GetAttr(self_of<AsyncClientObject>(self).inner.get(), name);
  // The name as the caller gave it (it may have no UTF-8 form).
  PyErr_Format(PyExc_AttributeError,
               "AsyncQuotarchClient surfaces only `*_async` historical methods plus streaming "
               "lifecycle helpers; `%U` is not on the async surface. Use `QuotarchClient` for the "
               "synchronous historical methods.",
               name);
  return nullptr;
}

using Lookup = ForwardingLookup<kGetattr, &forward>;

// An explicit `__getattr__` call skips the ordinary lookup, so `c.__getattr__("from_file")` is
// refused although `c.from_file` works.
PyMethodDef kMethods[] = {
    {"from_file", as_method(&Constructors::from_file), METH_FASTCALL | METH_KEYWORDS | METH_STATIC,
     "from_file(path, config=None)\n--\n\n"
     "Convenience constructor: connect with the credentials file at `path` alone.\n"
     "The optional `config` keyword defaults to `Config.production()`; pass a `Config` for\n"
     "non-production environments and tests."},
    {"__getattr__", as_method(&Lookup::getattr_method), METH_FASTCALL | METH_KEYWORDS,
     "__getattr__($self, name)\n--\n\n"
     "The inner client's `*_async` methods and streaming and lifecycle helpers; any other name "
     "is refused."},
    {nullptr, nullptr, 0, nullptr},
};

// `getattro` tries the wrapper's own attributes first, so they win over inner ones of the same
// name. Only an AttributeError leads on to `forward`; other exceptions pass through.
const PyType_Slot kSlots[] = {
    {Py_tp_repr, reinterpret_cast<void*>(&repr)},
    {Py_tp_getattro, reinterpret_cast<void*>(&Lookup::getattro)},
    {0, nullptr},
};

}  // namespace

const ClassRow& AsyncClientObject::catalogue_row() {
  static const ClassRow row{
      .name = "AsyncQuotarchClient",
      .module = "quotarch",
      .doc = "AsyncQuotarchClient(creds, config)\n--\n\n",
      .ctor = &Constructors::construct,
      .methods = kMethods,
      .slots = kSlots,
  };
  return row;
}

namespace client {

void register_async_client(Module& m) {
  add_class<AsyncClientObject>(m);
}

}  // namespace client
}  // namespace quotarch::python
