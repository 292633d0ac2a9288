#pragma once

// The date check of the methods routed by the fallback policy: a start or end date must read as
// a signed 32-bit decimal integer (one optional "+" or "-", then digits only) from 10000000 to
// 99999999. Month and day are not looked at; the text travels on unchanged. No Python here.

#include <charconv>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "error/text.h"

namespace quotarch::python::client {

inline bool is_yyyymmdd(std::string_view value) noexcept {
  std::string_view digits = value;
  if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) digits.remove_prefix(1);
  if (digits.empty()) return false;
  for (char c : digits) {
    if (c < '0' || c > '9') return false;
  }
  // from_chars takes a "-" but no "+": the sign goes back on as it was given.
  const std::string_view number = value.front() == '+' ? digits : value;
  std::int32_t n = 0;
  const auto [end, ec] = std::from_chars(number.data(), number.data() + number.size(), n);
  if (ec != std::errc() || end != number.data() + number.size()) return false;
  return n >= 10000000 && n <= 99999999;
}

// The message of the ValueError for a date that fails the check, or nullopt when it passes.
inline std::optional<std::string> yyyymmdd_fault(std::string_view name, std::string_view value) {
  if (is_yyyymmdd(value)) return std::nullopt;
  std::string out(name);
  out += ": expected YYYYMMDD, got ";
  error::append_quoted(out, value);
  return out;
}

}  // namespace quotarch::python::client
