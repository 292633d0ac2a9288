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

// The per-type facts, one specialisation per record: `name`, `summary`, `notes`, `arrow_name`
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
// Each tick type once: Record, field list, Python field moved after another (or ""), summary,
// notes. In the order of registration (ascending names).
#define QUOTARCH_TICK_TYPES(X) \
  X(CalendarDay, VEXA_CALENDAR_DAY_FIELDS, "", "", \
    "Calendar day. Market open/close schedule.", \
    "One trading day of the calendar endpoints: whether the market opens, its open and close " \
    "times (milliseconds of the day) and the day's status code.") \
  X(EodTick, VEXA_EOD_TICK_FIELDS, "", "", \
    "End-of-day tick. Full EOD snapshot with OHLC + quote.", \
    "The daily bar (open, high, low, close, volume, count) with the closing quote.") \
  X(GreeksAllTick, VEXA_GREEKS_ALL_TICK_FIELDS, "", "", \
    "All-Greeks tick.", \
    "The full union of the Greeks published on the option_*_greeks_all endpoints. The " \
    "per-order endpoints (option_*_greeks_first_order, _second_order, _third_order) send strict " \
    "subsets of these columns and use GreeksFirstOrderTick, GreeksSecondOrderTick and " \
    "GreeksThirdOrderTick; option_*_greeks_implied_volatility uses IvTick. The wire names " \
    "timestamp, underlying_timestamp and implied_vol land in ms_of_day, underlying_ms_of_day " \
    "and implied_volatility.") \
  X(GreeksEodTick, VEXA_GREEKS_EOD_TICK_FIELDS, "", "", \
    "End-of-day Greeks tick.", \
    "The end-of-day union of the Greeks of option_history_greeks_eod, with the twelve end-of-day " \
    "trade and quote context columns (open, high, low, close, volume, count, bid_size, " \
    "bid_exchange, bid_condition, ask_size, ask_exchange, ask_condition) that identify the daily " \
    "bar and the closing NBBO the Greeks were calculated against, so no column of the response " \
    "is lost. The wire row is symbol, expiration, strike, right, then timestamp, the context " \
    "columns with bid and ask, the Greeks in this class's order with implied_vol and iv_error, " \
    "and underlying_timestamp, underlying_price; timestamp, underlying_timestamp and implied_vol " \
    "land in ms_of_day, underlying_ms_of_day and implied_volatility.") \
  X(GreeksFirstOrderTick, VEXA_GREEKS_FIRST_ORDER_TICK_FIELDS, "", "", \
    "First-order Greeks tick.", \
    "The strict column subset of the option_*_greeks_first_order endpoints (delta, theta, vega, " \
    "rho, epsilon, lambda), plus the bid and ask quote pair, the implied-volatility pair and the " \
    "underlying snapshot used to derive each Greek.") \
  X(GreeksSecondOrderTick, VEXA_GREEKS_SECOND_ORDER_TICK_FIELDS, "", "", \
    "Second-order Greeks tick.", \
    "The strict column subset of the option_*_greeks_second_order endpoints (gamma, vanna, " \
    "charm, vomma, veta), plus the bid and ask quote pair, the implied-volatility pair and the " \
    "underlying snapshot used to derive each Greek.") \
  X(GreeksThirdOrderTick, VEXA_GREEKS_THIRD_ORDER_TICK_FIELDS, "", "", \
    "Third-order Greeks tick.", \
    "The strict column subset of the option_*_greeks_third_order endpoints (speed, zomma, color, " \
    "ultima), plus the bid and ask quote pair, the implied-volatility pair and the underlying " \
    "snapshot used to derive each Greek. This schema does not publish vera.") \
  X(IndexPriceAtTimeTick, VEXA_INDEX_PRICE_AT_TIME_TICK_FIELDS, "", "", \
    "Index price-at-time tick: the trade-shaped row of index_at_time_price.", \
    "Unlike the three-field PriceTick it keeps sequence, ext_condition1 to ext_condition4, " \
    "condition, size and exchange (the exchange attribution). The wire columns are timestamp, " \
    "sequence, ext_condition1 to ext_condition4, condition, size, exchange, price; timestamp " \
    "yields both ms_of_day and date.") \
  X(InterestRateTick, VEXA_INTEREST_RATE_TICK_FIELDS, "", "", \
    "Interest rate tick. End-of-day interest rate (percent).", \
    "The wire column created (an ISO date text such as \"2025-04-28\") becomes date 20250428, " \
    "and the wire column rate is a percentage (\"4.3600\" becomes 4.36); the date cell is " \
    "accepted as a number, a timestamp or a text.") \
  X(IvTick, VEXA_IV_TICK_FIELDS, "", "", \
    "Implied volatility tick.", \
    "The wire columns of option_history_greeks_implied_volatility map as follows: timestamp to " \
    "ms_of_day and to date, bid, midpoint, ask and underlying_price as prices, bid_implied_vol " \
    "to bid_implied_volatility, implied_vol to implied_volatility, ask_implied_vol to " \
    "ask_implied_volatility, iv_error, underlying_timestamp to underlying_ms_of_day. The " \
    "snapshot variant option_snapshot_greeks_implied_volatility sends only ms_of_day, " \
    "implied_vol, iv_error and date; the missing fields read 0.0.") \
  X(MarketValueTick, VEXA_MARKET_VALUE_TICK_FIELDS, "", "", \
    "Market value tick -- quoted bid/ask/price for a symbol.", "") \
  X(OhlcTick, VEXA_OHLC_TICK_FIELDS, "", "", \
    "OHLC tick. Aggregated bar data including SIP-rule VWAP.", \
    "The stock, option and index OHLC history endpoints (stock_history_ohlc, " \
    "option_history_ohlc, index_history_ohlc) send the same eight data columns timestamp, open, " \
    "high, low, close, volume, count, vwap; the OHLC snapshot endpoints omit vwap, which then " \
    "reads 0.0, just as volume and count read 0 on quote-only intraday bars.") \
  X(OpenInterestTick, VEXA_OPEN_INTEREST_TICK_FIELDS, "", "", \
    "Open interest tick.", "") \
  X(PriceTick, VEXA_PRICE_TICK_FIELDS, "", "", \
    "Price tick. Generic price data point.", "") \
  X(QuoteTick, VEXA_QUOTE_TICK_FIELDS, "midpoint", "date", \
    "Quote tick. NBBO quote data.", \
    "The full wire shape has eleven columns (ms_of_day, bid_size, bid_exchange, bid, " \
    "bid_condition, ask_size, ask_exchange, ask, ask_condition, price_type, date); the two " \
    "exchange and two condition columns are optional and read 0 when absent, so the six-column " \
    "shape (ms_of_day, bid_size, bid, ask_size, ask, date) that some storage tiers send decodes " \
    "as well, and the full shape decodes exactly.") \
  X(TradeGreeksAllTick, VEXA_TRADE_GREEKS_ALL_TICK_FIELDS, "", "", \
    "Per-trade all-Greeks tick.", \
    "The per-trade union of the Greeks of option_history_trade_greeks_all, paired with the " \
    "trade-side execution columns (sequence, ext_condition1 to ext_condition4, condition, size, " \
    "exchange, price) that identify the OPRA print each Greek was calculated against. The wire " \
    "row is symbol, expiration, strike, right, timestamp, the trade columns, the Greeks in this " \
    "class's order with implied_vol and iv_error, underlying_timestamp, underlying_price; " \
    "timestamp, underlying_timestamp and implied_vol land in ms_of_day, underlying_ms_of_day " \
    "and implied_volatility.") \
  X(TradeGreeksFirstOrderTick, VEXA_TRADE_GREEKS_FIRST_ORDER_TICK_FIELDS, "", "", \
    "Per-trade first-order Greeks tick.", \
    "The first-order Greeks (delta, theta, vega, rho, epsilon, lambda) paired with the " \
    "trade-side execution columns of the print they were calculated against.") \
  X(TradeGreeksImpliedVolatilityTick, VEXA_TRADE_GREEKS_IMPLIED_VOLATILITY_TICK_FIELDS, "", "", \
    "Per-trade implied volatility tick.", \
    "A single implied_volatility and iv_error pair (not the bid, mid and ask triple of the " \
    "interval-sampled IvTick), paired with the trade-side execution columns of the print.") \
  X(TradeGreeksSecondOrderTick, VEXA_TRADE_GREEKS_SECOND_ORDER_TICK_FIELDS, "", "", \
    "Per-trade second-order Greeks tick.", \
    "The second-order Greeks (gamma, vanna, charm, vomma, veta) paired with the trade-side " \
    "execution columns of the print they were calculated against.") \
  X(TradeGreeksThirdOrderTick, VEXA_TRADE_GREEKS_THIRD_ORDER_TICK_FIELDS, "", "", \
    "Per-trade third-order Greeks tick.", \
    "The third-order Greeks (speed, zomma, color, ultima) paired with the trade-side execution " \
    "columns of the print they were calculated against; vera is not published.") \
  X(TradeQuoteTick, VEXA_TRADE_QUOTE_TICK_FIELDS, "", "", \
    "Combined trade + quote tick.", "") \
  X(TradeTick, VEXA_TRADE_TICK_FIELDS, "", "", \
    "Trade tick. Core unit of trade data.", "")
// clang-format on

#define QUOTARCH_TICK_FIELD_ENTRY(type, name) \
  Field{#name, detail::field_kind(detail::kind_##type, #name), offsetof(Rec, name)},
#define QUOTARCH_TICK_INFO(Record, FIELDS, MOVE, AFTER, SUMMARY, NOTES)          \
  template <>                                                                    \
  struct TickInfo<vt::Record> {                                                  \
    using Rec = vt::Record;                                                      \
    static constexpr std::string_view name = #Record;                            \
    static constexpr const char* summary = SUMMARY;                              \
    static constexpr const char* notes = NOTES;                                  \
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
  static constexpr const char* summary = "Option contract: root symbol, expiration, strike and right.";
  static constexpr const char* notes =
      "One contract of option_list_contracts: the root symbol, expiration, strike and right.";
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
