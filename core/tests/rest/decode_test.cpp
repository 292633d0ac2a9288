// The four CSV decoders and the REST builders' queries.

#include <gtest/gtest.h>

#include <string>

#include "rest/rest_endpoints_generated.h"
#include "runtime/task.h"
#include "support/python_peer.h"

namespace quotarch::rest::client {
namespace {

// Takes the message alone, without the kind prefix that to_string would add. The error must
// convert to the Transport kind, since the pointer is not checked.
std::string converted(const RestError& e) {
  return Error::from(e).get_if<Error::Transport>()->message.str();
}

TEST(RestDecode, HeaderOnlyIsEmptyAndRowsNeedMsOfDayThenDate) {
  EXPECT_EQ(decode_quote_csv("ms_of_day,date,bid,ask\n\n")->size(), 0u);
  // A header needs no line feed after it, unlike a data row, and timestamp satisfies the need for
  // ms_of_day.
  EXPECT_EQ(decode_iv_csv("timestamp,date")->size(), 0u);
  auto no_ms = decode_quote_csv("date,bid\n20240102,1\n");
  ASSERT_FALSE(no_ms);
  EXPECT_EQ(converted(no_ms.error()),
            "REST CSV header missing column \"ms_of_day\" (available: date,bid)");
  auto no_date = decode_trade_quote_csv("ms_of_day,bid\n1,1\n");
  ASSERT_FALSE(no_date);
  EXPECT_EQ(converted(no_date.error()),
            "REST CSV header missing column \"date\" (available: ms_of_day,bid)");
}

// A 200 answer whose one line is not a CSV header is the terminal saying something else (an
// error, a login page): it must fail, not pass as an empty result.
TEST(RestDecode, AnAnswerWithoutTheRequiredHeaderFailsWithOrWithoutRows) {
  struct Case {
    std::string_view body;
    std::string_view message;
  };
  // Each text is read as a header line, split at commas and trimmed. The JSON text has no comma,
  // so it becomes a single column name. The last case has ms_of_day and therefore fails on date,
  // the second column checked.
  const Case cases[] = {
      {"{\"error\":\"No data for the request\"}",
       "REST CSV header missing column \"ms_of_day\" (available: {\"error\":\"No data for the "
       "request\"})"},
      {"Not logged in\r\n", "REST CSV header missing column \"ms_of_day\" (available: Not logged in)"},
      {"bid,ask\n\n", "REST CSV header missing column \"ms_of_day\" (available: bid,ask)"},
      {"ms_of_day,bid\n", "REST CSV header missing column \"date\" (available: ms_of_day,bid)"},
  };
  for (const Case& c : cases) {
    auto quote = decode_quote_csv(c.body);
    ASSERT_FALSE(quote) << c.body;
    EXPECT_EQ(converted(quote.error()), c.message);
    auto trade_quote = decode_trade_quote_csv(c.body);
    auto first = decode_greeks_first_order_csv(c.body);
    auto iv = decode_iv_csv(c.body);
    // One decoder that accepts the body is enough to fail here.
    ASSERT_FALSE(trade_quote || first || iv) << c.body;
    EXPECT_EQ(converted(iv.error()), c.message);
  }
}

// A body that ended early (a close-delimited answer, a length that counts the cut body) or a
// row that lost cells is refused at that row, never read as zeros.
TEST(RestDecode, ACutOrShortRowIsAnErrorNamingTheRow) {
  const std::string head = "ms_of_day,date,bid,ask,bid_size,ask_size\n";
  // Six cells for the six columns of the header, closed by a line feed: a complete row that
  // becomes row 0 in the cases below.
  const std::string whole = "34200000,20240102,5.25,5.5,10,20\n";
  struct Case {
    std::string body;
    std::string message;
  };
  const std::string cut = "REST CSV decode at row 1: the last row ends without a line feed (the body "
                          "was cut)";
  // The cell count is checked before the final line feed: "34200004,2024" lacks both and is
  // reported for its 2 cells. A row with all six cells can still be cut inside the last one, where
  // 2 may be the start of 20, and only the missing line feed reveals that. A lone CR does not
  // replace it.
  const Case cases[] = {
      {head + whole + "34200004,2024", "REST CSV decode at row 1: row has 2 cells, the header has 6"},
      {head + whole + "34200004,20240102,5.25,5", "REST CSV decode at row 1: row has 4 cells, the header has 6"},
      {head + whole + "34200004,20240102,5.25,5.5,10,2", cut},
      {head + whole + "34200004,20240102,5.25,5.5,10,2\r", cut},
      {head + whole + "34200004,20240102,5.25,5.5,", "REST CSV decode at row 1: row has 5 cells, the header has 6"},
      {head + whole + "1,2,3\n" + whole, "REST CSV decode at row 1: row has 3 cells, the header has 6"},
  };
  for (const Case& c : cases) {
    auto r = decode_quote_csv(c.body);
    ASSERT_FALSE(r) << c.body;
    EXPECT_EQ(converted(r.error()), c.message) << c.body;
  }
  // Whole rows: with a line feed, or trailing blank lines; empty cells still read as zero, and a
  // column the header does not name is absent from every row.
  for (const std::string& body : {head + whole + whole, head + whole + whole + "\n \r\n",
                                  head + whole + "34200004,20240102,,,,\n"}) {
    auto r = decode_quote_csv(body);
    ASSERT_TRUE(r) << converted(r.error());
    EXPECT_EQ(r->size(), 2u);
  }
  // Width is measured against the header of the same body, so two cells under two columns make a
  // whole row, and the unnamed ask reads as zero.
  auto fewer_columns = decode_quote_csv("ms_of_day,date\n1,2\n");
  ASSERT_TRUE(fewer_columns);
  EXPECT_EQ((*fewer_columns)[0].ask, 0.0);
}

// An answer with a huge header quotes at most 4,096 characters of it.
TEST(RestDecode, AMissingColumnQuotesAtMostFourKibOfTheHeader) {
  std::string header;
  // Each name with its comma takes at least five characters, so the header exceeds 500,000
  // characters, far beyond the limit on the quoted part.
  for (int i = 0; i < 100000; ++i) header += "col" + std::to_string(i) + ",";
  header += "x\n";
  auto r = decode_quote_csv(header);
  ASSERT_FALSE(r);
  const std::string text = converted(r.error());
  const std::string prefix = "REST CSV header missing column \"ms_of_day\" (available: ";
  // Searching backwards from position 0 can match only at the start, which makes this a prefix
  // test.
  ASSERT_EQ(text.rfind(prefix, 0), 0u);
  // The one extra character is the closing parenthesis. It follows the cut list directly, with no
  // mark to show that something was left out.
  EXPECT_EQ(text.size(), prefix.size() + 4096 + 1);
  EXPECT_EQ(text.substr(prefix.size(), 10), "col0,col1,");
}

TEST(RestDecode, QuoteFieldsMidpointAndZeroContract) {
  auto r = decode_quote_csv(
      "ms_of_day,date,bid,ask,bid_size,ask_condition,expiration,strike,right\n"
      "34200000,20240102,1.5,,7,-3,20240119,480,C\n");
  ASSERT_TRUE(r) << converted(r.error());
  ASSERT_EQ(r->size(), 1u);
  const QuoteTick& q = (*r)[0];
  EXPECT_EQ(q.ms_of_day, 34200000);
  EXPECT_EQ(q.date, 20240102);
  EXPECT_EQ(q.bid, 1.5);
  EXPECT_EQ(q.ask, 0.0);
  // Computed from the two sides, with the empty ask counted as zero: (1.5 + 0) / 2 = 0.75.
  EXPECT_EQ(q.midpoint, 0.75);
  EXPECT_EQ(q.bid_size, 7);
  EXPECT_EQ(q.ask_condition, -3);
  // The body names expiration, strike and right with real values, yet the decoder leaves the
  // contract fields of the tick at zero.
  EXPECT_EQ(q.expiration, 0);
  EXPECT_EQ(q.strike, 0.0);
  EXPECT_EQ(q.right, 0);
}

TEST(RestDecode, TradeQuoteCopiesMsOfDayAndStopsAtTheFirstBadCell) {
  // No ms_of_day column here: timestamp stands in for it and the value is copied to
  // quote_ms_of_day. Row 1 has empty price and size cells, which are accepted.
  auto r = decode_trade_quote_csv("timestamp,date,price,size\n5,20240102,2.25,3\n6,20240103,,\n");
  ASSERT_TRUE(r) << converted(r.error());
  ASSERT_EQ(r->size(), 2u);
  EXPECT_EQ((*r)[0].ms_of_day, 5);
  EXPECT_EQ((*r)[0].quote_ms_of_day, 5);
  EXPECT_EQ((*r)[1].quote_ms_of_day, 6);
  EXPECT_EQ((*r)[0].date, 20240102);
  EXPECT_EQ((*r)[0].price, 2.25);
  EXPECT_EQ((*r)[0].size, 3);
  // Row 0 is good but is not returned: one bad row fails the whole decode. An empty date is an
  // error, whereas empty optional cells read as zero.
  auto bad = decode_trade_quote_csv("ms_of_day,date,size\n1,2,3\n1,,4\n");
  ASSERT_FALSE(bad);
  EXPECT_EQ(converted(bad.error()),
            "REST CSV decode at row 1: column date: expected i32, got \"\": cannot parse integer "
            "from empty string");
}

TEST(RestDecode, VolatilityNamesPreferredDifferently) {
  // Every doubled quantity gets a different value under each of its names, so the decoded number
  // tells which column was read.
  const std::string both =
      "ms_of_day,date,implied_vol,implied_volatility,bid_implied_vol,bid_implied_volatility,"
      "underlying_timestamp,underlying_ms_of_day,midpoint\n"
      "1,2,0.1,0.2,0.3,0.4,5,6,1.25\n";
  auto iv = decode_iv_csv(both);
  auto first = decode_greeks_first_order_csv(both);
  ASSERT_TRUE(iv && first);
  // The IV decoder takes the short names first: implied_vol gives 0.1, bid_implied_vol 0.3 and
  // underlying_timestamp 5.
  EXPECT_EQ((*iv)[0].implied_volatility, 0.1);
  EXPECT_EQ((*iv)[0].bid_implied_volatility, 0.3);
  EXPECT_EQ((*iv)[0].underlying_ms_of_day, 5);
  EXPECT_EQ((*iv)[0].midpoint, 1.25);  // read, not computed
  // The first-order decoder prefers the long names in the same body: implied_volatility gives 0.2
  // and underlying_ms_of_day 6.
  EXPECT_EQ((*first)[0].implied_volatility, 0.2);
  EXPECT_EQ((*first)[0].underlying_ms_of_day, 6);
  // Only one form present: each decoder finds it.
  auto iv_long = decode_iv_csv("ms_of_day,date,implied_volatility\n1,2,0.5\n");
  auto first_short = decode_greeks_first_order_csv("ms_of_day,date,implied_vol\n1,2,0.5\n");
  EXPECT_EQ((*iv_long)[0].implied_volatility, 0.5);
  EXPECT_EQ((*first_short)[0].implied_volatility, 0.5);
}

// Asks only whether the call compiles, on an rvalue as in the chained calls on a temporary builder
// below.
template <class B>
concept HasInterval = requires(B b) { std::move(b).interval("1m"); };
static_assert(HasInterval<endpoints::OptionHistoryQuoteRestBuilder>);
static_assert(HasInterval<endpoints::OptionHistoryGreeksIvRestBuilder>);
// Trade quotes take no interval. Giving that builder the method would stop the build here, before
// a test runs.
static_assert(!HasInterval<endpoints::OptionHistoryTradeQuoteRestBuilder>);

TEST(RestDecode, BuildersSendTheirPairsInOrder) {
  auto peer = tests::support::PythonPeer::start({.script = "rest/server.py"});
  ASSERT_TRUE(peer) << peer.error();
  auto c = RestClient::create("http://127.0.0.1:" + std::to_string((*peer)->port()));
  ASSERT_TRUE(c);
  auto plain = runtime::block_on(c->option_history_quote("SPY", "20240119", "20240102").execute());
  // Two layers have to hold before the ticks can be read: the outer one from driving the
  // coroutine, the inner one from the request and its decoding.
  ASSERT_TRUE(plain && *plain);
  EXPECT_EQ((*plain)->size(), 3u);
  auto set = runtime::block_on(c->option_history_quote("SPY", "20240119", "20240102")
                                   .strike("*")
                                   .interval("1m")
                                   .execute());
  ASSERT_TRUE(set && *set);
  auto trade = runtime::block_on(c->option_history_trade_quote("SPY", "20240119", "20240102")
                                     .end_date("20240103")
                                     .right("C")
                                     .execute());
  ASSERT_TRUE(trade && *trade);
  EXPECT_EQ((*trade)->size(), 3u);
  // The peer returns the targets it received in order of arrival, one for each of the three calls
  // above.
  auto targets = (*peer)->command("requests");
  ASSERT_TRUE(targets);
  // Without end_date the start date is sent for it. Setting it replaces the value in place instead
  // of adding a second pair. The other optional pairs go between end_date and format, which stays
  // last, and the asterisk is sent unescaped.
  EXPECT_EQ(*targets, nlohmann::json::array(
                          {"/v3/option/history/quote?symbol=SPY&expiration=20240119&start_date="
                           "20240102&end_date=20240102&format=csv",
                           "/v3/option/history/quote?symbol=SPY&expiration=20240119&start_date="
                           "20240102&end_date=20240102&strike=*&interval=1m&format=csv",
                           "/v3/option/history/trade_quote?symbol=SPY&expiration=20240119&start_"
                           "date=20240102&end_date=20240103&right=C&format=csv"}));
}

}  // namespace
}  // namespace quotarch::rest::client
