/*
 * Checks how tick records become Arrow columns and how those columns are handed out through the
 * Arrow C data interface. The export tests build a small batch and then walk the exported structs
 * as an importer would, reading buffers and calling release callbacks in turn. The conversion
 * tests send large and small record sets through one comparison helper, which reads every cell
 * back and holds it against the record it came from. The last tests cover the splitting of rows
 * into pieces, the running of those pieces, and the consistency check on a batch.
 */
#include "arrow/batch.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstddef>
#include <cstring>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "arrow/pieces.h"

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
  // The lookup matches the whole name exactly: another case, a trailing blank, a namespace prefix
  // or a suffix each make it miss.
  for (const char* miss : {"quotetick", "QuoteTick ", "quotarch.QuoteTick", "QuoteTickList", ""}) {
    EXPECT_FALSE(arrow_schema_for_qualname(miss)) << miss;
  }
}

TEST(ArrowExport, Utf8OffsetsAndAlignmentEvenWhenEmpty) {
  const std::vector<vt::OptionContract> none;
  RecordBatch empty = tick_slice_to_batch<vt::OptionContract>(none);
  ASSERT_EQ(empty.columns.size(), 4u);
  for (const auto& c : empty.columns) {
    // A column without rows still owns a real buffer on a 64-byte boundary, so a consumer never
    // meets a null data pointer.
    ASSERT_NE(c->values.data(), nullptr);
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(c->values.data()) % 64, 0u);
  }
  EXPECT_EQ(empty.columns[0]->offsets.size(), sizeof(std::int32_t));  // n + 1 offsets for n = 0

  ArrowArray a{};
  export_batch(empty, &a);
  EXPECT_EQ(a.n_children, 4);
  EXPECT_EQ(a.null_count, 0);
  // With a null count of 0 the interface lets the validity buffer be left out, so slot 0 is null.
  EXPECT_EQ(a.buffers[0], nullptr);
  // A Utf8 column exports three buffers: validity, offsets and text bytes. The last two must be
  // present even for zero rows.
  EXPECT_EQ(a.children[0]->n_buffers, 3);
  EXPECT_NE(a.children[0]->buffers[1], nullptr);
  EXPECT_NE(a.children[0]->buffers[2], nullptr);
  a.release(&a);
  // A release callback marks its struct as released by nulling the pointer, which is how a holder
  // knows not to release it again.
  EXPECT_EQ(a.release, nullptr);
}

TEST(ArrowExport, ChildMovedOutOutlivesItsParent) {
  std::vector<vt::PriceTick> recs(3);
  for (int i = 0; i < 3; ++i) recs[static_cast<std::size_t>(i)].price = i + 0.5;
  RecordBatch batch = tick_slice_to_batch<vt::PriceTick>(recs);
  ArrowArray parent{};
  export_batch(batch, &parent);
  batch = RecordBatch{};  // the export alone keeps the columns
  // The plain struct copy takes over the child's buffers and its release callback. Nulling the
  // callback in the parent's child then makes the parent's release skip it; otherwise the column
  // would be released once through the parent and again through the copy.
  ArrowArray price = *parent.children[1];
  parent.children[1]->release = nullptr;  // moved out, as importers do
  parent.release(&parent);
  double v[3];
  // Buffer 1 of a fixed-width column holds the values. Row 2 was set to 2 + 0.5, so 2.5 must still
  // be readable after the parent is gone.
  std::memcpy(v, price.buffers[1], sizeof v);
  EXPECT_EQ(v[2], 2.5);
  price.release(&price);

  ArrowSchema s{};
  export_schema(*arrow_schema_for_qualname("PriceTick"), &s);
  // In the interface's format strings "+s" is a struct and "g" a 64-bit float; flags of 0 mean the
  // field is not nullable.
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
  // The end of a stream is no error: get_next returns 0 again and leaves an array whose release is
  // null.
  ASSERT_EQ(st.get_next(&st, &a), 0);
  EXPECT_EQ(a.release, nullptr);
  st.release(&st);
}

// Every column of the batch holds, row by row, the field of the same name of the records.
void expect_columns_hold(const RecordBatch& batch, const std::byte* base, std::size_t record_bytes,
                         std::size_t n, std::span<const ticks::Field> fields) {
  // A validate result that tests true reports a mismatch. This runs first because the loops below
  // index columns and offsets without checking their sizes.
  ASSERT_FALSE(validate(batch));
  ASSERT_EQ(batch.length, static_cast<std::int64_t>(n));
  // Fields and columns are paired by position, so the field list must be in the order of the
  // batch's columns.
  for (std::size_t c = 0; c < fields.size(); ++c) {
    const auto& f = fields[c];
    const Column& col = *batch.columns[c];
    for (std::size_t i = 0; i < n; ++i) {
      const auto* rec = base + i * record_bytes;
      if (f.kind == ticks::Kind::Text || f.kind == ticks::Kind::Right) {
        std::int32_t from, to;
        // Row i's text lies between offsets i and i + 1. The column has n + 1 offsets, so the
        // second read stays inside the buffer on the last row too.
        std::memcpy(&from, col.offsets.data() + i * 4, 4);
        std::memcpy(&to, col.offsets.data() + i * 4 + 4, 4);
        const std::string_view got(reinterpret_cast<const char*>(col.values.data()) + from,
                                   static_cast<std::size_t>(to - from));
        // A Right field is a 32-bit code in the record but text in the column, so the code is
        // translated before comparing. A Text field is a live std::string inside the record and is
        // viewed in place.
        const std::string_view want = f.kind == ticks::Kind::Right
                                          ? ticks::right_text(ticks::load<std::int32_t>(rec, f))
                                          : std::string_view(*reinterpret_cast<const std::string*>(rec + f.offset));
        ASSERT_EQ(got, want) << f.name << " row " << i;
      } else {
        const std::size_t w = f.kind == ticks::Kind::I32 ? 4 : 8;
        // Numbers are compared as raw bytes, so a double must arrive bit for bit and not merely
        // compare equal.
        ASSERT_EQ(std::memcmp(col.values.data() + i * w, rec + f.offset, w), 0) << f.name << " row " << i;
      }
    }
  }
}

template <class T>
void expect_columns_hold_the_records(const std::vector<T>& recs) {
  const RecordBatch batch = tick_slice_to_batch<T>(recs);
  expect_columns_hold(batch, reinterpret_cast<const std::byte*>(recs.data()), sizeof(T), recs.size(),
                      ticks::TickInfo<T>::python_fields());
}

// Runs large enough to be built in several row ranges at once, whose texts differ in size from
// range to range, and a few records built in one.
TEST(ArrowTickBatch, ColumnsHoldTheRecordsWhetherBuiltInOneRangeOrMany) {
  constexpr std::int32_t kCodes[] = {67, 80, 0, 99, 67};
  std::vector<vt::QuoteTick> quotes(60000);
  for (std::size_t i = 0; i < quotes.size(); ++i) {
    auto& q = quotes[i];
    q.ms_of_day = static_cast<std::int32_t>(i);
    q.bid = 0.25 * static_cast<double>(i);
    q.ask_size = -static_cast<std::int32_t>(i);
    q.midpoint = 1.0 / static_cast<double>(i + 1);
    q.right = i < 30000 ? 0 : kCodes[i % 5];  // the first ranges hold no text at all
  }
  expect_columns_hold_the_records(quotes);
  // The last seven rows, 59993 to 59999, take the codes 99, 67, 67, 80, 0, 99, 67, so the small
  // batch mixes codes as well.
  expect_columns_hold_the_records(std::vector<vt::QuoteTick>(quotes.end() - 7, quotes.end()));

  std::vector<vt::OptionContract> contracts(70000);
  for (std::size_t i = 0; i < contracts.size(); ++i) {
    auto& c = contracts[i];
    // Lengths cycle through 0 to 10 bytes, so empty texts recur: row 11 is empty, row 12 is "M".
    c.symbol = std::string(i % 11, static_cast<char>('A' + i % 26));
    c.expiration = static_cast<std::int32_t>(20240000 + i);
    c.strike = static_cast<double>(i) * 2.5;
    c.right = kCodes[i % 5];
  }
  expect_columns_hold_the_records(contracts);
}

// A record of `Bytes` bytes with a field of every kind, so that few rows make many ranges.
template <std::size_t Bytes>
struct Wide {
  std::int32_t number;
  std::int32_t right;
  std::int64_t count;
  double price;
  std::string text;
  // The four numbers take 24 bytes and the string follows them directly; the padding fills the
  // rest. Bytes must exceed 24 plus the string's size, or the unsigned subtraction wraps.
  std::byte pad[Bytes - 24 - sizeof(std::string)];
};

template <std::size_t Bytes>
void expect_wide_records_convert(std::size_t n, bool with_right) {
  using W = Wide<Bytes>;
  // Bytes is also the stride given to the conversion, so tail padding, as from a size that is no
  // multiple of the struct's alignment, must stop the build.
  static_assert(sizeof(W) == Bytes);
  std::vector<ticks::Field> fields{{"number", ticks::Kind::I32, offsetof(W, number)},
                                   {"count", ticks::Kind::I64, offsetof(W, count)},
                                   {"price", ticks::Kind::F64, offsetof(W, price)},
                                   {"text", ticks::Kind::Text, offsetof(W, text)}};
  // The right column comes last although its member is second in the struct: column order follows
  // this list, and offsets alone locate the data.
  if (with_right) fields.push_back({"right", ticks::Kind::Right, offsetof(W, right)});
  Schema schema;
  for (const auto& f : fields) {
    const Type t = f.kind == ticks::Kind::I32   ? Type::Int32
                   : f.kind == ticks::Kind::I64 ? Type::Int64
                   : f.kind == ticks::Kind::F64 ? Type::Float64
                                                : Type::Utf8;
    schema.fields.push_back(FieldSpec{std::string(f.name), t});
  }
  constexpr std::int32_t kCodes[] = {67, 80, 0};
  std::vector<W> recs(n);
  for (std::size_t i = 0; i < n; ++i) {
    recs[i].number = static_cast<std::int32_t>(i);
    recs[i].right = kCodes[i % 3];
    recs[i].count = -static_cast<std::int64_t>(i);
    recs[i].price = 0.5 * static_cast<double>(i);
    recs[i].text = std::string(i % 7, static_cast<char>('a' + i % 26));
  }
  const auto* base = reinterpret_cast<const std::byte*>(recs.data());
  const RecordBatch batch = records_to_batch(base, Bytes, n, fields, std::move(schema));
  expect_columns_hold(batch, base, Bytes, n, fields);
}

// Row counts at which cutting the rows into ranges of one rounded-up size left the last ranges
// past the end; each is converted whole, with and without a right column.
TEST(ArrowTickBatch, EveryRowCountIsCutIntoRangesThatCoverItExactly) {
  struct Case {
    std::size_t bytes;
    std::size_t n;
  };
  const Case cases[] = {{100032, 130}, {100032, 131}, {100032, 164},
                        {40000, 52},   {40000, 53},   {40000, 755},
                        {40000, 809},  {1048640, 3}};
  for (const Case& c : cases) {
    for (const bool with_right : {true, false}) {
      SCOPED_TRACE(::testing::Message() << c.bytes << " bytes x " << c.n << " rows, right "
                                        << with_right);
      // The record size is a template argument, so each size in the table needs its own line here;
      // a size without one would convert nothing.
      if (c.bytes == 100032) expect_wide_records_convert<100032>(c.n, with_right);
      if (c.bytes == 40000) expect_wide_records_convert<40000>(c.n, with_right);
      if (c.bytes == 1048640) expect_wide_records_convert<1048640>(c.n, with_right);
    }
  }
  for (const std::size_t pieces : {1u, 2u, 13u, 131u}) {
    std::size_t next = 0;
    for (std::size_t p = 0; p < pieces; ++p) {
      const auto [first, last] = piece_range(p, pieces, 131);
      // Each piece must begin where the one before ended, which rules out gaps and overlaps. For
      // 13 pieces of 131 rows, 131 / 13 is 10 with 1 left over, so sizes may only be 10 or 11.
      EXPECT_EQ(first, next);
      EXPECT_GE(last - first, 131 / pieces);
      EXPECT_LE(last - first, 131 / pieces + 1);
      next = last;
    }
    EXPECT_EQ(next, 131u);
  }
}

TEST(ArrowPieces, EveryPieceRunsOnceAndTheLowestFailureIsRaised) {
  std::vector<std::atomic<int>> runs(200);
  const auto work = [&](std::size_t i) {
    // Counted before the throw, so failing pieces count as run too; atomic because pieces may run
    // on several threads.
    ++runs[i];
    if (i == 150 || i == 40) throw std::runtime_error("piece " + std::to_string(i));
  };
  try {
    run_pieces(runs.size(), work);
    FAIL() << "no failure raised";
  } catch (const std::runtime_error& e) {
    // Piece 40 must win over 150 whichever fails first, and the counts below show that a failure
    // does not keep other pieces from running.
    EXPECT_STREQ(e.what(), "piece 40");
  }
  for (std::size_t i = 0; i < runs.size(); ++i) EXPECT_EQ(runs[i].load(), 1) << i;
  EXPECT_EQ(piece_count(0, 128), 0u);
  EXPECT_EQ(piece_count(10, 128), 1u);
  EXPECT_GT(piece_count(2'000'000, 128), 100u);
}

TEST(ArrowValidate, ReportsMismatches) {
  const std::vector<std::string> texts{"x"};
  RecordBatch b = string_batch(texts, "date");
  EXPECT_FALSE(validate(b));
  // The column still holds one text while the batch now claims two rows.
  b.length = 2;
  EXPECT_TRUE(validate(b));
  // A schema field with no column behind it is a mismatch of its own kind.
  b.schema.fields.push_back(FieldSpec{"extra", Type::Int32});
  EXPECT_TRUE(validate(b));
}

}  // namespace
}  // namespace quotarch::arrow
