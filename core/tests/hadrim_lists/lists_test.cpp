// The list requests: the exact parameter bytes of every list endpoint, and the requests end to
// end against the historical stand-in (column in row order, cell kinds, a missing column, the
// shared attempt loop, the caller's deadline).

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "auth/galdor/login.h"
#include "auth/galdor_peer.h"
#include "hadrim/client.h"
#include "hadrim/endpoints/list_endpoints_generated.h"
#include "observability/testing.h"
#include "proto/encode.h"
#include "runtime/task.h"
#include "support/hadrim_stand_ins.h"
#include "support/python_peer.h"

namespace quotarch::hadrim {
namespace {

using namespace endpoints;
using nlohmann::json;
using tests::support::PythonPeer;
namespace obs = observability;

std::string hex(const std::vector<std::uint8_t>& bytes) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (auto b : bytes) {
    out.push_back(kHex[b >> 4]);
    out.push_back(kHex[b & 15]);
  }
  return out;
}

// The parameter message one attempt sends.
template <class L>
std::string params_hex(typename L::Params p) {
  auto m = L::build_params(p);
  if (!m) return "error: " + m.error().to_string();
  return hex(proto::encode_to_vector(*m));
}

// The whole request without its header: field 2 alone.
template <class L>
std::string request_hex(typename L::Params p) {
  auto m = L::build_params(p);
  if (!m) return "error: " + m.error().to_string();
  typename L::Request r;
  r.params = std::move(*m);
  return hex(proto::encode_to_vector(r));
}

TEST(ListParams, EveryEndpointSendsTheExactBytes) {
  struct Case {
    const char* what;
    std::string got;
    const char* want;
  };
  const Case cases[] = {
      // Empty parameter messages are still present, with length 0.
      {"index symbols", request_hex<IndexListSymbolsList>({}), "1200"},
      {"stock symbols", request_hex<StockListSymbolsList>({}), "1200"},
      {"option symbols", request_hex<OptionListSymbolsList>({}), "1200"},
      // An empty symbol is one empty element, not an absent field.
      {"index dates, empty symbol", request_hex<IndexListDatesList>({""}), "12020a00"},
      {"index dates", params_hex<IndexListDatesList>({"SPX"}), "0a03535058"},
      {"expirations", params_hex<OptionListExpirationsList>({"SPY"}), "0a03535059"},
      {"strikes, dashed date", params_hex<OptionListStrikesList>({"SPY", "2025-04-28"}),
       "0a0353505912083230323530343238"},
      {"strikes, 0", params_hex<OptionListStrikesList>({"SPY", "0"}), "0a03535059" "12012a"},
      {"strikes, empty expiration", params_hex<OptionListStrikesList>({"SPY", ""}), "0a03535059"},
      {"strikes, not the dashed form", params_hex<OptionListStrikesList>({"SPY", "2025-4-28"}),
       "0a03535059" "1209323032352d342d3238"},
      {"stock dates", params_hex<StockListDatesList>({"TRADE", "AAPL"}),
       "0a055452414445" "12044141504c"},
      {"stock dates, empty request type", params_hex<StockListDatesList>({"", "AAPL"}),
       "12044141504c"},
      // Every strike and both rights, always; field 3 never.
      {"option dates", params_hex<OptionListDatesList>({"TRADE", "SPY", "20250428"}),
       "0a055452414445" "1218" "0a03535059" "12083230323530343238" "1a012a" "2204626f7468"},
      {"option dates, dashed date", params_hex<OptionListDatesList>({"TRADE", "SPY", "2025-04-28"}),
       "0a055452414445" "1218" "0a03535059" "12083230323530343238" "1a012a" "2204626f7468"},
      {"option dates, empty symbol and 0", params_hex<OptionListDatesList>({"", "", "0"}),
       "120c" "12012a" "1a012a" "2204626f7468"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want) << c.what;
}

// One list call as the tests make it: the client method with its arguments.
using ListCall = std::function<asio::awaitable<Result<std::vector<std::string>>>(
    const HadrimClient&, std::optional<std::uint64_t>)>;

struct Row {
  const char* endpoint;
  const char* method;
  ListCall call;
  std::function<std::string(int)> value;  // the stand-in's text of row i
};

const std::vector<Row>& rows() {
  static const std::vector<Row> all = {
      {"option_list_dates", "GetOptionListDates",
       [](const HadrimClient& c, auto t) { return c.option_list_dates("TRADE", "SPY", "2025-04-28", t); },
       [](int i) { return std::to_string(20240102 + i % 28); }},
      {"option_list_expirations", "GetOptionListExpirations",
       [](const HadrimClient& c, auto t) { return c.option_list_expirations("SPY", t); },
       [](int i) { return std::to_string(20250117 + i % 28); }},
      {"option_list_strikes", "GetOptionListStrikes",
       [](const HadrimClient& c, auto t) { return c.option_list_strikes("SPY", "20250428", t); },
       [](int i) { return std::to_string(400 + i); }},
      {"option_list_symbols", "GetOptionListSymbols",
       [](const HadrimClient& c, auto t) { return c.option_list_symbols(t); },
       [](int i) { return "SYM" + std::string(5 - std::to_string(i).size(), '0') + std::to_string(i); }},
      {"stock_list_dates", "GetStockListDates",
       [](const HadrimClient& c, auto t) { return c.stock_list_dates("EOD", "AAPL", t); },
       [](int i) { return std::to_string(20240102 + i % 28); }},
      {"stock_list_symbols", "GetStockListSymbols",
       [](const HadrimClient& c, auto t) { return c.stock_list_symbols(t); },
       [](int i) { return "SYM" + std::string(5 - std::to_string(i).size(), '0') + std::to_string(i); }},
      {"index_list_dates", "GetIndexListDates",
       [](const HadrimClient& c, auto t) { return c.index_list_dates("SPX", t); },
       [](int i) { return std::to_string(20240102 + i % 28); }},
      {"index_list_symbols", "GetIndexListSymbols",
       [](const HadrimClient& c, auto t) { return c.index_list_symbols(t); },
       [](int i) { return "SYM" + std::string(5 - std::to_string(i).size(), '0') + std::to_string(i); }},
  };
  return all;
}

const Row& row(std::string_view endpoint) {
  for (const auto& r : rows()) {
    if (r.endpoint == endpoint) return r;
  }
  throw std::runtime_error("no row " + std::string(endpoint));
}

// The stand-ins serve the whole suite; every test has a client of its own, so that nothing one
// test leaves in a client reaches another.
class HadrimLists : public hadrim::testing::StandIns {
 protected:
  void SetUp() override {
    StandIns::SetUp();
    if (HasFatalFailure()) return;
    config::DirectConfig c = config_for(1);
    c.hadrim.override_tier_clamp = false;
    c.retry.max_delay = config::Duration::from_millis(2);
    c.retry.max_attempts = 2;
    if (auto made = connect(std::move(c))) client_ = new std::shared_ptr<HadrimClient>(std::move(made));
    ASSERT_NE(client_, nullptr) << "no client";
    script(json::object());
  }
  void TearDown() override {
    delete client_;
    client_ = nullptr;
  }

  static json command(std::string_view op, json fields = json::object()) {
    return hadrim(op, std::move(fields));
  }
  // Replaces the stand-in's script and forgets its calls.
  static void script(json s) {
    command("script", {{"script", std::move(s)}});
    command("calls", {{"clear", true}});
  }
  static Result<std::vector<std::string>> run(const Row& r, std::optional<std::uint64_t> timeout = {}) {
    auto joined = runtime::block_on(r.call(**client_, timeout));
    if (!joined) return vexa::unexpected(Error::config_internal(joined.error().message));
    return std::move(*joined);
  }

  static inline std::shared_ptr<HadrimClient>* client_ = nullptr;
};

TEST_F(HadrimLists, EachListReturnsItsColumnInRowOrderThroughOneCountedRequest) {
  constexpr int kRows = 30;
  script({{"default", {{"rows", kRows}, {"chunk_rows", 7}}}});
  for (const auto& r : rows()) {
    SCOPED_TRACE(r.endpoint);
    obs::testing::MetricsCapture metrics;
    obs::testing::LogCapture logs;
    auto got = run(r);
    ASSERT_TRUE(got) << got.error().to_string();
    std::vector<std::string> want;
    for (int i = 0; i < kRows; ++i) want.push_back(r.value(i));
    EXPECT_EQ(*got, want);
    const auto& rec = metrics.recorder();
    EXPECT_EQ(rec.counter("quotarch.grpc.requests", {{"endpoint", r.endpoint}}), 1u);
    EXPECT_EQ(rec.histogram("quotarch.grpc.latency_ms", {{"endpoint", r.endpoint}}).size(), 1u);
    const auto events = logs.sink().events_of("quotarch::hadrim::endpoints");
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].message, "gRPC request");
    ASSERT_NE(events[0].field("endpoint"), nullptr);
    EXPECT_EQ(events[0].field("endpoint")->value, r.endpoint);
    EXPECT_TRUE(logs.sink().events_of("quotarch::hadrim::decode::extract").empty());
  }
  const json calls = command("calls");
  ASSERT_EQ(calls.size(), rows().size());
  for (std::size_t i = 0; i < rows().size(); ++i) {
    EXPECT_EQ(calls[i]["method"], rows()[i].method);
    EXPECT_TRUE(calls[i]["time_remaining"].is_null()) << "a list call sent grpc-timeout";
  }
  // The contract of option_list_dates as it reached the server: every strike, both rights.
  const std::string sent = calls[0]["request_hex"];
  const std::string params =
      "0a055452414445" "1218" "0a03535059" "12083230323530343238" "1a012a" "2204626f7468";
  EXPECT_EQ(sent.substr(sent.size() - params.size() - 4), "1221" + params);
  for (const auto& ch : (*client_)->channel_pool().channels()) EXPECT_EQ(ch->in_flight(), 0u);
  EXPECT_EQ((*client_)->request_semaphore().available_permits(), 1u);
}

TEST_F(HadrimLists, NumbersAndPricesBecomeDecimalTextsAndOtherCellsAreLeftOut) {
  // Row i cycles text, number, price (i + 0.25), null, timestamp.
  script({{"default", {{"rows", 10}, {"shape", "cells"}, {"chunk_rows", 4}}}});
  auto got = run(row("option_list_strikes"));
  ASSERT_TRUE(got) << got.error().to_string();
  EXPECT_EQ(*got, (std::vector<std::string>{"T0", "1", "2.25", "T5", "6", "7.25"}));
}

TEST_F(HadrimLists, AMissingColumnOrAnEmptyAnswerIsAnEmptyList) {
  struct Case {
    json plan;
    bool warns;
  };
  const Case cases[] = {
      {{{"rows", 5}, {"drop_column", "symbol"}}, true},  // rows without the column: WARN
      {{{"rows", 0}}, false},                           // no rows: nothing to warn about
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.plan.dump());
    script({{"default", c.plan}});
    obs::testing::LogCapture logs;
    auto got = run(row("stock_list_symbols"));
    ASSERT_TRUE(got) << got.error().to_string();
    EXPECT_TRUE(got->empty());
    const auto warns = logs.sink().events_of("quotarch::hadrim::decode::extract");
    EXPECT_EQ(warns.size(), c.warns ? 1u : 0u);
  }
}

TEST_F(HadrimLists, FailuresGoThroughTheSharedAttemptLoop) {
  const json unavailable = {{"status", {{"code", "UNAVAILABLE"}, {"after", 0}}}};
  const json unauthenticated = {{"status", {{"code", "UNAUTHENTICATED"}, {"after", 0}}}};
  const json invalid = {{"status", {{"code", "INVALID_ARGUMENT"}, {"after", 0}}}};
  struct Case {
    const char* what;
    json plans;      // one per call, in order; calls beyond them succeed
    std::size_t calls;
    bool ok;
    std::uint64_t retries;  // backoff sleeps
  };
  // The budget is two attempts.
  const Case cases[] = {
      {"a transient failure, then success", json::array({unavailable}), 2, true, 1},
      {"transient failures past the budget", json::array({unavailable, unavailable, unavailable}), 2,
       false, 1},
      {"the refresh retry lies outside the budget",
       json::array({unavailable, unauthenticated}), 3, true, 1},
      {"a second Unauthenticated ends it", json::array({unauthenticated, unauthenticated}), 2, false,
       0},
      {"a final status ends it at once", json::array({invalid}), 1, false, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    script({{"default", {{"rows", 3}}}, {"methods", {{"GetOptionListDates", c.plans}}}});
    obs::testing::MetricsCapture metrics;
    auto got = run(row("option_list_dates"));
    EXPECT_EQ(got.has_value(), c.ok) << (got ? "" : got.error().to_string());
    if (got) {
      EXPECT_EQ(got->size(), 3u);
    }
    const json calls = command("calls");
    ASSERT_EQ(calls.size(), c.calls);
    const auto& rec = metrics.recorder();
    EXPECT_EQ(rec.counter("quotarch.grpc.retries", {{"endpoint", "option_list_dates"}}), c.retries);
    EXPECT_EQ(rec.histogram("quotarch.grpc.latency_ms", {{"endpoint", "option_list_dates"}}).size(),
              c.ok ? 1u : 0u);
    // Every attempt sends the same parameters; a refresh changes only the session.
    auto params_of = [](const json& call) {
      const std::string h = call["request_hex"];
      return h.substr(h.size() - 2 * 0x21);  // field 2 of this request is 0x21 bytes long
    };
    for (const auto& call : calls) EXPECT_EQ(params_of(call), params_of(calls[0]));
    for (std::size_t i = 1; i < calls.size(); ++i) {
      const bool after_refresh = c.plans.size() >= i && c.plans[i - 1] == unauthenticated;
      EXPECT_EQ(calls[i]["session_id"] != calls[i - 1]["session_id"], after_refresh) << "call " << i;
    }
  }
}

TEST_F(HadrimLists, TheCallersDeadlineBoundsTheWholeRequest) {
  // A zero deadline has passed when the request starts: it fails at once, before anything is
  // counted or sent.
  script({{"default", {{"rows", 3}, {"delay_ms_before", 300}}}});
  obs::testing::MetricsCapture metrics;
  auto zero = run(row("index_list_dates"), std::uint64_t{0});
  ASSERT_FALSE(zero);
  const auto* t = zero.error().get_if<Error::Timeout>();
  ASSERT_NE(t, nullptr) << zero.error().to_string();
  EXPECT_EQ(t->duration_ms, 0u);
  std::this_thread::sleep_for(std::chrono::milliseconds(200));  // a call sent would be seen by now
  EXPECT_EQ(command("calls").size(), 0u);
  EXPECT_EQ(metrics.recorder().counter("quotarch.grpc.requests", {{"endpoint", "index_list_dates"}}), 0u);
  EXPECT_TRUE(metrics.recorder().histogram("quotarch.grpc.latency_ms", {{"endpoint", "index_list_dates"}}).empty());

  // A deadline that elapses in the retry of a transient failure is the timeout, not that failure.
  const json unavailable = {{"status", {{"code", "UNAVAILABLE"}, {"after", 0}}}};
  const json slow = {{"delay_ms_before", 300}};
  script({{"default", {{"rows", 3}}}, {"methods", {{"GetIndexListDates", json::array({unavailable, slow})}}}});
  auto during = run(row("index_list_dates"), std::uint64_t{100});
  ASSERT_FALSE(during);
  t = during.error().get_if<Error::Timeout>();
  ASSERT_NE(t, nullptr) << during.error().to_string();
  EXPECT_EQ(t->duration_ms, 100u);

  // A deadline that cannot be represented is none; one that is long enough lets the list through.
  script({{"default", {{"rows", 3}}}});
  for (std::uint64_t ms : {std::numeric_limits<std::uint64_t>::max(), std::uint64_t{60000}}) {
    auto got = run(row("index_list_dates"), ms);
    ASSERT_TRUE(got) << got.error().to_string();
    EXPECT_EQ(got->size(), 3u);
  }
  for (const auto& ch : (*client_)->channel_pool().channels()) EXPECT_EQ(ch->in_flight(), 0u);
  EXPECT_EQ((*client_)->request_semaphore().available_permits(), 1u);
}

}  // namespace
}  // namespace quotarch::hadrim
