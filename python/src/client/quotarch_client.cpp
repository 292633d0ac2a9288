// The connected client class `QuotarchClient`: construction, representation, shutdown.
#include <array>
#include <filesystem>
#include <string>

#include "binder/binder.h"
#include "binder/convert.h"
#include "bridge/blocking.h"
#include "classes/config.h"
#include "classes/credentials.h"
#include "client/client_object.h"
#include "errors/exceptions.h"
#include "module/class_docs_generated.h"
#include "module/steps.h"
#include "streaming/detach.h"
#include "streaming/live.h"

namespace quotarch::python {

// Creates, guards and tears down the Python object that holds a shared client handle. Construction
// from objects and from a file both end in `new_quotarch_client`, which connects through the
// blocking bridge and moves the handle into a new instance. Methods then obtain the instance
// through `client_receiver`, which checks its type and then its `made_in` record. On destruction a
// live stream is released first, while the handle is still there to reach it, and the handle
// itself is dropped afterwards through `drop_detached`.
QuotarchClientObject::~QuotarchClientObject() {
  made_in.keep_if_foreign(inner);
  // A stream still live is stopped without waiting for anything: its consumer may finish its
  // backlog off this thread, and a callback blocked on the program is never waited for.
  if (inner) streaming::release_live(inner->stream());
  drop_detached(std::move(inner));
}

QuotarchClientObject* client_receiver(PyObject* receiver) {
  QuotarchClientObject* self = receiver ? instance_of<QuotarchClientObject>(receiver) : nullptr;
  if (!self) {
    // The type check can itself leave an exception pending, and that one is kept; the
    // TypeError-style report is made just when nothing is set. A call without arguments arrives
    // with a null receiver and is reported as None.
    if (!PyErr_Occurred()) not_an_instance(receiver ? receiver : Py_None, "QuotarchClient");
    return nullptr;
  }
  return self->made_in.check("client") ? self : nullptr;
}

// False makes the caller end with an exception. `shutdown` keeps the result until it has also
// stopped the historical reconnects, so a failure here does not skip that step.
bool QuotarchClientObject::stop_streaming() { return streaming::stop_live(inner->stream()); }

void drop_detached(std::shared_ptr<quotarch::client::QuotarchClient> handle) {
  // The reset has to happen inside the lambda. Left to the end of the parameter's life, the
  // client's destructor could run after the detached section, with the interpreter held.
  if (handle) streaming::detached_if_attached([&] { handle.reset(); });
}

bridge::Bridged<std::shared_ptr<quotarch::client::QuotarchClient>> connect_client(PyObject* creds,
                                                                                  PyObject* config) {
  // The configuration and credentials are taken as separate values before connecting, so the
  // connection attempt does not read the Python objects while it runs.
  config::DirectConfig cfg = self_of<ConfigObject>(config).snapshot();
  auth::creds::Credentials c = self_of<CredentialsObject>(creds).creds;
  return bridge::run_blocking(quotarch::client::QuotarchClient::connect(std::move(c), std::move(cfg)));
}

PyObject* new_quotarch_client(PyObject* creds, PyObject* config) {
  auto handle = connect_client(creds, config);
  if (!handle) {
    handle.error().raise();
    return nullptr;
  }
  // The type is looked up before the handle is moved, so that a failure here still has the handle
  // and can drop it detached.
  PyObject* type = type_of<QuotarchClientObject>();
  if (!type) {
    drop_detached(std::move(*handle));
    return nullptr;
  }
  return new_instance<QuotarchClientObject>(std::move(*handle));
}

PyObject* new_quotarch_client_from_file(const MethodDescriptor& d, PyObject* path,
                                        PyObject* config) {
  auto p = arg<Str>(d, 0, path);
  if (!p) return nullptr;
  const bool given = config && config != Py_None;
  // The config's type is checked before the file is read, so a wrong argument fails without any
  // file access. An omitted config and None both count as not given and select the production
  // preset below.
  if (given && !arg<InstanceOf<ConfigObject>>(d, 1, config)) return nullptr;
  auto creds = read_credentials_file(*p);
  if (!creds) return raise(std::move(creds).error());
  bridge::PyRef creds_obj =
      bridge::PyRef::steal(new_instance<CredentialsObject>(CredentialsObject{std::move(*creds)}));
  if (!creds_obj) return nullptr;
  bridge::PyRef config_obj;
  if (given) {
    // The caller's object is borrowed while the freshly made one is stolen, which keeps the
    // reference counts balanced when `config_obj` goes out of scope.
    config_obj = bridge::PyRef::borrow(config);
  } else {
    config_obj = bridge::PyRef::steal(new_instance<ConfigObject>(config::DirectConfig::production()));
    if (!config_obj) return nullptr;
  }
  return new_quotarch_client(creds_obj.get(), config_obj.get());
}

namespace {

constexpr std::array<std::string_view, 2> kNewParams{"creds", "config"};
constexpr MethodDescriptor kNew{"__new__", "QuotarchClient", kNewParams, 2};

PyObject* construct(PyTypeObject*, PyObject* args, PyObject* kwargs) {
  return guarded([&]() -> PyObject* {
    PyObject* a[2];
    if (!bind(kNew, args, kwargs, a)) return nullptr;
    // Both parameters are required, so neither slot is null after a successful `bind`. With two
    // wrong arguments the error names `creds`, which is checked first.
    if (!arg<InstanceOf<CredentialsObject>>(kNew, 0, a[0])) return nullptr;
    if (!arg<InstanceOf<ConfigObject>>(kNew, 1, a[1])) return nullptr;
    return new_quotarch_client(a[0], a[1]);
  });
}

PyObject* repr(PyObject* self) {
  return PyUnicode_FromString(self_of<QuotarchClientObject>(self).inner->is_streaming()
                                  ? "QuotarchClient(historical=connected, streaming=connected)"
                                  : "QuotarchClient(historical=connected, streaming=none)");
}

const PyType_Slot kSlots[] = {
    {Py_tp_repr, reinterpret_cast<void*>(&repr)},
    {0, nullptr},
};

// Built during static initialisation and kept for the whole process, because the class row holds a
// pointer into it; `catalogue_row` must therefore not be called from another file's static
// initialiser.
const std::string kDoc =
    std::string("QuotarchClient(creds, config)\n--\n\n") + class_docs::doc("QuotarchClient");

}  // namespace

const ClassRow& QuotarchClientObject::catalogue_row() {
  static const ClassRow row{
      .name = "QuotarchClient",
      .module = "quotarch",
      .doc = kDoc.c_str(),
      .ctor = &construct,
      .slots = kSlots,
      .class_attrs = &install_client_methods,
  };
  return row;
}

namespace client {

void register_quotarch_client(Module& m) {
  add_class<QuotarchClientObject>(m);
}

}  // namespace client
}  // namespace quotarch::python
