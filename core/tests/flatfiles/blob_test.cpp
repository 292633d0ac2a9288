/*
 * Tests the flat-file blob decoder layer by layer: header, index, delta-coded blocks, and finally
 * rows with prices. Input comes from the blob builder, or from raw bytes where a malformed blob is
 * needed. The helpers walk() and rows_of() drive the index iterator and the block decoder to their
 * end and return everything they gave, so that a test can compare whole sequences. Truncated input
 * is expected to give one and the same end-of-file error in header and index, while bad content
 * gives a message naming the offending values.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "blob_builder.h"
#include "messages.h"
#include "flatfiles/decode.h"
#include "flatfiles/decoded_row.h"
#include "flatfiles/index.h"
#include "flatfiles/writer.h"
#include "strevo/framing/io.h"

namespace quotarch::flatfiles {
namespace {

using testing::BlobBuilder;
using testing::message_of;
using testing::Bytes;
using testing::fit_block;
using testing::option_record;
using testing::put_be;
using testing::stock_record;

// Checks the error code as well as the text, since callers may depend on either. A failed ASSERT
// leaves just this helper, not the calling test.
void expect_unexpected_end(const Error& e) {
  const auto* io = e.get_if<Error::Io>();
  ASSERT_NE(io, nullptr) << e.to_string();
  EXPECT_EQ(io->error.code, strevo::framing::unexpected_eof());
  EXPECT_EQ(e.to_string(), "IO error: failed to fill whole buffer");
}

TEST(BlobHeader, ColumnCountLimitsAndTypes) {
  Bytes max = BlobBuilder(std::vector<std::int32_t>(4096, 1)).header();
  auto h = parse_header(max);
  ASSERT_TRUE(h) << h.error().to_string();
  EXPECT_EQ(h->column_types.size(), 4096u);
  // The first 20 bytes are the four-byte column count and two eight-byte section lengths; the
  // column codes add four bytes each.
  EXPECT_EQ(h->index_offset, 20u + 4u * 4096u);

  for (std::int32_t count : {4097, -1}) {
    Bytes b;
    // Only the count is supplied, so the range check has to come before any column code is read;
    // otherwise this would be an end-of-file error.
    put_be(b, count);
    auto r = parse_header(b);
    ASSERT_FALSE(r);
    EXPECT_EQ(message_of(r.error()), "flatfiles: fmt_count " + std::to_string(count) +
                                         " out of plausible range");
    EXPECT_TRUE(r.error().is<Error::Config>());
  }

  // Codes without a known type are kept and named after their number, negative ones included,
  // rather than failing the header. Code 4 appears at positions 2 and 6, and the first of them
  // becomes the price type column.
  auto mixed = parse_header(BlobBuilder({1, 3, 4, 300, 103, -7, 4}).header());
  ASSERT_TRUE(mixed);
  const auto& t = mixed->column_types;
  EXPECT_EQ(t[0].name(), "ms_of_day");
  EXPECT_EQ(t[1].name(), "unknown_3");
  EXPECT_EQ(t[3].name(), "unknown_300");
  EXPECT_EQ(t[5].name(), "unknown_-7");
  EXPECT_EQ(t[6].name(), "price_type");
  EXPECT_TRUE(t[4].is_price());
  EXPECT_FALSE(t[1].is_price());
  EXPECT_EQ(mixed->price_type_column, 2u);

  // Zero columns is a valid header: 4 + 8 + 8 = 20 bytes and no price type column.
  auto none = parse_header(BlobBuilder({}).header());
  ASSERT_TRUE(none);
  EXPECT_EQ(none->index_offset, 20u);
  EXPECT_FALSE(none->price_type_column);
}

TEST(BlobHeader, PriceFlagsCoverExactlySeventeenKnownCodes) {
  int known = 0, price = 0;
  // The scan runs past both ends of the known codes, so a code added or reclassified in this range
  // changes one of the two totals below.
  for (std::int32_t code = -5; code < 400; ++code) {
    auto d = DataType::from_code(code);
    if (d.kind() != datatype::Kind::Unknown) ++known;
    if (d.is_price()) ++price;
  }
  EXPECT_EQ(known, 43);
  EXPECT_EQ(price, 17);
}

TEST(BlobHeader, TruncationAndNegativeLengths) {
  const Bytes full = BlobBuilder({1, 2}).header();
  // This header has 28 bytes. The cuts fall inside the column count, the first column code, the
  // index length and the last byte of the data length.
  for (std::size_t cut : {std::size_t{3}, std::size_t{6}, std::size_t{14}, full.size() - 1}) {
    auto r = parse_header(std::span(full).first(cut));
    ASSERT_FALSE(r) << cut;
    expect_unexpected_end(r.error());
  }
  // One negative length is enough to refuse the header, and the message shows both.
  auto neg = parse_header(BlobBuilder({1}).header(-1, 42));
  ASSERT_FALSE(neg);
  EXPECT_EQ(message_of(neg.error()),
            "flatfiles: negative section length(s) \u2014 index=-1, data=42");
}

// Collects results until the iterator fails or reports its end, and keeps that last result too, so
// back() is always the outcome of the walk. The limit of 16 steps stops an iterator that would
// never end.
std::vector<Result<std::optional<IndexEntry>>> walk(const Bytes& index, SecType sec) {
  IndexIter it(index, sec);
  std::vector<Result<std::optional<IndexEntry>>> out;
  for (int guard = 0; guard < 16; ++guard) {
    auto r = it.next();
    // Evaluated before the move below, which may leave r without its content.
    const bool stop = !r || !*r;
    out.push_back(std::move(r));
    if (stop) break;
  }
  return out;
}

TEST(BlobIndex, EntriesOfBothLayouts) {
  Bytes index;
  Bytes stock = stock_record("AAPL");
  stock.push_back(0x99);  // extra bytes after the date are ignored
  testing::put_entry(index, stock, 10, 10);
  testing::put_entry(index, stock_record(""), 0, 5);
  auto s = walk(index, SecType::STOCK);
  // Two entries and the end marker. Reaching the second entry shows that the iterator advances by
  // the stored record length, which counts the extra byte.
  ASSERT_EQ(s.size(), 3u);
  ASSERT_TRUE(s[0] && *s[0]);
  EXPECT_EQ((*s[0])->root, "AAPL");
  EXPECT_FALSE((*s[0])->expiration);
  EXPECT_EQ((*s[0])->block_start, 10);
  EXPECT_EQ((*s[1])->root, "");
  EXPECT_FALSE(*s[2]);

  Bytes opt;
  testing::put_entry(opt, option_record("SPY", 20240419, 'P', 500000), 3, 9);
  // INDEX entries are read with the longer option layout, as the expiration, strike and right
  // below show.
  auto o = walk(opt, SecType::INDEX);
  ASSERT_TRUE(o[0] && *o[0]);
  EXPECT_EQ((*o[0])->expiration, 20240419);
  EXPECT_EQ((*o[0])->strike, 500000);
  EXPECT_EQ((*o[0])->right, 'P');
  EXPECT_EQ((*o[0])->block_end, 9);

  // An index of zero bytes is a normal end on the first step, not an error.
  EXPECT_FALSE(*walk({}, SecType::OPTION)[0]);
}

TEST(BlobIndex, ContentErrors) {
  struct Case {
    const char* what;
    Bytes record;
    std::int64_t start, end;
    SecType sec;
    std::string message;
  };
  // The length byte says 2, and 0xFF can never occur in UTF-8. The message lists the root bytes in
  // decimal, hence [255, 65].
  Bytes bad_root{2, 0xFF, 0x41};
  put_be(bad_root, std::int32_t{20240315});
  const std::vector<Case> cases = {
      {"right c", option_record("X", 20240419, 'c', 1), 0, 0, SecType::OPTION,
       "flatfiles INDEX: invalid right byte 99 (expected b'C' or b'P')"},
      {"30 February", option_record("X", 20240230, 'C', 1), 0, 0, SecType::OPTION,
       "flatfiles INDEX: invalid expiration YYYYMMDD 20240230"},
      {"date 0", stock_record("X", 0), 0, 0, SecType::STOCK,
       "flatfiles INDEX: invalid trading-date YYYYMMDD 0"},
      {"non-UTF-8", bad_root, 0, 0, SecType::STOCK,
       "flatfiles INDEX: non-UTF-8 root bytes [255, 65]"},
      {"negative", stock_record("X"), -1, 4, SecType::STOCK,
       "flatfiles INDEX: negative block offsets start=-1 end=4"},
      {"start after end", stock_record("X"), 11, 10, SecType::STOCK,
       "flatfiles INDEX: block_start=11 after block_end=10"},
  };
  for (const auto& c : cases) {
    Bytes index;
    testing::put_entry(index, c.record, c.start, c.end);
    auto r = walk(index, c.sec);
    ASSERT_FALSE(r.back()) << c.what;
    EXPECT_EQ(message_of(r.back().error()), c.message) << c.what;
  }
}

TEST(BlobIndex, EveryTruncationPointIsUnexpectedEnd) {
  Bytes index;
  testing::put_entry(index, option_record("SPY", 20240419, 'C', 1), 0, 0);
  // Starts at 1 because a cut at 0 leaves an empty index, which ends normally. The full entry has
  // 39 bytes, so cuts 1 to 38 are tried.
  for (std::size_t cut = 1; cut < index.size(); ++cut) {
    auto r = walk(Bytes(index.begin(), index.begin() + static_cast<long>(cut)), SecType::OPTION);
    ASSERT_FALSE(r.back()) << cut;
    expect_unexpected_end(r.back().error());
  }
  // A record too short for its own fields, a root longer than the record, length 0.
  for (Bytes rec : {Bytes{4, 'A', 'A', 'P', 'L', 0}, Bytes{9, 'A'}, Bytes{}}) {
    Bytes ix;
    testing::put_entry(ix, rec, 0, 0);
    auto r = walk(ix, SecType::STOCK);
    ASSERT_FALSE(r.back());
    expect_unexpected_end(r.back().error());
  }
}

// Decodes a block as n columns and copies the rows out of the buffer, which lives only in this
// function.
std::vector<std::vector<std::int32_t>> rows_of(const Bytes& block, std::size_t n) {
  RowBuffer buf;
  decode_block(block, n, buf);
  std::vector<std::vector<std::int32_t>> out;
  for (std::size_t i = 0; i < buf.rows(); ++i) {
    auto r = buf.row(i);
    out.emplace_back(r.begin(), r.end());
  }
  return out;
}

using Rows = std::vector<std::vector<std::int32_t>>;

TEST(BlobBlocks, DeltasCarriedColumnsMarkersAndWrap) {
  // The first row is absolute and later ones are differences: 5 + 2 = 7, then 7 - 1 = 6. The
  // second row omits column 1, which therefore stays at 100.
  EXPECT_EQ(rows_of(fit_block({{5, 100}, {2}, {-1, -100}}), 2), (Rows{{5, 100}, {7, 100}, {6, 0}}));
  // Columns missing from the first row have nothing to carry over and start at 0.
  EXPECT_EQ(rows_of(fit_block({{9}}), 3), (Rows{{9, 0, 0}}));
  // Values beyond the requested column count are dropped.
  EXPECT_EQ(rows_of(fit_block({{1, 2, 3, 4}, {1, 1, 1, 1}}), 2), (Rows{{1, 2}, {2, 3}}));
  // The sum wraps around in 32 bits instead of failing: the largest value plus 1 is the smallest.
  EXPECT_EQ(rows_of(fit_block({{2147483647}, {1}}), 1), (Rows{{2147483647}, {-2147483648}}));

  // These bytes yield no row of their own and leave the running values alone: 10 + 1 and 20 + 1
  // still follow.
  const Bytes marker{0xCE, 0x12, 0xD0};
  Bytes b = fit_block({{10, 20}});
  b.insert(b.end(), marker.begin(), marker.end());
  Bytes tail = fit_block({{1, 1}});
  b.insert(b.end(), tail.begin(), tail.end());
  EXPECT_EQ(rows_of(b, 2), (Rows{{10, 20}, {11, 21}}));

  // Ahead of the first real row they change nothing either; that row is still taken as absolute.
  Bytes lead = marker;
  Bytes first = fit_block({{4, 4}});
  lead.insert(lead.end(), first.begin(), first.end());
  EXPECT_EQ(rows_of(lead, 2), (Rows{{4, 4}}));

  EXPECT_TRUE(rows_of(fit_block({{1, 2}}), 0).empty());
  EXPECT_TRUE(rows_of({}, 2).empty());
}

TEST(BlobRows, PriceRule) {
  struct Case {
    std::int32_t value, type;
    double expected;
  };
  // The value is scaled by 10 to the power (type - 10): type 8 divides 15025 by 100, type 10
  // leaves it alone and type 19 multiplies by 1e9. Type 0 is an exception that gives 0.0 whatever
  // the value.
  for (auto c : {Case{15025, 8, 150.25}, Case{15025, 10, 15025.0}, Case{15025, 0, 0.0},
                 Case{1, 1, 1e-9}, Case{3, 9, 0.3}, Case{7, 19, 7e9}}) {
    auto p = writer::decode_price(c.value, c.type);
    ASSERT_TRUE(p);
    // The comparison is exact, so the method of scaling matters: 3 × 0.1 would give
    // 0.30000000000000004, while 3 / 10 gives the expected 0.3.
    EXPECT_EQ(*p, c.expected) << c.value << " " << c.type;
  }
  for (std::int32_t bad : {20, -1}) {
    auto p = writer::decode_price(1, bad);
    ASSERT_FALSE(p);
    EXPECT_EQ(message_of(p.error()), "flatfile price_type " + std::to_string(bad) +
                                         " outside valid range [0, 19]");
  }
}

TEST(BlobRows, OutputColumnsAndValueKinds) {
  // ms_of_day, price_type, bid, price_type (second one stays a shown integer column)
  auto h = parse_header(BlobBuilder({1, 4, 103, 4}).header());
  ASSERT_TRUE(h);
  const auto cols = decoded_row::output_columns(*h);
  // Only the first price_type, at position 1, is taken out of the output; the later one is kept
  // like any other column.
  EXPECT_EQ(cols, (std::vector<std::size_t>{0, 2, 3}));
  auto names = FieldLayout::of(h->column_types, cols, true);
  const std::vector<std::int32_t> values{34200000, 8, 15025, 3};

  // The row's price type is 8, so bid comes out as 15025 / 100 = 150.25.
  auto row = FlatFileRow::from_decoded("SPY", 20240419, 500000, 'C', h->column_types, values, cols,
                                       true, values[1], names);
  ASSERT_TRUE(row);
  ASSERT_EQ(row->field_count(), 3u);
  EXPECT_EQ(row->field(0), (FlatFileField{"ms_of_day", {FlatFileValue::Int{34200000}}}));
  EXPECT_EQ(row->field(1), (FlatFileField{"bid", {FlatFileValue::Price{150.25}}}));
  EXPECT_EQ(row->field(2), (FlatFileField{"price_type", {FlatFileValue::Int{3}}}));
  EXPECT_EQ(row->right, 'C');

  // With price decoding off, bid stays the raw integer and the price type passed in plays no part.
  auto plain = FlatFileRow::from_decoded("AAPL", {}, {}, {}, h->column_types, values, cols, false,
                                         0, FieldLayout::of(h->column_types, cols, false));
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->field(1).value, (FlatFileValue{FlatFileValue::Int{15025}}));
  EXPECT_FALSE(plain->expiration || plain->strike || plain->right);

  // Price type 25 lies outside 0 to 19, and since bid needs it the whole row fails.
  auto bad = FlatFileRow::from_decoded("X", {}, {}, {}, h->column_types, values, cols, true, 25,
                                       names);
  ASSERT_FALSE(bad);
  // A blob with no price column never fails on the price type.
  auto ints = parse_header(BlobBuilder({1, 4}).header());
  const std::vector<std::size_t> first{0};
  auto ok = FlatFileRow::from_decoded("X", {}, {}, {}, ints->column_types, values, first, true, 25,
                                      FieldLayout::of(ints->column_types, first, true));
  EXPECT_TRUE(ok);
}

}  // namespace
}  // namespace quotarch::flatfiles
