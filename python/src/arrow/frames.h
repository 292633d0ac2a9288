#pragma once

// The hand-over of record batches to pyarrow, and of pyarrow tables to pandas and polars.

#include <Python.h>

#include <functional>
#include <span>
#include <string>
#include <string_view>

#include "arrow/batch.h"

namespace quotarch::python::arrow {

namespace core = ::quotarch::arrow;

// A new pyarrow.Table holding the batch as its one batch; the buffers pass through the C
// stream interface without a copy. Any Python error on the way (pyarrow missing) passes on.
PyObject* record_batch_to_pyarrow_table(core::RecordBatch batch);
// The batch as one pyarrow.RecordBatch, the same way.
PyObject* record_batch_to_pyarrow_batch(core::RecordBatch batch);

// `table` is stolen. ImportError of the family from `to_pandas()` becomes the install hint.
PyObject* pyarrow_table_to_pandas(PyObject* table);
// `table` is stolen. Any failure to import polars becomes the install hint.
PyObject* pyarrow_table_to_polars(PyObject* table);

// A one-column Utf8 table of `texts` named `column`.
PyObject* string_list_slice_to_arrow_table(std::span<const std::string> texts,
                                           std::string_view column);

// Sets RuntimeError (Arrow failures) or the panic exception (anything else) for the exception
// being handled; returns nullptr.
PyObject* arrow_failure() noexcept;

// A new pyarrow.Table of the batch that `build` makes with the interpreter released (it reads
// core data only); its failure is raised as `arrow_failure` raises it. The interpreter is taken
// back with `bridge::reattach`, outside any catch-all; not to be called inside a noexcept frame,
// so that a thread the closing interpreter ends there unwinds freely.
PyObject* table_built_detached(const std::function<core::RecordBatch()>& build);

// The table of a run of tick records: the records are only read, and a typed list never
// changes, so the columns are built without the interpreter.
template <class T>
PyObject* tick_table(std::span<const T> records) {
  return table_built_detached([records] { return core::tick_slice_to_batch<T>(records); });
}

}  // namespace quotarch::python::arrow
