#pragma once

// The one text column of a list response (dates, symbols, strikes, expirations). Never fails:
// a missing column gives an empty list and cells that cannot be shown as text are absent, with
// a warning where the data is suspect.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "proto/response.h"

namespace quotarch::hadrim::decode::extract {

inline constexpr std::string_view kTarget = "quotarch::hadrim::decode::extract";

// The column through find_header; when it is absent from a table with rows, a WARN event names
// the requested column, `column_kind` and the available headers.
std::optional<std::size_t> resolve_column(const proto::DataTable& table, std::string_view requested,
                                          std::string_view column_kind);

// One entry per row, in row order: a Text as it is, a Number in decimal, a Price as the shortest
// decimal that reads back to the same double (never in exponent form; integral values without a
// fraction). Absent: a short row, an unset, null or Timestamp cell, and a Price of an invalid
// type (with a WARN event per such cell). An absent column gives an empty list.
std::vector<std::optional<std::string>> extract_text_column(const proto::DataTable& table,
                                                            std::string_view column);

}  // namespace quotarch::hadrim::decode::extract
