// A historical connection whose path goes silent without a word (a NAT that forgets the mapping,
// a line that stops carrying packets), through a relay that stops forwarding while it keeps both
// sockets open: the silence is found, the connection ends as lost, and the retry and the
// reconnect bring the whole answer. And what is sent to find it stays within what the
// stand-in's gRPC server allows at its default PING policy.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <span>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "hadrim/endpoints/chunk_handler.h"
#include "support/hadrim_stand_ins.h"
#include "support/python_peer.h"
#include "support/test_time.h"

namespace quotarch::hadrim {
namespace {

using nlohmann::json;
using tests::support::eventually;
using tests::support::scaled;
using Quotes = Result<Records<vexa::types::tick::QuoteTick>>;

std::string outcome(const Quotes& r) {
  return r ? std::to_string(r->size()) + " rows" : r.error().to_string();
}

class SilentPath : public testing::StandIns {
 protected:
  static void SetUpTestSuite() {
    StandIns::SetUpTestSuite();
    if (!hadrim_) return;
    const auto upstream = hadrim_->info().value("grpc_port", 0);
    relay_.start({.script = "relay/server.py", .args = {"--upstream", std::to_string(upstream)}});
  }
  static void TearDownTestSuite() {
    relay_.stop();
    StandIns::TearDownTestSuite();
  }
  void SetUp() override {
    StandIns::SetUp();
    if (HasFatalFailure()) return;
    ASSERT_TRUE(relay_.running());
    relay("record", {{"on", false}});
    relay("close");
  }

  static json relay(std::string_view op, json fields = json::object()) {
    return command(*relay_, op, std::move(fields));
  }

  // One channel through the relay that asks after `silence` of quiet and waits `ping_timeout`
  // for an answer; the retries wait as a user's do.
  static std::shared_ptr<HadrimClient> connect(std::chrono::milliseconds silence,
                                               std::chrono::milliseconds ping_timeout) {
    config::DirectConfig c = config_for(1);
    c.hadrim.port = relay_->port();
    c.hadrim.silence_ping_ms = static_cast<std::uint64_t>(silence.count());
    c.hadrim.ping_timeout_ms = static_cast<std::uint64_t>(ping_timeout.count());
    c.retry = config::RetryPolicy{};
    return StandIns::connect(std::move(c));
  }

  static Quotes quotes(const std::shared_ptr<HadrimClient>& client,
                       std::optional<std::chrono::milliseconds> deadline = {}) {
    auto b = client->option_history_quote("SPY", "20250117", "20240102");
    if (!deadline) return run(std::move(b).into_future());
    const auto ms = static_cast<std::uint64_t>(deadline->count());
    return run(std::move(b).timeout(config::Duration::from_millis(ms)).into_future());
  }

  // A day of 40,000 rows (every call's answer from here on) on the open path, and how many of
  // the server's bytes it took.
  static std::pair<Quotes, std::int64_t> day_on_the_open_path(
      const std::shared_ptr<HadrimClient>& client) {
    script({{"default", {{"rows", 40000}, {"chunk_rows", 1000}, {"compression", "none"}}}});
    const auto before = relay("bytes").get<std::int64_t>();
    Quotes direct = quotes(client);
    return {std::move(direct), relay("bytes").get<std::int64_t>() - before};
  }

  // Freezes the client's connection once the relay has taken it on: the connect returns as soon
  // as its preface is written, which may be before the relay has accepted it.
  static void freeze_when_relayed() {
    ASSERT_TRUE(eventually([] { return relay("freeze", {{"fin", false}}) == 1; }));
  }

  static inline tests::support::SharedPeer relay_;
};

TEST_F(SilentPath, AnAnswerWhosePathFreezesMidWayIsFetchedWholeAgain) {
  auto client = connect(std::chrono::milliseconds(500), scaled(std::chrono::milliseconds(3000)));
  ASSERT_NE(client, nullptr);
  const auto [direct, size] = day_on_the_open_path(client);
  ASSERT_TRUE(direct) << outcome(direct);
  ASSERT_GT(size, 1 << 20);

  for (const int percent : {5, 95}) {
    SCOPED_TRACE(percent);
    const int connections = relay("connections").get<int>();
    ASSERT_EQ(relay("freeze", {{"after_bytes", size * percent / 100}, {"fin", false}}), 1);
    const Quotes again = quotes(client);
    ASSERT_TRUE(again) << outcome(again);
    EXPECT_TRUE(*again == *direct) << "the rows differ from the answer of the open path";
    EXPECT_GT(relay("connections").get<int>(), connections) << "no new connection";
  }

  // A stream starts again from its first chunk: the handler is given every row again.
  ASSERT_EQ(relay("freeze", {{"after_bytes", size / 2}, {"fin", false}}), 1);
  std::mutex m;
  std::map<std::int32_t, vexa::types::tick::QuoteTick> by_time;
  std::size_t handed = 0;
  auto handler = macros::make_chunk_handler<vexa::types::tick::QuoteTick>(
      [&](std::span<const vexa::types::tick::QuoteTick> chunk) {
        std::lock_guard lock(m);
        handed += chunk.size();
        for (const auto& t : chunk) by_time[t.ms_of_day] = t;
      });
  auto streamed = runtime::block_on(
      client->option_history_quote("SPY", "20250117", "20240102").stream(handler));
  ASSERT_TRUE(streamed && *streamed) << (streamed ? streamed->error().to_string() : "join");
  ASSERT_EQ(by_time.size(), direct->size());
  EXPECT_GT(handed, direct->size()) << "the rows before the freeze were handed over twice";
  std::size_t i = 0;
  for (const auto& [ms, t] : by_time) {
    EXPECT_EQ(std::memcmp(&t, &(*direct)[i++], sizeof t), 0) << "row at " << ms;
    if (::testing::Test::HasFailure()) break;
  }
}

TEST_F(SilentPath, AnIdleChannelWhosePathFroze) {
  script({{"default", {{"rows", 3}}}});
  // Idle, then a call without a deadline: it is answered on a new connection.
  {
    auto client = connect(std::chrono::milliseconds(500), scaled(std::chrono::milliseconds(3000)));
    ASSERT_NE(client, nullptr);
    freeze_when_relayed();
    const Quotes r = quotes(client);
    ASSERT_TRUE(r) << outcome(r);
    EXPECT_EQ(r->size(), 3u);
  }
  // A call whose deadline ends there asks at once, so the next call, within its own deadline,
  // is served, long before the silence alone would have been noticed.
  {
    relay("close");  // the first client's connections
    auto client = connect(std::chrono::minutes(10), scaled(std::chrono::milliseconds(3000)));
    ASSERT_NE(client, nullptr);
    freeze_when_relayed();
    const Quotes timed_out = quotes(client, scaled(std::chrono::milliseconds(2000)));
    ASSERT_FALSE(timed_out) << outcome(timed_out);
    EXPECT_NE(timed_out.error().get_if<Error::Timeout>(), nullptr) << outcome(timed_out);
    const Quotes next = quotes(client, scaled(std::chrono::seconds(30)));
    ASSERT_TRUE(next) << outcome(next);
    EXPECT_EQ(next->size(), 3u);
  }
}

// A call whose deadline ends while its answer has stalled half-way asks too: the next call is
// served on a new connection, long before the silence alone would have been noticed.
TEST_F(SilentPath, ACallThatGivesUpOnAStalledAnswerLeavesTheConnectionReplaced) {
  constexpr auto kSilence = std::chrono::minutes(10);
  auto client = connect(kSilence, scaled(std::chrono::milliseconds(3000)));
  ASSERT_NE(client, nullptr);
  const auto t0 = std::chrono::steady_clock::now();
  const auto [direct, size] = day_on_the_open_path(client);
  ASSERT_TRUE(direct) << outcome(direct);
  // The frozen call's 20 % come no later than the whole answer did, however busy the machine (the
  // stand-in makes each answer before it sends any): the deadline leaves it stalled well past a
  // second.
  const auto open_path = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::steady_clock::now() - t0);

  const int connections = relay("connections").get<int>();
  ASSERT_EQ(relay("freeze", {{"after_bytes", size / 5}, {"fin", false}}), 1);
  const auto at_freeze = relay("bytes").get<std::int64_t>();
  const auto frozen_bound = 2 * open_path + scaled(std::chrono::milliseconds(2000));
  const Quotes timed_out = quotes(client, frozen_bound);
  ASSERT_FALSE(timed_out) << outcome(timed_out);
  EXPECT_NE(timed_out.error().get_if<Error::Timeout>(), nullptr) << outcome(timed_out);
  ASSERT_GE(relay("bytes").get<std::int64_t>() - at_freeze, size / 5) << "not frozen mid-answer";
  // The next call finds the connection dead, connects again and fetches the whole answer once
  // more: the open path's time again, with room for the rest as this machine runs. It still ends
  // before the silence since the freeze alone would have found the frozen connection.
  const auto next_bound = 2 * open_path + scaled(std::chrono::seconds(30));
  ASSERT_LT(frozen_bound + next_bound, kSilence)
      << "too slow a run to tell the give-up's PING from the silence's";
  const Quotes next = quotes(client, next_bound);
  ASSERT_TRUE(next) << outcome(next);
  EXPECT_TRUE(*next == *direct);
  EXPECT_GT(relay("connections").get<int>(), connections) << "no new connection";
}

// The stand-in is grpcio at its default policy: a PING within five minutes of the previous one,
// with nothing sent by the server in between, is a strike, and the third ends the connection
// with GOAWAY ENHANCE_YOUR_CALM. An idle channel and a slow answer, first silent for many
// silences, then with pauses longer than one between its chunks.
TEST_F(SilentPath, PingsStayWithinAServersDefaultPolicy) {
  constexpr auto kSilence = std::chrono::milliseconds(300);
  relay("record", {{"on", true}});
  script({{"default",
           {{"rows", 6}, {"chunk_rows", 1}, {"delay_ms_before", 3000}, {"delay_ms_between", 800}}}});
  auto client = connect(kSilence, scaled(std::chrono::milliseconds(5000)));
  ASSERT_NE(client, nullptr);
  std::this_thread::sleep_for(kSilence * 5);  // idle: nothing is waiting, nothing is asked
  const json idle = relay("frames");
  for (const auto& f : idle) {
    EXPECT_FALSE(f["from"] == "client" && f["type"] == "PING") << f.dump();
  }

  const int connections = relay("connections").get<int>();
  const Quotes r = quotes(client);
  ASSERT_TRUE(r) << outcome(r);
  EXPECT_EQ(r->size(), 6u);
  EXPECT_EQ(relay("connections").get<int>(), connections) << "the connection was replaced";

  // Between two PINGs of ours the server has sent a head or data after the first one's answer.
  int pings = 0;
  bool answered = false, prompted = true;
  for (const auto& f : relay("frames")) {
    const bool from_client = f["from"] == "client";
    EXPECT_NE(f["type"], "GOAWAY") << f.dump();
    const bool ack = (f["flags"].get<int>() & 1) != 0;
    if (from_client && f["type"] == "PING" && !ack) {
      ++pings;
      EXPECT_TRUE(prompted) << "a PING with nothing from the server since the last one: "
                            << f.dump();
      answered = prompted = false;
    } else if (!from_client && f["type"] == "PING" && ack) {
      answered = true;
    } else if (!from_client && answered && (f["type"] == "HEADERS" || f["type"] == "DATA")) {
      prompted = true;
    }
  }
  // One in the silence before the answer, then one in some of the pauses between its chunks.
  EXPECT_GE(pings, 2);
}

}  // namespace
}  // namespace quotarch::hadrim
