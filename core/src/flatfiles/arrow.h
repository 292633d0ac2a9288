#pragma once

// Decoded flat-file rows as one Arrow record batch. The schema comes from the rows: "symbol"
// (Utf8), "expiration" and "strike" (nullable Int32), "right" (nullable Utf8), then one column
// per field of the first row, Int32 or Float64 by that field's value. Every later row must have
// the same field names and kinds in the same order.

#include <span>

#include "arrow/batch.h"
#include "error/error.h"
#include "flatfiles/decoded_row.h"

namespace quotarch::flatfiles::arrow {

// No rows: a batch without columns. A row that does not match the first one fails with a
// truncated-row or column-type-mismatch error naming it; a text column beyond 32-bit offsets
// fails with Decode/Arrow "rows_to_arrow: {}".
Result<quotarch::arrow::RecordBatch> rows_to_arrow(std::span<const FlatFileRow> rows);
// The rows of a decode, read where they lie (they share one layout: no row can mismatch).
Result<quotarch::arrow::RecordBatch> rows_to_arrow(const FlatFileRows& rows);

}  // namespace quotarch::flatfiles::arrow
