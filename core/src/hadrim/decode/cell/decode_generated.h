#pragma once

// One parser per tick record: a DataTable in, the records of its rows (in row order) or the
// first DecodeError out. The table is only read; nothing carries from one call to the next, so
// any number of parsers may run at once on different threads. Each parser is a column plan run
// by the one frame in cell/frame.h.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "hadrim/decode/cell.h"
#include "hadrim/decode/error.h"
#include "hadrim/tick_buffer.h"
#include "proto/response.h"
#include "vexa/error/expected.h"
#include "vexa/types/tick.h"

namespace quotarch::hadrim::decode::cell::decode_generated {

// (parser, record), for code that needs every parser (recorded-response decoding, tests).
#define QUOTARCH_HADRIM_TICK_PARSERS(X)                                            \
  X(parse_price_ticks, PriceTick)                                                  \
  X(parse_interest_rate_ticks, InterestRateTick)                                   \
  X(parse_open_interest_ticks, OpenInterestTick)                                   \
  X(parse_market_value_ticks, MarketValueTick)                                     \
  X(parse_index_price_at_time_ticks, IndexPriceAtTimeTick)                         \
  X(parse_quote_ticks, QuoteTick)                                                  \
  X(parse_trade_ticks, TradeTick)                                                  \
  X(parse_trade_quote_ticks, TradeQuoteTick)                                       \
  X(parse_ohlc_ticks, OhlcTick)                                                    \
  X(parse_eod_ticks, EodTick)                                                      \
  X(parse_greeks_all_ticks, GreeksAllTick)                                         \
  X(parse_greeks_eod_ticks, GreeksEodTick)                                         \
  X(parse_greeks_first_order_ticks, GreeksFirstOrderTick)                          \
  X(parse_greeks_second_order_ticks, GreeksSecondOrderTick)                        \
  X(parse_greeks_third_order_ticks, GreeksThirdOrderTick)                          \
  X(parse_trade_greeks_all_ticks, TradeGreeksAllTick)                              \
  X(parse_trade_greeks_first_order_ticks, TradeGreeksFirstOrderTick)               \
  X(parse_trade_greeks_second_order_ticks, TradeGreeksSecondOrderTick)             \
  X(parse_trade_greeks_third_order_ticks, TradeGreeksThirdOrderTick)               \
  X(parse_trade_greeks_implied_volatility_ticks, TradeGreeksImpliedVolatilityTick) \
  X(parse_iv_ticks, IvTick)

#define QUOTARCH_DECLARE_TICK_PARSER(parser, Record)                                 \
  vexa::Expected<std::vector<vexa::types::tick::Record>, error::DecodeError> parser( \
      const proto::DataTable& table);
QUOTARCH_HADRIM_TICK_PARSERS(QUOTARCH_DECLARE_TICK_PARSER)
#undef QUOTARCH_DECLARE_TICK_PARSER

// The same parsers reading a payload in place (frame::parse_wire with the record's plan): the
// payload's rows (`rows` of them, counted by wire::scan_table) onto the end of `out`, or false
// with `out` as it was, when the table path must read the payload instead. One overload per
// record type.
#define QUOTARCH_DECLARE_WIRE_PARSER(parser, Record)                                        \
  bool parse_wire_rows(std::span<const std::uint8_t> payload,                               \
                       std::span<const std::string_view> headers, std::size_t rows,         \
                       std::vector<WireCell>& cells, Records<vexa::types::tick::Record>& out);
QUOTARCH_HADRIM_TICK_PARSERS(QUOTARCH_DECLARE_WIRE_PARSER)
#undef QUOTARCH_DECLARE_WIRE_PARSER

}  // namespace quotarch::hadrim::decode::cell::decode_generated
