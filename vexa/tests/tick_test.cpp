#include "vexa/types/tick.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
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

TEST(TickRecords, DefaultRecordIsAllZero) {
  const OhlcTick tick{};
  OhlcTick zero;
  std::memset(static_cast<void*>(&zero), 0, sizeof zero);
  EXPECT_EQ(tick.right, 0);
  EXPECT_EQ(tick.date, 0);
  EXPECT_EQ(tick.expiration, 0);
  EXPECT_EQ(tick.volume, 0);
  EXPECT_EQ(tick.close, 0.0);
  EXPECT_EQ(zero.right, 0);

  const OptionContract contract{};
  EXPECT_TRUE(contract.symbol.empty());
  EXPECT_EQ(contract.right, 0);
}

}  // namespace
}  // namespace vexa::types::tick
