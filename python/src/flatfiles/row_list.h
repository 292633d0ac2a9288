#pragma once

// `FlatFileRowList`: the decoded rows of one flat-file pull, taken over without a copy and never
// changed afterwards, so it may be read from any thread. Its rows reach Python as dictionaries
// (`to_list`) or through one Arrow batch (`to_arrow`, `to_pandas`, `to_polars`).

#include <Python.h>

#include "flatfiles/decoded_row.h"
#include "module/catalogue.h"

namespace quotarch::python::flatfiles {

using quotarch::flatfiles::FlatFileRows;

struct FlatFileRowListObject {
  FlatFileRows rows;
  static const ClassRow& catalogue_row();
};

// A new row list owning `rows`; nullptr with the exception set on failure.
PyObject* make_row_list(FlatFileRows&& rows);

// The rows as a pyarrow.Table of one batch (schema from the rows): a conversion error is
// raised by the error mapping (SchemaMismatchError), a refused table as RuntimeError, and any
// pyarrow failure (its import included) passes on unchanged. Attached.
PyObject* rows_to_pyarrow_table(const FlatFileRows& rows);

}  // namespace quotarch::python::flatfiles
