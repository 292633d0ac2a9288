/*
 * Runs the table parsers on small hand-built tables and checks the records they return. Macro
 * lists of records and parsers generate the helpers, so broad tests can push every listed parser
 * through the same steps: required columns, then one table that fills every field. For those tests
 * a result is reduced to text naming the non-zero fields. The later tests pin exact values for
 * aliases, scaling, lookup order, error precedence, the calendar and option contracts.
 */
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "error/text.h"
#include "hadrim/decode/cell/decode_generated.h"
#include "hadrim/decode/dual_type_columns.h"
#include "observability/testing.h"
#include "table_builder.h"

namespace quotarch::hadrim::decode {
namespace {

using namespace testing;
using namespace cell::decode_generated;
namespace tick = vexa::types::tick;

// The names of a record's fields that are not 0.
#define NONZERO_FIELD(type, name) \
  if (r.name != 0) out.push_back(#name);
// Defines one overload per record. The record list passes in a field list, and expanding that with
// NONZERO_FIELD yields one test per field. The expansion depends on the local names r and out, and
// the resulting names follow the order of the field list.
#define NONZERO_FIELDS(Record, FIELDS)                             \
  std::vector<std::string> nonzero_fields(const tick::Record& r) { \
    std::vector<std::string> out;                                  \
    FIELDS(NONZERO_FIELD)                                          \
    return out;                                                    \
  }
VEXA_ALIGNED_TICK_RECORDS(NONZERO_FIELDS)
#undef NONZERO_FIELDS
#undef NONZERO_FIELD

std::vector<std::string> nonzero_fields(const tick::OptionContract& c) {
  // This overload is written by hand because symbol is text: it counts as filled when it is not
  // empty, not by comparison with 0.
  std::vector<std::string> out;
  if (!c.symbol.empty()) out.push_back("symbol");
  if (c.expiration != 0) out.push_back("expiration");
  if (c.strike != 0) out.push_back("strike");
  if (c.right != 0) out.push_back("right");
  return out;
}

// "rows=N" and the non-zero fields of every record, or the error text.
template <class Record>
std::string summary(const vexa::Expected<std::vector<Record>, error::DecodeError>& r) {
  // An error replaces the whole summary, since a failed decode gives no records.
  if (!r) return "error: " + r.error().to_string().str();
  std::string out = quotarch::error::cat("rows=", r->size());
  for (const auto& record : *r) {
    out += " [";
    const auto fields = nonzero_fields(record);
    // The comma is added from the second name on, so a record with no non-zero field reads "[]".
    for (std::size_t i = 0; i < fields.size(); ++i) out += (i ? "," : "") + fields[i];
    out += "]";
  }
  return out;
}

using Parser = std::function<std::string(const DataTable&)>;

// Parsers return vectors of different record types. Wrapping each in summary() gives them one
// signature, so a single map can hold them and the tests can pick one by name.
const std::map<std::string, Parser>& parsers() {
  // The lambda runs once, on the first call, so the finished map can be const.
  static const std::map<std::string, Parser> all = [] {
    std::map<std::string, Parser> m;
// The stringized parser name becomes the key, so it must be spelled the same in required_cases().
// Record is part of the list's shape and is not used here.
#define REGISTER(parser, Record) m[#parser] = [](const DataTable& t) { return summary(parser(t)); };
    QUOTARCH_HADRIM_TICK_PARSERS(REGISTER)
#undef REGISTER
    m["parse_calendar_days_v3"] = [](const DataTable& t) {
      return summary(dual_type_columns::parse_calendar_days_v3(t));
    };
    // The two v3 parsers come from dual_type_columns and are registered by hand; another one added
    // there needs a line here as well as a case in required_cases().
    m["parse_option_contracts_v3"] = [](const DataTable& t) {
      return summary(dual_type_columns::parse_option_contracts_v3(t));
    };
    return m;
  }();
  return all;
}

// RequiredColumns relies on the order of required: given rows but no headers, the error must name
// required[0]. The filled text can list more or other names than required, as one column may feed
// a differently named field.
struct RequiredCase {
  const char* parser;
  std::vector<std::string> required;  // in lookup order
  const char* filled;                 // non-zero fields when only the required columns hold 1
};

// The required columns of every parser, as the server contract states them.
const std::vector<RequiredCase>& required_cases() {
  // Three entries differ from their column names. "created" fills date, "root" fills symbol, and a
  // quote's midpoint is computed from its sides, (1 + 1) * 0.5 = 1, so it is non-zero without a
  // column. The parsers with an empty list accept rows even when no header is known.
  static const std::vector<RequiredCase> cases = {
      {"parse_price_ticks", {"ms_of_day", "price"}, "[ms_of_day,price]"},
      {"parse_interest_rate_ticks", {"created"}, "[date]"},
      {"parse_open_interest_ticks", {"ms_of_day"}, "[ms_of_day]"},
      {"parse_market_value_ticks", {"ms_of_day"}, "[ms_of_day]"},
      {"parse_index_price_at_time_ticks", {"ms_of_day", "price"}, "[ms_of_day,price]"},
      {"parse_quote_ticks", {"ms_of_day", "bid", "ask"}, "[ms_of_day,bid,ask,midpoint]"},
      {"parse_trade_ticks", {"ms_of_day", "price"}, "[ms_of_day,price]"},
      {"parse_trade_quote_ticks", {"ms_of_day", "price"}, "[ms_of_day,price]"},
      {"parse_ohlc_ticks", {"ms_of_day", "open"}, "[ms_of_day,open]"},
      {"parse_eod_ticks", {}, "[]"},
      {"parse_greeks_all_ticks", {"ms_of_day"}, "[ms_of_day]"},
      {"parse_greeks_eod_ticks", {"ms_of_day"}, "[ms_of_day]"},
      {"parse_greeks_first_order_ticks", {"ms_of_day"}, "[ms_of_day]"},
      {"parse_greeks_second_order_ticks", {"ms_of_day"}, "[ms_of_day]"},
      {"parse_greeks_third_order_ticks", {"ms_of_day"}, "[ms_of_day]"},
      {"parse_trade_greeks_all_ticks", {"ms_of_day", "price"}, "[ms_of_day,price]"},
      {"parse_trade_greeks_first_order_ticks", {"ms_of_day", "price"}, "[ms_of_day,price]"},
      {"parse_trade_greeks_second_order_ticks", {"ms_of_day", "price"}, "[ms_of_day,price]"},
      {"parse_trade_greeks_third_order_ticks", {"ms_of_day", "price"}, "[ms_of_day,price]"},
      {"parse_trade_greeks_implied_volatility_ticks", {"ms_of_day", "price"}, "[ms_of_day,price]"},
      {"parse_iv_ticks", {"ms_of_day"}, "[ms_of_day]"},
      {"parse_calendar_days_v3", {}, "[]"},
      {"parse_option_contracts_v3", {"root"}, "[symbol]"},
  };
  return cases;
}

// A plain 1 will not do for every column: "created" is read as a date, and 1 is no valid date,
// while "root" must be Text. For times and prices 1 is valid and non-zero.
DataValue one_of(const std::string& column) {
  if (column == "created") return num(20240102);
  if (column == "root") return text("SPY");
  return num(1);
}

// Equal sizes together with a hit for each case name mean that no parser is left without a case,
// provided no case name is listed twice.
TEST(TableParsers, EveryParserHasACase) {
  EXPECT_EQ(required_cases().size(), parsers().size());
  for (const auto& c : required_cases()) EXPECT_EQ(parsers().count(c.parser), 1u) << c.parser;
}

// Absence of a required column matters only when there are rows to decode. The steps below go from
// an empty table, through unknown headers, to tables holding exactly the required columns and then
// all but one of them.
TEST(TableParsers, RequiredColumns) {
  for (const auto& c : required_cases()) {
    SCOPED_TRACE(c.parser);
    const Parser& parse = parsers().at(c.parser);
    // No headers and no rows: nothing to decode, whatever is required.
    EXPECT_EQ(parse(DataTable{}), "rows=0");
    // No headers with rows: the first required column is reported, or, with none required,
    // every row decodes to an all-zero record.
    const std::string unknown = parse(empty_rows({"Ms_Of_Day", "PRICE", "x"}, 3));
    // The headers "Ms_Of_Day" and "PRICE" differ from real columns only by case. They must count
    // as unknown, so parsers without required columns still return zero records and the others
    // report their first column.
    if (c.required.empty()) {
      EXPECT_EQ(parse(empty_rows({}, 3)), "rows=3 [] [] []");
      EXPECT_EQ(unknown, "rows=3 [] [] []");
    } else {
      EXPECT_EQ(parse(empty_rows({}, 3)),
                "error: required column `" + c.required[0] +
                    "` missing from 3-row DataTable; available headers: ");
      EXPECT_EQ(unknown, "error: required column `" + c.required[0] +
                             "` missing from 3-row DataTable; available headers: "
                             "Ms_Of_Day,PRICE,x");
    }
    // Only the required columns: the row decodes with every other field 0.
    std::vector<DataValue> cells;
    // Cells are added in the order of c.required, which also serves as the header list, so the two
    // stay aligned.
    for (const auto& column : c.required) cells.push_back(one_of(column));
    EXPECT_EQ(parse(table(c.required, {cells})), std::string("rows=1 ") + c.filled);
    // Each required column on its own is reported when missing, and only with rows.
    for (std::size_t drop = 0; drop < c.required.size(); ++drop) {
      std::vector<std::string> headers = c.required;
      // The header and its cell are removed at the same index, or the remaining cells would slide
      // under the wrong columns.
      headers.erase(headers.begin() + static_cast<std::ptrdiff_t>(drop));
      std::vector<DataValue> row = cells;
      row.erase(row.begin() + static_cast<std::ptrdiff_t>(drop));
      // Without rows the same incomplete header list is not an error.
      EXPECT_EQ(parse(table(headers)), "rows=0");
      // Only the start of the message is compared, because the header list at its end changes with
      // the dropped column. The other required columns are present, so the error has to name the
      // dropped one.
      const std::string err = parse(table(headers, {row}));
      EXPECT_EQ(err.find("error: required column `" + c.required[drop] + "` missing from 1-row"),
                0u)
          << err;
    }
  }
}

// A table with one column per field of a record and one row of values that every reader of
// that field accepts.
template <class T>
DataValue filled_cell(std::string_view field) {
  // Fields with a restricted form are matched by name first: dates must be real dates and the
  // right must be a known letter. The remaining fields are chosen by type, with doubles getting
  // the Price 125 * 0.01 = 1.25. None of these values decodes to 0, which the non-zero count
  // depends on.
  if (field == "date" || field == "expiration") return num(20240102);
  if (field == "right") return text("C");
  if constexpr (std::is_same_v<T, double>) return price(125, 8);
  return num(1);
}
// The column that fills a field: the field's name, but the rate table dates its rows in
// "created".
template <class Record>
std::string column_of(std::string_view field) {
  // The rate parser requires "created", so a column named "date" would make it fail instead of
  // filling the field.
  if (std::is_same_v<Record, tick::InterestRateTick> && field == "date") return "created";
  return std::string(field);
}
// Adds a header and its cell together, which keeps them at the same index. It uses t, row and
// Record from the function that FILLED_TABLE generates.
#define FILLED_COLUMN(type, name)                \
  t.headers.push_back(column_of<Record>(#name)); \
  row.push_back(filled_cell<tick::field_type::type>(#name));
// The pointer parameter is a tag that selects the overload and is never read, so callers can pass
// a null pointer.
#define FILLED_TABLE(R, FIELDS)                             \
  [[maybe_unused]] DataTable filled_table(const tick::R*) { \
    using Record = tick::R;                                 \
    DataTable t;                                            \
    std::vector<DataValue> row;                             \
    FIELDS(FILLED_COLUMN)                                   \
    t.data_table.push_back(proto::DataValueList{row});      \
    return t;                                               \
  }
// Generates a table builder for each aligned record, whether or not a listed parser returns that
// record; maybe_unused covers those without a caller.
VEXA_ALIGNED_TICK_RECORDS(FILLED_TABLE)
#undef FILLED_TABLE
#undef FILLED_COLUMN

// Counts the fields of a record, to compare with the non-zero ones.
#define COUNT_FIELD(type, name) +1
#define FIELD_COUNT(R, FIELDS)                        \
  constexpr std::size_t field_count(const tick::R*) { \
    return 0 FIELDS(COUNT_FIELD);                     \
  }
VEXA_ALIGNED_TICK_RECORDS(FIELD_COUNT)
#undef FIELD_COUNT
#undef COUNT_FIELD

#define CHECK_FILLED(parser, Record)                                                \
  {                                                                                 \
    SCOPED_TRACE(#parser);                                                          \
    const auto r = parser(filled_table(static_cast<const tick::Record*>(nullptr))); \
    ASSERT_TRUE(r) << r.error().to_string();                                        \
    ASSERT_EQ(r->size(), 1u);                                                       \
    EXPECT_EQ(nonzero_fields((*r)[0]).size(),                                       \
              field_count(static_cast<const tick::Record*>(nullptr)));              \
  }

TEST(TableParsers, EveryFieldIsReadFromTheColumnOfItsName) {
  // Each parser gets the table built for its record, and the number of non-zero fields must equal
  // the number of fields. A field left at 0 therefore shows up, but a field fed from the wrong
  // column would not; exact values are pinned in GreeksEndOfDayInServerShape for one wide record.
  // An ASSERT failing for one parser ends the test, so later parsers are not checked in that run.
  QUOTARCH_HADRIM_TICK_PARSERS(CHECK_FILLED);
}
#undef CHECK_FILLED

// The message joins the headers with commas in table order and counts the rows.
TEST(TableParsers, MissingColumnListsTheHeaders) {
  const auto r = parse_price_ticks(
      table({"ms_of_day", "date"}, {{num(1), num(20240102)}, {num(2), num(20240102)}}));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(),
            "required column `price` missing from 2-row DataTable; available headers: "
            "ms_of_day,date");
  // Both "bid" and "ask" are missing, and the error names the one looked up first.
  EXPECT_EQ(summary(parse_quote_ticks(table({"ms_of_day"}, {{num(1)}}))),
            "error: required column `bid` missing from 1-row DataTable; available headers: "
            "ms_of_day");
  // A "date" column does not stand in for the required "created".
  EXPECT_EQ(summary(parse_interest_rate_ticks(table({"date", "rate"}, {{num(20240102), num(5)}}))),
            "error: required column `created` missing from 1-row DataTable; available headers: "
            "date,rate");
}

// "ms_of_day" and "date" can both resolve to the same timestamp column, so one cell yields the
// time of day and the calendar date.
TEST(TableParsers, OneTimestampColumnFillsTimeAndDate) {
  const auto r =
      parse_price_ticks(table({"timestamp", "price"}, {{ts(kJan2Open), price(12345, 8)}}));
  ASSERT_TRUE(r);
  ASSERT_EQ(r->size(), 1u);
  EXPECT_EQ((*r)[0].ms_of_day, kOpenMs);
  EXPECT_EQ((*r)[0].date, 20240102);
  EXPECT_EQ((*r)[0].price, 123.45);

  // An exact "ms_of_day" wins for the time; "date" still takes the timestamp.
  const auto t = parse_trade_ticks(
      table({"ms_of_day", "timestamp", "price"}, {{num(5), ts(kJul1Open), num(10)}}));
  ASSERT_TRUE(t);
  EXPECT_EQ((*t)[0].ms_of_day, 5);
  EXPECT_EQ((*t)[0].date, 20240701);

  // The trade and quote times come from separate columns. The quote is one second earlier, so its
  // time must be 1000 ms less, and a mix-up of the two columns would show.
  const auto tq = parse_trade_quote_ticks(table({"trade_timestamp", "price", "quote_timestamp"},
                                                {{ts(kJan2Open), num(1), ts(kJan2Open - 1000)}}));
  ASSERT_TRUE(tq);
  EXPECT_EQ((*tq)[0].ms_of_day, kOpenMs);
  EXPECT_EQ((*tq)[0].date, 20240102);
  EXPECT_EQ((*tq)[0].quote_ms_of_day, kOpenMs - 1000);
  // The quote side has no bid column here, so the field keeps its default.
  EXPECT_EQ((*tq)[0].bid, 0.0);

  // 525 with type 8 is 525 * 0.01 = 5.25.
  const auto rate =
      parse_interest_rate_ticks(table({"created", "rate"}, {{ts(kJan2Open), price(525, 8)}}));
  ASSERT_TRUE(rate);
  EXPECT_EQ((*rate)[0].date, 20240102);
  EXPECT_EQ((*rate)[0].rate, 5.25);
}

// The midpoint is computed from the decoded sides, not from the cells. A null bid is stored as
// 0.0, so with an ask of 2.0 the midpoint is 1.0 rather than absent. The columns are out of record
// order to show that they are found by name.
TEST(TableParsers, QuoteMidpointFromStoredSides) {
  const auto r = parse_quote_ticks(
      table({"ask", "bid", "ms_of_day"},
            {{price(2, 10), null(), num(1)}, {price(30025, 8), price(30000, 8), num(2)}}));
  ASSERT_TRUE(r);
  ASSERT_EQ(r->size(), 2u);
  EXPECT_EQ((*r)[0].bid, 0.0);
  EXPECT_EQ((*r)[0].midpoint, 1.0);
  EXPECT_EQ((*r)[1].midpoint, (300.0 + 300.25) * 0.5);
}

// One bad cell fails the whole table: the good first row below is not returned.
TEST(TableParsers, FirstFailingCellEndsTheDecode) {
  EXPECT_EQ(summary(parse_price_ticks(
                table({"ms_of_day", "price"}, {{num(1), price(100, 10)}, {num(2), text("1.5")}}))),
            "error: column 1: expected Price|Number, got Text");
  // "bid" is read before "delta" (record order), so its cell is the one found missing.
  EXPECT_EQ(
      summary(parse_greeks_all_ticks(table({"ms_of_day", "delta", "bid"}, {{num(1), num(2)}}))),
      "error: column 2: missing cell");
  // An earlier field's failure hides a later one in the same row.
  EXPECT_EQ(summary(parse_trade_ticks(
                table({"ms_of_day", "size", "price"}, {{num(1), num(3000000000), text("x")}}))),
            "error: integer overflow: int64 3000000000 does not fit i32");
}

TEST(TableParsers, ContractColumnsByExactNameOnly) {
  // "Strike" is not "strike"; the first of two "expiration" columns is read; cells past the
  // headers are ignored.
  const auto r = parse_open_interest_ticks(table(
      {"ms_of_day", "open_interest", "expiration", "Strike", "right", "expiration"},
      {{num(1), num(7), num(20240315), price(450, 10), text("P"), num(20991231), text("junk")}}));
  // The seventh cell holds text with no header above it, so success here shows that it was not
  // read.
  ASSERT_TRUE(r);
  const tick::OpenInterestTick& oi = (*r)[0];
  EXPECT_EQ(oi.open_interest, 7);
  EXPECT_EQ(oi.expiration, 20240315);
  // A contract column that is not found leaves its field at 0 without an error.
  EXPECT_EQ(oi.strike, 0.0);
  EXPECT_EQ(oi.right, 'P');
  EXPECT_EQ(oi.date, 0);
}

// The table has no rows, yet the lookups still run and trace. The absent "expiration", "strike"
// and "right" columns are missing from the expected list, because tick parsers look them up by
// exact name without an event.
TEST(TableParsers, LookupsRunInPlanOrderAndOnlyAliasLookupsTrace) {
  observability::testing::LogCapture capture;
  ASSERT_TRUE(parse_quote_ticks(table({"ms_of_day", "bid", "ask"})));
  std::vector<std::string> traced;
  for (const auto& e : capture.events()) traced.push_back(e.field("header")->value);
  EXPECT_EQ(traced,
            (std::vector<std::string>{"bid_size", "bid_exchange", "bid_condition", "ask_size",
                                      "ask_exchange", "ask_condition", "date"}));
  // A missing required column stops the lookups before any optional one.
  capture.sink().clear();
  // A row is needed here, since a missing required column is an error only for a table with rows.
  // "ms_of_day" is found silently, which leaves "bid" as the single event.
  ASSERT_FALSE(parse_quote_ticks(table({"ms_of_day"}, {{num(1)}})));
  ASSERT_EQ(capture.events().size(), 1u);
  EXPECT_EQ(capture.events()[0].field("header")->value, "bid");
}

// Volume and count scale a Price and cut it toward zero, so 12345 with type 8 becomes 123 and its
// negative -123. A Price with value 0 decodes to 0 even with type 25, while a value of 5 with that
// type fails. Plain Numbers keep their full int64 range.
TEST(TableParsers, OhlcCountsAreScaledPrices) {
  const auto r = parse_ohlc_ticks(table({"ms_of_day", "open", "volume", "count"},
                                        {{num(1), price(100, 10), price(12345, 8), price(0, 25)},
                                         {num(2), num(3), num(5000000000), price(-12345, 8)}}));
  ASSERT_TRUE(r);
  EXPECT_EQ((*r)[0].volume, 123);
  EXPECT_EQ((*r)[0].count, 0);
  EXPECT_EQ((*r)[1].volume, 5000000000);
  EXPECT_EQ((*r)[1].count, -123);
  EXPECT_EQ((*r)[1].high, 0.0);
  EXPECT_EQ(summary(parse_ohlc_ticks(
                table({"ms_of_day", "open", "volume"}, {{num(1), num(1), ts(kJan2Open)}}))),
            "error: column 2: expected Number|Price, got Timestamp");
  EXPECT_EQ(summary(parse_ohlc_ticks(
                table({"ms_of_day", "open", "volume"}, {{num(1), num(1), price(5, 25)}}))),
            "error: invalid price_type 25 (expected 0..=19)");
}

// Integer fields take a Price's raw integer and drop its scale, but price fields still apply it.
// The same cell, 12345 with type 8, is thus 12345 as volume and 123.45 as bid.
TEST(TableParsers, EndOfDayReadersTakeRawPriceValues) {
  const auto r =
      parse_eod_ticks(table({"created", "last_trade", "volume", "bid_size", "bid", "date", "count"},
                            {{ts(kJan2Open), ts(kJan2Open + 60'000), price(12345, 8), price(7, 30),
                              price(12345, 8), price(20240315, 3), ts(kJan2Open)}}));
  ASSERT_TRUE(r);
  const tick::EodTick& e = (*r)[0];
  // With no "ms_of_day" column the time comes from "created", and ms_of_day2 comes from
  // "last_trade".
  EXPECT_EQ(e.ms_of_day, kOpenMs);
  EXPECT_EQ(e.ms_of_day2, kOpenMs + 60'000);
  EXPECT_EQ(e.volume, 12345);
  EXPECT_EQ(e.bid_size, 7);
  EXPECT_EQ(e.bid, 123.45);
  EXPECT_EQ(e.date, 20240315);  // an explicit "date" column wins over "created"
  // A Timestamp in an integer column decodes to its New York time of day, even for a count.
  EXPECT_EQ(e.count, kOpenMs);
  // End-of-day dates do not accept Text, unlike the dates of the calendar.
  EXPECT_EQ(summary(parse_eod_ticks(table({"date"}, {{text("2024-03-15")}}))),
            "error: column 0: expected Number|Price|Timestamp, got Text");
  EXPECT_EQ(summary(parse_eod_ticks(table({"date"}, {{price(123, 10)}}))),
            "error: invalid date text \"123\" (expected YYYY-MM-DD or YYYYMMDD)");
}

// The server's end-of-day Greeks table: every field of the record is filled from it.
TEST(TableParsers, GreeksEndOfDayInServerShape) {
  // These names follow the 19 headers below, so they take columns 19 to 38. Their order decides
  // the values expected further down.
  const std::vector<std::string> greeks = {"delta",  "theta", "vega",  "rho",        "epsilon",
                                           "lambda", "gamma", "vanna", "charm",      "vomma",
                                           "veta",   "vera",  "speed", "zomma",      "color",
                                           "ultima", "d1",    "d2",    "dual_delta", "dual_gamma"};
  std::vector<std::string> headers = {"symbol",       "expiration", "strike",        "right",
                                      "timestamp",    "open",       "high",          "low",
                                      "close",        "volume",     "count",         "bid_size",
                                      "bid_exchange", "bid",        "bid_condition", "ask_size",
                                      "ask_exchange", "ask",        "ask_condition"};
  headers.insert(headers.end(), greeks.begin(), greeks.end());
  for (const char* h : {"implied_vol", "iv_error", "underlying_timestamp", "underlying_price"})
    headers.push_back(h);
  std::vector<DataValue> row = {text("SPY"), num(20240315), price(450000, 7), text("C"),
                                ts(kJan2Open)};
  // Integer columns as Numbers, the rest as Prices, each holding its column index.
  for (std::size_t i = row.size(); i < headers.size(); ++i) {
    // The value equals the column index, so a field read from a neighbouring column gives a wrong
    // number. For example, "ask_condition" is column 18 and must decode to 18.
    const std::string& h = headers[i];
    const auto n = static_cast<std::int32_t>(i);
    if (h == "underlying_timestamp") {
      row.push_back(ts(kJan2Open + 1000));
    } else if (h == "volume" || h == "count" || h.ends_with("_size") || h.ends_with("_exchange") ||
               h.ends_with("_condition")) {
      row.push_back(num(n));
    } else {
      // Type 10 is scale 1, so the price equals the index.
      row.push_back(price(n, 10));
    }
  }
  const auto r = parse_greeks_eod_ticks(table(headers, {row}));
  ASSERT_TRUE(r) << r.error().to_string();
  const tick::GreeksEodTick& g = (*r)[0];
  // There are 43 columns and 43 filled fields, but not one to one: "symbol" fills no field, while
  // "timestamp" fills both ms_of_day and date.
  EXPECT_EQ(nonzero_fields(g).size(), 43u);
  EXPECT_EQ(g.ms_of_day, kOpenMs);
  EXPECT_EQ(g.date, 20240102);
  EXPECT_EQ(g.expiration, 20240315);
  // 450000 with type 7 is 450000 * 0.001 = 450.
  EXPECT_EQ(g.strike, 450.0);
  EXPECT_EQ(g.right, 'C');
  EXPECT_EQ(g.volume, 9);
  EXPECT_EQ(g.ask_condition, 18);
  EXPECT_EQ(g.delta, 19.0);
  EXPECT_EQ(g.dual_gamma, 38.0);
  // The header is "implied_vol", so this value arrives through an alias.
  EXPECT_EQ(g.implied_volatility, 39.0);
  EXPECT_EQ(g.underlying_ms_of_day, kOpenMs + 1000);
  EXPECT_EQ(g.underlying_price, 42.0);

  // Index 4 is the "timestamp" column. A Number there is taken as a time of day as it stands,
  // without conversion from epoch, and does not fit int32.
  row[4] = num(kJan2Open);  // epoch milliseconds sent as a plain number
  EXPECT_EQ(summary(parse_greeks_eod_ticks(table(headers, {row}))),
            "error: integer overflow: int64 1704205800000 does not fit i32");
}

// Values use type 2, a scale of 10^-8, so 25 becomes 0.25e-6. The shorter headers reach the three
// volatility fields by alias.
TEST(TableParsers, ImpliedVolatilityAliases) {
  const auto r = parse_iv_ticks(
      table({"ms_of_day", "implied_vol", "bid_implied_vol", "ask_implied_vol", "midpoint"},
            {{num(1), price(25, 2), price(24, 2), price(26, 2), price(105, 8)}}));
  ASSERT_TRUE(r);
  EXPECT_EQ((*r)[0].implied_volatility, 0.25e-6);
  EXPECT_EQ((*r)[0].bid_implied_volatility, 0.24e-6);
  EXPECT_EQ((*r)[0].ask_implied_volatility, 0.26e-6);
  // Here the midpoint is read from its own column; bid stays 0.0, so it is not derived from the
  // sides as it is for quotes.
  EXPECT_EQ((*r)[0].midpoint, 1.05);
  EXPECT_EQ((*r)[0].bid, 0.0);
  const auto both = parse_iv_ticks(
      table({"ms_of_day", "implied_vol", "implied_volatility"}, {{num(1), num(1), num(2)}}));
  ASSERT_TRUE(both);
  // The exact header is last in the table and still wins over the alias, giving 2 and not 1.
  EXPECT_EQ((*both)[0].implied_volatility, 2.0);
}

// The headers are shuffled to show lookup by name. Times may be text or milliseconds, as 46800000
// is 13:00, and dates may be text, a number or a timestamp.
TEST(CalendarDays, TypesTimesAndExactColumns) {
  const auto r = dual_type_columns::parse_calendar_days_v3(
      table({"close", "open", "type", "date"},
            {{text("16:00:00"), text("09:30:00"), text("open"), text("2024-01-02")},
             {num(46800000), text("9:30:00"), text("early_close"), num(20241129)},
             {null(), null(), text("full_close"), num(20241225)},
             {null(), null(), null(), ts(kJan2Open)}}));
  ASSERT_TRUE(r);
  ASSERT_EQ(r->size(), 4u);
  const auto& open = (*r)[0];
  EXPECT_EQ(open.date, 20240102);
  EXPECT_EQ(open.is_open, 1);
  EXPECT_EQ(open.status, 0);
  EXPECT_EQ(open.open_time, kOpenMs);
  EXPECT_EQ(open.close_time, 57600000);
  EXPECT_EQ((*r)[1].status, 1);
  EXPECT_EQ((*r)[1].close_time, 46800000);
  EXPECT_EQ((*r)[2].is_open, 0);
  EXPECT_EQ((*r)[2].status, 2);
  EXPECT_EQ((*r)[3].date, 20240102);
  // A null type gives is_open 0 and status 0, which no type word produces: "open" has the flag set
  // and the closed kinds have status 2 or 3.
  EXPECT_EQ((*r)[3].is_open, 0);

  // The calendar has no aliases: a "timestamp" column is not its date.
  EXPECT_EQ(summary(dual_type_columns::parse_calendar_days_v3(
                table({"timestamp", "type"}, {{ts(kJan2Open), text("weekend")}}))),
            "rows=1 [status]");
  EXPECT_EQ(
      summary(dual_type_columns::parse_calendar_days_v3(table({"type"}, {{text("holiday")}}))),
      "error: unknown enum variant \"holiday\" on field `calendar.type`");
  // The type column takes Text only, so a Number is a mismatch rather than a status code.
  EXPECT_EQ(summary(dual_type_columns::parse_calendar_days_v3(table({"type"}, {{num(1)}}))),
            "error: column 0: expected Text, got Number");
}

// A table headed "symbol" serves the required "root" through the alias. The text is kept as sent,
// including the trailing space in "SPXW ", and a null symbol becomes an empty string instead of an
// error.
TEST(OptionContracts, RootOrSymbolAndContractColumns) {
  const auto r = dual_type_columns::parse_option_contracts_v3(
      table({"symbol", "expiration", "strike", "right"},
            {{text("SPXW "), text("2024-03-15"), price(4500000, 7), text("CALL")},
             {null(), num(20240315), num(450), num(80)}}));
  ASSERT_TRUE(r);
  ASSERT_EQ(r->size(), 2u);
  EXPECT_EQ((*r)[0].symbol, "SPXW ");
  EXPECT_EQ((*r)[0].expiration, 20240315);
  // 4500000 with type 7 is 4500000 * 0.001 = 4500.
  EXPECT_EQ((*r)[0].strike, 4500.0);
  EXPECT_EQ((*r)[0].right, 'C');
  EXPECT_EQ((*r)[1].symbol, "");
  // The number 80 is the character code of 'P', so a numeric right decodes like the text form.
  EXPECT_EQ((*r)[1].right, 'P');
  EXPECT_EQ(summary(dual_type_columns::parse_option_contracts_v3(table({"root"}, {{num(1)}}))),
            "error: column 0: expected Text, got Number");

  // Unlike the tick tables, the contract columns are looked up with aliases and trace events.
  observability::testing::LogCapture capture;
  EXPECT_EQ(summary(dual_type_columns::parse_option_contracts_v3(table({"root"}, {{text("A")}}))),
            "rows=1 [symbol]");
  std::vector<std::string> traced;
  for (const auto& e : capture.events()) traced.push_back(e.field("header")->value);
  // "root" is found, so it leaves no event; the three optional columns are traced in lookup order.
  EXPECT_EQ(traced, (std::vector<std::string>{"expiration", "strike", "right"}));
}

}  // namespace
}  // namespace quotarch::hadrim::decode
