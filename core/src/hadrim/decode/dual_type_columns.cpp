/*
 * Turns date, time and calendar type texts into integers, and describes two tables to the shared
 * cell::frame code. The text parsers rest on parse_decimal and split3, which report bad input as
 * an absent value; the public functions either pass that on or wrap the text in a DecodeError.
 * Each table has one plan, a record type with its fields and columns, and that plan drives both
 * parse_table on a decoded table and parse_wire on payload bytes. A change to a plan therefore
 * changes both routes together.
 */
#include "hadrim/decode/dual_type_columns.h"

#include <limits>
#include <string>
#include <tuple>

#include "hadrim/decode/cell.h"
#include "hadrim/decode/cell/frame.h"
#include "vexa/time/eastern.h"

namespace quotarch::hadrim::decode::dual_type_columns {

namespace {

namespace tick = vexa::types::tick;
using cell::Reader;
using cell::frame::ColumnSpec;
using cell::frame::FieldRef;
using cell::frame::Lookup;

// A whole decimal number: an optional "+" (or "-" for signed types), one or more ASCII digits,
// nothing else, within the type's range.
template <class T>
std::optional<T> parse_decimal(std::string_view text) noexcept {
  bool negative = false;
  // At most one sign is taken off, so "+-5" fails at the digit test below and a lone "+" fails as
  // empty text.
  if (!text.empty() && (text[0] == '+' || (std::is_signed_v<T> && text[0] == '-'))) {
    negative = text[0] == '-';
    text.remove_prefix(1);
  }
  if (text.empty()) return std::nullopt;
  // Magnitudes are kept below 2^63 so that one comparison per digit catches overflow.
  constexpr std::uint64_t kCap = std::uint64_t{1} << 40;
  std::uint64_t magnitude = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    magnitude = magnitude * 10 + static_cast<std::uint64_t>(c - '0');
    // Checked after every digit: the magnitude entering a step is at most 2^40, so times ten plus
    // nine stays far below 2^63 however long the text is. Leading zeros never trip it.
    if (magnitude > kCap) return std::nullopt;
  }
  // The sign is applied in 64 bits, before narrowing, so that "-2147483648" still parses as an
  // int32: its magnitude alone would not fit.
  const auto value =
      negative ? -static_cast<std::int64_t>(magnitude) : static_cast<std::int64_t>(magnitude);
  if (value < std::numeric_limits<T>::min() || value > std::numeric_limits<T>::max())
    return std::nullopt;
  return static_cast<T>(value);
}

// The pieces of `text` between `separator`s, empty pieces kept, when there are exactly three.
std::optional<std::array<std::string_view, 3>> split3(std::string_view text,
                                                      char separator) noexcept {
  // The pieces are views into the caller's characters and must not outlive them.
  std::array<std::string_view, 3> pieces;
  for (std::size_t i = 0; i < 3; ++i) {
    const std::size_t at = text.find(separator);
    // The first two rounds must find a separator and the third must not. "10:30" fails in round
    // two, "1:2:3:4" in round three.
    if ((at == std::string_view::npos) != (i == 2)) return std::nullopt;
    pieces[i] = text.substr(0, at);
    if (at != std::string_view::npos) text.remove_prefix(at + 1);
  }
  return pieces;
}

std::optional<std::int32_t> iso_date(std::string_view text) noexcept {
  // A text that is one whole number is settled here: if it is no valid date the result is absent,
  // without trying the dashed form.
  if (const auto whole = parse_decimal<std::int32_t>(text)) {
    if (!vexa::time::is_valid_yyyymmdd(*whole)) return std::nullopt;
    return whole;
  }
  // A minus before the year is refused by the piece count: "-2024-1-5" splits into four.
  const auto pieces = split3(text, '-');
  if (!pieces) return std::nullopt;
  const auto year = parse_decimal<std::int32_t>((*pieces)[0]);
  const auto month = parse_decimal<std::uint32_t>((*pieces)[1]);
  const auto day = parse_decimal<std::uint32_t>((*pieces)[2]);
  if (!year || !month || !day || !vexa::time::is_valid_gregorian_date(*year, *month, *day))
    return std::nullopt;
  // For 2024-1-5: 20240000 + 100 + 5 = 20240105.
  return *year * 10000 + static_cast<std::int32_t>(*month * 100 + *day);
}

// Exact lookup matters most for "date": HEADER_ALIASES would otherwise let a "timestamp" or
// "created" column stand in for it.
struct CalendarPlan {
  using Record = tick::CalendarDay;
  static constexpr auto& fields = cell::frame::FieldsOf<Record>::value;
  // Exact names only; the one "type" cell gives both is_open and status.
  static constexpr std::array<ColumnSpec, 5> columns = {{
      {"date", Reader::Date, Lookup::Exact},
      {"type", Reader::CalendarIsOpen, Lookup::Exact},
      {"open", Reader::CalendarTime, Lookup::Exact},
      {"close", Reader::CalendarTime, Lookup::Exact},
      {"type", Reader::CalendarStatus, Lookup::Exact},
  }};
};

// Fields and columns are listed in the same order, so the "root" column goes with the record's
// symbol; keep the two lists in step when adding one.
struct ContractPlan {
  using Record = tick::OptionContract;
  static constexpr auto fields = std::tuple{
      FieldRef<Record, std::string>{&Record::symbol, "symbol"},
      FieldRef<Record, std::int32_t>{&Record::expiration, "expiration"},
      FieldRef<Record, double>{&Record::strike, "strike"},
      FieldRef<Record, std::int32_t>{&Record::right, "right"},
  };
  // "root" accepts a "symbol" column; the contract columns have no aliases but are looked up
  // like any other here.
  static constexpr std::array<ColumnSpec, 4> columns = {{
      {"root", Reader::Symbol, Lookup::Alias, true},
      {"expiration", Reader::Expiration},
      {"strike", Reader::Float},
      {"right", Reader::Right},
  }};
};

}  // namespace

vexa::Expected<std::int32_t, DecodeError> parse_iso_date(std::string_view text) {
  // The error copies the text, so it stays valid after the caller's view is gone.
  if (const auto date = iso_date(text)) return *date;
  return vexa::unexpected(error::InvalidDate{std::string(text)});
}

vexa::Expected<std::pair<std::int32_t, std::int32_t>, DecodeError> calendar_type_text(
    std::string_view text) {
  // Compared byte for byte: "Open" or a trailing space is an unknown variant, not a closed day.
  if (text == "open") return std::pair{1, 0};
  if (text == "early_close") return std::pair{1, 1};
  if (text == "full_close") return std::pair{0, 2};
  if (text == "weekend") return std::pair{0, 3};
  return vexa::unexpected(error::UnknownEnumVariant{"calendar.type", std::string(text)});
}

std::optional<std::int32_t> parse_calendar_time_text(std::string_view text) noexcept {
  const auto pieces = split3(text, ':');
  if (!pieces) return std::nullopt;
  const auto hour = parse_decimal<std::int32_t>((*pieces)[0]);
  const auto minute = parse_decimal<std::int32_t>((*pieces)[1]);
  const auto second = parse_decimal<std::int32_t>((*pieces)[2]);
  if (!hour || !minute || !second) return std::nullopt;
  // The lower bounds are needed because parse_decimal accepts a minus for signed types, as in
  // "-1:00:00".
  if (*hour < 0 || *hour > 23 || *minute < 0 || *minute > 59 || *second < 0 || *second > 59)
    return std::nullopt;
  // 09:30:00 gives 34200 seconds, so 34200000; the largest result, 86399000, fits in 32 bits.
  return (*hour * 3600 + *minute * 60 + *second) * 1000;
}

// Reads one cell with the same reader that CalendarPlan names for "open" and "close", so both give
// the same value.
vexa::Expected<std::int32_t, DecodeError> decode_calendar_time(
    std::span<const proto::DataValue> row, std::optional<std::size_t> column) {
  return cell::read_optional<Reader::CalendarTime>(row, column);
}

vexa::Expected<std::vector<tick::CalendarDay>, DecodeError> parse_calendar_days_v3(
    const proto::DataTable& table) {
  return cell::frame::parse_table<CalendarPlan>(table);
}

vexa::Expected<std::vector<tick::OptionContract>, DecodeError> parse_option_contracts_v3(
    const proto::DataTable& table) {
  return cell::frame::parse_table<ContractPlan>(table);
}

// The record type of `out` picks the overload, and with it the plan.
bool parse_wire_rows(std::span<const std::uint8_t> payload,
                     std::span<const std::string_view> headers, std::size_t rows,
                     std::vector<cell::WireCell>& cells, Records<tick::CalendarDay>& out) {
  return cell::frame::parse_wire<CalendarPlan>(payload, headers, rows, cells, out);
}

bool parse_wire_rows(std::span<const std::uint8_t> payload,
                     std::span<const std::string_view> headers, std::size_t rows,
                     std::vector<cell::WireCell>& cells, Records<tick::OptionContract>& out) {
  return cell::frame::parse_wire<ContractPlan>(payload, headers, rows, cells, out);
}

}  // namespace quotarch::hadrim::decode::dual_type_columns
