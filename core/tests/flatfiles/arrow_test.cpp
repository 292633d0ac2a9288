/*
 * Checks how flat-file rows become an Arrow record batch. Small rows are built by hand through
 * stock(), i32() and f64(), passed to rows_to_arrow, and the resulting schema, null counts,
 * validity bits and raw value buffers are compared with expected ones. The first row sets the
 * field layout that later rows have to match by position, so the mismatch cases alter a later row
 * and compare the whole error text.
 */
#include "flatfiles/arrow.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "messages.h"

namespace quotarch::flatfiles {
namespace {

namespace qa = quotarch::arrow;
using testing::message_of;

FlatFileRow stock(std::string symbol, std::vector<FlatFileField> fields) {
  FlatFileRow r;
  r.symbol = std::move(symbol);
  r.set_fields(fields);
  return r;
}

FlatFileField i32(std::string_view name, std::int32_t v) { return {name, {FlatFileValue::Int{v}}}; }
FlatFileField f64(std::string_view name, double v) { return {name, {FlatFileValue::Price{v}}}; }

// Reads one bit of an Arrow validity bitmap, least significant bit first: row 10 is bit 2 of byte
// 1. The null count is tested first because a column without nulls may carry no bitmap to read.
bool is_valid(const qa::Column& c, std::size_t i) {
  if (c.null_count == 0) return true;
  return (static_cast<unsigned>(c.validity.data()[i / 8]) >> (i % 8)) & 1u;
}

TEST(FlatFileArrow, EmptyListHasNoColumns) {
  // Both overloads have to agree: no rows means no schema at all, not even the fixed contract
  // columns.
  for (auto b : {flatfiles::arrow::rows_to_arrow(std::span<const FlatFileRow>{}),
                 flatfiles::arrow::rows_to_arrow(FlatFileRows{})}) {
    ASSERT_TRUE(b);
    EXPECT_TRUE(b->schema.fields.empty());
    EXPECT_EQ(b->length, 0);
  }
}

TEST(FlatFileArrow, SchemaValuesAndNulls) {
  FlatFileRow opt = stock("SPY", {i32("ms_of_day", 2), f64("price", 1.5)});
  opt.expiration = 20240419;
  opt.strike = 500000;
  opt.right = 'P';
  const std::vector<FlatFileRow> rows = {stock("AAPL", {i32("ms_of_day", 1), f64("price", 150.25)}),
                                         opt};
  auto b = flatfiles::arrow::rows_to_arrow(rows);
  ASSERT_TRUE(b) << b.error().to_string();
  const std::vector<qa::FieldSpec> want = {
      {"symbol", qa::Type::Utf8, false},   {"expiration", qa::Type::Int32, true},
      {"strike", qa::Type::Int32, true},   {"right", qa::Type::Utf8, true},
      {"ms_of_day", qa::Type::Int32, false}, {"price", qa::Type::Float64, false}};
  EXPECT_EQ(b->schema.fields, want);
  EXPECT_EQ(b->length, 2);
  EXPECT_FALSE(qa::validate(*b));
  // Columns 1 to 3 hold the contract fields, which the first row leaves unset and the second sets,
  // so each has exactly one null, at row 0.
  for (std::size_t c : {1u, 2u, 3u}) {
    EXPECT_EQ(b->columns[c]->null_count, 1) << c;
    EXPECT_FALSE(is_valid(*b->columns[c], 0));
    EXPECT_TRUE(is_valid(*b->columns[c], 1));
  }
  std::int32_t strike = 0;
  // A null still occupies its four-byte slot, so the strike of row 1 begins at byte 4.
  std::memcpy(&strike, b->columns[2]->values.data() + 4, 4);
  EXPECT_EQ(strike, 500000);
  double price = 0;
  std::memcpy(&price, b->columns[5]->values.data(), 8);
  EXPECT_EQ(price, 150.25);
  const auto* right = reinterpret_cast<const char*>(b->columns[3]->values.data());
  // A null string adds no bytes to the value buffer, which therefore holds just the "P" of row 1.
  EXPECT_EQ(std::string(right, b->columns[3]->values.size()), "P");

  // Export carries the bitmap through the C interface.
  ArrowArray a{};
  qa::export_batch(*b, &a);
  EXPECT_EQ(a.children[1]->null_count, 1);
  EXPECT_NE(a.children[1]->buffers[0], nullptr);
  // A column without nulls exports a null bitmap pointer, which the Arrow C interface allows when
  // null_count is 0.
  EXPECT_EQ(a.children[4]->buffers[0], nullptr);
  a.release(&a);
}

TEST(FlatFileArrow, MismatchesNameTheFirstWrongRow) {
  // "bid" occurs twice on purpose: fields are matched by position, so a repeated name is legal.
  const auto base = [] { return stock("A", {i32("ms_of_day", 1), f64("bid", 1), f64("bid", 2)}); };
  struct Case {
    const char* what;
    std::vector<FlatFileRow> rows;
    std::string message;
  };
  std::vector<Case> cases;
  {
    std::vector<FlatFileRow> rows(6, base());
    rows[5] = stock("A", {i32("ms_of_day", 1), f64("bid", 1), f64("ask", 2)});
    rows[4] = stock("A", {i32("ms_of_day", 1), f64("bid", 1)});  // the earlier wrong row wins
    cases.push_back({"count before names", rows, "truncated row at index 4: expected 3, got 2"});
  }
  {
    std::vector<FlatFileRow> rows(6, base());
    rows[5] = stock("A", {i32("ms_of_day", 1), f64("bid", 1), f64("ask", 2)});
    // A wrong name is reported under the column's zero-based position, here col_2, because the two
    // rows disagree on what to call it.
    cases.push_back({"name", rows,
                     "type mismatch at row 5 column \"col_2\": expected \"bid\", got \"ask\""});
  }
  {
    std::vector<FlatFileRow> rows(3, base());
    rows[2] = stock("A", {i32("ms_of_day", 1), i32("bid", 1), f64("bid", 2)});
    cases.push_back({"kind", rows,
                     "type mismatch at row 2 column \"bid\": expected \"Float64\", got \"Int32\""});
  }
  // A first row without fields fixes the expected count at 0, so a later row with one field is the
  // one reported.
  cases.push_back({"first without fields", {stock("A", {}), stock("B", {i32("x", 1)})},
                   "truncated row at index 1: expected 0, got 1"});
  for (const auto& c : cases) {
    auto b = flatfiles::arrow::rows_to_arrow(c.rows);
    ASSERT_FALSE(b) << c.what;
    EXPECT_EQ(message_of(b.error()), c.message) << c.what;
  }
  auto fixed_only = flatfiles::arrow::rows_to_arrow(std::vector<FlatFileRow>{stock("A", {})});
  ASSERT_TRUE(fixed_only);
  EXPECT_EQ(fixed_only->columns.size(), 4u);
}

}  // namespace
}  // namespace quotarch::flatfiles
