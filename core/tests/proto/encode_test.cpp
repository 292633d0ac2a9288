// Request encoding: the exact bytes of the shared messages and of the parameter layouts, the
// presence rules, the exact length, and the one encode error.

#include <gtest/gtest.h>

#include <limits>
#include <set>

#include "proto/beta_endpoints.h"

namespace quotarch::proto {
namespace {

template <Message M>
std::string enc(const M& m) {
  auto v = encode_to_vector(m);
  return {v.begin(), v.end()};
}

std::string s(std::string_view v) {
  return std::string(v);
}
std::string s(const char* p, std::size_t n) {
  return std::string(p, n);
}  // with NUL bytes

ContractSpec contract(std::string symbol, std::string expiration, std::string strike = "*",
                      std::string right = "both") {
  return {std::move(symbol), std::move(expiration), std::move(strike), std::move(right)};
}

const std::string kSession = "0123456789abcdef0123456789abcdef0123";  // 36 bytes

TEST(RequestEncoding, QueryInfoFields) {
  QueryInfo q;
  q.metadata = {{"client", "terminal"}};
  EXPECT_EQ(enc(q), s("\x12\x12\x0a\x06") + "client" + "\x12\x08" + "terminal");

  q = {};
  q.client_version = "11.0.1";
  EXPECT_EQ(enc(q), s("\x2a\x06") + "11.0.1");

  q = {};
  q.session = QuerySession{kSession};
  EXPECT_EQ(enc(q), s("\x0a\x26\x0a\x24") + kSession);
  q.session = QuerySession{};  // a set session with an empty id is still written
  EXPECT_EQ(enc(q), s("\x0a\x00", 2));

  q = {};
  q.client_type = "";  // plain: left out
  EXPECT_EQ(enc(q), "");
  q.metadata = {{"", "v"}};  // an empty key writes no field 1 in the entry
  EXPECT_EQ(enc(q), s("\x12\x03\x12\x01") + "v");
  q.metadata = {{"", ""}};
  EXPECT_EQ(enc(q), s("\x12\x00", 2));
}

TEST(RequestEncoding, WholeRequestPutsQueryInfoFirstAndEmptyParamsLast) {
  CalendarOpenTodayRequest r;
  QueryInfo& q = r.query_info.emplace();
  q.session = QuerySession{kSession};
  q.metadata = {{"client", "terminal"}};
  q.client_type = "python";
  q.client_version = "11.0.1";
  r.params.emplace();
  const std::string info = s("\x0a\x26\x0a\x24") + kSession + "\x12\x12\x0a\x06" + "client" +
                           "\x12\x08" + "terminal" + "\x1a\x06" + "python" + "\x2a\x06" + "11.0.1";
  ASSERT_EQ(info.size(), 76u);
  EXPECT_EQ(enc(r), s("\x0a\x4c") + info + s("\x12\x00", 2));
  EXPECT_EQ(encoded_len(r), 2 + 76 + 2u);

  StockListSymbolsRequest none;  // neither field set: nothing at all
  EXPECT_EQ(enc(none), "");
}

TEST(RequestEncoding, ContractSpecPresence) {
  ContractSpec c;
  c.strike = "";
  EXPECT_EQ(enc(c), s("\x1a\x00", 2));
  EXPECT_EQ(enc(contract("AAPL", "20250117")), s("\x0a\x04") + "AAPL" + "\x12\x08" + "20250117" +
                                                   "\x1a\x01" + "*" + "\x22\x04" + "both");
}

// The byte sequences the protocol fixes for parameter messages.
TEST(RequestEncoding, OptionParameterVectors) {
  const std::string spy = s("\x0a\x11\x0a\x03") + "SPY" + "\x12\x01*\x1a\x01*\x22\x04" + "both";
  OptionSnapshotQuoteRequestQuery snap;
  snap.contract = contract("SPY", "*");
  EXPECT_EQ(enc(snap), spy);
  EXPECT_EQ(spy.size(), 19u);

  OptionSnapshotGreeksAllRequestQuery greeks;
  greeks.contract = contract("SPY", "*");
  greeks.rate_type = "sofr";
  greeks.version = "latest";
  greeks.use_market_value = false;
  const std::string g = enc(greeks);
  EXPECT_EQ(g, spy + "\x22\x04" + "sofr" + "\x3a\x06" + "latest" + s("\x58\x00", 2));
  EXPECT_EQ(g.size(), 35u);

  OptionSnapshotTradeRequestQuery trade;
  trade.contract = contract("AAPL", "20250117");
  trade.strike_range = 5;
  const std::string t = enc(trade);
  EXPECT_EQ(t.size(), 29u);
  EXPECT_EQ(t.substr(0, 2), "\x0a\x19");
  EXPECT_EQ(t.substr(27), "\x18\x05");

  OptionListContractsRequestQuery list;
  list.request_type = "trade";
  list.symbol = {"AAPL"};
  list.date = "20250117";
  const std::string l = s("\x0a\x05") + "trade" + "\x12\x04" + "AAPL" + "\x1a\x08" + "20250117";
  EXPECT_EQ(enc(list), l);
  EXPECT_EQ(l.size(), 23u);
  list.max_dte = 30;
  EXPECT_EQ(enc(list), l + "\x20\x1e");
  list.symbol = {"AAPL,SPY"};  // one element, even with a comma in it
  EXPECT_EQ(enc(list).substr(7, 10), s("\x12\x08") + "AAPL,SPY");

  OptionListExpirationsRequest exp;
  exp.params.emplace().symbol = {"SPY"};
  EXPECT_EQ(enc(exp), s("\x12\x05\x0a\x03") + "SPY");

  OptionHistoryGreeksAllRequestQuery hg;
  hg.annual_dividend = 0.5;
  hg.start_time = "";
  EXPECT_EQ(enc(hg), s("\x22\x00", 2) + s("\x39\x00\x00\x00\x00\x00\x00\xe0\x3f", 9));
  hg = {};
  hg.interval = "";  // an interval whose normal form is empty is left out
  EXPECT_EQ(enc(hg), "");

  OptionHistoryTradeGreeksAllRequestQuery tg;
  tg.max_dte = 30;
  tg.strike_range = -1;
  EXPECT_EQ(enc(tg), s("\x50\x1e\x58\xff\xff\xff\xff\xff\xff\xff\xff\xff\x01"));

  OptionHistoryTradeQuoteRequestQuery tq;
  tq.exclusive = true;
  EXPECT_EQ(enc(tq), "\x30\x01");
  tq.exclusive = false;
  EXPECT_EQ(enc(tq), s("\x30\x00", 2));

  OptionHistoryGreeksEodRequestQuery eod;
  eod.underlyer_use_nbbo = false;
  EXPECT_EQ(enc(eod), s("\x48\x00", 2));
  eod.underlyer_use_nbbo = true;
  EXPECT_EQ(enc(eod), "\x48\x01");

  // The interval's field differs between layouts.
  OptionHistoryOhlcRequestQuery ohlc;
  ohlc.interval = "1m";
  EXPECT_EQ(enc(ohlc), s("\x22\x02") + "1m");
  OptionHistoryQuoteRequestQuery quote;
  quote.interval = "1m";
  EXPECT_EQ(enc(quote), s("\x32\x02") + "1m");
}

TEST(RequestEncoding, StockIndexCalendarParameterVectors) {
  StockHistoryOhlcRequestQuery ohlc;
  ohlc.symbol = "AAPL";
  ohlc.date = "20240102";
  ohlc.interval = "1s";
  ohlc.start_time = "09:30:00";
  ohlc.end_time = "16:00:00";
  ohlc.venue = "nqb";
  EXPECT_EQ(enc(ohlc), s("\x0a\x04") + "AAPL" + "\x12\x08" + "20240102" + "\x1a\x02" + "1s" +
                           "\x22\x08" + "09:30:00" + "\x2a\x08" + "16:00:00" + "\x32\x03" + "nqb");
  // stock_history_ohlc_range: no date, always the range.
  ohlc.date.reset();
  ohlc.start_date = "20240102";
  ohlc.end_date = "20240105";
  const std::string range = enc(ohlc);
  EXPECT_EQ(range.find('\x12'), std::string::npos);
  EXPECT_NE(range.find(s("\x3a\x08") + "20240102"), std::string::npos);
  EXPECT_NE(range.find(s("\x42\x08") + "20240105"), std::string::npos);
  ohlc = {};
  ohlc.venue = "";
  EXPECT_EQ(enc(ohlc), s("\x32\x00", 2));

  StockHistoryTradeQuoteRequestQuery tq;
  tq.exclusive = true;
  EXPECT_EQ(enc(tq), "\x28\x01");

  StockSnapshotQuoteRequestQuery snap;
  snap.symbols = {"AAPL", "SPY"};
  snap.venue = "nqb";
  EXPECT_EQ(enc(snap), s("\x0a\x04") + "AAPL" + "\x0a\x03" + "SPY" + "\x12\x03" + "nqb");
  EXPECT_EQ(enc(snap).size(), 16u);
  IndexSnapshotPriceRequestQuery isnap;
  isnap.symbols = {"SPX", "SPX", ""};  // order, duplicates and empty elements kept
  EXPECT_EQ(enc(isnap), s("\x0a\x03") + "SPX" + "\x0a\x03" + "SPX" + s("\x0a\x00", 2));

  StockHistoryEodRequestQuery eod;
  eod.symbol = "AAPL";
  eod.start_date = "20240102";
  eod.end_date = "20240131";
  const std::string e = s("\x0a\x04") + "AAPL" + "\x12\x08" + "20240102" + "\x1a\x08" + "20240131";
  EXPECT_EQ(enc(eod), e);

  IndexHistoryPriceRequestQuery price;
  price.date = "20240102";
  price.symbol = "SPX";
  price.start_time = "09:30:00";
  price.end_time = "16:00:00";
  price.interval = "1m";
  EXPECT_EQ(enc(price), s("\x0a\x08") + "20240102" + "\x12\x03" + "SPX" + "\x1a\x08" + "09:30:00" +
                            "\x22\x08" + "16:00:00" + "\x2a\x02" + "1m");

  IndexListDatesRequestQuery idates;
  idates.symbol = {"SPX"};
  EXPECT_EQ(enc(idates), s("\x0a\x03") + "SPX");
  StockListDatesRequestQuery sdates;
  sdates.request_type = "trade";
  sdates.symbol = {"AAPL"};
  EXPECT_EQ(enc(sdates), s("\x0a\x05") + "trade" + "\x12\x04" + "AAPL");

  CalendarYearRequestQuery year;
  year.year = "2024";
  EXPECT_EQ(enc(year), s("\x0a\x04") + "2024");

  for (auto bytes : {enc(CalendarOpenTodayRequest{.params = CalendarOpenTodayRequestQuery{}}),
                     enc(StockListSymbolsRequest{.params = StockListSymbolsRequestQuery{}}),
                     enc(IndexListSymbolsRequest{.params = IndexListSymbolsRequestQuery{}}),
                     enc(OptionListSymbolsRequest{.params = OptionListSymbolsRequestQuery{}})}) {
    EXPECT_EQ(bytes, s("\x12\x00", 2));
  }
}

// Sets every field of a message (recursively) to a value; `long_texts` makes texts longer than
// 127 bytes so that lengths take two-byte varints.
struct Filler {
  bool long_texts;
  std::string text(std::string_view name) const {
    std::string t(name);
    return long_texts ? t + std::string(200, 'x') : t;
  }
  void set(std::string& v, std::string_view name) const { v = text(name); }
  void set(std::optional<std::string>& v, std::string_view name) const { v = text(name); }
  void set(std::vector<std::string>& v, std::string_view name) const {
    v = {text(name), "", text(name)};
  }
  void set(std::optional<std::int32_t>& v, std::string_view) const {
    v = long_texts ? std::numeric_limits<std::int32_t>::min() : 7;
  }
  void set(std::optional<double>& v, std::string_view) const { v = -0.25; }
  void set(std::optional<bool>& v, std::string_view) const { v = long_texts; }
  void set(StringMap& v, std::string_view name) const { v = {{text(name), "v"}, {"", ""}}; }
  template <Message M>
  void set(std::optional<M>& v, std::string_view) const {
    fill(v.emplace());
  }
  template <Message M>
  void fill(M& m) const {
    std::apply([&](const auto&... f) { (set(m.*(f.member), f.name), ...); }, M::fields());
  }
};

template <class Req>
void expect_exact_length(std::string_view method) {
  for (int variant = 0; variant < 3; ++variant) {
    Req r;
    if (variant > 0) Filler{variant == 2}.fill(r);
    std::vector<std::uint8_t> buf(5, 0);  // as the framing leaves it: room for the header first
    VectorSink sink(buf);
    ASSERT_TRUE(encode(r, sink)) << method;
    EXPECT_EQ(buf.size() - 5, encoded_len(r)) << method << " variant " << variant;
  }
}

TEST(RequestEncoding, EncodedLenIsTheNumberOfBytesWrittenForEveryRequestType) {
  std::size_t methods = 0;
#define QUOTARCH_CHECK_LEN(Method, RequestT, Params, Layout) \
  expect_exact_length<RequestT>(#Method);                    \
  ++methods;
  QUOTARCH_BETA_METHODS(QUOTARCH_CHECK_LEN)
#undef QUOTARCH_CHECK_LEN
  EXPECT_EQ(methods, beta_kestrium::kMethodCount);
}

TEST(RequestEncoding, InsufficientCapacityWritesNothingAndSaysWhy) {
  OptionListExpirationsRequest r;
  r.params.emplace().symbol = {"SPY"};
  std::vector<std::uint8_t> mem(6, 0xAA);
  SpanSink sink{std::span<std::uint8_t>(mem)};
  auto res = encode(r, sink);
  ASSERT_FALSE(res);
  EXPECT_EQ(res.error(), (EncodeError{7, 6}));
  EXPECT_EQ(res.error().to_string(),
            "failed to encode Protobuf message; insufficient buffer capacity (required: 7, "
            "remaining: 6)");
  EXPECT_EQ(sink.size(), 0u);
  EXPECT_EQ(mem, std::vector<std::uint8_t>(6, 0xAA));

  std::vector<std::uint8_t> grow;
  VectorSink vs(grow);
  EXPECT_EQ(vs.remaining(), static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()));
}

TEST(EndpointTable, PathsFollowTheMethodNames) {
  std::set<std::string_view> paths;
  for (const auto& e : beta_kestrium::kEndpoints) {
    EXPECT_TRUE(e.path.starts_with("/BetaEndpoints.BetaKestrium/Get")) << e.name;
    EXPECT_TRUE(e.path.ends_with(e.method)) << e.name;
    EXPECT_EQ(e.request_type, std::string(e.method.substr(3)) + "Request");
    EXPECT_EQ(e.params_type, std::string(e.method.substr(3)) + "RequestQuery");
    paths.insert(e.path);
  }
  EXPECT_EQ(beta_kestrium::kEndpoints.size(), 61u);
  EXPECT_EQ(paths.size(), 60u);  // only stock_history_ohlc_range shares a method
  const auto* range = beta_kestrium::find_endpoint("stock_history_ohlc_range");
  ASSERT_NE(range, nullptr);
  EXPECT_EQ(range->path, "/BetaEndpoints.BetaKestrium/GetStockHistoryOhlc");
  EXPECT_EQ(range->request_type, "StockHistoryOhlcRequest");
  EXPECT_EQ(beta_kestrium::find_endpoint("option_history_greeks_implied_volatility")->path,
            "/BetaEndpoints.BetaKestrium/GetOptionHistoryGreeksImpliedVolatility");
  EXPECT_EQ(beta_kestrium::find_endpoint("nope"), nullptr);
}

}  // namespace
}  // namespace quotarch::proto
