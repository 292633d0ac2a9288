/*
 * Finds a column's index by header name, with or without aliases. Every lookup ends in
 * first_equal; lookup_quiet adds the alias rows and lookup adds the trace event on a miss. The
 * public overloads only choose among these three and the header's string type.
 */
#include "hadrim/decode/headers.h"

#include "observability/log.h"

namespace quotarch::hadrim::decode::headers {

namespace {

namespace log = quotarch::observability::log;

// One template serves owned strings and views without copying either. Of duplicate headers the
// leftmost wins.
template <class Header>
std::optional<std::size_t> first_equal(std::span<const Header> headers,
                                       std::string_view name) noexcept {
  for (std::size_t i = 0; i < headers.size(); ++i) {
    if (std::string_view(headers[i]) == name) return i;
  }
  return std::nullopt;
}

template <class Header>
std::optional<std::size_t> lookup_quiet(std::span<const Header> headers,
                                        std::string_view name) noexcept {
  if (auto exact = first_equal(headers, name)) return exact;
  // The outer loop runs over alias rows, not headers, so table order decides: for "ms_of_day" with
  // headers "created", "timestamp" the result is 1, not 0. An exact match has already returned
  // above.
  for (const HeaderAlias& row : HEADER_ALIASES) {
    if (row.canonical != name) continue;
    if (auto hit = first_equal(headers, row.alias)) return hit;
  }
  return std::nullopt;
}

template <class Header>
std::optional<std::size_t> lookup(std::span<const Header> headers, std::string_view name) {
  auto hit = lookup_quiet(headers, name);
  // Traced only after the exact name and all its aliases have failed.
  if (!hit) trace_missing_header(name);
  return hit;
}

}  // namespace

std::optional<std::size_t> find_header(std::span<const std::string_view> headers,
                                       std::string_view name) {
  return lookup(headers, name);
}

std::optional<std::size_t> find_header(std::span<const std::string> headers,
                                       std::string_view name) {
  return lookup(headers, name);
}

std::optional<std::size_t> find_header_quiet(std::span<const std::string_view> headers,
                                             std::string_view name) noexcept {
  return lookup_quiet(headers, name);
}

void trace_missing_header(std::string_view name) {
  log::trace(kTarget, "column header not present in DataTable (optional or subset response)",
             {{"header", quotarch::error::ours(name)}});
}

std::optional<std::size_t> find_exact(std::span<const std::string> headers,
                                      std::string_view name) noexcept {
  return first_equal(headers, name);
}

std::optional<std::size_t> find_exact(std::span<const std::string_view> headers,
                                      std::string_view name) noexcept {
  return first_equal(headers, name);
}

std::string join_headers(std::span<const std::string> headers) {
  std::string out;
  for (std::size_t i = 0; i < headers.size(); ++i) {
    // The comma goes before every header but the first, so "a" and "b" give "a,b". Commas inside a
    // header are not escaped, so the text is for display, not for splitting again.
    if (i != 0) out.push_back(',');
    out += headers[i];
  }
  return out;
}

}  // namespace quotarch::hadrim::decode::headers
