#pragma once

// Output of decoded flat-file rows as CSV or JSON lines, and the price of a stored value (the
// shared price rule with the price type checked).
//
// CSV: "symbol," (STOCK) or "symbol,expiration,strike,right," then the output column names;
// nothing is quoted. JSON lines: one compact object per row, keys in byte order.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "error/error.h"
#include "flatfiles/datatype.h"
#include "flatfiles/index.h"
#include "flatfiles/sectype.h"

namespace quotarch::flatfiles::writer {

// "flatfile price_type {} outside valid range [0, 19]" for a type of 20 or more taken unsigned.
Result<double> decode_price(std::int32_t value, std::int32_t price_type);

// Numbers as the two formats write them: CSV positional and shortest ("15025", "0.000000001");
// JSON with a fraction or an exponent ("15025.0", "1e-9", "1e+16").
void append_csv_number(std::string& out, double v);
void append_json_number(std::string& out, double v);
void append_json_string(std::string& out, std::string_view text);

// A file written through a buffer of `capacity` bytes; created or truncated, mode 0666 before
// the umask. Dropping it writes out what is buffered and ignores any error.
class BufferedFile {
 public:
  static constexpr std::size_t kCapacity = 1 << 20;

  static Result<std::unique_ptr<BufferedFile>> create(const std::filesystem::path& path,
                                                      std::size_t capacity = kCapacity);
  ~BufferedFile();
  BufferedFile(const BufferedFile&) = delete;
  BufferedFile& operator=(const BufferedFile&) = delete;

  Result<void> write(std::span<const std::uint8_t> bytes);
  Result<void> write(std::string_view text) {
    return write({reinterpret_cast<const std::uint8_t*>(text.data()), text.size()});
  }
  // Writes out the buffer and closes the file.
  Result<void> finish();
  // Bytes that a write can take without the buffer being written out.
  std::size_t spare() const noexcept { return capacity_ - buf_.size(); }

 private:
  BufferedFile(int fd, std::size_t capacity);
  Result<void> flush_buffer();
  int fd_;
  std::vector<std::uint8_t> buf_;
  std::size_t capacity_;
};

class RowSink {
 public:
  virtual ~RowSink() = default;
  virtual Result<void> write_header() = 0;
  virtual Result<void> write_row(const IndexEntry& entry, std::span<const std::int32_t> row) = 0;
  // Flushes and closes; the sink is spent afterwards.
  virtual Result<void> finish() = 0;
};

// The blob's columns as both sinks see them.
struct SinkColumns {
  SecType sec_type;
  std::vector<DataType> column_types;
  std::vector<std::size_t> output_columns;
  bool has_price_type;
  std::size_t price_type_column;

  SinkColumns(SecType sec, std::vector<DataType> types, bool has_pt, std::size_t pt_col);
  std::int32_t row_price_type(std::span<const std::int32_t> row) const noexcept;
};

class CsvSink final : public RowSink {
 public:
  static Result<std::unique_ptr<CsvSink>> create(const std::filesystem::path& path, SecType sec,
                                                 std::vector<DataType> column_types,
                                                 bool has_price_type,
                                                 std::size_t price_type_column);
  Result<void> write_header() override;
  Result<void> write_row(const IndexEntry& entry, std::span<const std::int32_t> row) override;
  Result<void> finish() override;

 private:
  CsvSink(SinkColumns cols, std::unique_ptr<BufferedFile> file);
  SinkColumns cols_;
  std::unique_ptr<BufferedFile> file_;
  std::string line_;
};

class JsonlSink final : public RowSink {
 public:
  static Result<std::unique_ptr<JsonlSink>> create(const std::filesystem::path& path, SecType sec,
                                                   std::vector<DataType> column_types,
                                                   bool has_price_type,
                                                   std::size_t price_type_column);
  Result<void> write_header() override { return {}; }
  Result<void> write_row(const IndexEntry& entry, std::span<const std::int32_t> row) override;
  Result<void> finish() override;

 private:
  // What a key's value comes from: one of the contract fields or a blob column.
  enum class Source : std::uint8_t { Symbol, Expiration, Strike, Right, Column };
  struct Key {
    std::string prefix;  // "{\"name\":" for the first key, ",\"name\":" after it
    Source source;
    std::size_t column;
  };
  JsonlSink(SinkColumns cols, std::unique_ptr<BufferedFile> file);
  SinkColumns cols_;
  std::unique_ptr<BufferedFile> file_;
  std::vector<Key> keys_;
  std::string line_;
};

}  // namespace quotarch::flatfiles::writer

namespace quotarch::flatfiles {
using writer::CsvSink;
using writer::JsonlSink;
using writer::RowSink;
}  // namespace quotarch::flatfiles
