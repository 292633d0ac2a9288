#pragma once

// The vendor's FIT rows: signed integers written as decimal digits in 4-bit nibbles, high nibble
// first. Streaming tick payloads and flat-file data blocks both use it; the callers add each row to
// the previous row of the same stream. Only reading exists.
//
//   0x0-0x9 digit of the current field       0xC end of field, zero-fill up to index 4, go to 5
//   0xA, 0xF ignored                         0xD end of row
//   0xB end of field                         0xE the current field is negative
//
// A row whose first byte is 0xCE is a marker row.

#include <cstddef>
#include <cstdint>
#include <limits>
#include <span>

namespace vexa::codec::fit {

// Reads one row at a time from a borrowed byte slice. Never allocates and never fails.
struct FitReader {
  std::span<const std::uint8_t> data;  // borrowed; must outlive the reader
  std::size_t pos = 0;                 // next unread byte; only grows
  bool marker = false;                 // the row just read was a marker row

  // Reads the row at `pos` into `out` (only indices below out.size() are written; the caller
  // zeroes `out` where it needs zeros) and moves `pos` past it. Returns the last field index plus
  // one: fields beyond `out` still count, and since 0xC jumps to index 5 this is not the number of
  // fields written. A marker row, or no data left, returns 0.
  std::size_t read_changes(std::span<std::int32_t> out) noexcept;
};

namespace detail {

// Digits past the tenth are dropped, so a field never exceeds 9,999,999,999 and the 64-bit
// accumulator cannot overflow.
inline constexpr int kMaxDigits = 10;

constexpr std::int32_t clamp_i32(std::int64_t v) noexcept {
  if (v < std::numeric_limits<std::int32_t>::min()) return std::numeric_limits<std::int32_t>::min();
  if (v > std::numeric_limits<std::int32_t>::max()) return std::numeric_limits<std::int32_t>::max();
  return static_cast<std::int32_t>(v);
}

constexpr bool has_end_of_row(std::uint8_t b) noexcept {
  return (b >> 4) == 0xD || (b & 0xF) == 0xD;
}

}  // namespace detail

inline std::size_t FitReader::read_changes(std::span<std::int32_t> out) noexcept {
  marker = false;
  const std::size_t n = data.size();
  if (pos >= n) return 0;
  const std::uint8_t* bytes = data.data();

  if (bytes[pos] == 0xCE) {
    marker = true;
    std::size_t i = pos + 1;
    while (i < n && !detail::has_end_of_row(bytes[i])) ++i;
    pos = i < n ? i + 1 : n;
    return 0;
  }

  std::size_t index = 0;
  std::int64_t value = 0;
  int digits = 0;
  bool negative = false;

  auto store = [&]() noexcept {
    if (index < out.size()) out[index] = detail::clamp_i32(negative ? -value : value);
  };
  auto next_field = [&]() noexcept {
    ++index;
    value = 0;
    digits = 0;
    negative = false;
  };
  // Applies one nibble; true at the end of the row.
  auto nibble = [&](unsigned x) noexcept {
    if (x <= 9) {
      if (digits < detail::kMaxDigits) {
        value = value * 10 + x;
        ++digits;
      }
      return false;
    }
    switch (x) {
      case 0xB:
        store();
        next_field();
        return false;
      case 0xC:
        store();
        next_field();
        for (std::size_t i = index; i < 5 && i < out.size(); ++i) out[i] = 0;
        index = 5;  // also when it was already past 5: a later field lands on 5 again
        return false;
      case 0xD:
        store();
        return true;
      case 0xE:
        negative = true;
        return false;
      default:  // 0xA, 0xF
        return false;
    }
  };

  for (std::size_t i = pos; i < n; ++i) {
    const std::uint8_t b = bytes[i];
    // A low nibble after a high-nibble 0xD is dropped with the byte.
    if (nibble(b >> 4) || nibble(b & 0xFu)) {
      pos = i + 1;
      return index + 1;
    }
  }
  pos = n;
  if (digits == 0 && !negative) return index;  // no trailing empty field
  store();
  return index + 1;
}

}  // namespace vexa::codec::fit
