// The request-builder classes, one generated row per endpoint over the frame of
// builders/builder.h, the client's factory methods that make them, and their registration. The
// rows' run bodies are compiled in units of their own (builders/bodies_generated.h).
#include "binder/binder.h"
#include "binder/convert.h"
#include "builders/bodies_generated.h"
#include "builders/builder.h"
#include "builders/factories.h"
#include "client/quotarch_client.h"
#include "module/steps.h"

namespace quotarch::python {
namespace builders {

#include "builders/builders_generated.inc"

namespace {

PyObject* stream_bare(PyObject*, PyObject* obj) {
  return guarded([&]() -> PyObject* {
    for (const auto info : kRows) {
      const RowInfo& row = info();
      BuilderState* self = row.bare ? row.state_of(obj) : nullptr;
      if (!self) continue;
      if (!self->borrow.try_shared()) {
        PyErr_SetString(PyExc_RuntimeError, "Already mutably borrowed");
        return nullptr;
      }
      std::vector<Value> copy = self->values;
      self->borrow.release_shared();
      return row.bare(self->client->historical(), copy.data());
    }
    if (!PyErr_Occurred()) not_an_instance(obj, "a streamable request builder");
    return nullptr;
  });
}

PyMethodDef kBench = {"_builder_stream_bare", &stream_bare, METH_O,
                      "Streams the builder's request into a C++ handler that counts the rows and "
                      "returns the count (benchmark support)."};

}  // namespace

void register_bench_hook(nanobind::module_& m) {
  PyObject* fn = PyCFunction_NewEx(&kBench, nullptr, nullptr);
  if (!fn || PyObject_SetAttrString(m.ptr(), kBench.ml_name, fn) < 0) {
    Py_XDECREF(fn);
    throw nanobind::python_error();
  }
  Py_DECREF(fn);
}

}  // namespace builders

void register_generated_historical_builders(Module& m) {
  builders::register_rows(m);
}

}  // namespace quotarch::python
