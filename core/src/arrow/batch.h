#pragma once

// Columnar record batches of the tick records, and their export through the Arrow C data and
// stream interfaces. Columns are Int32, Int64, Float64 or Utf8, with a validity bitmap only when
// they hold nulls (nullable fields only); every buffer is
// 64-byte aligned and never null; a Utf8 column has n + 1 int32 offsets. Columns are shared,
// so one batch may be exported many times, each export keeping the buffers alive.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "arrow/c_data.h"
#include "arrow/tick_fields.h"

namespace quotarch::arrow {

// An Arrow-level failure (a text too long for 32-bit offsets, a batch that does not match its
// schema). Bindings raise it as RuntimeError with this text.
class ArrowError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

enum class Type : std::uint8_t { Int32, Int64, Float64, Utf8, UInt64 };

// "i", "l", "g", "u", "L".
const char* format_of(Type t) noexcept;

struct FieldSpec {
  std::string name;
  Type type;
  bool nullable = false;
  friend bool operator==(const FieldSpec&, const FieldSpec&) = default;
};

struct Schema {
  std::vector<FieldSpec> fields;
  friend bool operator==(const Schema&, const Schema&) = default;
};

// A 64-byte aligned block of at least 64 bytes (never null), zero-padded to a multiple of 64.
class Buffer {
 public:
  Buffer() = default;
  explicit Buffer(std::size_t bytes);
  // `bytes` whose contents are left for the caller to write, each once (only the padding past
  // them is zeroed): the pages are first touched by whoever writes them.
  static Buffer uninitialized(std::size_t bytes);
  Buffer(Buffer&& o) noexcept : data_(o.data_), size_(o.size_), cap_(o.cap_) {
    o.data_ = nullptr;
    o.size_ = o.cap_ = 0;
  }
  Buffer& operator=(Buffer&& o) noexcept;
  Buffer(const Buffer&) = delete;
  Buffer& operator=(const Buffer&) = delete;
  ~Buffer();

  std::byte* data() noexcept { return data_; }
  const std::byte* data() const noexcept { return data_; }
  std::size_t size() const noexcept { return size_; }
  std::size_t capacity() const noexcept { return cap_; }
  // Grows the capacity to at least `bytes`, keeping the contents.
  void reserve(std::size_t bytes);
  void resize(std::size_t bytes);

 private:
  std::byte* data_ = nullptr;
  std::size_t size_ = 0;
  std::size_t cap_ = 0;
};

struct Column {
  Type type;
  std::int64_t length = 0;
  Buffer values;   // fixed-width values, or the Utf8 bytes
  Buffer offsets;  // Utf8 only: length + 1 int32 offsets
  // Nulls: bit i (LSB first) clear when value i is null; read only when null_count > 0.
  std::int64_t null_count = 0;
  Buffer validity;
};

struct RecordBatch {
  Schema schema;
  std::int64_t length = 0;
  std::vector<std::shared_ptr<const Column>> columns;
};

// A Utf8 column built in one pass: reserve the count, append each text.
class Utf8Builder {
 public:
  explicit Utf8Builder(std::size_t count, std::size_t bytes_hint = 0);
  void append(std::string_view text);
  Column finish() &&;

 private:
  Column col_;
  std::size_t n_ = 0;
  std::size_t bytes_ = 0;
};

// The fixed schema of a tick class ("QuoteTick", "OptionContract"), built anew; nullopt for
// any other name.
std::optional<Schema> arrow_schema_for_qualname(std::string_view name);

// nullopt when the batch matches its schema (column count, types, lengths, buffer sizes,
// monotone in-range Utf8 offsets), else the error's text.
std::optional<std::string> validate(const RecordBatch& batch);

// A one-column Utf8 batch of `texts` named `column`.
RecordBatch string_batch(std::span<const std::string> texts, std::string_view column);

// The batch of `n` records of `record_bytes` bytes each from `base`, one column per field of
// `fields` in order, under `schema`. Every column is sized for the count before the records
// are read once; large runs are cut into row ranges built at once on the runtime's threads,
// each range writing its own part of every column (texts land in their column once the ranges'
// sizes are known). Throws ArrowError for text past 32-bit offsets or a batch that does not
// validate (it always does), std::bad_alloc without memory.
RecordBatch records_to_batch(const std::byte* base, std::size_t record_bytes, std::size_t n,
                             std::span<const ticks::Field> fields, Schema schema);

// The batch of a run of tick records, the right code written "C", "P" or "".
template <class T>
RecordBatch tick_slice_to_batch(std::span<const T> records) {
  using Info = ticks::TickInfo<T>;
  auto schema = arrow_schema_for_qualname(Info::name);
  if (!schema) throw std::logic_error("generated schema must be present for " + std::string(Info::name));
  return records_to_batch(reinterpret_cast<const std::byte*>(records.data()), sizeof(T), records.size(),
                          Info::python_fields(), std::move(*schema));
}

// Export: each fills `out` (whose release is then set); the exported structures own
// references to the columns and may be released on any thread, children on their own.
void export_schema(const Schema& schema, ArrowSchema* out);
void export_batch(const RecordBatch& batch, ArrowArray* out);
// A stream of the one batch.
void export_stream(RecordBatch batch, ArrowArrayStream* out);

}  // namespace quotarch::arrow
