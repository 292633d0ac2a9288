// The streaming event batch without Python: one row per data event, nulls by kind, the
// contract columns, and a drain that skips control events.

#include "streaming/event_batch.h"

#include <gtest/gtest.h>

#include <cstring>

namespace quotarch::python::streaming {
namespace {

using namespace strevo::events;
using strevo::protocol::Contract;
using vexa::types::enums::SecType;
namespace qa = ::quotarch::arrow;

// Reads the validity bitmap least significant bit first, where a set bit marks a value and a clear
// one a null. Row 2, for example, is byte 0 under mask 4. With a null count of 0 the bitmap is not
// touched, so it may be empty.
bool is_null(const qa::Column& c, std::size_t i) {
  if (c.null_count == 0) return false;
  return (reinterpret_cast<const std::uint8_t*>(c.validity.data())[i / 8] & (1u << (i % 8))) == 0;
}
// Copies the bytes out, since the buffer promises no alignment for T. T must have the width of the
// column: row 1 of a double column is bytes 8 to 15. Nulls are not checked here.
template <class T>
T value(const qa::Column& c, std::size_t i) {
  T v;
  std::memcpy(&v, c.values.data() + i * sizeof(T), sizeof v);
  return v;
}
// Row i lies between offsets i and i + 1, so the offsets hold one more entry than there are rows.
// A first row of "Quote" has offsets 0 and 5.
std::string text(const qa::Column& c, std::size_t i) {
  std::int32_t a, b;
  std::memcpy(&a, c.offsets.data() + i * 4, 4);
  std::memcpy(&b, c.offsets.data() + (i + 1) * 4, 4);
  return std::string(reinterpret_cast<const char*>(c.values.data()) + a, static_cast<std::size_t>(b - a));
}
// A name the schema lacks fails the test but still gives column 0, so later failures in the same
// test may only follow from that one.
std::size_t col(const qa::RecordBatch& b, std::string_view name) {
  for (std::size_t i = 0; i < b.schema.fields.size(); ++i) {
    if (b.schema.fields[i].name == name) return i;
  }
  ADD_FAILURE() << name;
  return 0;
}

TEST(EventBatch, RowsPerKindWithTheirNulls) {
  // The false reads back as right "P" and the strike as the same integer, 550000, with no scaling.
  // The stock leaves these fields empty, which must become nulls.
  auto put = std::make_shared<const Contract>(Contract{"SPY", SecType::Option, 20260620, false, 550000});
  auto stock = std::make_shared<const Contract>(Contract{"AAPL", SecType::Stock, {}, {}, {}});
  StrevoBatchBuilder b(strevo_event_schema());
  Trade t{put};
  t.price = 1.25;
  t.size = 3;
  t.received_at_ns = 0;
  b.append(StrevoData{Quote{stock, 1, 2, 3, 4.5, 5, 6, 7, 8.5, 9, 20240102, 11}});
  b.append(StrevoData{t});
  b.append(StrevoData{OpenInterest{stock, 1, 77, 20240102, 5}});
  b.append(StrevoData{Ohlcvc{stock, 1, 1.0, 2.0, 0.5, 1.5, 100, 7, 20240102, 6}});
  const auto batch = std::move(b).finish();
  // Fatal, because the lines below index rows 0 to 3 directly.
  ASSERT_EQ(batch.length, 4);
  ASSERT_EQ(batch.columns.size(), 37u);
  const auto& c = batch.columns;
  EXPECT_EQ(text(*c[col(batch, "kind")], 0), "Quote");
  EXPECT_EQ(text(*c[col(batch, "kind")], 3), "Ohlcvc");
  EXPECT_EQ(text(*c[col(batch, "sec_type")], 0), "STOCK");
  EXPECT_TRUE(is_null(*c[col(batch, "right")], 0) && is_null(*c[col(batch, "strike")], 0));
  EXPECT_EQ(text(*c[col(batch, "right")], 1), "P");
  EXPECT_EQ(value<std::int32_t>(*c[col(batch, "strike")], 1), 550000);
  EXPECT_EQ(value<double>(*c[col(batch, "trade_price")], 1), 1.25);
  EXPECT_EQ(value<std::uint64_t>(*c[col(batch, "received_at_ns")], 1), 0u);
  EXPECT_EQ(value<double>(*c[col(batch, "bid")], 0), 4.5);
  // The kinds share one wide schema: a column that only one kind fills must be null in the rows of
  // the others.
  for (std::size_t row : {1u, 2u, 3u}) EXPECT_TRUE(is_null(*c[col(batch, "bid")], row)) << row;
  for (std::size_t row : {0u, 2u, 3u}) EXPECT_TRUE(is_null(*c[col(batch, "ext_condition4")], row)) << row;
  EXPECT_EQ(value<std::int32_t>(*c[col(batch, "open_interest")], 2), 77);
  EXPECT_EQ(value<std::int64_t>(*c[col(batch, "volume")], 3), 100);
  EXPECT_TRUE(is_null(*c[col(batch, "open")], 2));
}

TEST(EventBatch, DrainSkipsControlEventsAndReportsTheEnd) {
  auto queue = std::make_shared<strevo::EventQueue>(64);
  auto closed = std::make_shared<std::atomic<bool>>(false);
  auto stopped = std::make_shared<std::atomic<bool>>(false);
  // The iterator shares the two flags, so the later store to stopped reaches it.
  strevo::EventIterator it(queue, closed, stopped);
  auto c = std::make_shared<const Contract>(Contract{"AAPL", SecType::Stock, {}, {}, {}});
  StrevoEvent events[] = {StrevoControl{control::Connected{}}, StrevoData{OpenInterest{c, 1, 2, 3, 4}},
                          StrevoControl{control::MarketOpen{}}};
  for (auto& e : events) ASSERT_TRUE(queue->try_push(e));
  const auto schema = strevo_event_schema();
  // Starts as true, so that the first check proves the drain wrote false.
  bool done = true;
  auto first = drain_batch_arrow(schema, it, done);
  EXPECT_EQ(first.length, 1);
  EXPECT_FALSE(done);
  // The only data event is already drained, so the next batch has no rows and reports the end.
  stopped->store(true);
  auto last = drain_batch_arrow(schema, it, done);
  EXPECT_EQ(last.length, 0);
  EXPECT_TRUE(done);
  const auto empty = empty_record_batch(schema);
  EXPECT_EQ(empty.length, 0);
  EXPECT_EQ(empty.schema, *schema);
}

}  // namespace
}  // namespace quotarch::python::streaming
