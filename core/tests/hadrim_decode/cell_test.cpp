/*
 * Checks how single table cells turn into numbers, prices, dates, option rights and calendar
 * times. Case tables name a reader, hand it a one-cell row and compare the result with an expected
 * string. Readers return different types, so outcome() first renders a value, an absent value or
 * an error as text, which pins the error wording along with the values. The readers sit in one map
 * keyed by name; the case runner looks them up there and the short-row test walks the whole map.
 */
#include "hadrim/decode/cell.h"

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "error/text.h"
#include "hadrim/decode/dual_type_columns.h"
#include "table_builder.h"

namespace quotarch::hadrim::decode {
namespace {

using namespace testing;
using cell::Row;

// The shown overloads must stand ahead of the templates that call them. Their arguments are
// built-in or std types, so argument-dependent lookup does not search this namespace, and an
// overload declared after outcome() would not be found.
template <std::integral I>
std::string shown(I v) {
  return quotarch::error::cat(v);
}
// append_float keeps the decimal point on whole numbers, so 12345 is expected as "12345.0". That
// tells a floating result from an integer one in the case tables.
std::string shown(double v) {
  std::string out;
  quotarch::error::append_float(out, v);
  return out;
}
// An absent value reads "none", which differs from the "0" expected of readers that replace a null
// cell with a default.
template <class T>
std::string shown(const std::optional<T>& v) {
  return v ? shown(*v) : "none";
}
std::string shown(const std::pair<std::int32_t, std::int32_t>& v) {
  return quotarch::error::cat("(", v.first, ", ", v.second, ")");
}
// The prefix keeps a failure apart from a value, so a case expecting an error cannot be met by a
// successful read.
template <class T>
std::string outcome(const vexa::Expected<T, error::DecodeError>& r) {
  return r ? shown(*r) : "error: " + r.error().to_string().str();
}

// Every reader, called on column 0 of a row.
const std::map<std::string, std::function<std::string(Row)>>& readers() {
  // Built on the first call and kept for the rest of the run. The wrappers fix the column at 0 and
  // reduce the result types to a string, which lets one map hold them. A reader added here also
  // falls under the empty-row check in ShortRowsAndAbsentColumns and must report a missing cell
  // there.
  static const std::map<std::string, std::function<std::string(Row)>> all = {
      {"row_number", [](Row r) { return outcome(cell::row_number(r, 0)); }},
      {"opt_number", [](Row r) { return outcome(cell::opt_number(r, 0)); }},
      {"row_price_f64", [](Row r) { return outcome(cell::row_price_f64(r, 0)); }},
      {"opt_float", [](Row r) { return outcome(cell::opt_float(r, 0)); }},
      {"eod_price", [](Row r) { return outcome(cell::eod_price(r, 0)); }},
      {"opt_i64", [](Row r) { return outcome(cell::opt_i64(r, 0)); }},
      {"row_date", [](Row r) { return outcome(cell::row_date(r, 0)); }},
      {"eod_num", [](Row r) { return outcome(cell::eod_num(r, 0)); }},
      {"eod_i64", [](Row r) { return outcome(cell::eod_i64(r, 0)); }},
      {"eod_date", [](Row r) { return outcome(cell::eod_date(r, 0)); }},
      {"row_expiration", [](Row r) { return outcome(cell::row_expiration(r, 0)); }},
      {"row_right", [](Row r) { return outcome(cell::row_right(r, 0)); }},
      {"decode_calendar_time",
       [](Row r) { return outcome(dual_type_columns::decode_calendar_time(r, 0)); }},
  };
  return all;
}

// The reader must be a key of readers(), and expected is the exact text that outcome() gives.
struct CellCase {
  const char* reader;
  DataValue cell;
  std::string expected;
};

void run_cases(const std::vector<CellCase>& cases) {
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.reader) + " -> " + c.expected);
    const std::vector<DataValue> row{c.cell};
    // at() throws for a name the map does not hold, so a misspelt reader fails the test instead of
    // being skipped.
    EXPECT_EQ(readers().at(c.reader)(row), c.expected);
  }
}

// The largest int32 is 2147483647, so 3000000000 fits int64 but cannot be narrowed.
const std::string kOverflow = "error: integer overflow: int64 3000000000 does not fit i32";

// A Timestamp yields milliseconds since midnight in New York: 09:30 is 9.5 * 3600000 = 34200000 in
// January and July alike. The eod_num reader also takes a Price, but uses its raw integer and
// ignores the scale, so price(500, 8) gives 500 and not 5. A null is "none" for row_number and 0
// for the other two, while an unset cell is a type mismatch for the readers tried with one.
TEST(CellReaders, TimeOfDayFields) {
  run_cases({
      {"row_number", num(42), "42"},
      {"row_number", num(-2147483648), "-2147483648"},
      {"row_number", num(3000000000), kOverflow},
      {"row_number", num(-3000000000),
       "error: integer overflow: int64 -3000000000 does not fit i32"},
      {"row_number", ts(kJan2Open), "34200000"},
      {"row_number", ts(kJul1Open, 77), "34200000"},  // daylight time; the zone is not read
      {"row_number", null(), "none"},
      {"row_number", price(5, 10), "error: column 0: expected Number|Timestamp, got Price"},
      {"row_number", text("5"), "error: column 0: expected Number|Timestamp, got Text"},
      {"row_number", unset(), "error: column 0: expected Number|Timestamp, got Unset"},
      {"opt_number", null(), "0"},
      {"opt_number", ts(kJan2Open), "34200000"},
      {"eod_num", price(500, 8), "500"},
      {"eod_num", price(7, 30), "7"},
      {"eod_num", num(3000000000), kOverflow},
      {"eod_num", ts(kJan2Open), "34200000"},
      {"eod_num", null(), "0"},
      {"eod_num", text("1"), "error: column 0: expected Number|Price|Timestamp, got Text"},
      {"eod_num", unset(), "error: column 0: expected Number|Price|Timestamp, got Unset"},
  });
}

// A price is value * 10^(type - 10): 12345 with type 8 is 12345 * 0.01 = 123.45, and with type 12
// it is 1234500. Type 0 stands apart and reads as 0.0 even for the value 999. Types outside 0 to
// 19 are errors. A plain Number is taken unscaled, and null is "none" only for row_price_f64.
TEST(CellReaders, PriceFields) {
  run_cases({
      {"row_price_f64", price(12345, 8), "123.45"},
      {"row_price_f64", price(3, 9), "0.3"},
      {"row_price_f64", price(12345, 10), "12345.0"},
      {"row_price_f64", price(12345, 12), "1234500.0"},
      {"row_price_f64", price(-250, 8), "-2.5"},
      {"row_price_f64", price(999, 0), "0.0"},
      {"row_price_f64", price(1, 20), "error: invalid price_type 20 (expected 0..=19)"},
      {"row_price_f64", price(1, -1), "error: invalid price_type -1 (expected 0..=19)"},
      {"row_price_f64", num(-5), "-5.0"},
      {"row_price_f64", null(), "none"},
      {"row_price_f64", text("0.5"), "error: column 0: expected Price|Number, got Text"},
      {"row_price_f64", ts(kJan2Open), "error: column 0: expected Price|Number, got Timestamp"},
      {"row_price_f64", unset(), "error: column 0: expected Price|Number, got Unset"},
      {"opt_float", null(), "0.0"},
      {"opt_float", price(12345, 8), "123.45"},
      {"eod_price", null(), "0.0"},
      {"eod_price", price(1, 25), "error: invalid price_type 25 (expected 0..=19)"},
  });
}

TEST(CellReaders, CountFields) {
  run_cases({
      {"opt_i64", price(12345, 8), "123"},
      {"opt_i64", price(-12345, 8), "-123"},
      {"opt_i64", price(7, 12), "700"},
      {"opt_i64", price(2147483647, 19), "2147483647000000000"},
      {"opt_i64", price(123, 0), "0"},
      {"opt_i64", price(0, 25), "0"},
      {"opt_i64", price(5, 25), "error: invalid price_type 25 (expected 0..=19)"},
      {"opt_i64", num(5000000000), "5000000000"},
      {"opt_i64", null(), "0"},
      {"opt_i64", ts(kJan2Open), "error: column 0: expected Number|Price, got Timestamp"},
      {"opt_i64", text("1"), "error: column 0: expected Number|Price, got Text"},
      {"eod_i64", price(12345, 8), "12345"},
      {"eod_i64", num(5000000000), "5000000000"},
      {"eod_i64", ts(kJan2Open), "34200000"},
      {"eod_i64", text("1"), "error: column 0: expected Number|Price|Timestamp, got Text"},
  });
}

// Dates come out as the integer YYYYMMDD and must exist in the calendar, so February 30 fails as a
// Number and as text. Dashed text may omit leading zeros, and a leading plus is accepted where a
// minus is not. The real date 1899-12-31 is refused, so the year has a lower bound. eod_date takes
// a Price by its raw value, with type 7 having no effect on 20240315, but takes no Text.
TEST(CellReaders, DateFields) {
  const std::string mismatch = "error: column 0: expected Number|Timestamp|Text, got ";
  // The argument carries its own quotes and escapes, because the error shows the cell's text
  // escaped: a quote and a newline in the cell appear as backslash sequences.
  auto invalid = [](const std::string& quoted) {
    return "error: invalid date text " + quoted + " (expected YYYY-MM-DD or YYYYMMDD)";
  };
  run_cases({
      {"row_date", ts(kJan2Open), "20240102"},
      {"row_date", ts(1'704'250'800'000),
       "20240102"},  // 03:00 UTC on the 3rd is the 2nd in New York
      {"row_date", num(20240315), "20240315"},
      {"row_date", num(20240230), invalid("\"20240230\"")},
      {"row_date", num(3000000000), invalid("\"3000000000\"")},
      {"row_date", text("2024-03-15"), "20240315"},
      {"row_date", text("20240315"), "20240315"},
      {"row_date", text("+20240315"), "20240315"},
      {"row_date", text("2024-1-5"), "20240105"},
      {"row_date", text("2024-02-30"), invalid("\"2024-02-30\"")},
      {"row_date", text("2024-03"), invalid("\"2024-03\"")},
      {"row_date", text("20241301"), invalid("\"20241301\"")},
      {"row_date", text("1899-12-31"), invalid("\"1899-12-31\"")},
      {"row_date", text("-20240315"), invalid("\"-20240315\"")},
      {"row_date", text("2024--03-15"), invalid("\"2024--03-15\"")},
      {"row_date", text(""), invalid("\"\"")},
      {"row_date", text("2024\"\n"), invalid("\"2024\\\"\\n\"")},
      {"row_date", null(), "none"},
      {"row_date", price(20240315, 10), mismatch + "Price"},
      {"row_date", unset(), mismatch + "Unset"},
      {"eod_date", price(20240315, 7), "20240315"},
      {"eod_date", price(123, 10), invalid("\"123\"")},
      {"eod_date", ts(kJul1Open), "20240701"},
      {"eod_date", null(), "0"},
      {"eod_date", text("2024-03-15"),
       "error: column 0: expected Number|Price|Timestamp, got Text"},
      {"row_expiration", num(20240230), invalid("\"20240230\"")},
      {"row_expiration", text("2024-03-15"), "20240315"},
      {"row_expiration", null(), "0"},
      {"row_expiration", ts(kJan2Open), "error: column 0: expected Number|Text, got Timestamp"},
      {"row_expiration", price(20240315, 10), "error: column 0: expected Number|Text, got Price"},
  });
}

// The result is the character code, 67 for 'C' and 80 for 'P'. Text must match exactly in case and
// spacing, and a Number must equal one of the two codes before any narrowing. A null gives 0,
// meaning no right.
TEST(CellReaders, RightField) {
  auto unknown = [](const std::string& v) {
    return "error: unknown enum variant \"" + v + "\" on field `right`";
  };
  run_cases({
      {"row_right", text("C"), "67"},
      {"row_right", text("CALL"), "67"},
      {"row_right", num(67), "67"},
      {"row_right", text("P"), "80"},
      {"row_right", text("PUT"), "80"},
      {"row_right", num(80), "80"},
      {"row_right", null(), "0"},
      {"row_right", text("c"), unknown("c")},
      {"row_right", text("Put"), unknown("Put")},
      {"row_right", text(" C"), unknown(" C")},
      {"row_right", num(81), unknown("81")},
      {"row_right", num(1), unknown("1")},
      {"row_right", num(4294967363), unknown("4294967363")},  // 67 + 2^32 is no right
      {"row_right", ts(kJan2Open), "error: column 0: expected Number|Text, got Timestamp"},
      {"row_right", unset(), "error: column 0: expected Number|Text, got Unset"},
  });
}

// Text is turned into milliseconds since midnight: 23:59:59 is 86399 seconds, so 86399000. The
// upper limit differs by cell kind, since the number 86400000 is accepted while the text 24:00:00
// is not. The int32 check comes before the range check, so 5000000000 reports an overflow and
// 86400001 an invalid time.
TEST(CellReaders, CalendarTimes) {
  auto invalid = [](const std::string& v) {
    return "error: invalid time text \"" + v + "\" (expected HH:MM:SS)";
  };
  run_cases({
      {"decode_calendar_time", text("09:30:00"), "34200000"},
      {"decode_calendar_time", text("9:30:00"), "34200000"},
      {"decode_calendar_time", text("16:00:00"), "57600000"},
      {"decode_calendar_time", text("23:59:59"), "86399000"},
      {"decode_calendar_time", text("24:00:00"), invalid("24:00:00")},
      {"decode_calendar_time", text("09:30"), invalid("09:30")},
      {"decode_calendar_time", text("09:30:00.5"), invalid("09:30:00.5")},
      {"decode_calendar_time", text("9:60:00"), invalid("9:60:00")},
      {"decode_calendar_time", text("09:30:00:00"), invalid("09:30:00:00")},
      {"decode_calendar_time", num(86400000), "86400000"},
      {"decode_calendar_time", num(86400001), invalid("86400001")},
      {"decode_calendar_time", num(-1), invalid("-1")},
      {"decode_calendar_time", num(5000000000),
       "error: integer overflow: int64 5000000000 does not fit i32"},
      {"decode_calendar_time", null(), "0"},
      {"decode_calendar_time", ts(kJan2Open),
       "error: column 0: expected Text|Number, got Timestamp"},
  });
}

// Separates two kinds of absence. A column index past the end of the row is an error, even for
// readers that turn a null into 0, while a column that was never found (nullopt) gives the
// default.
TEST(CellReaders, ShortRowsAndAbsentColumns) {
  const std::vector<DataValue> row{num(1), num(2), num(3)};
  for (const auto& [name, read] : readers()) {
    SCOPED_TRACE(name);
    // An empty view of the row makes column 0 itself out of range.
    EXPECT_EQ(read(Row(row).subspan(0, 0)), "error: column 0: missing cell");
  }
  EXPECT_EQ(outcome(cell::row_number(row, 5)), "error: column 5: missing cell");
  EXPECT_EQ(outcome(cell::opt_number(row, std::nullopt)), "0");
  EXPECT_EQ(outcome(cell::opt_float(row, std::nullopt)), "0.0");
  EXPECT_EQ(outcome(cell::opt_i64(row, std::nullopt)), "0");
  EXPECT_EQ(outcome(cell::row_expiration(row, std::nullopt)), "0");
  EXPECT_EQ(outcome(cell::row_right(row, std::nullopt)), "0");
  EXPECT_EQ(outcome(dual_type_columns::decode_calendar_time(row, std::nullopt)), "0");
  // A mismatch names the cell's own column.
  const std::vector<DataValue> texts{num(1), num(2), text("x")};
  // The bad cell is placed at index 2 so that a hard-coded column 0 in the message would show up.
  EXPECT_EQ(outcome(cell::row_price_f64(texts, 2)),
            "error: column 2: expected Price|Number, got Text");
}

// The pair is the open flag followed by the status code, the same values parse_calendar_days_v3
// stores in is_open and status. An early close still counts as open. Matching is case-sensitive,
// and an empty string is an unknown variant, not an absent one.
TEST(CellReaders, CalendarTypeTexts) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"open", "(1, 0)"},
      {"early_close", "(1, 1)"},
      {"full_close", "(0, 2)"},
      {"weekend", "(0, 3)"},
      {"Open", "error: unknown enum variant \"Open\" on field `calendar.type`"},
      {"holiday", "error: unknown enum variant \"holiday\" on field `calendar.type`"},
      {"", "error: unknown enum variant \"\" on field `calendar.type`"},
  };
  for (const auto& [input, expected] : cases) {
    EXPECT_EQ(outcome(dual_type_columns::calendar_type_text(input)), expected) << input;
  }
}

}  // namespace
}  // namespace quotarch::hadrim::decode
