#pragma once

// Column lookup by name. Server tables do not always use the records' column names (one
// epoch-millisecond "timestamp" column where others carry "ms_of_day" and "date", "symbol" for
// "root", shortened volatility names), so a lookup tries the exact name first and then the
// aliases of that name, in table order. The REST CSV reader uses the same table.

#include <array>
#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace quotarch::hadrim::decode::headers {

struct HeaderAlias {
  std::string_view canonical;
  std::string_view alias;
};

// Rows of one canonical name are tried in their order: for "ms_of_day" a "timestamp" column wins
// over a "created" column wherever either stands. A name that only appears as an alias has no
// rows of its own and is found only as an exact header.
inline constexpr std::array<HeaderAlias, 14> HEADER_ALIASES = {{
    {"ms_of_day", "timestamp"},
    {"ms_of_day", "created"},
    {"ms_of_day", "trade_timestamp"},
    {"quote_ms_of_day", "quote_timestamp"},
    {"ms_of_day2", "timestamp2"},
    {"ms_of_day2", "last_trade"},
    {"date", "timestamp"},
    {"date", "created"},
    {"date", "trade_timestamp"},
    {"root", "symbol"},
    {"implied_volatility", "implied_vol"},
    {"bid_implied_volatility", "bid_implied_vol"},
    {"ask_implied_volatility", "ask_implied_vol"},
    {"underlying_ms_of_day", "underlying_timestamp"},
}};

inline constexpr std::string_view kTarget = "quotarch::hadrim::decode::headers";

// The index of the first header equal to `name` byte for byte, else of the first header equal
// to an alias of `name` (alias rows in order); absent otherwise, after a TRACE event naming the
// header. Called once per column and table, never per row.
std::optional<std::size_t> find_header(std::span<const std::string_view> headers,
                                       std::string_view name);
std::optional<std::size_t> find_header(std::span<const std::string> headers, std::string_view name);

// find_header without the event, for a caller that reports its misses later (or drops them
// with its work) through trace_missing_header.
std::optional<std::size_t> find_header_quiet(std::span<const std::string_view> headers,
                                             std::string_view name) noexcept;
// The TRACE event of find_header missing `name`.
void trace_missing_header(std::string_view name);

// The first header equal to `name` byte for byte: no aliases, no event.
std::optional<std::size_t> find_exact(std::span<const std::string> headers,
                                      std::string_view name) noexcept;
std::optional<std::size_t> find_exact(std::span<const std::string_view> headers,
                                      std::string_view name) noexcept;

// The headers joined with "," (empty for no headers), as error texts show them.
std::string join_headers(std::span<const std::string> headers);

}  // namespace quotarch::hadrim::decode::headers
