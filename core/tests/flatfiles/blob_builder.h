/*
 * Encodes test blobs byte by byte, with integers in big-endian order. The free functions make the
 * single pieces: FIT rows, contract records and index entries. BlobBuilder collects index and data
 * bytes in two separate buffers and joins them behind a header in build(). Block offsets count
 * from the start of the data section, not of the blob.
 */
#pragma once

// Builds flat-file blobs for tests: header, INDEX entries and DATA blocks of FIT rows.

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <vector>

#include "strevo/fit_rows.h"

namespace quotarch::flatfiles::testing {

using Bytes = std::vector<std::uint8_t>;

// Writes the highest byte first: an int32 of 300 becomes 00 00 01 2C. Going through the unsigned
// type keeps the bit pattern of negative values, so -1 becomes four FF bytes.
template <class T>
void put_be(Bytes& out, T value) {
  using U = std::make_unsigned_t<T>;
  const auto v = static_cast<U>(value);
  for (int i = static_cast<int>(sizeof(T)) - 1; i >= 0; --i) {
    out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
  }
}

inline Bytes fit_block(std::initializer_list<std::initializer_list<std::int64_t>> rows) {
  Bytes out;
  for (auto r : rows) {
    auto b = strevo::testing::fit_row(r);
    out.insert(out.end(), b.begin(), b.end());
  }
  return out;
}

// The root's length goes into one byte, so a root may have at most 255 bytes. "AAPL" gives 1 + 4 +
// 4 = 9 bytes.
inline Bytes stock_record(const std::string& root, std::int32_t date = 20240315) {
  Bytes r{static_cast<std::uint8_t>(root.size())};
  r.insert(r.end(), root.begin(), root.end());
  put_be(r, date);
  return r;
}

// Expiration, right and strike sit between root and date; "SPY" gives 1 + 3 + 4 + 1 + 4 + 4 = 17
// bytes.
inline Bytes option_record(const std::string& root, std::int32_t expiration, char right,
                           std::int32_t strike, std::int32_t date = 20240315) {
  Bytes r{static_cast<std::uint8_t>(root.size())};
  r.insert(r.end(), root.begin(), root.end());
  put_be(r, expiration);
  r.push_back(static_cast<std::uint8_t>(right));
  put_be(r, strike);
  put_be(r, date);
  return r;
}

// The offsets are written unchecked, so tests can store negative or reversed ones. A 17-byte
// record makes an entry of 2 + 17 + 4 + 8 + 8 = 39 bytes.
inline void put_entry(Bytes& index, const Bytes& record, std::int64_t start, std::int64_t end) {
  put_be(index, static_cast<std::uint16_t>(record.size()));
  index.insert(index.end(), record.begin(), record.end());
  put_be(index, std::uint32_t{0});
  put_be(index, start);
  put_be(index, end);
}

// A blob of columns, entries (record, block) in order; the blocks are laid out one after
// another in DATA.
class BlobBuilder {
 public:
  explicit BlobBuilder(std::vector<std::int32_t> codes) : codes_(std::move(codes)) {}

  BlobBuilder& entry(const Bytes& record, const Bytes& block) {
    // Start is taken before the append and end after it, so the range is half-open and an empty
    // block gives start == end.
    const auto start = static_cast<std::int64_t>(data_.size());
    data_.insert(data_.end(), block.begin(), block.end());
    put_entry(index_, record, start, static_cast<std::int64_t>(data_.size()));
    return *this;
  }
  // An entry with explicit offsets (blocks need not follow each other).
  BlobBuilder& raw_entry(const Bytes& record, std::int64_t start, std::int64_t end) {
    put_entry(index_, record, start, end);
    return *this;
  }
  // Adds data bytes that no entry points to; a block added later by entry() starts after them.
  BlobBuilder& data(const Bytes& bytes) {
    data_.insert(data_.end(), bytes.begin(), bytes.end());
    return *this;
  }

  // Takes 20 + 4 × columns bytes. Passing a length announces a section size that differs from the
  // bytes collected.
  Bytes header(std::optional<std::int64_t> index_len = {},
               std::optional<std::int64_t> data_len = {}) const {
    Bytes out;
    put_be(out, static_cast<std::int32_t>(codes_.size()));
    for (auto c : codes_) put_be(out, c);
    put_be(out, index_len.value_or(static_cast<std::int64_t>(index_.size())));
    put_be(out, data_len.value_or(static_cast<std::int64_t>(data_.size())));
    return out;
  }
  Bytes build() const {
    Bytes out = header();
    out.insert(out.end(), index_.begin(), index_.end());
    out.insert(out.end(), data_.begin(), data_.end());
    return out;
  }
  const Bytes& index_bytes() const { return index_; }

 private:
  std::vector<std::int32_t> codes_;
  Bytes index_;
  Bytes data_;
};

}  // namespace quotarch::flatfiles::testing
