#pragma once

// The response side of the historical service's protobuf schema. Every method answers with a
// stream of `ResponseData` chunks; a chunk's payload, once decompressed, is a `DataTable`. These
// messages are only ever decoded here (never encoded), each from one contiguous byte slice.
//
// Absent scalars read as 0, absent strings as empty, absent repeated fields as empty lists.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "vexa/error/expected.h"

namespace quotarch::proto {

struct CompressionDescription {
  std::int32_t algo = 0;   // 0 none, 1 zstd; other values are refused by the decompression step
  std::int32_t level = 0;  // carried, never read
  bool operator==(const CompressionDescription&) const = default;
};

struct ResponseData {
  std::vector<std::uint8_t> compressed_data;  // a serialized DataTable, compressed as field 2 says
  std::optional<CompressionDescription> compression_description;  // absent: not compressed
  std::int32_t original_size = 0;  // payload size after decompression; may be negative on the wire
};

// A fixed-point price: `value` x 10^(`type` - 10), and 0 when `type` is 0.
struct Price {
  std::int32_t value = 0;
  std::int32_t type = 0;
  bool operator==(const Price&) const = default;
};

struct ZonedDateTime {
  std::int64_t epoch_ms = 0;  // milliseconds since the Unix epoch, UTC
  std::int32_t zone = 0;      // the server's zone code; carried, never read
  bool operator==(const ZonedDateTime&) const = default;
};

namespace data_value {

// The explicit empty cell. The integer it carries is never read.
struct NullValue {
  std::int32_t value = 0;
  bool operator==(const NullValue&) const = default;
};

// The oneof of a cell, members in field order: Text (1), Number (2), Price (3), Timestamp (4),
// NullValue (5). Index with `DataTypeIndex`.
using DataType = std::variant<std::string, std::int64_t, Price, ZonedDateTime, NullValue>;

enum DataTypeIndex : std::size_t {
  kText = 0,
  kNumber = 1,
  kPrice = 2,
  kTimestamp = 3,
  kNullValue = 4,
};

}  // namespace data_value

// One cell. An absent `data_type` is its own state ("Unset"), distinct from NullValue.
struct DataValue {
  std::optional<data_value::DataType> data_type;
  bool operator==(const DataValue&) const = default;
};

// One row; it may hold fewer or more cells than the table has headers.
struct DataValueList {
  std::vector<DataValue> values;
  bool operator==(const DataValueList&) const = default;
};

struct DataTable {
  std::vector<std::string> headers;       // column names, in column order
  std::vector<DataValueList> data_table;  // the rows, in order
  bool operator==(const DataTable&) const = default;
};

// A failed decode. `to_string` is the display text: "failed to decode Protobuf message: "
// followed by one "Message.field: " per message level that failed while reading a field
// (innermost first), then the description.
class DecodeError {
 public:
  explicit DecodeError(std::string description) : description_(std::move(description)) {}

  // Adds the context of the enclosing level. Names are static texts.
  void push(std::string_view message, std::string_view field) {
    stack_.emplace_back(message, field);
  }

  const std::string& description() const { return description_; }
  const std::vector<std::pair<std::string_view, std::string_view>>& stack() const { return stack_; }
  std::string to_string() const;

 private:
  std::string description_;
  std::vector<std::pair<std::string_view, std::string_view>> stack_;
};

// Nesting allowed below the top-level message; each embedded message (and each group inside a
// skipped field) takes one level.
inline constexpr int kRecursionLimit = 100;

// Decodes one whole `ResponseData` message body. Nothing partial survives a failure.
vexa::Expected<ResponseData, DecodeError> decode_response_data(std::span<const std::uint8_t> bytes);

// Decodes one whole `DataTable` (a decompressed chunk payload). Reads the slice in place; the
// only allocations are the row and cell lists and the strings themselves.
vexa::Expected<DataTable, DecodeError> decode_data_table(std::span<const std::uint8_t> bytes);

// Whether the bytes are well-formed UTF-8, as the decoders require of every string field.
bool valid_utf8(const std::uint8_t* data, std::size_t size) noexcept;

// The same two decoders for bytes held in a std::string or a string_view.
inline vexa::Expected<ResponseData, DecodeError> decode_response_data(std::string_view bytes) {
  return decode_response_data(
      std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}
inline vexa::Expected<DataTable, DecodeError> decode_data_table(std::string_view bytes) {
  return decode_data_table(
      std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

}  // namespace quotarch::proto
