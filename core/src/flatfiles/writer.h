#pragma once

// Output of decoded flat-file rows as CSV or JSON lines, and the price of a stored value (the
// shared price rule with the price type checked).
//
// CSV: "symbol," (STOCK) or "symbol,expiration,strike,right," then the output column names;
// nothing is quoted. JSON lines: one compact object per row, keys in byte order.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/pages.h"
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

// The same texts of the price (value, price_type), for a price type in [0, 19], worked out
// from the integer (no double is printed): written at `out`, and the end returned. A text is at
// most kMaxPriceChars long; `out` has room for kPriceRoom, since the short copies are 16-byte
// moves that may write past the text's end.
inline constexpr std::size_t kMaxPriceChars = 24;
inline constexpr std::size_t kPriceRoom = kMaxPriceChars + 16;
char* put_csv_price(char* out, std::int32_t value, std::int32_t price_type) noexcept;
char* put_json_price(char* out, std::int32_t value, std::int32_t price_type) noexcept;

// Closed by a caller that no longer waits for a decode. A finished output is put in place only
// while the gate is open and under its lock: once close() has returned, nothing a decode
// started for that caller still replaces a file. A decode also looks at closed() between
// blocks and stops there.
class CommitGate {
 public:
  void close() noexcept;
  bool closed() const noexcept { return closed_flag_.load(std::memory_order_relaxed); }
  // Runs `put_in_place` under the lock unless closed; false when closed.
  template <class F>
  bool through(F&& put_in_place) {
    std::lock_guard lock(m_);
    if (closed_) return false;
    std::forward<F>(put_in_place)();
    return true;
  }

 private:
  std::mutex m_;
  bool closed_ = false;
  std::atomic<bool> closed_flag_{false};
};

// "{dir}/{stem}.{12 hex}{suffix}", for a file of one call's own beside another (created with
// O_EXCL by whoever uses it): the stem is cut (at a character's start) so that the name stays
// within NAME_MAX.
std::filesystem::path unique_name(const std::filesystem::path& dir, std::string_view stem,
                                  std::string_view suffix);

// Checks, before any work, that an output can be put at `path`: its name fits in NAME_MAX, it
// is not a directory nor a symbolic link to nothing, an existing regular file there may be
// written, and the nearest existing directory above it is a directory in which files may be
// created. Each failure is Error::Io naming the path.
Result<void> check_output_target(const std::filesystem::path& path);

// A file written through a buffer of `capacity` bytes, mode 0666 before the umask.
class BufferedFile {
 public:
  static constexpr std::size_t kCapacity = 1 << 20;

  // Written in place: created or truncated. Dropping it writes out what is buffered and
  // ignores any error.
  static Result<std::unique_ptr<BufferedFile>> create(const std::filesystem::path& path,
                                                      std::size_t capacity = kCapacity);
  // The output of a decode. Unless `path` is an existing file of another kind than a regular
  // one (a device or a FIFO, written in place as by create), the rows go to a new file in the
  // same directory (made with O_EXCL, see unique_name), which finish() renames over
  // `path` (through `gate` when one is given): `path` never holds a partial
  // output. Dropped before that, the new file is removed and `path` is as it was. A symbolic
  // link at `path` is followed: the file it names is replaced and the link stays; a link that
  // names nothing is refused (check_output_target). An existing file's permission bits carry
  // over, and so do its owner and group where the process may set them (as `cp -p` does).
  static Result<std::unique_ptr<BufferedFile>> output(const std::filesystem::path& path,
                                                      std::shared_ptr<CommitGate> gate = nullptr,
                                                      std::size_t capacity = kCapacity);
  ~BufferedFile();
  BufferedFile(const BufferedFile&) = delete;
  BufferedFile& operator=(const BufferedFile&) = delete;

  Result<void> write(std::span<const std::uint8_t> bytes);
  Result<void> write(std::string_view text) {
    return write({reinterpret_cast<const std::uint8_t*>(text.data()), text.size()});
  }
  // Writes out the buffer and closes the file (and puts a replacing file in place).
  Result<void> finish();
  // Bytes that a write can take without the buffer being written out.
  std::size_t spare() const noexcept { return capacity_ - buf_.size(); }

 private:
  BufferedFile(int fd, std::size_t capacity, std::filesystem::path target);
  Result<void> flush_buffer();
  Result<void> write_fd(std::span<const std::uint8_t> bytes);
  Error write_error(int err) const;
  Result<void> put_in_place();
  int fd_;
  common::pages::Block buf_;  // a cached block (common/pages.h): given back when the file is done
  std::size_t capacity_;
  std::filesystem::path target_;  // the file the caller named, for messages and the rename
  std::filesystem::path temp_;    // the replacing file while it is ours; empty in place
  std::filesystem::path dest_;    // what temp_ is renamed to (target_, or the file its link names)
  std::shared_ptr<CommitGate> gate_;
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
  // Per output column, whether it is written as a price: worked out once, not per value.
  std::vector<bool> price;
  bool any_price = false;

  SinkColumns(SecType sec, std::vector<DataType> types, bool has_pt, std::size_t pt_col);
  std::int32_t row_price_type(std::span<const std::int32_t> row) const noexcept;
  // The row's price type where it has prices to write: an error when it is out of range.
  Result<std::int32_t> checked_price_type(std::span<const std::int32_t> row) const;
};

// The line a sink writes for each row of one contract: literal texts with a value slot between
// each two (a column's integer, or its price by the row's price type). Made again only when
// the contract changes; a row's values are then written in place by pointer.
class LineTemplate {
 public:
  void clear();
  // Appends to the literal being built.
  void literal(std::string_view text);
  // Ends the literal being built with a slot for output column `column` of the row.
  void slot(std::size_t column, bool price);
  // The line of `row` with `price_type` (checked already), prices in the CSV or JSON form.
  // Valid until the next call.
  template <bool Json>
  std::string_view write(std::span<const std::int32_t> row, std::int32_t price_type);

 private:
  struct Slot {
    std::size_t column;
    bool price;
    std::uint32_t literal_at;  // the literal before it, in text_
    std::uint32_t literal_len;
  };
  std::string text_;  // every literal, each padded to a multiple of 16 bytes
  std::string open_;  // the literal being built
  std::vector<Slot> slots_;
  std::uint32_t tail_at_ = 0, tail_len_ = 0;  // the literal after the last slot
  std::size_t room_ = 0;                      // the longest line
  std::size_t needs_ = 0;                     // the row values a line reads
  bool sealed_ = false;                       // the last literal is in text_
  std::unique_ptr<char[]> buf_;
  std::size_t cap_ = 0;
  std::vector<std::int32_t> padded_;  // a short row, filled up with 0
  void seal();
};

// The contract of the entry whose rows are being written: a sink makes its line template
// again only when it changes.
struct EntryTexts {
  std::string root;
  std::optional<std::int32_t> expiration, strike;
  std::optional<char> right;
  bool valid = false;
  // True when `e` is another contract than the one held (which it then becomes).
  bool update(const IndexEntry& e);
};

class CsvSink final : public RowSink {
 public:
  // Writes through BufferedFile::output: `path` is replaced only by a finished output.
  static Result<std::unique_ptr<CsvSink>> create(const std::filesystem::path& path, SecType sec,
                                                 std::vector<DataType> column_types,
                                                 bool has_price_type,
                                                 std::size_t price_type_column,
                                                 std::shared_ptr<CommitGate> gate = nullptr);
  Result<void> write_header() override;
  Result<void> write_row(const IndexEntry& entry, std::span<const std::int32_t> row) override;
  Result<void> finish() override;

 private:
  CsvSink(SinkColumns cols, std::unique_ptr<BufferedFile> file);
  SinkColumns cols_;
  std::unique_ptr<BufferedFile> file_;
  std::string line_;
  EntryTexts entry_;
  LineTemplate line_of_;
};

class JsonlSink final : public RowSink {
 public:
  static Result<std::unique_ptr<JsonlSink>> create(const std::filesystem::path& path, SecType sec,
                                                   std::vector<DataType> column_types,
                                                   bool has_price_type,
                                                   std::size_t price_type_column,
                                                   std::shared_ptr<CommitGate> gate = nullptr);
  Result<void> write_header() override { return {}; }
  Result<void> write_row(const IndexEntry& entry, std::span<const std::int32_t> row) override;
  Result<void> finish() override;

 private:
  // What a key's value comes from: one of the contract fields or a blob column.
  enum class Source : std::uint8_t { Symbol, Expiration, Strike, Right, Column };
  struct Key {
    std::string prefix;  // "{\"name\":" for the first key, ",\"name\":" after it
    Source source;
    std::size_t column;  // the output column's position (Column only)
  };
  JsonlSink(SinkColumns cols, std::unique_ptr<BufferedFile> file);
  SinkColumns cols_;
  std::unique_ptr<BufferedFile> file_;
  std::vector<Key> keys_;
  EntryTexts entry_;
  LineTemplate line_of_;
};

}  // namespace quotarch::flatfiles::writer

namespace quotarch::flatfiles {
using writer::CsvSink;
using writer::JsonlSink;
using writer::RowSink;
}  // namespace quotarch::flatfiles
