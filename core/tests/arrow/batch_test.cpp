#include "arrow/batch.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace quotarch::arrow {
namespace {

namespace vt = vexa::types::tick;

TEST(ArrowSchemaLookup, KnownNamesAndMisses) {
  auto q = arrow_schema_for_qualname("QuoteTick");
  ASSERT_TRUE(q);
  ASSERT_EQ(q->fields.size(), 14u);
  EXPECT_EQ(q->fields[10], (FieldSpec{"midpoint", Type::Float64}));
  EXPECT_EQ(q->fields[13], (FieldSpec{"right", Type::Utf8}));
  EXPECT_EQ(arrow_schema_for_qualname("OptionContract")->fields[0].name, "root");
  EXPECT_EQ(arrow_schema_for_qualname("InterestRateTick")->fields[0].name, "created");
  EXPECT_EQ(*arrow_schema_for_qualname("QuoteTick"), *q);
  for (const char* miss : {"quotetick", "QuoteTick ", "quotarch.QuoteTick", "QuoteTickList", ""}) {
    EXPECT_FALSE(arrow_schema_for_qualname(miss)) << miss;
  }
}

TEST(ArrowExport, Utf8OffsetsAndAlignmentEvenWhenEmpty) {
  const std::vector<vt::OptionContract> none;
  RecordBatch empty = tick_slice_to_batch<vt::OptionContract>(none);
  ASSERT_EQ(empty.columns.size(), 4u);
  for (const auto& c : empty.columns) {
    ASSERT_NE(c->values.data(), nullptr);
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(c->values.data()) % 64, 0u);
  }
  EXPECT_EQ(empty.columns[0]->offsets.size(), sizeof(std::int32_t));  // n + 1 offsets for n = 0

  ArrowArray a{};
  export_batch(empty, &a);
  EXPECT_EQ(a.n_children, 4);
  EXPECT_EQ(a.null_count, 0);
  EXPECT_EQ(a.buffers[0], nullptr);
  EXPECT_EQ(a.children[0]->n_buffers, 3);
  EXPECT_NE(a.children[0]->buffers[1], nullptr);
  EXPECT_NE(a.children[0]->buffers[2], nullptr);
  a.release(&a);
  EXPECT_EQ(a.release, nullptr);
}

TEST(ArrowExport, ChildMovedOutOutlivesItsParent) {
  std::vector<vt::PriceTick> recs(3);
  for (int i = 0; i < 3; ++i) recs[static_cast<std::size_t>(i)].price = i + 0.5;
  RecordBatch batch = tick_slice_to_batch<vt::PriceTick>(recs);
  ArrowArray parent{};
  export_batch(batch, &parent);
  batch = RecordBatch{};  // the export alone keeps the columns
  ArrowArray price = *parent.children[1];
  parent.children[1]->release = nullptr;  // moved out, as importers do
  parent.release(&parent);
  double v[3];
  std::memcpy(v, price.buffers[1], sizeof v);
  EXPECT_EQ(v[2], 2.5);
  price.release(&price);

  ArrowSchema s{};
  export_schema(*arrow_schema_for_qualname("PriceTick"), &s);
  EXPECT_STREQ(s.format, "+s");
  EXPECT_STREQ(s.children[1]->format, "g");
  EXPECT_STREQ(s.children[1]->name, "price");
  EXPECT_EQ(s.children[1]->flags, 0);
  EXPECT_EQ(s.metadata, nullptr);
  s.release(&s);
}

TEST(ArrowExport, StreamGivesOneBatchThenEnds) {
  const std::vector<std::string> texts{"a", "bc"};
  ArrowArrayStream st{};
  export_stream(string_batch(texts, "symbol"), &st);
  ArrowSchema s{};
  ASSERT_EQ(st.get_schema(&st, &s), 0);
  EXPECT_STREQ(s.children[0]->name, "symbol");
  s.release(&s);
  ArrowArray a{};
  ASSERT_EQ(st.get_next(&st, &a), 0);
  ASSERT_NE(a.release, nullptr);
  EXPECT_EQ(a.length, 2);
  a.release(&a);
  ASSERT_EQ(st.get_next(&st, &a), 0);
  EXPECT_EQ(a.release, nullptr);
  st.release(&st);
}

TEST(ArrowValidate, ReportsMismatches) {
  const std::vector<std::string> texts{"x"};
  RecordBatch b = string_batch(texts, "date");
  EXPECT_FALSE(validate(b));
  b.length = 2;
  EXPECT_TRUE(validate(b));
  b.schema.fields.push_back(FieldSpec{"extra", Type::Int32});
  EXPECT_TRUE(validate(b));
}

}  // namespace
}  // namespace quotarch::arrow
