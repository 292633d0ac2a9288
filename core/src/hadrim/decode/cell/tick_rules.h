#pragma once

// The column rules of every tick record, and the one definition of a record's parsers from
// them. Each record's parsers are compiled in a unit of their own (tick_parsers.cmake writes one
// per row of QUOTARCH_HADRIM_TICK_PARSERS), so no unit carries the whole set of row loops.

#include "hadrim/decode/cell/decode_generated.h"
#include "hadrim/decode/cell/frame.h"

namespace quotarch::hadrim::decode::cell::decode_generated {

namespace rules {

namespace tick = vexa::types::tick;
using frame::Family;
using frame::TickRules;

// The midpoint is the mean of the stored sides, so a null side enters as 0.0.
inline void quote_midpoint(tick::QuoteTick& quote) {
  quote.midpoint = (quote.bid + quote.ask) * 0.5;
}

// One row per record: its family, its required columns and the one field that departs from
// the family's rule, if any.
template <class Record>
struct RulesOf;
#define QUOTARCH_TICK_RULES(Record, ...)                         \
  template <>                                                    \
  struct RulesOf<tick::Record> {                                 \
    static constexpr TickRules<tick::Record> value{__VA_ARGS__}; \
  };

// clang-format off
QUOTARCH_TICK_RULES(PriceTick, Family::Tick, {"ms_of_day", "price"})
// The rate table dates its rows in a column named "created"; the record has no time of day.
QUOTARCH_TICK_RULES(InterestRateTick, Family::Tick, {"date"}, {"date", {"created", Reader::Date}})
QUOTARCH_TICK_RULES(OpenInterestTick, Family::Tick, {"ms_of_day"})
QUOTARCH_TICK_RULES(MarketValueTick, Family::Tick, {"ms_of_day"})
QUOTARCH_TICK_RULES(IndexPriceAtTimeTick, Family::Tick, {"ms_of_day", "price"})
QUOTARCH_TICK_RULES(QuoteTick, Family::Tick, {"ms_of_day", "bid", "ask"}, {"midpoint", {"", Reader::Computed}}, &quote_midpoint)
QUOTARCH_TICK_RULES(TradeTick, Family::Tick, {"ms_of_day", "price"})
QUOTARCH_TICK_RULES(TradeQuoteTick, Family::Tick, {"ms_of_day", "price"})
QUOTARCH_TICK_RULES(OhlcTick, Family::Tick, {"ms_of_day", "open"})
// End-of-day tables require nothing: a table of unknown columns gives all-zero records.
QUOTARCH_TICK_RULES(EodTick, Family::Eod, {})
QUOTARCH_TICK_RULES(GreeksAllTick, Family::Tick, {"ms_of_day"})
QUOTARCH_TICK_RULES(GreeksEodTick, Family::Tick, {"ms_of_day"})
QUOTARCH_TICK_RULES(GreeksFirstOrderTick, Family::Tick, {"ms_of_day"})
QUOTARCH_TICK_RULES(GreeksSecondOrderTick, Family::Tick, {"ms_of_day"})
QUOTARCH_TICK_RULES(GreeksThirdOrderTick, Family::Tick, {"ms_of_day"})
QUOTARCH_TICK_RULES(TradeGreeksAllTick, Family::Tick, {"ms_of_day", "price"})
QUOTARCH_TICK_RULES(TradeGreeksFirstOrderTick, Family::Tick, {"ms_of_day", "price"})
QUOTARCH_TICK_RULES(TradeGreeksSecondOrderTick, Family::Tick, {"ms_of_day", "price"})
QUOTARCH_TICK_RULES(TradeGreeksThirdOrderTick, Family::Tick, {"ms_of_day", "price"})
QUOTARCH_TICK_RULES(TradeGreeksImpliedVolatilityTick, Family::Tick, {"ms_of_day", "price"})
QUOTARCH_TICK_RULES(IvTick, Family::Tick, {"ms_of_day"})
// clang-format on
#undef QUOTARCH_TICK_RULES

template <class Record>
using Plan = frame::TickPlan<Record, RulesOf<Record>>;

}  // namespace rules

}  // namespace quotarch::hadrim::decode::cell::decode_generated

// The two parsers of one record: the DataTable one and the in-place one.
#define QUOTARCH_DEFINE_TICK_PARSERS(parser, Record)                                        \
  namespace quotarch::hadrim::decode::cell::decode_generated {                              \
  vexa::Expected<std::vector<vexa::types::tick::Record>, error::DecodeError> parser(        \
      const proto::DataTable& table) {                                                      \
    return frame::parse_table<rules::Plan<vexa::types::tick::Record>>(table);               \
  }                                                                                         \
  bool parse_wire_rows(std::span<const std::uint8_t> payload,                               \
                       std::span<const std::string_view> headers, std::size_t rows,         \
                       std::vector<WireCell>& cells, Records<vexa::types::tick::Record>& out) { \
    return frame::parse_wire<rules::Plan<vexa::types::tick::Record>>(payload, headers, rows, \
                                                                      cells, out);          \
  }                                                                                         \
  }
