// What the request builders hold: the caller's values as given, absent members until set, and a
// request that does nothing until it is awaited.

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "hadrim/endpoints/parsed_endpoints_generated.h"

namespace quotarch::hadrim::endpoints {
namespace {

TEST(Builders, TimeoutIsAbsentUntilSetAndZeroIsAPresentDeadline) {
  StockHistoryEodBuilder b(nullptr, {"SPY", "20240301", "20240305"});
  EXPECT_FALSE(b.params().timeout.has_value());
  auto set = std::move(b).timeout(config::Duration::from_millis(0));
  ASSERT_TRUE(set.params().timeout.has_value());
  EXPECT_EQ(*set.params().timeout, config::Duration::from_millis(0));
}

TEST(Builders, StoreTextsAsGivenAndSettersReplace) {
  auto b = OptionHistoryQuoteBuilder(nullptr, {" spy ", "2024-04-19", "not a date"})
               .interval("60000")
               .interval("5m")
               .max_dte(0);
  EXPECT_EQ(b.params().symbol, " spy ");
  EXPECT_EQ(b.params().expiration, "2024-04-19");  // normalised per attempt, not here
  EXPECT_EQ(b.params().interval, "5m");
  EXPECT_EQ(b.params().max_dte, 0);
  EXPECT_FALSE(b.params().strike_range.has_value());
  EXPECT_EQ(b.params().strike, "*");
  EXPECT_EQ(b.params().right, "both");
}

TEST(Builders, SymbolInputKeepsOrderDuplicatesAndEmptyTexts) {
  const std::vector<std::string_view> given{"AAPL", "", "AAPL", " msft"};
  StockSnapshotQuoteBuilder b(nullptr, {SymbolInput(given)});
  EXPECT_EQ(b.params().symbols.symbols, (std::vector<std::string>{"AAPL", "", "AAPL", " msft"}));
  StockSnapshotQuoteBuilder empty(nullptr, {SymbolInput{}});
  EXPECT_TRUE(empty.params().symbols.symbols.empty());
}

TEST(Builders, TheRequestRunsNothingBeforeItIsAwaited) {
  // No client at all: making and dropping the request must not touch it.
  auto request = OptionHistoryQuoteBuilder(nullptr, {"SPY", "20240419", "20240301"}).into_future();
  (void)request;
}

}  // namespace
}  // namespace quotarch::hadrim::endpoints
