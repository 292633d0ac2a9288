// The four option-history requests that follow the fallback policy, against the login, historical
// and REST stand-ins: the gRPC path under Disabled (no REST client, no routing event, the
// builder's bytes with the start date as the date), the REST path under RestAlways (the exact
// query, the routing event, one shared REST client), the permits it shares with the gRPC
// requests, and what a failed or dropped REST call gives back.

#include <gtest/gtest.h>

#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>

#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "hadrim/fallback_generated.h"
#include "observability/testing.h"
#include "support/hadrim_stand_ins.h"

namespace quotarch::hadrim::fallback {
namespace {

using nlohmann::json;
using vexa::types::tick::QuoteTick;
namespace obs = observability;
using Quotes = Result<Records<QuoteTick>>;

// Connects clients with a single permit, sends the routed calls, then reads back what arrived:
// take_calls for gRPC, rest("requests") for HTTP, and the captured log events for the routing.
// With one permit, a call that holds it or fails to return it shows up as a count of 0 instead of
// 1. The servers are shared by the whole suite, so the REST one is reset before each test, and a
// script or fault set inside a test applies to the calls after it.
constexpr std::string_view kSymbol = "SPY";
constexpr std::string_view kExpiration = "20240119";
constexpr std::string_view kStart = "20240102";
constexpr std::string_view kEnd = "20240105";

// Lower-case hex of a text, for searching inside the request_hex of a recorded call: "1s" gives
// "3173". The loop variable is unsigned because a negative char would index before the start of
// kHex.
std::string hex(std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned char b : text) {
    out.push_back(kHex[b >> 4]);
    out.push_back(kHex[b & 15]);
  }
  return out;
}

class FallbackRouting : public testing::StandIns {
 protected:
  static void SetUpTestSuite() {
    StandIns::SetUpTestSuite();
    rest_.start({.script = "rest/server.py"});
  }
  static void TearDownTestSuite() {
    rest_.stop();
    StandIns::TearDownTestSuite();
  }
  void SetUp() override {
    StandIns::SetUp();
    // A fatal assertion in the base SetUp only returns from that function, so without this check
    // the code below would run on a half-made fixture.
    if (HasFatalFailure()) return;
    ASSERT_TRUE(rest_.running());
    // Empties the list of recorded requests, which the tests compare as a whole or count from
    // zero.
    rest("reset");
  }

  static json rest(std::string_view op, json fields = json::object()) {
    return command(*rest_, op, std::move(fields));
  }
  static std::string base() { return "http://127.0.0.1:" + std::to_string(rest_->port()); }

  // A one-channel client (one permit) under `policy`.
  static std::shared_ptr<HadrimClient> client_with(config::FallbackPolicy policy) {
    config::DirectConfig c = config_for(1);
    c.fallback = std::move(policy);
    return connect(std::move(c));
  }

  // Runs the routed quote request to its end with strike, right and interval left unset; only the
  // end date varies between callers.
  static Quotes quotes(const HadrimClient& c, std::optional<std::string_view> end = std::nullopt) {
    return run(option_history_quote_with_fallback(c, kSymbol, kExpiration, kStart, end,
                                                  std::nullopt, std::nullopt, std::nullopt));
  }

  // The permit comes back once a dropped call has unwound.
  static void expect_permit_back(const HadrimClient& c) {
    // Polls for at most 3 seconds (300 x 10 ms); the expectation after the loop reports a permit
    // that did not return.
    for (int i = 0; i < 300 && c.request_semaphore().available_permits() != 1; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_EQ(c.request_semaphore().available_permits(), 1u);
  }

  static inline tests::support::SharedPeer rest_;
};

TEST_F(FallbackRouting, DisabledSendsTheBuilderRequestWithTheStartDateAsDate) {
  auto client = client_with(config::FallbackPolicy::disabled());
  ASSERT_NE(client, nullptr);
  obs::testing::LogCapture logs;
  // The plain builder first, for the bytes the routed requests must match.
  ASSERT_TRUE(run(client->option_history_quote(kSymbol, kExpiration, kStart).into_future()));
  ASSERT_TRUE(
      run(client->option_history_quote(kSymbol, kExpiration, kStart).end_date(kEnd).into_future()));
  const Quotes bare = quotes(*client);
  ASSERT_TRUE(bare) << bare.error().to_string();
  EXPECT_EQ(bare->size(), 100u);
  ASSERT_TRUE(quotes(*client, kEnd));
  auto trade = run(option_history_trade_quote_with_fallback(*client, kSymbol, kExpiration, kStart,
                                                            std::nullopt, "470", "C"));
  ASSERT_TRUE(trade) << trade.error().to_string();

  const json calls = take_calls();
  // Calls 0 and 1 come from the plain builder, 2 and 3 are their routed twins without and with an
  // end date, and 4 is the trade quote. The order of the requests above fixes these indexes.
  ASSERT_EQ(calls.size(), 5u);
  EXPECT_EQ(calls[2]["request_hex"], calls[0]["request_hex"]);
  EXPECT_EQ(calls[3]["request_hex"], calls[1]["request_hex"]);
  const std::string end_hex = hex(kEnd);
  EXPECT_EQ(std::string(calls[2]["request_hex"]).find(end_hex), std::string::npos);
  EXPECT_NE(std::string(calls[3]["request_hex"]).find(end_hex), std::string::npos);
  // No interval was passed, yet "1s" is in the bytes: the gRPC path sends it as the default. The
  // REST query leaves an unset interval out.
  EXPECT_NE(std::string(calls[2]["request_hex"]).find(hex("1s")), std::string::npos);
  EXPECT_EQ(calls[4]["method"], "GetOptionHistoryTradeQuote");
  for (const auto& call : calls) EXPECT_TRUE(call["time_remaining"].is_null());

  // Under Disabled the cache is not even initialized, so the policy is decided before a REST
  // client is looked up.
  EXPECT_FALSE(client->rest_clients().initialized());
  EXPECT_TRUE(logs.sink().events_of(kTarget).empty());
  EXPECT_TRUE(rest("requests").empty());
}

TEST_F(FallbackRouting, RestAlwaysSendsTheQueryAndSharesOneClient) {
  auto client = client_with(config::FallbackPolicy::rest_always(base()));
  ASSERT_NE(client, nullptr);
  obs::testing::LogCapture logs;
  rest("configure", {{"rows", 4}});

  const Quotes bare = quotes(*client);
  ASSERT_TRUE(bare) << bare.error().to_string();
  ASSERT_EQ(bare->size(), 4u);
  EXPECT_EQ((*bare)[1].ms_of_day, 34200001);
  EXPECT_EQ((*bare)[1].date, 20240102);
  EXPECT_EQ((*bare)[1].strike, 0.0);
  // Compared without tolerance, so the decoder has to compute the midpoint with the same
  // arithmetic as this expression.
  EXPECT_EQ((*bare)[1].midpoint, ((*bare)[1].bid + (*bare)[1].ask) * 0.5);
  ASSERT_TRUE(quotes(*client, kEnd));
  auto greeks = run(option_history_greeks_first_order_with_fallback(
      *client, kSymbol, kExpiration, kStart, std::nullopt, "*", std::nullopt, "1m"));
  ASSERT_TRUE(greeks) << greeks.error().to_string();
  EXPECT_EQ(greeks->size(), 4u);
  auto iv = run(option_history_greeks_implied_volatility_with_fallback(
      *client, kSymbol, kExpiration, kStart, std::nullopt, std::nullopt, std::nullopt, std::nullopt));
  ASSERT_TRUE(iv) << iv.error().to_string();
  EXPECT_EQ(iv->size(), 4u);
  // The trade quote takes no interval, so it never sends one.
  auto trade = run(option_history_trade_quote_with_fallback(*client, kSymbol, kExpiration, kStart,
                                                            kEnd, "470.5", "C"));
  ASSERT_TRUE(trade) << trade.error().to_string();
  EXPECT_EQ(trade->size(), 4u);

  // An unset end date is sent as the start date, so the first query asks for 20240102 to 20240102.
  // Unset strike, right and interval are left out. Values that are given go out as written: "*" is
  // kept, and "C" is not turned into "call".
  const std::vector<std::string> want{
      "/v3/option/history/quote?symbol=SPY&expiration=20240119&start_date=20240102"
      "&end_date=20240102&format=csv",
      "/v3/option/history/quote?symbol=SPY&expiration=20240119&start_date=20240102"
      "&end_date=20240105&format=csv",
      "/v3/option/history/greeks/first_order?symbol=SPY&expiration=20240119&start_date=20240102"
      "&end_date=20240102&strike=*&interval=1m&format=csv",
      "/v3/option/history/greeks/implied_volatility?symbol=SPY&expiration=20240119"
      "&start_date=20240102&end_date=20240102&format=csv",
      "/v3/option/history/trade_quote?symbol=SPY&expiration=20240119&start_date=20240102"
      "&end_date=20240105&strike=470.5&right=C&format=csv",
  };
  EXPECT_EQ(rest("requests").get<std::vector<std::string>>(), want);
  // One REST client for the base URL: its connection carried every call.
  EXPECT_EQ(rest("connections"), 1);
  auto shared = client->rest_client_for(base());
  ASSERT_TRUE(shared);
  EXPECT_EQ(shared->use_count(), 2);  // the cache's and this one: no call kept its own
  EXPECT_TRUE(take_calls().empty());

  const auto events = logs.sink().events_of(kTarget);
  ASSERT_EQ(events.size(), 5u);
  const std::string_view endpoints[] = {"option_history_quote", "option_history_quote",
                                        "option_history_greeks_first_order",
                                        "option_history_greeks_implied_volatility",
                                        "option_history_trade_quote"};
  for (std::size_t i = 0; i < events.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(events[i].level, obs::log::Level::Trace);
    EXPECT_EQ(events[i].message, "routing to REST per FallbackPolicy::RestAlways");
    ASSERT_NE(events[i].field("endpoint"), nullptr);
    EXPECT_EQ(events[i].field("endpoint")->value, endpoints[i]);
    EXPECT_EQ(events[i].field("start_date")->value, kStart);
    // Only calls 1 and 4 were given an end date. The event reports what the caller passed, not the
    // start date that the query fills in, so the other three have no such field.
    const bool has_end = i == 1 || i == 4;
    ASSERT_EQ(events[i].field("end_date") != nullptr, has_end);
    if (has_end) {
      EXPECT_EQ(events[i].field("end_date")->value, kEnd);
    }
  }
  EXPECT_EQ(client->request_semaphore().available_permits(), 1u);

  // Without TRACE let through, the routing says nothing.
  obs::testing::LogCapture debug(obs::log::Level::Debug);
  ASSERT_TRUE(quotes(*client));
  EXPECT_TRUE(debug.sink().events_of(kTarget).empty());
}

TEST_F(FallbackRouting, RestWaitsForAPermitHeldByAGrpcRequest) {
  auto client = client_with(config::FallbackPolicy::rest_always(base()));
  ASSERT_NE(client, nullptr);
  // Holds the gRPC answer back for 1.5 seconds, during which that request keeps the client's only
  // permit.
  script({{"default", {{"rows", 5}, {"delay_ms_before", 1500}}}});
  auto slow = runtime::spawn(client->option_history_quote(kSymbol, kExpiration, kStart).into_future());
  // The routed call may start only once the gRPC request holds the permit; otherwise it could take
  // the permit first and the test would show nothing.
  for (int i = 0; i < 300 && client->request_semaphore().available_permits() != 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ASSERT_EQ(client->request_semaphore().available_permits(), 0u);
  auto routed = runtime::spawn(option_history_quote_with_fallback(
      *client, kSymbol, kExpiration, kStart, std::nullopt, std::nullopt, std::nullopt, std::nullopt));
  // Long enough for a call that ignores the permit to reach the server, and well short of the 1.5
  // second delay, so the gRPC request still holds the permit at the checks below.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  EXPECT_TRUE(rest("requests").empty()) << "HTTP sent before a permit was free";
  EXPECT_FALSE(routed.is_finished());
  // The end of the gRPC request frees the permit that the routed call is waiting for. The join
  // result has two layers: whether the task finished, and then what the request itself returned.
  auto grpc = slow.join_blocking();
  ASSERT_TRUE(grpc && *grpc);
  auto r = routed.join_blocking();
  ASSERT_TRUE(r);
  ASSERT_TRUE(*r) << r->error().to_string();
  EXPECT_EQ(rest("requests").size(), 1u);
  EXPECT_EQ(client->request_semaphore().available_permits(), 1u);
}

TEST_F(FallbackRouting, PermitAndClientReferenceComeBackOnEveryOutcome) {
  auto client = client_with(config::FallbackPolicy::rest_always(base()));
  ASSERT_NE(client, nullptr);
  // Gives a marker text for a success or another kind of error, so a mismatch shows up in the
  // comparison and no null pointer is read.
  const auto message = [](const Quotes& r) {
    const auto* t = r ? nullptr : r.error().get_if<Error::Transport>();
    return t ? t->message.str() : std::string("<not a transport error>");
  };
  // A failed status, then a bad cell.
  rest("configure", {{"fault", {{"kind", "status"}, {"status", "404"}, {"body", "two_lines"}}}});
  // Only the first line of the two-line body gets into the message.
  EXPECT_EQ(message(quotes(*client)), "REST returned HTTP 404: first line");
  // Clears the fault and answers with a row whose date cell "x" is no number. Just the "REST "
  // prefix is checked, so the rest of the wording is left open.
  rest("configure", {{"fault", nullptr}, {"body", "ms_of_day,date\n1,x\n"}});
  EXPECT_EQ(message(quotes(*client)).rfind("REST ", 0), 0u);
  EXPECT_EQ(client->request_semaphore().available_permits(), 1u);

  // A call dropped while its GET waits ends its transfer and gives everything back.
  rest("configure", {{"body", nullptr}, {"fault", {{"kind", "delay"}, {"seconds", "5"}}}});
  const auto seen = rest("requests").size();  // the two calls above
  auto task = runtime::spawn(option_history_quote_with_fallback(
      *client, kSymbol, kExpiration, kStart, std::nullopt, std::nullopt, std::nullopt, std::nullopt));
  // Waits until the GET has reached the server, so that the abort hits a transfer in progress and
  // not a task that has yet to start.
  for (int i = 0; i < 300 && rest("requests").size() == seen; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_EQ(client->request_semaphore().available_permits(), 0u);
  const auto dropped = std::chrono::steady_clock::now();
  task.abort();
  auto joined = task.join_blocking();
  ASSERT_FALSE(joined);
  EXPECT_EQ(joined.error().kind, runtime::JoinError::Kind::Cancelled);
  // The server holds its answer for 5 seconds; joining in under 4 shows that the abort ended the
  // wait instead of sitting it out.
  EXPECT_LT(std::chrono::steady_clock::now() - dropped, std::chrono::seconds(4));
  expect_permit_back(*client);
  auto shared = client->rest_client_for(base());
  ASSERT_TRUE(shared);
  // One reference is the cache's and one is held here; a third would belong to the aborted call.
  EXPECT_EQ(shared->use_count(), 2);
}

TEST_F(FallbackRouting, NoTerminalIsConnectionClosedAndNeverFallsBackToGrpc) {
  // A port nobody listens on: bind one, then let it go.
  asio::io_context io;
  // Port 0 lets the system pick a free port. The number has to be read before the acceptor is
  // closed.
  asio::ip::tcp::acceptor probe(io, {asio::ip::make_address("127.0.0.1"), 0});
  const auto port = probe.local_endpoint().port();
  probe.close();
  auto client =
      client_with(config::FallbackPolicy::rest_always("http://127.0.0.1:" + std::to_string(port)));
  ASSERT_NE(client, nullptr);
  const Quotes r = quotes(*client);
  ASSERT_FALSE(r);
  const auto* t = r.error().get_if<Error::Transport>();
  ASSERT_NE(t, nullptr) << r.error().to_string();
  // A refused connection surfaces as a transport error of this kind, with the REST prefix in its
  // text.
  EXPECT_EQ(t->kind, error::TransportErrorKind::ConnectionClosed);
  EXPECT_EQ(t->message.view().rfind("REST transport: ", 0), 0u) << t->message.str();
  EXPECT_EQ(client->request_semaphore().available_permits(), 1u);
  EXPECT_TRUE(take_calls().empty());
}

}  // namespace
}  // namespace quotarch::hadrim::fallback
