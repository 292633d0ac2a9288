/*
 * Checks the extraction of one named column as optional strings, one entry per row. Building a
 * small table, calling extract_text_column and comparing the whole vector shows which cells become
 * text and which become nullopt. A LogCapture created before the calls collects the log events, so
 * the tests also fix when a warning is due and what fields it carries. A missing column gives an
 * empty vector, whereas an unusable cell gives nullopt in its place and keeps the rows aligned.
 */
#include "hadrim/decode/extract.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "observability/testing.h"
#include "table_builder.h"

namespace quotarch::hadrim::decode {
namespace {

using namespace testing;
using extract::extract_text_column;
using observability::log::Level;
using observability::testing::LogCapture;
using Texts = std::vector<std::optional<std::string>>;

// Copies the matching events, so the returned list stays usable after the capture's sink is
// cleared.
std::vector<observability::testing::CapturedEvent> warnings(LogCapture& capture) {
  std::vector<observability::testing::CapturedEvent> out;
  for (auto& e : capture.events()) {
    if (e.level == Level::Warn) out.push_back(e);
  }
  return out;
}

// A Price is written as plain decimal text without trailing zeros: 450 with type 7 is 450 * 0.001,
// so "0.45", and 5 with type 1 is "0.000000005", not an exponent form. Empty text stays an empty
// string, distinct from nullopt. The last row has no second cell, which gives nullopt for
// "strike".
TEST(ExtractTextColumn, OneEntryPerRowByCellKind) {
  LogCapture capture;
  const auto t = table({"root", "strike"}, {{text("SPY"), price(450, 10)},
                                            {text("QQQ"), price(450, 7)},
                                            {num(-20240102), price(12345, 8)},
                                            {null(), price(12345, 12)},
                                            {unset(), price(1, 9)},
                                            {ts(kJan2Open), price(5, 1)},
                                            {text(""), price(-250, 8)},
                                            {text("x"), price(77, 0)},
                                            {text("short")}});
  EXPECT_EQ(extract_text_column(t, "root"), (Texts{"SPY", "QQQ", "-20240102", std::nullopt,
                                                   std::nullopt, std::nullopt, "", "x", "short"}));
  EXPECT_EQ(extract_text_column(t, "strike"), (Texts{"450", "0.45", "123.45", "1234500", "0.1",
                                                     "0.000000005", "-2.5", "0", std::nullopt}));
  // Null, unset, timestamp and missing cells become nullopt silently.
  EXPECT_TRUE(warnings(capture).empty());
}

// The valid middle row must survive between two dropped ones.
TEST(ExtractTextColumn, BadPriceTypeIsDroppedWithAWarningPerCell) {
  LogCapture capture;
  const auto t = table({"strike"}, {{price(450, 20)}, {price(451, 10)}, {price(452, -1)}});
  EXPECT_EQ(extract_text_column(t, "strike"), (Texts{std::nullopt, "451", std::nullopt}));
  const auto events = warnings(capture);
  ASSERT_EQ(events.size(), 2u);
  // Events follow row order, so the second one belongs to the third row, with value 452 and type
  // -1.
  const auto& e = events[1];
  EXPECT_EQ(e.target, "quotarch::hadrim::decode::extract");
  EXPECT_EQ(e.message, "dropping Price cell with out-of-range price_type from text column");
  EXPECT_EQ(e.field("requested")->value, "strike");
  EXPECT_EQ(e.field("column_kind")->value, "Text");
  EXPECT_EQ(e.field("price_value")->value, "452");
  EXPECT_EQ(e.field("price_type")->value, "-1");
  EXPECT_EQ(e.field("error")->value, "price_type -1 outside valid range [0, 19]");
}

TEST(ExtractTextColumn, MissingColumnWarnsOnlyWhenThereAreRows) {
  LogCapture capture;
  // Aliases map "symbol" onto "root", not the reverse.
  const auto t = table({"root", "a\"b"}, {{text("SPY"), num(1)}, {text("QQQ"), num(2)}});
  EXPECT_TRUE(extract_text_column(t, "symbol").empty());
  auto events = warnings(capture);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].message,
            "DataTable missing requested column (no alias match); returning empty Vec");
  EXPECT_EQ(events[0].field("requested")->value, "symbol");
  EXPECT_EQ(events[0].field("column_kind")->value, "Text");
  // Header names are listed quoted and escaped, so the quote inside the second name appears with a
  // backslash.
  EXPECT_EQ(events[0].field("available")->value, R"(["root", "a\"b"])");
  EXPECT_EQ(events[0].field("rows")->value, "2");

  // Clearing the sink lets the final check cover just the calls below, which use tables without
  // rows or with a matching alias.
  capture.sink().clear();
  EXPECT_TRUE(extract_text_column(table({"root"}), "symbol").empty());
  EXPECT_TRUE(extract_text_column(table({"symbol"}), "symbol").empty());
  EXPECT_TRUE(warnings(capture).empty());
  // A "symbol" table serves a "root" request.
  EXPECT_EQ(extract_text_column(table({"symbol"}, {{text("SPY")}}), "root"), (Texts{"SPY"}));
}

// The log level must not change the result: with warnings disabled, the missing column still gives
// an empty vector and price type 99 still gives nullopt.
TEST(ExtractTextColumn, NothingIsFormattedForADisabledLevel) {
  LogCapture capture(Level::Error);
  EXPECT_TRUE(extract_text_column(table({"a"}, {{num(1)}}), "date").empty());
  EXPECT_EQ(extract_text_column(table({"date"}, {{price(1, 99)}}), "date"), (Texts{std::nullopt}));
  EXPECT_TRUE(capture.events().empty());
}

}  // namespace
}  // namespace quotarch::hadrim::decode
