// Response decoding: merge rules, presence, integer widths, skipping, and every error with its
// exact text and context.

#include <gtest/gtest.h>

#include "proto/response.h"
#include "proto/wire_builder.h"  // core/tests/proto

namespace quotarch::proto {
namespace {

using testing::Wire;
using namespace data_value;

Wire price(std::int64_t value, std::int64_t type) {
  return Wire().uint(1, value).uint(2, type);
}
Wire row(std::initializer_list<Wire> cells) {
  Wire w;
  for (const auto& c : cells) w.msg(1, c);
  return w;
}

TEST(ResponseDataDecode, FieldsAndMergeRules) {
  auto empty = decode_response_data(std::string_view());
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->compressed_data.empty());
  EXPECT_FALSE(empty->compression_description);
  EXPECT_EQ(empty->original_size, 0);

  auto present_empty = decode_response_data(Wire().bytes(2, "").str());
  ASSERT_TRUE(present_empty);
  EXPECT_EQ(present_empty->compression_description, (CompressionDescription{0, 0}));

  // Two descriptions merge; the last payload wins; int32 keeps the low 32 bits.
  auto merged = decode_response_data(Wire()
                                         .bytes(1, "first")
                                         .msg(2, Wire().uint(1, 1))
                                         .msg(2, Wire().uint(2, 3))
                                         .bytes(1, "zz")
                                         .uint(3, 4294967297ull)
                                         .str());
  ASSERT_TRUE(merged);
  EXPECT_EQ(merged->compression_description, (CompressionDescription{1, 3}));
  EXPECT_EQ(std::string(merged->compressed_data.begin(), merged->compressed_data.end()), "zz");
  EXPECT_EQ(merged->original_size, 1);

  auto minus_one = decode_response_data(Wire().uint(3, ~0ull).str());  // ten-byte varint
  ASSERT_TRUE(minus_one);
  EXPECT_EQ(minus_one->original_size, -1);
  EXPECT_EQ(decode_response_data(Wire().uint(3, 0x80000000ull).str())->original_size,
            std::numeric_limits<std::int32_t>::min());
}

TEST(ResponseDataDecode, UnknownFieldsOfEveryWireTypeAreSkipped) {
  const std::string unknown = Wire()
                                  .uint(9, 300)
                                  .key(10, 1)
                                  .raw("12345678")
                                  .bytes(11, "ignored")
                                  .key(12, 3)  // a group holding a field and a nested group
                                  .uint(1, 5)
                                  .key(13, 3)
                                  .key(13, 4)
                                  .key(12, 4)
                                  .key(14, 5)
                                  .raw("1234")
                                  .str();
  auto r = decode_response_data(unknown + Wire().uint(3, 42).str() + unknown);
  ASSERT_TRUE(r) << r.error().to_string();
  EXPECT_EQ(r->original_size, 42);
}

TEST(DataTableDecode, RowsCellsAndOneofRules) {
  const Wire table =
      Wire()
          .bytes(1, "symbol")
          .bytes(1, "price")
          .msg(2, row({Wire().bytes(1, "AAPL"), Wire().msg(3, price(12345, 8))}))
          .bytes(2, "")                                          // an empty row
          .msg(2, row({Wire(),                                   // Unset
                       Wire().uint(5, 0),                        // NullValue
                       Wire().uint(2, 7).bytes(1, "text wins"),  // another member replaces
                       Wire().msg(3, price(5, 8)).msg(3, Wire().uint(2, 10)),  // same member merges
                       Wire().msg(3, price(5, 8)).bytes(1, "x").msg(3, Wire().uint(2, 10)),
                       Wire().msg(4, Wire().uint(1, 1700000000000)).msg(4, Wire().uint(2, 3)),
                       Wire().uint(2, ~0ull),                                 // -1, no zigzag
                       Wire().bytes(1, "kept").uint(6, 1).bytes(7, "??")}));  // 6+ unknown

  auto t = decode_data_table(table.str());
  ASSERT_TRUE(t) << t.error().to_string();
  EXPECT_EQ(t->headers, (std::vector<std::string>{"symbol", "price"}));
  ASSERT_EQ(t->data_table.size(), 3u);
  EXPECT_EQ(t->data_table[0].values[0].data_type, DataType(std::in_place_index<kText>, "AAPL"));
  EXPECT_EQ(t->data_table[0].values[1].data_type, DataType(Price{12345, 8}));
  EXPECT_TRUE(t->data_table[1].values.empty());

  const auto& c = t->data_table[2].values;
  ASSERT_EQ(c.size(), 8u);
  EXPECT_FALSE(c[0].data_type);  // Unset, not NullValue
  EXPECT_EQ(c[1].data_type, DataType(NullValue{0}));
  EXPECT_EQ(c[2].data_type, DataType(std::in_place_index<kText>, "text wins"));
  EXPECT_EQ(c[3].data_type, DataType(Price{5, 10}));
  EXPECT_EQ(c[4].data_type, DataType(Price{0, 10}));  // a text in between: a fresh price
  EXPECT_EQ(c[5].data_type, DataType(ZonedDateTime{1700000000000, 3}));
  EXPECT_EQ(c[6].data_type, DataType(std::in_place_index<kNumber>, -1));
  EXPECT_EQ(c[7].data_type, DataType(std::in_place_index<kText>, "kept"));

  auto empty = decode_data_table(std::string_view());
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->headers.empty() && empty->data_table.empty());
}

TEST(DataTableDecode, WideHeadersDoNotMakeEmptyRowsAllocate) {
  Wire w;
  for (int i = 0; i < 100000; ++i) w.bytes(1, "h");
  for (int i = 0; i < 1000; ++i) w.bytes(2, "");
  auto t = decode_data_table(w.str());
  ASSERT_TRUE(t);
  std::size_t reserved = 0;
  for (const auto& row : t->data_table) reserved += row.values.capacity();
  EXPECT_LE(reserved, 1000u);  // not 1000 rows of 100000 cells each
}

std::string nested_groups(int depth) {
  Wire w;
  for (int i = 0; i < depth; ++i) w.key(9, 3);  // field 9 is unknown in every message
  for (int i = 0; i < depth; ++i) w.key(9, 4);
  return w.str();
}

struct ErrorCase {
  const char* name;
  bool table;  // decode as DataTable, else as ResponseData
  std::string bytes;
  std::string error;  // the text after "failed to decode Protobuf message: "
};

TEST(ProtobufDecodeErrors, ExactTexts) {
  const std::string bad_utf8 = "\xc3\x28";
  const std::vector<ErrorCase> cases = {
      {"truncated varint", false, "\x80", "invalid varint"},
      {"eleven-byte varint", false, Wire().raw(std::string(10, '\x80')).raw("\x01").str(),
       "invalid varint"},
      {"tenth byte above 1", false, Wire().key(3, 0).raw(std::string(9, '\xff')).raw("\x02").str(),
       "ResponseData.original_size: invalid varint"},
      {"key above 32 bits", false, Wire().varint(1ull << 32).str(),
       "invalid key value: 4294967296"},
      {"wire type 6", false, "\x0e", "invalid wire type value: 6"},
      {"wire type 7", true, "\x0f", "invalid wire type value: 7"},
      {"field number 0", false, "\x02", "invalid tag value: 0"},
      {"known field, wrong wire type", false, Wire().bytes(3, "").str(),
       "ResponseData.original_size: invalid wire type: LengthDelimited (expected Varint)"},
      {"description as varint", false, Wire().uint(2, 1).str(),
       "ResponseData.compression_description: invalid wire type: Varint (expected "
       "LengthDelimited)"},
      {"algo as fixed32", false, Wire().msg(2, Wire().key(1, 5).raw("1234")).str(),
       "CompressionDescription.algo: ResponseData.compression_description: invalid wire type: "
       "ThirtyTwoBit (expected Varint)"},
      {"payload longer than the input", false, Wire().key(1, 2).varint(5).raw("ab").str(),
       "ResponseData.compressed_data: buffer underflow"},
      {"price value with the wrong wire type", true,
       Wire().msg(2, row({Wire().msg(3, Wire().bytes(1, "5"))})).str(),
       "Price.value: DataValue.data_type: DataValueList.values: DataTable.data_table: invalid wire "
       "type: LengthDelimited (expected Varint)"},
      {"timestamp zone as fixed64", true,
       Wire().msg(2, row({Wire().msg(4, Wire().key(2, 1).raw("12345678"))})).str(),
       "ZonedDateTime.zone: DataValue.data_type: DataValueList.values: DataTable.data_table: "
       "invalid wire type: SixtyFourBit (expected Varint)"},
      {"header not UTF-8", true, Wire().bytes(1, "ok").bytes(1, bad_utf8).str(),
       "DataTable.headers: invalid string value: data is not UTF-8 encoded"},
      {"text cell not UTF-8", true, Wire().msg(2, row({Wire().bytes(1, bad_utf8)})).str(),
       "DataValue.data_type: DataValueList.values: DataTable.data_table: invalid string value: "
       "data is not UTF-8 encoded"},
      {"surrogate in a header", true, Wire().bytes(1, "\xed\xa0\x80").str(),
       "DataTable.headers: invalid string value: data is not UTF-8 encoded"},
      {"header longer than the input", true, Wire().key(1, 2).varint(3).raw("a").str(),
       "DataTable.headers: buffer underflow"},
      {"row ends inside a cell", true, Wire().key(2, 2).varint(2).raw("\x0a\x02\x10\x07").str(),
       "DataTable.data_table: delimited length exceeded"},
      {"row longer than the input", true, Wire().key(2, 2).varint(9).raw("\x0a\x00").str(),
       "DataTable.data_table: buffer underflow"},
      {"zero key inside a row", true, Wire().msg(2, Wire().varint(0)).str(),
       "DataTable.data_table: invalid tag value: 0"},
      {"end group with no group", true, Wire().key(3, 4).str(), "unexpected end group tag"},
      {"mismatched end group", false, Wire().key(9, 3).key(10, 4).str(),
       "unexpected end group tag"},
      {"unclosed group", true, Wire().key(3, 3).uint(1, 1).str(), "invalid varint"},
      {"skipped fixed64 cut short", true, Wire().key(9, 1).raw("123").str(), "buffer underflow"},
      {"groups nested 101 deep", true, nested_groups(101), "recursion limit reached"},
      {"groups nested 99 deep in a cell (three levels down)", true,
       Wire().msg(2, row({Wire().raw(nested_groups(99))})).str(),
       "DataValueList.values: DataTable.data_table: recursion limit reached"},
  };
  for (const auto& c : cases) {
    std::string text;
    if (c.table) {
      auto r = decode_data_table(c.bytes);
      ASSERT_FALSE(r) << c.name;
      text = r.error().to_string();
    } else {
      auto r = decode_response_data(c.bytes);
      ASSERT_FALSE(r) << c.name;
      text = r.error().to_string();
    }
    EXPECT_EQ(text, "failed to decode Protobuf message: " + c.error) << c.name;
  }
}

TEST(ProtobufDecodeErrors, RecursionBudgetIsOneHundredLevels) {
  EXPECT_TRUE(decode_data_table(nested_groups(100)));
  EXPECT_TRUE(decode_data_table(Wire().msg(2, row({Wire().raw(nested_groups(98))})).str()));
}

}  // namespace
}  // namespace quotarch::proto
