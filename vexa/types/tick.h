#pragma once

// The tick records every historical endpoint answers with, shared by all producers (the
// historical and REST decoders) and consumers (Python objects, Arrow columns, files). Plain data:
// producers fill every field, 0 where the source has no value, and results travel as contiguous
// arrays of records.
//
// Widths: i32 signed 32-bit, i64 signed 64-bit (volume, count), f64 64-bit float (prices and
// Greeks). `ms_of_day` and the other *_ms_of_day fields are milliseconds since US-Eastern
// midnight; `date` and `expiration` are YYYYMMDD (0 for none); `right` is the character code
// 67 ('C') or 80 ('P'), 0 for none. Every record but OptionContract is laid out in declaration
// order and aligned to 64 bytes, so each element of an array starts on a cache line; the
// assertions at the end of this file hold the layouts fixed.
//
// Each record is written once, as a field list (VEXA_<RECORD>_FIELDS(F) calls F(type, name) per
// field in order); VEXA_ALIGNED_TICK_RECORDS(R) calls R(Record, FIELD_LIST) for the 22 aligned
// records. Code that must touch every field (bindings, Arrow builders) expands these lists
// instead of repeating them.

#include <cstddef>
#include <cstdint>
#include <string>
#include <type_traits>

namespace vexa::types::tick {

namespace field_type {
using i32 = std::int32_t;
using i64 = std::int64_t;
using f64 = double;
}  // namespace field_type

// clang-format off

// Runs of fields that several records share, in their order.
#define VEXA_TRADE_PRINT_FIELDS(F) \
  F(i32, ms_of_day) F(i32, sequence) \
  F(i32, ext_condition1) F(i32, ext_condition2) F(i32, ext_condition3) F(i32, ext_condition4) \
  F(i32, condition) F(i32, size) F(i32, exchange) F(f64, price)
#define VEXA_TRADE_FLAG_FIELDS(F) \
  F(i32, condition_flags) F(i32, price_flags) F(i32, volume_type) F(i32, records_back)
#define VEXA_QUOTE_SIDE_FIELDS(F) \
  F(i32, bid_size) F(i32, bid_exchange) F(f64, bid) F(i32, bid_condition) \
  F(i32, ask_size) F(i32, ask_exchange) F(f64, ask) F(i32, ask_condition)
#define VEXA_OHLCVC_FIELDS(F) \
  F(f64, open) F(f64, high) F(f64, low) F(f64, close) F(i64, volume) F(i64, count)
#define VEXA_FIRST_ORDER_FIELDS(F) \
  F(f64, delta) F(f64, theta) F(f64, vega) F(f64, rho) F(f64, epsilon) F(f64, lambda)
#define VEXA_SECOND_ORDER_FIELDS(F) \
  F(f64, gamma) F(f64, vanna) F(f64, charm) F(f64, vomma) F(f64, veta)
#define VEXA_THIRD_ORDER_FIELDS(F) \
  F(f64, speed) F(f64, zomma) F(f64, color) F(f64, ultima)
#define VEXA_ALL_GREEK_FIELDS(F) \
  VEXA_FIRST_ORDER_FIELDS(F) VEXA_SECOND_ORDER_FIELDS(F) F(f64, vera) \
  VEXA_THIRD_ORDER_FIELDS(F) F(f64, d1) F(f64, d2) F(f64, dual_delta) F(f64, dual_gamma)
#define VEXA_IV_FIELDS(F) \
  F(f64, implied_volatility) F(f64, iv_error)
#define VEXA_UNDERLYING_FIELDS(F) \
  F(i32, underlying_ms_of_day) F(f64, underlying_price)
#define VEXA_CONTRACT_FIELDS(F) \
  F(i32, date) F(i32, expiration) F(f64, strike) F(i32, right)

// The records.
#define VEXA_EOD_TICK_FIELDS(F) \
  F(i32, ms_of_day) F(i32, ms_of_day2) VEXA_OHLCVC_FIELDS(F) VEXA_QUOTE_SIDE_FIELDS(F) \
  VEXA_CONTRACT_FIELDS(F)
#define VEXA_OHLC_TICK_FIELDS(F) \
  F(i32, ms_of_day) VEXA_OHLCVC_FIELDS(F) F(f64, vwap) VEXA_CONTRACT_FIELDS(F)
#define VEXA_PRICE_TICK_FIELDS(F) \
  F(i32, ms_of_day) F(f64, price) F(i32, date)
#define VEXA_QUOTE_TICK_FIELDS(F) \
  F(i32, ms_of_day) VEXA_QUOTE_SIDE_FIELDS(F) VEXA_CONTRACT_FIELDS(F) F(f64, midpoint)
#define VEXA_TRADE_TICK_FIELDS(F) \
  VEXA_TRADE_PRINT_FIELDS(F) VEXA_TRADE_FLAG_FIELDS(F) VEXA_CONTRACT_FIELDS(F)
#define VEXA_TRADE_QUOTE_TICK_FIELDS(F) \
  VEXA_TRADE_PRINT_FIELDS(F) VEXA_TRADE_FLAG_FIELDS(F) F(i32, quote_ms_of_day) \
  VEXA_QUOTE_SIDE_FIELDS(F) VEXA_CONTRACT_FIELDS(F)
#define VEXA_OPEN_INTEREST_TICK_FIELDS(F) \
  F(i32, ms_of_day) F(i32, open_interest) VEXA_CONTRACT_FIELDS(F)
#define VEXA_MARKET_VALUE_TICK_FIELDS(F) \
  F(i32, ms_of_day) F(f64, market_bid) F(f64, market_ask) F(f64, market_price) \
  VEXA_CONTRACT_FIELDS(F)
#define VEXA_INDEX_PRICE_AT_TIME_TICK_FIELDS(F) \
  VEXA_TRADE_PRINT_FIELDS(F) F(i32, date)
#define VEXA_INTEREST_RATE_TICK_FIELDS(F) \
  F(i32, date) F(f64, rate)
#define VEXA_CALENDAR_DAY_FIELDS(F) \
  F(i32, date) F(i32, is_open) F(i32, open_time) F(i32, close_time) F(i32, status)
#define VEXA_IV_TICK_FIELDS(F) \
  F(i32, ms_of_day) F(f64, bid) F(f64, bid_implied_volatility) F(f64, midpoint) \
  F(f64, implied_volatility) F(f64, ask) F(f64, ask_implied_volatility) F(f64, iv_error) \
  VEXA_UNDERLYING_FIELDS(F) VEXA_CONTRACT_FIELDS(F)
#define VEXA_GREEKS_ALL_TICK_FIELDS(F) \
  F(i32, ms_of_day) F(f64, bid) F(f64, ask) F(f64, implied_volatility) \
  F(f64, delta) F(f64, gamma) F(f64, theta) F(f64, vega) F(f64, rho) F(f64, iv_error) \
  F(f64, vanna) F(f64, charm) F(f64, vomma) F(f64, veta) \
  F(f64, speed) F(f64, zomma) F(f64, color) F(f64, ultima) \
  F(f64, d1) F(f64, d2) F(f64, dual_delta) F(f64, dual_gamma) \
  F(f64, epsilon) F(f64, lambda) F(f64, vera) \
  VEXA_UNDERLYING_FIELDS(F) VEXA_CONTRACT_FIELDS(F)
#define VEXA_GREEKS_EOD_TICK_FIELDS(F) \
  F(i32, ms_of_day) VEXA_OHLCVC_FIELDS(F) VEXA_QUOTE_SIDE_FIELDS(F) VEXA_ALL_GREEK_FIELDS(F) \
  VEXA_IV_FIELDS(F) VEXA_UNDERLYING_FIELDS(F) VEXA_CONTRACT_FIELDS(F)
#define VEXA_GREEKS_FIRST_ORDER_TICK_FIELDS(F) \
  F(i32, ms_of_day) F(f64, bid) F(f64, ask) VEXA_FIRST_ORDER_FIELDS(F) VEXA_IV_FIELDS(F) \
  VEXA_UNDERLYING_FIELDS(F) VEXA_CONTRACT_FIELDS(F)
#define VEXA_GREEKS_SECOND_ORDER_TICK_FIELDS(F) \
  F(i32, ms_of_day) F(f64, bid) F(f64, ask) VEXA_SECOND_ORDER_FIELDS(F) VEXA_IV_FIELDS(F) \
  VEXA_UNDERLYING_FIELDS(F) VEXA_CONTRACT_FIELDS(F)
#define VEXA_GREEKS_THIRD_ORDER_TICK_FIELDS(F) \
  F(i32, ms_of_day) F(f64, bid) F(f64, ask) VEXA_THIRD_ORDER_FIELDS(F) VEXA_IV_FIELDS(F) \
  VEXA_UNDERLYING_FIELDS(F) VEXA_CONTRACT_FIELDS(F)
#define VEXA_TRADE_GREEKS_ALL_TICK_FIELDS(F) \
  VEXA_TRADE_PRINT_FIELDS(F) VEXA_ALL_GREEK_FIELDS(F) VEXA_IV_FIELDS(F) \
  VEXA_UNDERLYING_FIELDS(F) VEXA_CONTRACT_FIELDS(F)
#define VEXA_TRADE_GREEKS_FIRST_ORDER_TICK_FIELDS(F) \
  VEXA_TRADE_PRINT_FIELDS(F) VEXA_FIRST_ORDER_FIELDS(F) VEXA_IV_FIELDS(F) \
  VEXA_UNDERLYING_FIELDS(F) VEXA_CONTRACT_FIELDS(F)
#define VEXA_TRADE_GREEKS_SECOND_ORDER_TICK_FIELDS(F) \
  VEXA_TRADE_PRINT_FIELDS(F) VEXA_SECOND_ORDER_FIELDS(F) VEXA_IV_FIELDS(F) \
  VEXA_UNDERLYING_FIELDS(F) VEXA_CONTRACT_FIELDS(F)
#define VEXA_TRADE_GREEKS_THIRD_ORDER_TICK_FIELDS(F) \
  VEXA_TRADE_PRINT_FIELDS(F) VEXA_THIRD_ORDER_FIELDS(F) VEXA_IV_FIELDS(F) \
  VEXA_UNDERLYING_FIELDS(F) VEXA_CONTRACT_FIELDS(F)
#define VEXA_TRADE_GREEKS_IMPLIED_VOLATILITY_TICK_FIELDS(F) \
  VEXA_TRADE_PRINT_FIELDS(F) VEXA_IV_FIELDS(F) VEXA_UNDERLYING_FIELDS(F) VEXA_CONTRACT_FIELDS(F)

// Every 64-byte aligned record with its field list.
#define VEXA_ALIGNED_TICK_RECORDS(R) \
  R(EodTick, VEXA_EOD_TICK_FIELDS) \
  R(OhlcTick, VEXA_OHLC_TICK_FIELDS) \
  R(PriceTick, VEXA_PRICE_TICK_FIELDS) \
  R(QuoteTick, VEXA_QUOTE_TICK_FIELDS) \
  R(TradeTick, VEXA_TRADE_TICK_FIELDS) \
  R(TradeQuoteTick, VEXA_TRADE_QUOTE_TICK_FIELDS) \
  R(OpenInterestTick, VEXA_OPEN_INTEREST_TICK_FIELDS) \
  R(MarketValueTick, VEXA_MARKET_VALUE_TICK_FIELDS) \
  R(IndexPriceAtTimeTick, VEXA_INDEX_PRICE_AT_TIME_TICK_FIELDS) \
  R(InterestRateTick, VEXA_INTEREST_RATE_TICK_FIELDS) \
  R(CalendarDay, VEXA_CALENDAR_DAY_FIELDS) \
  R(IvTick, VEXA_IV_TICK_FIELDS) \
  R(GreeksAllTick, VEXA_GREEKS_ALL_TICK_FIELDS) \
  R(GreeksEodTick, VEXA_GREEKS_EOD_TICK_FIELDS) \
  R(GreeksFirstOrderTick, VEXA_GREEKS_FIRST_ORDER_TICK_FIELDS) \
  R(GreeksSecondOrderTick, VEXA_GREEKS_SECOND_ORDER_TICK_FIELDS) \
  R(GreeksThirdOrderTick, VEXA_GREEKS_THIRD_ORDER_TICK_FIELDS) \
  R(TradeGreeksAllTick, VEXA_TRADE_GREEKS_ALL_TICK_FIELDS) \
  R(TradeGreeksFirstOrderTick, VEXA_TRADE_GREEKS_FIRST_ORDER_TICK_FIELDS) \
  R(TradeGreeksSecondOrderTick, VEXA_TRADE_GREEKS_SECOND_ORDER_TICK_FIELDS) \
  R(TradeGreeksThirdOrderTick, VEXA_TRADE_GREEKS_THIRD_ORDER_TICK_FIELDS) \
  R(TradeGreeksImpliedVolatilityTick, VEXA_TRADE_GREEKS_IMPLIED_VOLATILITY_TICK_FIELDS)
// clang-format on

#define VEXA_TICK_MEMBER(type, name) ::vexa::types::tick::field_type::type name{};
#define VEXA_DEFINE_TICK_RECORD(Record, FIELDS) \
  struct alignas(64) Record {                   \
    FIELDS(VEXA_TICK_MEMBER)                    \
  };
VEXA_ALIGNED_TICK_RECORDS(VEXA_DEFINE_TICK_RECORD)
#undef VEXA_DEFINE_TICK_RECORD

// A contract of a contract list. It owns its symbol, so it keeps its natural alignment.
struct OptionContract {
  std::string symbol;  // the root symbol
  std::int32_t expiration{};
  double strike{};
  std::int32_t right{};
};

namespace detail {

constexpr std::size_t align_up(std::size_t offset, std::size_t alignment) {
  return (offset + alignment - 1) / alignment * alignment;
}

}  // namespace detail

// Each field sits exactly where the declared order with natural alignment puts it (so no field
// moved and no packing crept in), the record is aligned to 64 bytes and its size is a multiple of
// 64, so that the next array element starts on a 64-byte boundary; the records are copied bit for
// bit into Python and Arrow buffers, hence standard layout and trivially copyable.
#define VEXA_TICK_LAYOUT_STEP(type, name)                                             \
  ok = ok && offsetof(Rec, name) == detail::align_up(end, alignof(field_type::type)); \
  end = offsetof(Rec, name) + sizeof(field_type::type);
#define VEXA_CHECK_TICK_RECORD(Record, FIELDS)                                             \
  static_assert(std::is_standard_layout_v<Record> && std::is_trivially_copyable_v<Record>, \
                #Record " must be plain data");                                            \
  static_assert(alignof(Record) == 64 && sizeof(Record) % 64 == 0,                         \
                #Record " must be 64-byte aligned and padded to 64 bytes");                \
  static_assert(                                                                           \
      [] {                                                                                 \
        using Rec = Record;                                                                \
        std::size_t end = 0;                                                               \
        bool ok = true;                                                                    \
        FIELDS(VEXA_TICK_LAYOUT_STEP)                                                      \
        return ok && sizeof(Rec) == detail::align_up(end, 64);                             \
      }(),                                                                                 \
      #Record " fields must be laid out in declaration order");
VEXA_ALIGNED_TICK_RECORDS(VEXA_CHECK_TICK_RECORD)
#undef VEXA_CHECK_TICK_RECORD
#undef VEXA_TICK_LAYOUT_STEP

}  // namespace vexa::types::tick
