#pragma once

// The field descriptors of the 23 tick records and the facts of their Python classes. Every
// tick class, typed list, iterator and Arrow schema is driven by these tables: the field lists
// come from the record definitions (vexa/types/tick.h), so no field is written twice.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "vexa/types/tick.h"

namespace quotarch::ticks {

namespace vt = vexa::types::tick;

// How a field is stored in the record and shown to Python. `Right` is an int32 character code
// in the record (67, 80, 0) and a text ("C", "P", "") in Python.
enum class Kind : std::uint8_t { I32, I64, F64, Text, Right };

struct Field {
  std::string_view name;
  Kind kind;
  std::size_t offset;  // in the record
};

// The option right: 67 → "C", 80 → "P", anything else → ""; back only the exact "C" and "P".
inline std::string_view right_text(std::int32_t code) noexcept {
  return code == 67 ? std::string_view("C") : code == 80 ? std::string_view("P") : std::string_view();
}
inline std::int32_t right_code(std::string_view text) noexcept {
  return text == "C" ? 67 : text == "P" ? 80 : 0;
}

// A field's value read from, or written into, a record at its offset.
template <class V>
V load(const void* rec, const Field& f) noexcept {
  V v;
  std::memcpy(&v, static_cast<const char*>(rec) + f.offset, sizeof v);
  return v;
}
template <class V>
void store(void* rec, const Field& f, V v) noexcept {
  std::memcpy(static_cast<char*>(rec) + f.offset, &v, sizeof v);
}

// The per-type facts, one specialisation per record: `name`, `arrow_name`
// (the Arrow column of a field whose column is named otherwise, "" for none) and the fields in
// record order and in the Python class's order.
template <class T>
struct TickInfo;

namespace detail {
constexpr Kind kind_i32 = Kind::I32;
constexpr Kind kind_i64 = Kind::I64;
constexpr Kind kind_f64 = Kind::F64;
constexpr Kind field_kind(Kind k, std::string_view name) {
  return name == "right" ? Kind::Right : k;
}
// The Python order: the record order, with `move` placed right after `after` when given.
std::vector<Field> python_order(std::span<const Field> record, std::string_view move,
                                std::string_view after);
}  // namespace detail

// clang-format off
// Each tick type once: Record, field list, Python field moved after another (or ""). In the
// order of registration (ascending names). The Python class docstrings are rows of the
// endpoint table (core/endpoints/endpoints.toml, [python_ticks]).
#define QUOTARCH_TICK_TYPES(X) \
  X(CalendarDay, VEXA_CALENDAR_DAY_FIELDS, "", "") \
  X(EodTick, VEXA_EOD_TICK_FIELDS, "", "") \
  X(GreeksAllTick, VEXA_GREEKS_ALL_TICK_FIELDS, "", "") \
  X(GreeksEodTick, VEXA_GREEKS_EOD_TICK_FIELDS, "", "") \
  X(GreeksFirstOrderTick, VEXA_GREEKS_FIRST_ORDER_TICK_FIELDS, "", "") \
  X(GreeksSecondOrderTick, VEXA_GREEKS_SECOND_ORDER_TICK_FIELDS, "", "") \
  X(GreeksThirdOrderTick, VEXA_GREEKS_THIRD_ORDER_TICK_FIELDS, "", "") \
  X(IndexPriceAtTimeTick, VEXA_INDEX_PRICE_AT_TIME_TICK_FIELDS, "", "") \
  X(InterestRateTick, VEXA_INTEREST_RATE_TICK_FIELDS, "", "") \
  X(IvTick, VEXA_IV_TICK_FIELDS, "", "") \
  X(MarketValueTick, VEXA_MARKET_VALUE_TICK_FIELDS, "", "") \
  X(OhlcTick, VEXA_OHLC_TICK_FIELDS, "", "") \
  X(OpenInterestTick, VEXA_OPEN_INTEREST_TICK_FIELDS, "", "") \
  X(PriceTick, VEXA_PRICE_TICK_FIELDS, "", "") \
  X(QuoteTick, VEXA_QUOTE_TICK_FIELDS, "midpoint", "date") \
  X(TradeGreeksAllTick, VEXA_TRADE_GREEKS_ALL_TICK_FIELDS, "", "") \
  X(TradeGreeksFirstOrderTick, VEXA_TRADE_GREEKS_FIRST_ORDER_TICK_FIELDS, "", "") \
  X(TradeGreeksImpliedVolatilityTick, VEXA_TRADE_GREEKS_IMPLIED_VOLATILITY_TICK_FIELDS, "", "") \
  X(TradeGreeksSecondOrderTick, VEXA_TRADE_GREEKS_SECOND_ORDER_TICK_FIELDS, "", "") \
  X(TradeGreeksThirdOrderTick, VEXA_TRADE_GREEKS_THIRD_ORDER_TICK_FIELDS, "", "") \
  X(TradeQuoteTick, VEXA_TRADE_QUOTE_TICK_FIELDS, "", "") \
  X(TradeTick, VEXA_TRADE_TICK_FIELDS, "", "")
// clang-format on

#define QUOTARCH_TICK_FIELD_ENTRY(type, name) \
  Field{#name, detail::field_kind(detail::kind_##type, #name), offsetof(Rec, name)},
#define QUOTARCH_TICK_INFO(Record, FIELDS, MOVE, AFTER)                          \
  template <>                                                                    \
  struct TickInfo<vt::Record> {                                                  \
    using Rec = vt::Record;                                                      \
    static constexpr std::string_view name = #Record;                            \
    static std::span<const Field> record_fields() {                              \
      static const Field fields[] = {FIELDS(QUOTARCH_TICK_FIELD_ENTRY)};         \
      return fields;                                                             \
    }                                                                            \
    static std::span<const Field> python_fields() {                              \
      static const std::vector<Field> f = detail::python_order(record_fields(), MOVE, AFTER); \
      return f;                                                                  \
    }                                                                            \
    static std::string_view arrow_name(std::string_view field) {                 \
      return field == "date" && name == "InterestRateTick" ? "created" : field;  \
    }                                                                            \
  };
QUOTARCH_TICK_TYPES(QUOTARCH_TICK_INFO)
#undef QUOTARCH_TICK_INFO
#undef QUOTARCH_TICK_FIELD_ENTRY

// The contract record owns its symbol, so it has no field list of its own.
template <>
struct TickInfo<vt::OptionContract> {
  using Rec = vt::OptionContract;
  static constexpr std::string_view name = "OptionContract";
  static std::span<const Field> record_fields();
  static std::span<const Field> python_fields() { return record_fields(); }
  static std::string_view arrow_name(std::string_view field) {
    return field == "symbol" ? "root" : field;
  }
};

// Every tick type in registration order, OptionContract in its place among them.
#define QUOTARCH_FOR_EACH_TICK(X)                                                           \
  X(CalendarDay) X(EodTick) X(GreeksAllTick) X(GreeksEodTick) X(GreeksFirstOrderTick)       \
  X(GreeksSecondOrderTick) X(GreeksThirdOrderTick) X(IndexPriceAtTimeTick)                  \
  X(InterestRateTick) X(IvTick) X(MarketValueTick) X(OhlcTick) X(OpenInterestTick)          \
  X(OptionContract) X(PriceTick) X(QuoteTick) X(TradeGreeksAllTick)                         \
  X(TradeGreeksFirstOrderTick) X(TradeGreeksImpliedVolatilityTick)                          \
  X(TradeGreeksSecondOrderTick) X(TradeGreeksThirdOrderTick) X(TradeQuoteTick) X(TradeTick)

}  // namespace quotarch::ticks
