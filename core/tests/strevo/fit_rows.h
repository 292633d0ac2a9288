#pragma once

// Builds FIT rows for decoder tests: each value as its decimal digits (0xE first when
// negative), 0xB between values, 0xD at the end; a lone last nibble is padded with 0.

#include <cstdint>
#include <initializer_list>
#include <span>
#include <string>
#include <vector>

namespace quotarch::strevo::testing {

inline std::vector<std::uint8_t> fit_row(std::span<const std::int64_t> values) {
  std::vector<std::uint8_t> nibbles;
  bool first = true;
  for (std::int64_t v : values) {
    if (!first) nibbles.push_back(0xB);
    first = false;
    if (v < 0) nibbles.push_back(0xE);
    const std::string digits = std::to_string(v < 0 ? -v : v);
    for (char c : digits) nibbles.push_back(static_cast<std::uint8_t>(c - '0'));
  }
  nibbles.push_back(0xD);
  if (nibbles.size() % 2 != 0) nibbles.push_back(0);
  std::vector<std::uint8_t> out;
  for (std::size_t i = 0; i < nibbles.size(); i += 2) {
    out.push_back(static_cast<std::uint8_t>((nibbles[i] << 4) | nibbles[i + 1]));
  }
  return out;
}
inline std::vector<std::uint8_t> fit_row(std::initializer_list<std::int64_t> values) {
  return fit_row(std::span<const std::int64_t>(values.begin(), values.size()));
}

}  // namespace quotarch::strevo::testing
