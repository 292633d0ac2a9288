#pragma once

// Columns that arrive in either of two cell kinds: dates as text or YYYYMMDD numbers, calendar
// times as HH:MM:SS text or milliseconds, and the two tables built on them (the market calendar
// and the option contract list).

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "hadrim/decode/error.h"
#include "hadrim/tick_buffer.h"
#include "proto/response.h"
#include "vexa/error/expected.h"
#include "vexa/types/tick.h"

namespace quotarch::hadrim::decode::cell {
struct WireCell;
}

namespace quotarch::hadrim::decode::dual_type_columns {

using error::DecodeError;

// A date text as YYYYMMDD: a whole signed decimal number that is a valid YYYYMMDD date, or
// "Y-M-D" with one- or more-digit parts (2024-1-5 is 20240105). InvalidDate carries the text.
vexa::Expected<std::int32_t, DecodeError> parse_iso_date(std::string_view text);

// The (is_open, status) pair of a calendar "type" text: "open" (1, 0), "early_close" (1, 1),
// "full_close" (0, 2), "weekend" (0, 3); anything else is UnknownEnumVariant on "calendar.type".
vexa::Expected<std::pair<std::int32_t, std::int32_t>, DecodeError> calendar_type_text(
    std::string_view text);

// "H:M:S" (hour 0-23, minute and second 0-59) as milliseconds since midnight, or absent.
std::optional<std::int32_t> parse_calendar_time_text(std::string_view text) noexcept;

// A calendar time cell: HH:MM:SS text, or a Number of milliseconds from 0 to 86400000. An absent
// column or a null cell gives 0.
vexa::Expected<std::int32_t, DecodeError> decode_calendar_time(
    std::span<const proto::DataValue> row, std::optional<std::size_t> column);

// The market calendar: columns "date", "type", "open" and "close" by exact name, none required
// (a table without any of them gives all-zero days).
vexa::Expected<std::vector<vexa::types::tick::CalendarDay>, DecodeError> parse_calendar_days_v3(
    const proto::DataTable& table);

// The contract list: "root" (or "symbol") required when the table has rows; "expiration",
// "strike" and "right" optional.
vexa::Expected<std::vector<vexa::types::tick::OptionContract>, DecodeError>
parse_option_contracts_v3(const proto::DataTable& table);

// The two parsers above reading a payload in place, as decode_generated::parse_wire_rows does
// for the tick records.
bool parse_wire_rows(std::span<const std::uint8_t> payload,
                     std::span<const std::string_view> headers, std::size_t rows,
                     std::vector<cell::WireCell>& cells,
                     Records<vexa::types::tick::CalendarDay>& out);
bool parse_wire_rows(std::span<const std::uint8_t> payload,
                     std::span<const std::string_view> headers, std::size_t rows,
                     std::vector<cell::WireCell>& cells,
                     Records<vexa::types::tick::OptionContract>& out);

}  // namespace quotarch::hadrim::decode::dual_type_columns
