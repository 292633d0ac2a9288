// The REST CSV table: lines, cells, white space, column lookup and the cell readers.

#include "rest/csv.h"

#include <gtest/gtest.h>

#include <cmath>
#include <optional>
#include <string>

namespace quotarch::rest::csv {
namespace {

// Full text of the converted error, including the "transport error (codec): " prefix, so
// comparisons against it also cover the wrapping that Error::from adds.
std::string converted(const RestError& e) {
  return Error::from(e).to_string();
}

// A failed parse is recorded and an empty table returned, because a gtest ASSERT cannot stand in a
// function that returns a value. The text must outlive the table, whose cells point into it.
Table parsed(std::string_view text) {
  auto t = Table::parse(text);
  EXPECT_TRUE(t) << (t ? "" : converted(t.error()));
  return t ? std::move(*t) : Table();
}

// Yields the message without the row prefix. An error of another kind gives a text that matches no
// expectation, so the test fails on the comparison instead of dereferencing null.
std::string decode_message(const RestError& e) {
  const auto* d = e.get_if<RestError::Decode>();
  return d ? d->message.str() : "<not a decode error>";
}

TEST(RestCsv, BlankOnlyBodyIsEmpty) {
  // The last text holds nothing but multi-byte white space and a line feed, so the blank test has
  // to know more than the ASCII blanks.
  for (std::string_view text : {"", "\n", "  \t\r\n\r\n \n", "\xE3\x80\x80\n\xC2\xA0"}) {
    auto t = Table::parse(text);
    ASSERT_FALSE(t) << text;
    const auto* d = t.error().get_if<RestError::Decode>();
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(d->row, error::kNoRow);
    EXPECT_EQ(d->message, "empty body");
    // With no row to name, the row prints as the largest 64-bit value, 2^64 - 1. The rendered text
    // has a prefix before this part, hence a search and not an equality.
    EXPECT_EQ(Error::from(t.error()).to_string().find("REST CSV decode at row 18446744073709551615: "
                                                      "empty body") != std::string::npos,
              true);
  }
}

// The row named by a body that is not UTF-8: counted as the table counts rows, or the header.
TEST(RestCsv, RowOfABadByte) {
  struct Case {
    std::string_view text;
    std::optional<std::uint64_t> row;
  };
  // Traced for the fourth text: "h" is the header, "1" is row 0, the empty line and the one with
  // blanks and a tab are skipped, so the byte in "2,\xFE" lies in row 1.
  const Case cases[] = {
      {"\xFF,b\n1\n", std::nullopt},
      {"\n \r\nms_of_day,d\xC3\n1,2\n", std::nullopt},  // blank lines before the header
      {"h\n\xFF", 0},
      {"h\r\n1\r\n\r\n \t\n2,\xFE\r\n", 1},  // blank lines between rows do not count
      {"h\n1\n2\n\n3,\xE2\x82\n", 2},
  };
  for (const Case& c : cases) {
    // The set holds the first byte of every fault in the cases and none of their ordinary
    // characters, so the first hit is the offset of the fault.
    const std::size_t bad = c.text.find_first_of("\xFF\xFE\xC3\xE2");
    EXPECT_EQ(data_row_at(c.text, bad), c.row) << c.text;
  }
  // The header has its own row marker, which prints as "at the header" where a data row would
  // print its number.
  EXPECT_EQ(converted(RestError::decode(error::kHeaderRow, "response body is not valid UTF-8: x")),
            "transport error (codec): REST CSV decode at the header: response body is not valid "
            "UTF-8: x");
}

TEST(RestCsv, LinesRowsAndCells) {
  const Table lf = parsed("\n\nms_of_day, bid ,ask\n1,2,3\n\n  \n4,5\n6,7,8,9\n");
  // Same table with CR LF endings and no line ending after the last row, which still counts as a
  // row.
  const Table crlf = parsed("\r\n\r\nms_of_day, bid ,ask\r\n1,2,3\r\n\r\n  \r\n4,5\r\n6,7,8,9");
  for (const Table* t : {&lf, &crlf}) {
    EXPECT_EQ(t->headers(), (std::vector<std::string>{"ms_of_day", "bid", "ask"}));
    ASSERT_EQ(t->row_count(), 3u);  // blank lines do not count
    EXPECT_EQ(t->cell_count(0), 3u);
    // The table itself accepts rows shorter or longer than the header and keeps their own counts.
    // Refusing a wrong width is left to the decoders.
    EXPECT_EQ(t->cell_count(1), 2u);
    EXPECT_EQ(t->cell_count(2), 4u);
    EXPECT_EQ(*t->cell(1, 1), "5");
    // Row 1 ends after two cells, so its third is absent. An absent cell yields no value, while an
    // empty one yields "".
    EXPECT_FALSE(t->cell(1, 2));
  }
  // A lone CR stays in the line and is trimmed only at cell edges; quotes mean nothing;
  // empty cells and a trailing comma stay; multi-byte white space is trimmed.
  const Table t = parsed("a,b,c\nx\ry,\"1,5\",\n\xE2\x80\x83z\xE3\x80\x80,,\xC2\x85\r\n");
  // Row 0 splits at each of its three commas, the quoted one included, into x\ry, "1, 5" and an
  // empty cell: four cells under a header of three.
  ASSERT_EQ(t.row_count(), 2u);
  EXPECT_EQ(*t.cell(0, 0), "x\ry");
  EXPECT_EQ(*t.cell(0, 1), "\"1");
  EXPECT_EQ(*t.cell(0, 2), "5\"");
  EXPECT_EQ(*t.cell(0, 3), "");
  EXPECT_EQ(*t.cell(1, 0), "z");
  EXPECT_EQ(*t.cell(1, 1), "");
  EXPECT_EQ(*t.cell(1, 2), "");
}

TEST(RestCsv, ColumnLookupExactThenAliasRowsInOrder) {
  // A header without rows is a valid table, and column lookup needs no rows.
  const Table t = parsed("created,x,timestamp,implied_vol,bid,bid\n");
  EXPECT_EQ(t.column_index("ms_of_day"), 2u);  // timestamp's row comes before created's
  // The one timestamp column answers for both ms_of_day and date, so two lookups may return the
  // same index.
  EXPECT_EQ(t.column_index("date"), 2u);
  EXPECT_EQ(t.column_index("implied_volatility"), 3u);
  // Of two columns with the same name the first one wins: index 4, not 5.
  EXPECT_EQ(t.column_index("bid"), 4u);
  EXPECT_EQ(t.column_index("Bid"), std::nullopt);
  EXPECT_EQ(t.column_index("implied_vol"), 3u);
  // The exact name is found first, so a timestamp column beside it has no say.
  EXPECT_EQ(parsed("ms_of_day,timestamp\n").column_index("ms_of_day"), 0u);
}

TEST(RestCsv, IntegerCells) {
  struct Case {
    std::string_view cell;
    std::optional<std::int32_t> value;
    std::string_view reason;
  };
  // Both edges of the 32-bit range are tested from inside and outside: 2147483647 passes and
  // 2147483648 is too large, -2147483648 passes and -2147483649 is too small. The minimum is
  // written as a subtraction because 2147483648 does not fit an int before the minus applies.
  const Case cases[] = {
      {"+7", 7, ""},
      {"-0", 0, ""},
      {"2147483647", 2147483647, ""},
      {"-2147483648", -2147483647 - 1, ""},
      {"7.0", {}, "invalid digit found in string"},
      {"1e3", {}, "invalid digit found in string"},
      {"1 000", {}, "invalid digit found in string"},
      {"-", {}, "invalid digit found in string"},
      {"+-1", {}, "invalid digit found in string"},
      {"2147483648", {}, "number too large to fit in target type"},
      {"99999999999999999999", {}, "number too large to fit in target type"},
      {"-2147483649", {}, "number too small to fit in target type"},
  };
  for (const Case& c : cases) {
    const std::string text = "h,ms_of_day\nx," + std::string(c.cell) + "\n";
    const Table t = parsed(text);
    // Both readers parse by the same rules and differ in how they name the place: the lenient one
    // by row and column number, the strict one by the column name passed in.
    auto lenient = t.cell_i32_or_zero(0, 1);
    auto strict = t.cell_i32_required(0, 1, "ms_of_day");
    if (c.value) {
      ASSERT_TRUE(lenient && strict) << c.cell;
      EXPECT_EQ(*lenient, *c.value);
      EXPECT_EQ(*strict, *c.value);
      continue;
    }
    ASSERT_FALSE(lenient) << c.cell;
    ASSERT_FALSE(strict) << c.cell;
    const std::string q = "\"" + std::string(c.cell) + "\"";
    EXPECT_EQ(decode_message(lenient.error()),
              "bad i32 at row 0 col 1: " + q + ": " + std::string(c.reason));
    EXPECT_EQ(decode_message(strict.error()),
              "column ms_of_day: expected i32, got " + q + ": " + std::string(c.reason));
  }
}

TEST(RestCsv, AbsentAndEmptyCells) {
  // Row 0 has two empty cells. Row 1 is the single cell "2", since the blank line between them is
  // not a row.
  const Table t = parsed("ms_of_day,bid,ask\n1,,\n\n2\n");
  EXPECT_EQ(*t.cell_f64_or_zero(0, 1), 0.0);
  EXPECT_EQ(*t.cell_f64_or_zero(1, 2), 0.0);  // short row
  EXPECT_EQ(*t.cell_i32_or_zero(1, 2), 0);
  // A column that the lookup did not find is passed on as nullopt and reads as zero, so callers
  // need no check of their own for optional columns.
  EXPECT_EQ(*t.cell_i32_or_zero(0, std::nullopt), 0);
  EXPECT_EQ(*t.cell_f64_or_zero(5, 0), 0.0);  // no such row
  // The strict reader tells an absent cell from an empty one: the first is reported as missing,
  // the second as a failed integer parse.
  auto missing_cell = t.cell_i32_required(1, 2, "date");
  ASSERT_FALSE(missing_cell);
  EXPECT_EQ(decode_message(missing_cell.error()), "row missing cell at column 2 (date)");
  EXPECT_EQ(decode_message(t.cell_i32_required(0, 1, "date").error()),
            "column date: expected i32, got \"\": cannot parse integer from empty string");
  // Without a column the strict reader reports a header error that lists the columns present, not
  // a row error, so the converted text is compared here.
  auto no_column = t.cell_i32_required(0, std::nullopt, "date");
  ASSERT_FALSE(no_column);
  EXPECT_EQ(converted(no_column.error()),
            "transport error (codec): REST CSV header missing column \"date\" (available: "
            "ms_of_day,bid,ask)");
}

TEST(RestCsv, FloatCells) {
  struct Case {
    std::string_view cell;
    double value;
    std::string_view error;  // empty: accepted
  };
  // Underflow to zero is accepted (1e-400), overflow to infinity is refused (1e999). NaN and
  // infinity parse but are refused as non-finite, with a different message from text that is no
  // decimal number, such as a hexadecimal float.
  const Case cases[] = {
      {".5", 0.5, ""},
      {"5.", 5.0, ""},
      {"1E-3", 0.001, ""},
      {"+2.5e+2", 250.0, ""},
      {"-0", -0.0, ""},
      {"1e-400", 0.0, ""},
      {"4.9e-324", 4.9e-324, ""},
      {"0.30000000000000004", 0.30000000000000004, ""},
      {"nan", 0, "non-finite f64 at row 0 col 1: \"nan\" parsed as NaN"},
      {"-Infinity", 0, "non-finite f64 at row 0 col 1: \"-Infinity\" parsed as -inf"},
      {"1e999", 0, "non-finite f64 at row 0 col 1: \"1e999\" parsed as inf"},
      {"-1e999", 0, "non-finite f64 at row 0 col 1: \"-1e999\" parsed as -inf"},
      {".", 0, "bad f64 at row 0 col 1: \".\": invalid float literal"},
      {"0x1p3", 0, "bad f64 at row 0 col 1: \"0x1p3\": invalid float literal"},
      {"nan(1)", 0, "bad f64 at row 0 col 1: \"nan(1)\": invalid float literal"},
      {"1e", 0, "bad f64 at row 0 col 1: \"1e\": invalid float literal"},
      {"1,5", 0, ""},  // split at the comma: the cell is "1"
      {"++1", 0, "bad f64 at row 0 col 1: \"++1\": invalid float literal"},
  };
  for (const Case& c : cases) {
    const std::string text = "h,bid\nx," + std::string(c.cell) + "\n";  // the cells point into it
    const Table t = parsed(text);
    auto v = t.cell_f64_or_zero(0, 1);
    if (c.error.empty()) {
      ASSERT_TRUE(v) << c.cell << ": " << decode_message(v.error());
      if (c.cell == "1,5") {
        EXPECT_EQ(*v, 1.0);
      } else {
        EXPECT_EQ(*v, c.value) << c.cell;
        // -0.0 compares equal to 0.0, so only the sign bit shows that "-0" kept its sign.
        EXPECT_EQ(std::signbit(*v), std::signbit(c.value)) << c.cell;
      }
    } else {
      ASSERT_FALSE(v) << c.cell;
      EXPECT_EQ(decode_message(v.error()), c.error);
      EXPECT_EQ(v.error().get_if<RestError::Decode>()->row, 0u);
    }
  }
}

TEST(RestCsv, CellErrorCarriesItsRowTwiceAfterConversion) {
  // The blank line is not counted, so "2,x" is row 1. That number appears in the message and again
  // in the prefix that the conversion adds.
  const Table t = parsed("ms_of_day,bid\n1,1\n\n2,x\n");
  auto v = t.cell_f64_or_zero(1, 1);
  ASSERT_FALSE(v);
  EXPECT_EQ(converted(v.error()),
            "transport error (codec): REST CSV decode at row 1: bad f64 at row 1 col 1: \"x\": "
            "invalid float literal");
}

}  // namespace
}  // namespace quotarch::rest::csv
