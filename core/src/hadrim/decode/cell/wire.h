#pragma once

// A DataTable payload read in place, without building the table: its header list as views, its
// row count, and each row's cells as WireCells. Only the shape every server table has is read
// here: top-level fields 1 (headers) and 2 (rows) only, one oneof member per cell, a row holding
// only cells, a price or timestamp holding only its two fields. Anything else (an unknown or
// repeated field, a wire type the schema does not give, any malformed byte) is refused, and the
// caller reads the payload through the DataTable decoder instead, which gives its own answer or
// its own error for it. Whatever is accepted here reads exactly as the decoder reads it.

#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <string_view>
#include <type_traits>
#include <vector>

#include "hadrim/decode/cell.h"
#include "proto/response.h"

namespace quotarch::hadrim::decode::cell::wire {

namespace detail {

// The keys of the fields read here: (field << 3) | wire type, all of them one byte.
inline constexpr std::uint8_t kHeaderKey = 0x0A;   // DataTable.headers, length-delimited
inline constexpr std::uint8_t kRowKey = 0x12;      // DataTable.data_table, length-delimited
inline constexpr std::uint8_t kCellKey = 0x0A;     // DataValueList.values, length-delimited
inline constexpr std::uint8_t kTextKey = 0x0A;     // DataValue.text
inline constexpr std::uint8_t kNumberKey = 0x10;   // DataValue.number, varint
inline constexpr std::uint8_t kPriceKey = 0x1A;    // DataValue.price
inline constexpr std::uint8_t kTimeKey = 0x22;     // DataValue.timestamp
inline constexpr std::uint8_t kNullKey = 0x28;     // DataValue.null_value, varint
inline constexpr std::uint8_t kFirstIntKey = 0x08;  // field 1 of Price / ZonedDateTime, varint
inline constexpr std::uint8_t kSecondIntKey = 0x10;  // field 2 of Price / ZonedDateTime, varint

// A varint of at most ten bytes whose last byte carries no bit past the 64th, within [p, end).
// The bytes up to `limit` (at or past `end`) may be read: with ten of them there, the varint is
// read without a bound check per byte, and then held to `end`.
[[gnu::always_inline]] inline bool varint(const std::uint8_t*& p, const std::uint8_t* end,
                                          const std::uint8_t* limit, std::uint64_t& out) noexcept {
  if (p < end && *p < 0x80) {
    out = *p++;
    return true;
  }
  std::uint64_t v = 0;
  const std::uint8_t* q = p;
  if (p < end && limit - q >= 10) {
    // Each byte is added whole and its continuation bit taken off again, which gives the same
    // sum as masking it.
    v = *q - 0x80u;
#pragma GCC unroll 9
    for (int i = 1; i < 10; ++i) {
      const std::uint64_t b = q[i];
      if (i == 9 && b > 1) return false;
      v += b << (7 * i);
      if (b < 0x80) {
        if (i >= end - q) return false;  // it ends past `end`
        p = q + i + 1;
        out = v;
        return true;
      }
      v -= std::uint64_t{0x80} << (7 * i);
    }
    return false;
  }
  for (int i = 0; i < 10 && q < end; ++i) {
    const std::uint8_t b = *q++;
    if (i == 9 && b > 1) return false;
    v |= static_cast<std::uint64_t>(b & 0x7F) << (7 * i);
    if (b < 0x80) {
      p = q;
      out = v;
      return true;
    }
  }
  return false;
}

[[gnu::always_inline]] inline bool varint(const std::uint8_t*& p, const std::uint8_t* end,
                                          std::uint64_t& out) noexcept {
  return varint(p, end, end, out);
}

// sizeof(T) bytes from `p` as an unsigned T, the first in the lowest bits.
template <class T>
[[gnu::always_inline]] inline T load_le(const std::uint8_t* p) noexcept {
  static_assert(std::is_unsigned_v<T>);
  T v;
  std::memcpy(&v, p, sizeof v);
  if constexpr (std::endian::native == std::endian::big) {
    if constexpr (sizeof(T) == 2) v = __builtin_bswap16(v);
    if constexpr (sizeof(T) == 4) v = __builtin_bswap32(v);
    if constexpr (sizeof(T) == 8) v = __builtin_bswap64(v);
  }
  return v;
}
[[gnu::always_inline]] inline std::uint64_t load8(const std::uint8_t* p) noexcept {
  return load_le<std::uint64_t>(p);
}

// The continuation bits of eight bytes.
inline constexpr std::uint64_t kHigh = 0x8080808080808080ull;

// For a varint of k bytes (1 to 8), at index k: the bits of its k bytes, and the continuation
// bits it must carry (in each of its first k - 1 bytes, not in its k-th).
inline constexpr auto kVarintBytes = [] {
  std::array<std::uint64_t, 9> t{};
  for (std::size_t k = 1; k < t.size(); ++k) t[k] = ~std::uint64_t{0} >> (64 - 8 * k);
  return t;
}();
inline constexpr auto kVarintMarks = [] {
  std::array<std::uint64_t, 9> t{};
  for (std::size_t k = 1; k < t.size(); ++k) t[k] = kHigh & (kVarintBytes[k] >> 8);
  return t;
}();

// A varint of exactly `k` bytes (1 to 8), the first of them in the lowest byte of `x` (whose
// bytes past the k-th are ignored), read without a loop: true with its value when its first
// k - 1 bytes carry the continuation bit and its k-th does not, which is when varint() reads the
// same bytes as one varint of k bytes.
[[gnu::always_inline]] inline bool varint_of(std::uint64_t x, std::size_t k,
                                             std::uint64_t& out) noexcept {
  if (k == 1) {  // the most common length, on its own
    if (x & 0x80) return false;
    out = x & 0x7F;
    return true;
  }
  x &= kVarintBytes[k];
  if ((x & kHigh) != kVarintMarks[k]) return false;
  x ^= kVarintMarks[k];  // the value bits alone
  // The seven value bits of each byte packed together: pairs of bytes, then of pairs, then (for
  // more than four bytes) the two halves.
  if (k <= 4) {
    auto v = static_cast<std::uint32_t>(x);
    v = ((v >> 1) & 0x3F803F80u) | (v & 0x007F007Fu);
    v = ((v >> 2) & 0x0FFFC000u) | (v & 0x00003FFFu);
    out = v;
    return true;
  }
  x = ((x >> 1) & 0x3F803F803F803F80ull) | (x & 0x007F007F007F007Full);
  x = ((x >> 2) & 0x0FFFC0000FFFC000ull) | (x & 0x00003FFF00003FFFull);
  x = ((x >> 4) & 0x00FFFFFFF0000000ull) | (x & 0x000000000FFFFFFFull);
  out = x;
  return true;
}

// A length within [p, end); `p` is left at the value.
[[gnu::always_inline]] inline bool length(const std::uint8_t*& p, const std::uint8_t* end,
                                          std::size_t& n) noexcept {
  std::uint64_t v;
  if (!varint(p, end, v) || v > static_cast<std::uint64_t>(end - p)) return false;
  n = static_cast<std::size_t>(v);
  return true;
}

// Eight bytes at a time while there are eight, then byte by byte: plain ASCII needs no more.
[[gnu::always_inline]] inline bool utf8(const std::uint8_t* s, std::size_t n) noexcept {
  std::size_t i = 0;
  for (; n - i >= 8; i += 8) {
    if (load8(s + i) & kHigh) return proto::valid_utf8(s, n);
  }
  for (; i < n; ++i) {
    if (s[i] >= 0x80) return proto::valid_utf8(s, n);
  }
  return true;
}

// Price and ZonedDateTime: fields 1 and 2, each a varint, in any order and any number of times
// (the last one counts, as in the decoder).
template <class First, class Second>
[[gnu::always_inline]] inline bool two_ints(const std::uint8_t* p, const std::uint8_t* end,
                                            const std::uint8_t* limit, First& first,
                                            Second& second) noexcept {
  while (p < end) {
    const std::uint8_t key = *p++;
    std::uint64_t v;
    if (!varint(p, end, limit, v)) return false;
    if (key == kFirstIntKey) {
      first = static_cast<First>(v);
    } else if (key == kSecondIntKey) {
      second = static_cast<Second>(v);
    } else {
      return false;
    }
  }
  return true;
}

// One DataValue body [p, end) into `cell`; the bytes up to `limit` (at or past `end`) may be
// read (see varint).
[[gnu::always_inline]] inline bool read_cell(const std::uint8_t* p, const std::uint8_t* end,
                                             const std::uint8_t* limit, WireCell& cell) noexcept {
  namespace dv = proto::data_value;
  cell.kind = WireCell::kUnset;
  if (p == end) return true;
  const std::uint8_t key = *p++;
  std::uint64_t v;
  std::size_t n;
  switch (key) {
    case kNumberKey:
      if (!varint(p, end, limit, v)) return false;
      cell.kind = dv::kNumber;
      cell.number = static_cast<std::int64_t>(v);
      break;
    case kPriceKey: {
      if (!length(p, end, n)) return false;
      // int32 fields keep the low 32 bits of their varint.
      std::uint32_t value = 0, type = 0;
      if (!two_ints(p, p + n, limit, value, type)) return false;
      cell.kind = dv::kPrice;
      cell.price = proto::Price{static_cast<std::int32_t>(value), static_cast<std::int32_t>(type)};
      p += n;
      break;
    }
    case kTextKey:
      if (!length(p, end, n) || !utf8(p, n)) return false;
      cell.kind = dv::kText;
      cell.text = std::string_view(reinterpret_cast<const char*>(p), n);
      p += n;
      break;
    case kTimeKey: {
      if (!length(p, end, n)) return false;
      std::uint64_t epoch = 0;
      std::uint32_t zone = 0;
      if (!two_ints(p, p + n, limit, epoch, zone)) return false;
      cell.kind = dv::kTimestamp;
      cell.number = static_cast<std::int64_t>(epoch);
      p += n;
      break;
    }
    case kNullKey:
      if (!varint(p, end, limit, v)) return false;
      cell.kind = dv::kNullValue;
      break;
    default:
      return false;
  }
  return p == end;  // a second member would replace or merge into the first: not read here
}

// The next cell of a row whose bytes end at `row_end` (`p` < `row_end`) into `cell`; `p` is left
// past it.
[[gnu::always_inline]] inline bool next_cell(const std::uint8_t*& p, const std::uint8_t* row_end,
                                             WireCell& cell) noexcept {
  std::size_t m;
  if (*p++ != kCellKey || !length(p, row_end, m)) return false;
  const std::uint8_t* const cell_end = p + m;
  if (!read_cell(p, cell_end, row_end, cell)) return false;
  p = cell_end;
  return true;
}

// How many bytes from a cell's start the fast cell readers load: where a row ends at least this
// far before the payload does, they read its cells without a bound check of their own.
inline constexpr std::ptrdiff_t kCellSlack = 16;

// The two shapes nearly every cell has, read in one pass from the bytes of a row ending at
// `row_end` (`q` <= `row_end`): a Number cell ([kCellKey][m][kNumberKey][varint of m - 1 bytes])
// and a Price cell ([kCellKey][m][kPriceKey][m - 2][kFirstIntKey][value: m - 5 bytes]
// [kSecondIntKey][type: one byte]), both with one-byte lengths and at most eight bytes of value.
// True with the cell in `cell` and `q` past it; false with `q` as it was when the cell has any
// other shape (or ends past the row), which next_cell then reads (and gives the same cell, or
// refuses it). They load kCellSlack bytes from `q`: with `Slack`, the caller knows that so many
// can be read; without it, they can be up to `limit` (at or past `row_end`), and a cell nearer
// than that to `limit` is left to next_cell.
template <bool Slack>
[[gnu::always_inline]] inline bool number_cell(const std::uint8_t*& q, const std::uint8_t* row_end,
                                               const std::uint8_t* limit,
                                               NumberCell& cell) noexcept {
  if constexpr (!Slack) {
    if (limit - q < kCellSlack) return false;
  }
  if ((load_le<std::uint32_t>(q) & 0x00FF00FFu) != (std::uint32_t{kNumberKey} << 16 | kCellKey))
    return false;
  const std::size_t m = q[1];
  if (m - 2 > 7) return false;  // a varint of 1 to 8 bytes
  const std::uint8_t* const cell_end = q + 2 + m;
  std::uint64_t x;
  if (cell_end > row_end || !varint_of(load8(q + 3), m - 1, x)) return false;
  cell.number = static_cast<std::int64_t>(x);
  q = cell_end;
  return true;
}

template <bool Slack>
[[gnu::always_inline]] inline bool price_cell(const std::uint8_t*& q, const std::uint8_t* row_end,
                                              const std::uint8_t* limit, PriceCell& cell) noexcept {
  if constexpr (!Slack) {
    if (limit - q < kCellSlack) return false;
  }
  const std::size_t m = q[1];
  if (m - 6 > 7) return false;  // a value of 1 to 8 bytes
  // The first four bytes, [kCellKey][m][kPriceKey][m - 2], as one word; then kFirstIntKey.
  const auto head = static_cast<std::uint32_t>(
      m * 0x01000100u + (std::uint32_t{kPriceKey} << 16 | kCellKey) - 0x02000000u);
  if (load_le<std::uint32_t>(q) != head || q[4] != kFirstIntKey) return false;
  const std::uint8_t* const cell_end = q + 2 + m;
  if (cell_end > row_end) return false;
  // The type: kSecondIntKey, then a varint of one byte.
  const std::uint32_t tail = load_le<std::uint16_t>(cell_end - 2);
  std::uint64_t v;
  if ((tail & 0x80FFu) != kSecondIntKey || !varint_of(load8(q + 5), m - 5, v)) return false;
  cell.price = proto::Price{static_cast<std::int32_t>(static_cast<std::uint32_t>(v)),
                            static_cast<std::int32_t>(tail >> 8)};
  q = cell_end;
  return true;
}

}  // namespace detail

// The top level of a payload.
struct TableShape {
  std::vector<std::string_view> headers;  // views into the payload, in order
  std::size_t rows = 0;
};

// Reads the header list and counts the rows; false when the payload is not of the shape read
// here.
inline bool scan_table(std::span<const std::uint8_t> payload, TableShape& shape) {
  const std::uint8_t* p = payload.data();
  const std::uint8_t* const end = p + payload.size();
  shape.headers.clear();
  shape.rows = 0;
  std::size_t rows = 0;
  while (p < end) {
    const std::uint8_t key = *p++;
    std::size_t n;
    if (!detail::length(p, end, n)) return false;
    if (key == detail::kRowKey) {
      ++rows;
    } else if (key == detail::kHeaderKey && detail::utf8(p, n)) {
      shape.headers.emplace_back(reinterpret_cast<const char*>(p), n);
    } else {
      return false;
    }
    p += n;
  }
  shape.rows = rows;
  return true;
}

// Calls `row(begin, end)` with the bytes of every row of a payload that scan_table accepted, in
// order. False when `row` returns false.
template <class Row>
bool for_each_row_body(std::span<const std::uint8_t> payload, Row&& row) {
  const std::uint8_t* p = payload.data();
  const std::uint8_t* const end = p + payload.size();
  while (p < end) {
    const std::uint8_t key = *p++;
    std::size_t n = 0;
    if (!detail::length(p, end, n)) return false;  // not after scan_table
    if (key == detail::kRowKey && !row(p, p + n)) return false;
    p += n;
  }
  return true;
}

// Calls `row(cells)` for every row of a payload that scan_table accepted, in order, with the
// row's cells read into one list reused from row to row. False when a row is not of the shape
// read here, or when `row` returns false.
template <class Row>
bool for_each_row(std::span<const std::uint8_t> payload, std::vector<WireCell>& cells, Row&& row) {
  return for_each_row_body(payload, [&](const std::uint8_t* q, const std::uint8_t* row_end) {
    std::size_t count = 0;
    while (q < row_end) {
      if (count == cells.size()) cells.resize(count == 0 ? 16 : count * 2);
      if (!detail::next_cell(q, row_end, cells[count])) return false;
      ++count;
    }
    return row(std::span<const WireCell>(cells.data(), count));
  });
}

}  // namespace quotarch::hadrim::decode::cell::wire
