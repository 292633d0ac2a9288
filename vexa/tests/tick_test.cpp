#include "vexa/types/tick.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <iterator>
#include <vector>

namespace vexa::types::tick {
namespace {

TEST(TickRecords, ArrayElementsStartOnCacheLines) {
  std::vector<QuoteTick> quotes(1000);
  for (const auto& q : quotes) {
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(&q) % 64, 0u);
  }
  // Layout is checked at compile time for all 22 aligned records; spot-check a few sizes that
  // the Python and Arrow copies rely on.
  EXPECT_EQ(sizeof(PriceTick), 64u);
  EXPECT_EQ(sizeof(QuoteTick), 128u);
  EXPECT_EQ(offsetof(QuoteTick, midpoint), 80u);  // midpoint stays last in the record
}

// The field lists are built from shared runs (contract, quote sides, Greek groups); a change to
// one run changes many records, so the field count of each record is pinned here.
TEST(TickRecords, FieldCounts) {
  struct Count {
    const char* record;
    int fields;
  };
#define VEXA_COUNT_FIELD(type, name) +1
#define VEXA_COUNT_RECORD(Record, FIELDS) {#Record, 0 FIELDS(VEXA_COUNT_FIELD)},
  const Count got[] = {VEXA_ALIGNED_TICK_RECORDS(VEXA_COUNT_RECORD)};
#undef VEXA_COUNT_RECORD
#undef VEXA_COUNT_FIELD
  const Count want[] = {
      {"EodTick", 20},
      {"OhlcTick", 12},
      {"PriceTick", 3},
      {"QuoteTick", 14},
      {"TradeTick", 18},
      {"TradeQuoteTick", 27},
      {"OpenInterestTick", 6},
      {"MarketValueTick", 8},
      {"IndexPriceAtTimeTick", 11},
      {"InterestRateTick", 2},
      {"CalendarDay", 5},
      {"IvTick", 14},
      {"GreeksAllTick", 31},
      {"GreeksEodTick", 43},
      {"GreeksFirstOrderTick", 17},
      {"GreeksSecondOrderTick", 16},
      {"GreeksThirdOrderTick", 15},
      {"TradeGreeksAllTick", 38},
      {"TradeGreeksFirstOrderTick", 24},
      {"TradeGreeksSecondOrderTick", 23},
      {"TradeGreeksThirdOrderTick", 22},
      {"TradeGreeksImpliedVolatilityTick", 18},
  };
  ASSERT_EQ(std::size(got), std::size(want));
  for (std::size_t i = 0; i < std::size(want); ++i) {
    EXPECT_STREQ(got[i].record, want[i].record);
    EXPECT_EQ(got[i].fields, want[i].fields) << want[i].record;
  }
}

// Producers leave 0 where the source has no value: a default record is that "nothing" record.
TEST(TickRecords, DefaultRecordIsAllZero) {
  const OhlcTick tick;
  EXPECT_EQ(tick.ms_of_day, 0);
  EXPECT_EQ(tick.volume, 0);
  EXPECT_EQ(tick.close, 0.0);
  EXPECT_EQ(tick.date, 0);
  EXPECT_EQ(tick.expiration, 0);
  EXPECT_EQ(tick.right, 0);

  const OptionContract contract;
  EXPECT_TRUE(contract.symbol.empty());
  EXPECT_EQ(contract.expiration, 0);
  EXPECT_EQ(contract.strike, 0.0);
  EXPECT_EQ(contract.right, 0);
}

}  // namespace
}  // namespace vexa::types::tick
