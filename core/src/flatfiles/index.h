#pragma once

// The header and INDEX section of a flat-file blob. All integers are big-endian:
//
//   i32 n | n x i32 type codes | i64 INDEX length | i64 DATA length | INDEX | DATA
//
// INDEX holds entries one after another: u16 record length, the contract record, 4 skipped
// bytes, i64 block start, i64 block end (offsets into DATA). A STOCK record is u8 root length,
// root, i32 trading date; every other security type adds expiration (i32), right ('C' or 'P')
// and strike (i32) before the trading date. Bytes after the date are ignored.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "error/error.h"
#include "flatfiles/datatype.h"
#include "flatfiles/sectype.h"

namespace quotarch::flatfiles::index {

inline constexpr std::uint32_t kMaxColumns = 4096;

struct BlobHeader {
  std::vector<DataType> column_types;
  std::optional<std::size_t> price_type_column;  // first column with code 4
  std::int64_t index_byte_len = 0;
  std::int64_t data_byte_len = 0;
  std::size_t index_offset = 0;  // 20 + 4n
};

struct IndexEntry {
  std::string root;
  std::optional<std::int32_t> expiration;
  std::optional<std::int32_t> strike;
  std::optional<char> right;
  std::int64_t block_start = 0;
  std::int64_t block_end = 0;
};

// The error of a read past the end of the header, the INDEX section or a record: I/O,
// unexpected end of file, "failed to fill whole buffer".
Error unexpected_end();

// Reads only the header.
Result<BlobHeader> parse_header(std::span<const std::uint8_t> blob);

// Walks the INDEX section. Callers stop at the first error.
class IndexIter {
 public:
  IndexIter(std::span<const std::uint8_t> index_bytes, SecType sec_type)
      : bytes_(index_bytes), sec_type_(sec_type) {}

  // The next entry, std::nullopt at the end, or an error.
  Result<std::optional<IndexEntry>> next();

 private:
  std::span<const std::uint8_t> bytes_;
  SecType sec_type_;
  std::size_t pos_ = 0;
};

// Parses one contract record into the contract fields of `entry`.
Result<void> parse_one_entry(std::span<const std::uint8_t> record, SecType sec_type,
                             IndexEntry& entry);

}  // namespace quotarch::flatfiles::index

namespace quotarch::flatfiles {
using index::BlobHeader;
using index::IndexEntry;
using index::IndexIter;
using index::parse_header;
}  // namespace quotarch::flatfiles
