/*
 * Turns a core::RecordBatch into pyarrow batches and tables, and a pyarrow table into a pandas or
 * polars frame. A batch is validated, moved into a small Python object and given to pyarrow's
 * from_stream, which calls back into that object for a stream capsule; the one batch is then read
 * back from the reader and, for a table, wrapped with the reader's schema. Each capsule owns a
 * heap-allocated Arrow C struct until its destructor runs. Failures come back as null with a
 * Python exception set. The code needs an attached thread state throughout, except while the build
 * callback of table_built_detached runs.
 */
#include "arrow/frames.h"

#include <atomic>
#include <cstdlib>
#include <exception>
#include <memory>
#include <new>

#include "binder/binder.h"
#include "bridge/pyref.h"
#include "errors/exceptions.h"
#include "module/catalogue.h"
#include "runtime/runtime.h"

namespace quotarch::python::arrow {
namespace {

// A private carrier of one record batch through the Arrow PyCapsule protocol: pyarrow's
// readers take it by `__arrow_c_stream__`, and the schema and array capsules are offered too.
struct BatchHolder {
  core::RecordBatch batch;
  static const ClassRow& catalogue_row();
};

// A consumer that imports the schema moves its contents out and sets release to null, so the
// destructor then frees only the struct itself; a capsule nobody consumed still has release set
// and gives up the contents here first.
void schema_capsule_free(PyObject* cap) {
  auto* s = static_cast<ArrowSchema*>(PyCapsule_GetPointer(cap, "arrow_schema"));
  if (!s) {
    // PyCapsule_GetPointer sets an exception when it fails, and a destructor must not leave one
    // behind for unrelated code to trip over.
    PyErr_Clear();
    return;
  }
  if (s->release) s->release(s);
  delete s;
}

void array_capsule_free(PyObject* cap) {
  auto* a = static_cast<ArrowArray*>(PyCapsule_GetPointer(cap, "arrow_array"));
  if (!a) {
    PyErr_Clear();
    return;
  }
  if (a->release) a->release(a);
  delete a;
}

void stream_capsule_free(PyObject* cap) {
  auto* s = static_cast<ArrowArrayStream*>(PyCapsule_GetPointer(cap, "arrow_array_stream"));
  if (!s) {
    PyErr_Clear();
    return;
  }
  if (s->release) s->release(s);
  delete s;
}

PyObject* schema_capsule(const core::Schema& schema) {
  auto* s = new ArrowSchema{};
  core::export_schema(schema, s);
  PyObject* cap = PyCapsule_New(s, "arrow_schema", &schema_capsule_free);
  if (!cap) {
    s->release(s);
    delete s;
  }
  return cap;
}

PyObject* holder_schema(PyObject* self, PyObject*) {
  return guarded([&]() -> PyObject* { return schema_capsule(self_of<BatchHolder>(self).batch.schema); });
}

PyObject* holder_array(PyObject* self, PyObject* const*, Py_ssize_t nargs, PyObject*) {
  return guarded([&]() -> PyObject* {
    // nargs counts positional arguments only: a call with (None) gives 1 and one with
    // requested_schema=None gives 0, and both pass. The requested schema is not looked at; the
    // batch goes out in its own.
    if (nargs > 1) {
      PyErr_SetString(PyExc_TypeError, "__arrow_c_array__ takes at most one argument");
      return nullptr;
    }
    const auto& batch = self_of<BatchHolder>(self).batch;
    PyObject* sc = schema_capsule(batch.schema);
    if (!sc) return nullptr;
    auto* a = new ArrowArray{};
    core::export_batch(batch, a);
    PyObject* ac = PyCapsule_New(a, "arrow_array", &array_capsule_free);
    if (!ac) {
      a->release(a);
      delete a;
      Py_DECREF(sc);
      return nullptr;
    }
    // PyTuple_Pack takes its own references, so both local ones are dropped whether it succeeded
    // or not. If it failed, that runs the capsule destructors, which release the exported structs.
    PyObject* out = PyTuple_Pack(2, sc, ac);
    Py_DECREF(sc);
    Py_DECREF(ac);
    return out;
  });
}

PyObject* holder_stream(PyObject* self, PyObject* const*, Py_ssize_t nargs, PyObject*) {
  return guarded([&]() -> PyObject* {
    if (nargs > 1) {
      PyErr_SetString(PyExc_TypeError, "__arrow_c_stream__ takes at most one argument");
      return nullptr;
    }
    const auto& batch = self_of<BatchHolder>(self).batch;
    // The export consumes the batch it is given, so it gets a copy and the holder can be asked for
    // a stream again.
    core::RecordBatch copy{batch.schema, batch.length, batch.columns};  // shares the columns
    auto* s = new ArrowArrayStream{};
    core::export_stream(std::move(copy), s);
    PyObject* cap = PyCapsule_New(s, "arrow_array_stream", &stream_capsule_free);
    if (!cap) {
      s->release(s);
      delete s;
    }
    return cap;
  });
}

PyMethodDef kHolderMethods[] = {
    {"__arrow_c_schema__", &holder_schema, METH_NOARGS, nullptr},
    {"__arrow_c_array__", as_method(&holder_array), METH_FASTCALL | METH_KEYWORDS, nullptr},
    {"__arrow_c_stream__", as_method(&holder_stream), METH_FASTCALL | METH_KEYWORDS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

// A module attribute looked up once and kept; a failed import is not remembered, so a later
// call tries again.
class CachedAttr {
 public:
  CachedAttr(const char* module, const char* attr) : module_(module), attr_(attr) {}
  // Returns a borrowed reference, which callers must not release, or null with the Python error
  // set.
  PyObject* get() {
    if (PyObject* v = value_.load(std::memory_order_acquire)) return v;
    PyObject* mod = PyImport_ImportModule(module_);
    if (!mod) return nullptr;
    PyObject* v = PyObject_GetAttrString(mod, attr_);
    Py_DECREF(mod);
    if (!v) return nullptr;
    PyObject* expected = nullptr;
    // The import can let another thread run, so two threads may both get this far. The loser drops
    // its own reference and returns the winner's, which the failed exchange has put in expected.
    if (!value_.compare_exchange_strong(expected, v, std::memory_order_acq_rel)) {
      Py_DECREF(v);
      return expected;
    }
    return v;  // kept for the life of the process
  }

 private:
  const char* module_;
  const char* attr_;
  std::atomic<PyObject*> value_{nullptr};
};

// Constructing these stores two pointers and touches no Python, so they are fine as globals built
// before the interpreter is in use.
CachedAttr reader_class("pyarrow", "RecordBatchReader");
CachedAttr table_class("pyarrow", "Table");
CachedAttr polars_from_arrow("polars", "from_arrow");

}  // namespace

const ClassRow& BatchHolder::catalogue_row() {
  static const ClassRow row{
      .name = "_ArrowBatch",
      .module = "quotarch",
      .doc = nullptr,
      .ctor = nullptr,
      .methods = kHolderMethods,
  };
  return row;
}

// Call it only from inside a catch block: the bare throw re-raises the exception being handled,
// and with none active it ends the process. The result is always null, so callers can return it
// directly.
PyObject* arrow_failure() noexcept {
  try {
    throw;
  } catch (const core::ArrowError&) {
    raise_runtime_error(runtime::current_exception_text());
  } catch (...) {
    set_error_from_current_exception();
  }
  return nullptr;
}

namespace {
// A pyarrow.RecordBatchReader over the one batch, through the C stream interface.
nanobind::object reader_of(core::RecordBatch batch) {
  if (auto err = core::validate(batch)) {
    PyErr_SetString(PyExc_RuntimeError, err->c_str());
    return {};
  }
  PyObject* reader_cls = reader_class.get();
  if (!reader_cls) return {};
  nanobind::object holder = nanobind::steal(new_instance<BatchHolder>(BatchHolder{std::move(batch)}));
  if (!holder) return {};
  // from_stream asks the holder for its stream during this call; the holder can go afterwards, as
  // the exported stream has its own share of the columns.
  return nanobind::steal(PyObject_CallMethod(reader_cls, "from_stream", "O", holder.ptr()));
}
}  // namespace

PyObject* record_batch_to_pyarrow_batch(core::RecordBatch batch) {
  nanobind::object reader = reader_of(std::move(batch));
  if (!reader) return nullptr;
  return PyObject_CallMethod(reader.ptr(), "read_next_batch", nullptr);
}

PyObject* record_batch_to_pyarrow_table(core::RecordBatch batch) {
  PyObject* table_cls = table_class.get();
  if (!table_cls) return nullptr;
  nanobind::object reader = reader_of(std::move(batch));
  if (!reader) return nullptr;
  nanobind::object rb = nanobind::steal(PyObject_CallMethod(reader.ptr(), "read_next_batch", nullptr));
  if (!rb) return nullptr;
  nanobind::object schema = nanobind::steal(PyObject_GetAttrString(reader.ptr(), "schema"));
  if (!schema) return nullptr;
  nanobind::object batches = nanobind::steal(PyList_New(1));
  if (!batches) return nullptr;
  // PyList_SET_ITEM steals the reference, hence the release; the new list's only slot is null
  // until this fills it.
  PyList_SET_ITEM(batches.ptr(), 0, rb.release().ptr());
  nanobind::object from_batches = nanobind::steal(PyObject_GetAttrString(table_cls, "from_batches"));
  if (!from_batches) return nullptr;
  nanobind::object args = nanobind::steal(PyTuple_Pack(1, batches.ptr()));
  nanobind::object kwargs = nanobind::steal(PyDict_New());
  if (!args || !kwargs || PyDict_SetItemString(kwargs.ptr(), "schema", schema.ptr()) != 0) return nullptr;
  return PyObject_Call(from_batches.ptr(), args.ptr(), kwargs.ptr());
}

PyObject* table_built_detached(const std::function<core::RecordBatch()>& build) {
  core::RecordBatch batch;
  std::exception_ptr failure;
  // From here to the reattach the thread may not touch Python objects or set Python errors, so
  // build must work on C++ data alone. An exception is therefore kept and translated only after
  // reattaching; letting it escape would leave the thread detached.
  PyThreadState* state = PyEval_SaveThread();
  try {
    batch = build();
  } catch (...) {
    failure = std::current_exception();
  }
  bridge::reattach(state);
  if (failure) {
    try {
      std::rethrow_exception(failure);
    } catch (...) {
      return arrow_failure();
    }
  }
  return guarded([&]() -> PyObject* { return record_batch_to_pyarrow_table(std::move(batch)); });
}

// The hints name the package extra, and what installs it from a checkout of this source (the
// way the README installs), since an index may not serve the package.
PyObject* pyarrow_table_to_pandas(PyObject* table) {
  PyObject* df = PyObject_CallMethod(table, "to_pandas", nullptr);
  // The caller's reference to table is consumed on success and failure alike, so table must not be
  // null or used afterwards.
  Py_DECREF(table);
  // Only an ImportError is replaced by the install hint; any other error from to_pandas reaches
  // the caller unchanged.
  if (!df && PyErr_ExceptionMatches(PyExc_ImportError)) {
    PyErr_Clear();
    PyErr_SetString(PyExc_ImportError,
                    "pandas is required for .to_pandas(). Install with: pip install quotarch[pandas]"
                    " (from a source checkout: pip install \".[pandas]\")");
  }
  return df;
}

PyObject* pyarrow_table_to_polars(PyObject* table) {
  PyObject* from_arrow = polars_from_arrow.get();
  if (!from_arrow) {
    // This early return must drop the table too, since the function takes over the caller's
    // reference on every path.
    Py_DECREF(table);
    PyErr_Clear();
    PyErr_SetString(PyExc_ImportError,
                    "polars is not installed. Install it with: pip install quotarch[polars]"
                    " (from a source checkout: pip install \".[polars]\")");
    return nullptr;
  }
  PyObject* df = PyObject_CallOneArg(from_arrow, table);
  Py_DECREF(table);
  return df;
}

PyObject* string_list_slice_to_arrow_table(std::span<const std::string> texts,
                                           std::string_view column) {
  core::RecordBatch batch;
  try {
    batch = core::string_batch(texts, column);
  } catch (...) {
    return arrow_failure();
  }
  return record_batch_to_pyarrow_table(std::move(batch));
}

}  // namespace quotarch::python::arrow
