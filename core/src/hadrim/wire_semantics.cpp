/*
 * Rewrites the expiration, strike and right of a request into one spelling each; only the right
 * can be refused, while unrecognised expirations and strikes pass through unchanged.
 */
#include "hadrim/wire_semantics.h"

#include <algorithm>

#include "vexa/right/right.h"

namespace quotarch::hadrim::wire_semantics {

namespace {

bool all_digits(std::string_view s, std::size_t len) noexcept {
  return s.size() == len &&
         std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

}  // namespace

// Checks the shape only, so "2024-13-45" passes; "2024-1-05" fails on its one-digit month, and a
// third dash fails the last part's digit test.
bool is_iso_date(std::string_view s) noexcept {
  const auto first = s.find('-');
  if (first == std::string_view::npos) return false;
  const auto second = s.find('-', first + 1);
  if (second == std::string_view::npos) return false;
  return all_digits(s.substr(0, first), 4) &&
         all_digits(s.substr(first + 1, second - first - 1), 2) &&
         all_digits(s.substr(second + 1), 2);
}

std::string normalize_expiration(std::string_view e) {
  if (e == "0") return "*";
  if (is_iso_date(e)) {
    std::string out;
    out.reserve(8);
    // The fixed offsets rely on the 4-2-2 shape just checked: "2024-03-15" becomes "20240315".
    out.append(e.substr(0, 4)).append(e.substr(5, 2)).append(e.substr(8, 2));
    return out;
  }
  return std::string(e);
}

std::string wire_strike_opt(std::string_view s) {
  // Compared as text, not as a number: "0.0" is returned as it came.
  if (s.empty() || s == "0" || s == "*") return "*";
  return std::string(s);
}

vexa::error::Result<std::string> wire_right_opt(std::string_view r) {
  auto right = vexa::right::parse_right(r);
  if (!right) return vexa::unexpected(std::move(right.error()));
  switch (*right) {
    case vexa::right::Right::Call:
      return std::string("call");
    case vexa::right::Right::Put:
      return std::string("put");
    case vexa::right::Right::Both:
      break;
  }
  return std::string("both");
}

}  // namespace quotarch::hadrim::wire_semantics
