#pragma once

// Streaming events as Arrow record batches: the 37-column event schema, one row per data event
// (control events are dropped), and the drain of a pull queue into one batch. Python-free.

#include <cstdint>
#include <memory>
#include <string>

#include "arrow/batch.h"
#include "strevo/client/client.h"

namespace quotarch::python::streaming {

// The 37 fields: kind, the five contract columns, ms_of_day, date, received_at_ns, then the
// quote, trade, open-interest and bar columns (nullable).
std::shared_ptr<const ::quotarch::arrow::Schema> strevo_event_schema();

// Column builders for the 37 fields; one drain's worth of rows.
class StrevoBatchBuilder {
 public:
  explicit StrevoBatchBuilder(std::shared_ptr<const ::quotarch::arrow::Schema> schema);
  ~StrevoBatchBuilder();
  StrevoBatchBuilder(StrevoBatchBuilder&&) noexcept;
  // One row of a data event.
  void append(const strevo::events::StrevoData& data);
  std::size_t rows() const noexcept;
  // Bytes of text in the fullest Utf8 column.
  std::size_t text_bytes() const noexcept;
  // The batch; throws ::quotarch::arrow::ArrowError "failed to build STREVO RecordBatch: {}" when it does
  // not validate.
  ::quotarch::arrow::RecordBatch finish() &&;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Pops every queued event: data events become rows, control events are dropped. Stops at an
// empty queue, at the end of the stream (`closed`), or before a text column could pass what
// 32-bit offsets address (the rest stays queued).
::quotarch::arrow::RecordBatch drain_batch_arrow(const std::shared_ptr<const ::quotarch::arrow::Schema>& schema, strevo::EventIterator& it,
                                     bool& closed);

// Zero rows of the 37 columns.
::quotarch::arrow::RecordBatch empty_record_batch(const std::shared_ptr<const ::quotarch::arrow::Schema>& schema);

}  // namespace quotarch::python::streaming
