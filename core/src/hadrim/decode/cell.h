#pragma once

// Cell readers: each accepts a fixed set of cell kinds and converts them to one field type.
// A null cell reads as 0 (or "none" for the readers that report it); an unset cell is always
// refused. The table parsers call the inline `read<Reader>` form for every cell, so it does one
// kind dispatch and one conversion and builds an error only on failure; the named readers below
// are the same conversions for single cells. A cell is either a decoded `proto::DataValue` or a
// `WireCell` read in place from a payload; both go through the same conversions.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>

#include "hadrim/decode/dual_type_columns.h"
#include "hadrim/decode/error.h"
#include "proto/response.h"
#include "vexa/error/expected.h"
#include "vexa/time/eastern.h"
#include "vexa/types/price.h"

namespace quotarch::hadrim::decode::cell {

using error::DecodeError;
using Row = std::span<const proto::DataValue>;
template <class T>
using DecodeResult = vexa::Expected<T, DecodeError>;

// The conversions a column can be read with. Several named readers share one conversion: a
// required and an optional column differ only in how an absent column is handled.
enum class Reader : std::uint8_t {
  Number,      // row_number, opt_number: Number within 32 bits, Timestamp as Eastern ms of day
  Float,       // row_price_f64, opt_float, eod_price: Number as a float, Price by the price rule
  I64,         // opt_i64: Number, Price scaled to an integer
  Date,        // row_date: Number or Text as YYYYMMDD, Timestamp as the Eastern date
  EodNum,      // eod_num: Number within 32 bits, raw Price value, Timestamp as ms of day
  EodI64,      // eod_i64: the 64-bit form of eod_num
  EodDate,     // eod_date: Number or raw Price value as YYYYMMDD, Timestamp as the date
  Expiration,  // row_expiration: Number or Text as YYYYMMDD
  Right,       // row_right: 67 / 80 as a Number, or "C", "CALL", "P", "PUT"
  Symbol,      // a Text copied as it is
  CalendarIsOpen,  // a calendar "type" Text, its is_open half
  CalendarStatus,  // a calendar "type" Text, its status half
  CalendarTime,    // decode_calendar_time: HH:MM:SS Text or a Number of milliseconds
  Computed,        // no column: the record computes the field from the others
};

// The field type each reader fills.
template <Reader R>
using Out = std::conditional_t<
    R == Reader::Float, double,
    std::conditional_t<R == Reader::I64 || R == Reader::EodI64, std::int64_t,
                       std::conditional_t<R == Reader::Symbol, std::string, std::int32_t>>>;

// The kinds a reader accepts, as TypeMismatch shows them.
inline quotarch::error::Message expected_text(Reader r) noexcept {
  switch (r) {
    case Reader::Number:
      return "Number|Timestamp";
    case Reader::Float:
      return "Price|Number";
    case Reader::I64:
      return "Number|Price";
    case Reader::Date:
      return "Number|Timestamp|Text";
    case Reader::EodNum:
    case Reader::EodI64:
    case Reader::EodDate:
      return "Number|Price|Timestamp";
    case Reader::Expiration:
    case Reader::Right:
      return "Number|Text";
    case Reader::Symbol:
    case Reader::CalendarIsOpen:
    case Reader::CalendarStatus:
      return "Text";
    case Reader::CalendarTime:
      return "Text|Number";
    case Reader::Computed:
      break;
  }
  return "";
}

// The failure of the current decode, set at most once.
using Failure = std::optional<DecodeError>;

// What the reading of one column keeps from row to row: the last date value it accepted, so
// that a column of equal dates (the usual case) is checked once per run. It starts at a valid
// date, so it only ever holds one.
struct ColumnMemo {
  static constexpr std::int32_t kFirstDate = 20000101;
  static_assert(vexa::time::is_valid_yyyymmdd(kFirstDate));
  std::int64_t date = kFirstDate;
};

// One cell read from a payload in place, without a DataValue: its kind (a
// proto::data_value::DataTypeIndex, or kUnset) and its value. A text is a view into the payload.
struct WireCell {
  static constexpr std::uint8_t kUnset = 0xFF;
  std::uint8_t kind = kUnset;
  std::int64_t number = 0;  // a Number, or a Timestamp's epoch_ms
  proto::Price price;
  std::string_view text;
};

// A cell read in place whose kind was known where it was read, a Number or a Price: the
// readers' kind dispatch folds away on it.
struct NumberCell {
  std::int64_t number = 0;
  WireCell wire() const noexcept {
    WireCell w;
    w.kind = proto::data_value::kNumber;
    w.number = number;
    return w;
  }
};
struct PriceCell {
  proto::Price price;
  WireCell wire() const noexcept {
    WireCell w;
    w.kind = proto::data_value::kPrice;
    w.price = price;
    return w;
  }
};

// Failure builders, kept out of line: they run once per failed decode. Each returns false.
[[gnu::cold]] bool fail_missing_cell(Failure& failure, std::size_t column);
[[gnu::cold]] bool fail_mismatch(Failure& failure, std::size_t column, Reader reader,
                                 const proto::DataValue& cell);
[[gnu::cold]] bool fail_mismatch(Failure& failure, std::size_t column, Reader reader,
                                 const WireCell& cell);
template <class Known>
  requires std::is_same_v<Known, NumberCell> || std::is_same_v<Known, PriceCell>
[[gnu::cold]] bool fail_mismatch(Failure& failure, std::size_t column, Reader reader,
                                 const Known& cell) {
  return fail_mismatch(failure, column, reader, cell.wire());
}
[[gnu::cold]] bool fail_i32_overflow(Failure& failure, std::int64_t value);
[[gnu::cold]] bool fail_invalid_date(Failure& failure, std::int64_t value);
[[gnu::cold]] bool fail_invalid_time(Failure& failure, std::int64_t value);
[[gnu::cold]] bool fail_price_type(Failure& failure, std::int32_t price_type);
[[gnu::cold]] bool fail_unknown_right(Failure& failure, std::int64_t value);
[[gnu::cold]] bool fail_unknown_right(Failure& failure, std::string_view text);
[[gnu::cold]] bool fail_with(Failure& failure, DecodeError&& error);

namespace detail {

namespace dv = proto::data_value;

template <std::size_t I>
const auto& as(const dv::DataType& v) noexcept {
  return *std::get_if<I>(&v);
}

// The same questions asked of either cell form; each value accessor is called only for the
// kind it belongs to.
inline bool is_unset(const proto::DataValue& c) noexcept { return !c.data_type; }
inline std::size_t kind_of(const proto::DataValue& c) noexcept { return c.data_type->index(); }
inline std::int64_t number_of(const proto::DataValue& c) noexcept {
  return as<dv::kNumber>(*c.data_type);
}
inline const proto::Price& price_of(const proto::DataValue& c) noexcept {
  return as<dv::kPrice>(*c.data_type);
}
inline std::int64_t epoch_ms_of(const proto::DataValue& c) noexcept {
  return as<dv::kTimestamp>(*c.data_type).epoch_ms;
}
inline std::string_view text_of(const proto::DataValue& c) noexcept {
  return as<dv::kText>(*c.data_type);
}

inline bool is_unset(const WireCell& c) noexcept { return c.kind == WireCell::kUnset; }
inline std::size_t kind_of(const WireCell& c) noexcept { return c.kind; }
inline std::int64_t number_of(const WireCell& c) noexcept { return c.number; }
inline const proto::Price& price_of(const WireCell& c) noexcept { return c.price; }
inline std::int64_t epoch_ms_of(const WireCell& c) noexcept { return c.number; }
inline std::string_view text_of(const WireCell& c) noexcept { return c.text; }

// The accessors of a kind a known cell does not have are never called.
inline const proto::Price kNoPrice{};
constexpr bool is_unset(const NumberCell&) noexcept { return false; }
constexpr std::size_t kind_of(const NumberCell&) noexcept { return dv::kNumber; }
inline std::int64_t number_of(const NumberCell& c) noexcept { return c.number; }
inline const proto::Price& price_of(const NumberCell&) noexcept { return kNoPrice; }
inline std::int64_t epoch_ms_of(const NumberCell& c) noexcept { return c.number; }
inline std::string_view text_of(const NumberCell&) noexcept { return {}; }
constexpr bool is_unset(const PriceCell&) noexcept { return false; }
constexpr std::size_t kind_of(const PriceCell&) noexcept { return dv::kPrice; }
inline std::int64_t number_of(const PriceCell&) noexcept { return 0; }
inline const proto::Price& price_of(const PriceCell& c) noexcept { return c.price; }
inline std::int64_t epoch_ms_of(const PriceCell&) noexcept { return 0; }
inline std::string_view text_of(const PriceCell&) noexcept { return {}; }

[[gnu::always_inline]] inline bool to_i32(std::int64_t v, std::int32_t& out, Failure& failure) {
  if (v != static_cast<std::int32_t>(v)) return fail_i32_overflow(failure, v);
  out = static_cast<std::int32_t>(v);
  return true;
}

// A YYYYMMDD value; `memo`, when given, holds a value accepted before, which is not checked
// again.
[[gnu::always_inline]] inline bool to_date(std::int64_t v, std::int32_t& out, Failure& failure, ColumnMemo* memo) {
  if (memo == nullptr || v != memo->date) {
    if (v != static_cast<std::int32_t>(v) ||
        !vexa::time::is_valid_yyyymmdd(static_cast<std::int32_t>(v)))
      return fail_invalid_date(failure, v);
    if (memo != nullptr) memo->date = v;
  }
  out = static_cast<std::int32_t>(v);
  return true;
}

// The price rule: types 1 to 9 divide (so 12345 at type 8 is exactly 123.45), 10 to 19
// multiply, 0 is zero. Through decode_valid_price rather than decode_price because GCC keeps
// that helper's Expected in memory, which doubles the cost of a price column.
[[gnu::always_inline]] inline bool price_f64(const proto::Price& p, double& out, Failure& failure) {
  namespace price = vexa::types::price;
  if (!price::is_valid_price_type(p.type)) return fail_price_type(failure, p.type);
  out = price::decode_valid_price(p.value, p.type);
  return true;
}

// 10^0 to 10^10: a 32-bit value times 10^9 still fits 64 bits.
inline constexpr std::array<std::int64_t, 11> kPow10I64 = {
    1,         10,         100,         1'000,         10'000,        100'000,
    1'000'000, 10'000'000, 100'000'000, 1'000'000'000, 10'000'000'000};

// A price as an integer, truncated toward zero; a zero value is 0 whatever its type.
[[gnu::always_inline]] inline bool price_i64(const proto::Price& p, std::int64_t& out, Failure& failure) {
  if (p.value == 0) return true;
  if (!vexa::types::price::is_valid_price_type(p.type)) return fail_price_type(failure, p.type);
  const auto t = static_cast<std::size_t>(p.type);
  out = t >= 10 ? std::int64_t{p.value} * kPow10I64[t - 10]
                : std::int64_t{p.value} / kPow10I64[10 - t];
  return true;
}

inline bool right_text(std::string_view text, std::int32_t& out, Failure& failure) {
  if (text == "C" || text == "CALL") {
    out = 'C';
  } else if (text == "P" || text == "PUT") {
    out = 'P';
  } else {
    return fail_unknown_right(failure, text);
  }
  return true;
}

inline bool calendar_type(std::string_view text, bool status, std::int32_t& out, Failure& failure) {
  auto kind = dual_type_columns::calendar_type_text(text);
  if (!kind) return fail_with(failure, std::move(kind.error()));
  out = status ? kind->second : kind->first;
  return true;
}

inline bool iso_date(std::string_view text, std::int32_t& out, Failure& failure) {
  auto date = dual_type_columns::parse_iso_date(text);
  if (!date) return fail_with(failure, std::move(date.error()));
  out = *date;
  return true;
}

}  // namespace detail

// Reads one present cell (its column lies within the row) into `out`. A null cell leaves `out`
// as it is, so a zeroed field stays 0. On failure sets `failure` and returns false. `memo`, when
// given, is the column's own from the rows before.
template <Reader R, class Cell>
[[gnu::always_inline]] inline bool read(const Cell& cell, std::size_t column, Out<R>& out,
                                        Failure& failure, ColumnMemo* memo = nullptr) {
  using namespace detail;
  if (is_unset(cell)) return fail_mismatch(failure, column, R, cell);
  const std::size_t kind = kind_of(cell);
  if (kind == dv::kNullValue) return true;

  if constexpr (R == Reader::Number || R == Reader::EodNum) {
    if (kind == dv::kNumber) return to_i32(number_of(cell), out, failure);
    if (kind == dv::kTimestamp) {
      out = vexa::time::timestamp_to_ms_of_day(epoch_ms_of(cell));
      return true;
    }
    if (R == Reader::EodNum && kind == dv::kPrice) {
      out = price_of(cell).value;
      return true;
    }
  } else if constexpr (R == Reader::Float) {
    if (kind == dv::kPrice) return price_f64(price_of(cell), out, failure);
    if (kind == dv::kNumber) {
      out = static_cast<double>(number_of(cell));
      return true;
    }
  } else if constexpr (R == Reader::I64 || R == Reader::EodI64) {
    if (kind == dv::kNumber) {
      out = number_of(cell);
      return true;
    }
    if (kind == dv::kPrice) {
      if (R == Reader::I64) return price_i64(price_of(cell), out, failure);
      out = price_of(cell).value;
      return true;
    }
    if (R == Reader::EodI64 && kind == dv::kTimestamp) {
      out = vexa::time::timestamp_to_ms_of_day(epoch_ms_of(cell));
      return true;
    }
  } else if constexpr (R == Reader::Date || R == Reader::EodDate || R == Reader::Expiration) {
    if (kind == dv::kNumber) return to_date(number_of(cell), out, failure, memo);
    if (R != Reader::EodDate && kind == dv::kText) return iso_date(text_of(cell), out, failure);
    if (R != Reader::Expiration && kind == dv::kTimestamp) {
      out = vexa::time::timestamp_to_date(epoch_ms_of(cell));
      return true;
    }
    if (R == Reader::EodDate && kind == dv::kPrice)
      return to_date(price_of(cell).value, out, failure, memo);
  } else if constexpr (R == Reader::Right) {
    if (kind == dv::kText) return right_text(text_of(cell), out, failure);
    if (kind == dv::kNumber) {
      const std::int64_t n = number_of(cell);
      if (n != 'C' && n != 'P') return fail_unknown_right(failure, n);
      out = static_cast<std::int32_t>(n);
      return true;
    }
  } else if constexpr (R == Reader::Symbol) {
    if (kind == dv::kText) {
      out = text_of(cell);
      return true;
    }
  } else if constexpr (R == Reader::CalendarIsOpen || R == Reader::CalendarStatus) {
    if (kind == dv::kText)
      return calendar_type(text_of(cell), R == Reader::CalendarStatus, out, failure);
  } else if constexpr (R == Reader::CalendarTime) {
    if (kind == dv::kText) {
      const auto ms = dual_type_columns::parse_calendar_time_text(text_of(cell));
      if (!ms) return fail_with(failure, error::InvalidTime{std::string(text_of(cell))});
      out = *ms;
      return true;
    }
    if (kind == dv::kNumber) {
      const std::int64_t n = number_of(cell);
      if (!to_i32(n, out, failure)) return false;
      if (n < 0 || n > vexa::time::MS_PER_DAY) return fail_invalid_time(failure, n);
      return true;
    }
  } else {
    static_assert(R != Reader::Computed, "a computed field has no cell");
  }
  return fail_mismatch(failure, column, R, cell);
}

namespace detail {

template <Reader R>
bool read_at(Row row, std::size_t column, Out<R>& out, Failure& failure) {
  if (column >= row.size()) return fail_missing_cell(failure, column);
  return read<R>(row[column], column, out, failure);
}

template <Reader R>
DecodeResult<Out<R>> result_of(bool ok, Out<R>&& value, Failure& failure) {
  if (!ok) return vexa::unexpected(std::move(*failure));
  return std::move(value);
}

}  // namespace detail

// One cell of a column that must be there; a null cell is none.
template <Reader R>
DecodeResult<std::optional<Out<R>>> read_nullable(Row row, std::size_t column) {
  if (column < row.size()) {
    const auto& type = row[column].data_type;
    if (type && type->index() == proto::data_value::kNullValue) return std::optional<Out<R>>();
  }
  Failure failure;
  Out<R> value{};
  if (!detail::read_at<R>(row, column, value, failure))
    return vexa::unexpected(std::move(*failure));
  return std::optional<Out<R>>(std::move(value));
}

// One cell of a column that must be there; a null cell is 0.
template <Reader R>
DecodeResult<Out<R>> read_present(Row row, std::size_t column) {
  Failure failure;
  Out<R> value{};
  const bool ok = detail::read_at<R>(row, column, value, failure);
  return detail::result_of<R>(ok, std::move(value), failure);
}

// One cell of a column that may be absent; an absent column and a null cell are 0.
template <Reader R>
DecodeResult<Out<R>> read_optional(Row row, std::optional<std::size_t> column) {
  if (!column) return Out<R>{};
  return read_present<R>(row, *column);
}

// The named readers.
inline DecodeResult<std::optional<std::int32_t>> row_number(Row row, std::size_t column) {
  return read_nullable<Reader::Number>(row, column);
}
inline DecodeResult<std::optional<double>> row_price_f64(Row row, std::size_t column) {
  return read_nullable<Reader::Float>(row, column);
}
inline DecodeResult<std::optional<std::int32_t>> row_date(Row row, std::size_t column) {
  return read_nullable<Reader::Date>(row, column);
}
inline DecodeResult<std::int32_t> opt_number(Row row, std::optional<std::size_t> column) {
  return read_optional<Reader::Number>(row, column);
}
inline DecodeResult<double> opt_float(Row row, std::optional<std::size_t> column) {
  return read_optional<Reader::Float>(row, column);
}
inline DecodeResult<std::int64_t> opt_i64(Row row, std::optional<std::size_t> column) {
  return read_optional<Reader::I64>(row, column);
}
inline DecodeResult<std::int32_t> eod_num(Row row, std::size_t column) {
  return read_present<Reader::EodNum>(row, column);
}
inline DecodeResult<std::int64_t> eod_i64(Row row, std::size_t column) {
  return read_present<Reader::EodI64>(row, column);
}
inline DecodeResult<std::int32_t> eod_date(Row row, std::size_t column) {
  return read_present<Reader::EodDate>(row, column);
}
inline DecodeResult<double> eod_price(Row row, std::size_t column) {
  return read_present<Reader::Float>(row, column);
}
inline DecodeResult<std::int32_t> row_expiration(Row row, std::optional<std::size_t> column) {
  return read_optional<Reader::Expiration>(row, column);
}
inline DecodeResult<std::int32_t> row_right(Row row, std::optional<std::size_t> column) {
  return read_optional<Reader::Right>(row, column);
}

}  // namespace quotarch::hadrim::decode::cell
