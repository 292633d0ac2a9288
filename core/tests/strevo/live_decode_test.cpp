// Ticks and corrupt frames read over the socket from the stand-in: every kind's decoded rows
// equal the absolute rows the stand-in encoded, and the corrupt presets reach the callback as
// the dispatcher maps them.
#include <gtest/gtest.h>

#include "live_fixture.h"

namespace quotarch::strevo {
namespace {

using namespace live;

using protocol::Contract;
using vexa::types::enums::SecType;
using vexa::types::enums::StreamResponseType;
using Json = nlohmann::json;

// The scaled price of a wire value under the stand-in's price types (0, 8 or 10).
double scaled(const Json& raw, const Json& price_type) {
  const int pt = price_type.get<int>();
  const double v = raw.get<double>();
  if (pt == 0) return 0.0;
  if (pt == 8) return v / 100.0;
  EXPECT_EQ(pt, 10);
  return v;
}

template <class T>
std::vector<T> data_of(const std::vector<StrevoEvent>& evs, std::int32_t id) {
  std::vector<T> out;
  for (const auto& e : evs) {
    if (const auto* d = std::get_if<StrevoData>(&e)) {
      if (const auto* t = std::get_if<T>(d); t && t->contract && t->contract->symbol == "__pending:" + std::to_string(id)) {
        out.push_back(*t);
      }
    }
  }
  return out;
}

TEST_F(StrevoLive, SeededSequencesOfEveryKindDecodeToTheStandInsRows) {
  Sink sink;
  auto client = StrevoClient::connect(settings, sink.callback());
  ASSERT_TRUE(client) << client.error().to_string();
  ASSERT_TRUE(sink.wait_for([](const std::vector<StrevoEvent>& evs) { return !evs.empty(); }));

  // One contract id per sequence, none announced: a contract miss never drops a tick, and the
  // placeholder names the id. Trades use ids of their own, away from the bars' accumulators.
  struct Seq {
    int code;
    std::int32_t id;
    Json options;
  };
  const Seq seqs[] = {
      {21, 101, {{"seed", 1}, {"count", 40}, {"shortcut", true}}},
      {22, 102, {{"seed", 2}, {"count", 40}, {"shortcut", true}}},
      {22, 103, {{"seed", 3}, {"count", 40}, {"short_trades", true}}},
      {23, 104, {{"seed", 4}, {"count", 40}}},
      {24, 105, {{"seed", 5}, {"count", 40}, {"marker", true}}},
  };
  std::vector<Json> expected;
  std::size_t total = 0;
  for (const auto& s : seqs) {
    Json cmd = s.options;
    cmd["code"] = s.code;
    cmd["contract_id"] = s.id;
    auto r = peer->command("sequence", cmd);
    ASSERT_TRUE(r) << r.error();
    expected.push_back((*r)["rows"]);
    total += expected.back().size();
  }
  ASSERT_TRUE(sink.wait_for([&](const std::vector<StrevoEvent>& evs) {
    std::size_t n = 0;
    for (const auto& e : evs) n += std::holds_alternative<StrevoData>(e);
    return n >= total;
  }));
  const auto evs = sink.snapshot();

  const auto quotes = data_of<Quote>(evs, 101);
  const Json& q = expected[0];
  ASSERT_EQ(quotes.size(), q.size());
  for (std::size_t i = 0; i < q.size(); ++i) {
    const auto& r = q[i];
    const auto& e = quotes[i];
    EXPECT_EQ((std::vector<std::int32_t>{e.ms_of_day, e.bid_size, e.bid_exchange, e.bid_condition, e.ask_size,
                                         e.ask_exchange, e.ask_condition, e.date}),
              (std::vector<std::int32_t>{r[0], r[1], r[2], r[4], r[5], r[6], r[8], r[10]}))
        << "quote " << i;
    EXPECT_EQ(e.bid, scaled(r[3], r[9])) << i;
    EXPECT_EQ(e.ask, scaled(r[7], r[9])) << i;
  }

  const auto longs = data_of<Trade>(evs, 102);
  const Json& l = expected[1];
  ASSERT_EQ(longs.size(), l.size());
  for (std::size_t i = 0; i < l.size(); ++i) {
    const auto& r = l[i];
    const auto& e = longs[i];
    EXPECT_EQ((std::vector<std::int32_t>{e.ms_of_day, e.sequence, e.ext_condition1, e.ext_condition2,
                                         e.ext_condition3, e.ext_condition4, e.condition, e.size, e.exchange,
                                         e.condition_flags, e.price_flags, e.volume_type, e.records_back, e.date}),
              (std::vector<std::int32_t>{r[0], r[1], r[2], r[3], r[4], r[5], r[6], r[7], r[8], r[10], r[11], r[12],
                                         r[13], r[15]}))
        << "trade " << i;
    EXPECT_EQ(e.price, scaled(r[9], r[14])) << i;
  }

  const auto shorts = data_of<Trade>(evs, 103);
  const Json& s = expected[2];
  ASSERT_EQ(shorts.size(), s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    const auto& r = s[i];
    const auto& e = shorts[i];
    EXPECT_EQ((std::vector<std::int32_t>{e.ms_of_day, e.sequence, e.size, e.condition, e.exchange, e.date,
                                         e.ext_condition1, e.condition_flags, e.records_back}),
              (std::vector<std::int32_t>{r[0], r[1], r[2], r[3], r[5], r[7], 0, 0, 0}))
        << "short trade " << i;
    EXPECT_EQ(e.price, scaled(r[4], r[6])) << i;
  }

  const auto interest = data_of<OpenInterest>(evs, 104);
  const Json& o = expected[3];
  ASSERT_EQ(interest.size(), o.size());
  for (std::size_t i = 0; i < o.size(); ++i) {
    EXPECT_EQ((std::vector<std::int32_t>{interest[i].ms_of_day, interest[i].open_interest, interest[i].date}),
              (std::vector<std::int32_t>{o[i][0], o[i][1], o[i][2]}))
        << "open interest " << i;
  }

  const auto bars = data_of<Ohlcvc>(evs, 105);
  const Json& b = expected[4];
  ASSERT_EQ(bars.size(), b.size()) << "the marker row yields nothing";
  for (std::size_t i = 0; i < b.size(); ++i) {
    const auto& r = b[i];
    const auto& e = bars[i];
    EXPECT_EQ(e.ms_of_day, r[0].get<std::int32_t>()) << i;
    EXPECT_EQ((std::vector<double>{e.open, e.high, e.low, e.close}),
              (std::vector<double>{scaled(r[1], r[7]), scaled(r[2], r[7]), scaled(r[3], r[7]), scaled(r[4], r[7])}))
        << "bar " << i;
    EXPECT_EQ(e.volume, r[5].get<std::int64_t>()) << i;
    EXPECT_EQ(e.count, r[6].get<std::int64_t>()) << i;
    EXPECT_EQ(e.date, r[8].get<std::int32_t>()) << i;
  }
}

TEST_F(StrevoLive, CloseAfterCredentialsFailsTheConnect) {
  ASSERT_TRUE(peer->command("configure", {{"login", {{"mode", "close"}}}}));
  auto r = StrevoClient::connect(settings, [](const StrevoEvent&) {});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(), "STREVO error (Disconnected): connection closed during login handshake");
  auto frames = peer->command("frames");
  ASSERT_TRUE(frames);
  ASSERT_EQ(frames->size(), 1u);
  EXPECT_EQ((*frames)[0]["code"], 0) << "the credentials were sent";
}

TEST_F(StrevoLive, CorruptFramesReachTheCallbackAsTheDispatcherMapsThem) {
  Sink sink;
  auto client = StrevoClient::connect(settings, sink.callback());
  ASSERT_TRUE(client) << client.error().to_string();
  for (const char* preset : {"unknown_codes_4", "bad_contract", "short_req_response", "req_response_4",
                             "req_response_negative", "binary_error"}) {
    ASSERT_TRUE(peer->command("corrupt", {{"preset", preset}})) << preset;
  }
  ASSERT_TRUE(peer->command("send", {{"frames", {{{"code", 11}, {"payload", "6f6b"}}}}}));
  ASSERT_TRUE(sink.wait_for([](const std::vector<StrevoEvent>& evs) { return !controls<control::ServerError>(evs).empty(); }));
  const auto evs = sink.snapshot();
  // Four unknown codes are skipped by the reader; the CONNECTED after them arrives.
  EXPECT_EQ(controls<control::Connected>(evs).size(), 1u);
  EXPECT_TRUE(controls<control::UnknownFrame>(evs).empty());
  const auto errors = controls<control::Error>(evs);
  ASSERT_EQ(errors.size(), 4u);
  EXPECT_NE(errors[0].message.find("failed to parse CONTRACT message: "), std::string::npos) << errors[0].message;
  EXPECT_NE(errors[1].message.find("REQ_RESPONSE payload too short: 7 bytes, expected 8"), std::string::npos)
      << errors[1].message;
  EXPECT_NE(errors[2].message.find("unknown REQ_RESPONSE code: 4"), std::string::npos) << errors[2].message;
  EXPECT_NE(errors[3].message.find("unknown REQ_RESPONSE code: -1"), std::string::npos) << errors[3].message;
  const auto server_errors = controls<control::ServerError>(evs);
  ASSERT_EQ(server_errors.size(), 1u) << "the binary ERROR is skipped";
  EXPECT_EQ(server_errors[0].message, "ok");
  EXPECT_TRUE(controls<control::Disconnected>(evs).empty());
}

}  // namespace
}  // namespace quotarch::strevo
