// Large subscription lists against a server that answers each request before it reads the next
// and has small socket buffers, as a busy server does: a client that writes without reading
// would fill both directions and stall for good.

#include <gtest/gtest.h>

#include <algorithm>
#include <iostream>
#include <string>
#include <thread>

#include "live_fixture.h"
#include "observability/testing.h"

namespace quotarch::strevo {
namespace {

using namespace live;
using protocol::Contract;
using vexa::types::enums::SecType;

constexpr int kBuffers = 256 * 1024;

// Counts events without keeping them: hundreds of thousands arrive.
struct Counter {
  std::atomic<std::size_t> assigned{0};
  std::atomic<std::size_t> answered{0};  // REQ_RESPONSEs
  std::atomic<std::size_t> data{0};
  std::atomic<std::size_t> reconnected{0};
  std::atomic<std::int32_t> last_id{-1};
  // The count of assignments once the contract "END" was assigned (0 until then).
  std::atomic<std::size_t> assigned_at_end{0};
  // The count of assignments when the first connection was lost: what it assigned.
  std::atomic<std::size_t> assigned_when_lost{0};
  std::atomic<bool> lost{false};
  EventCallback callback() {
    return [this](const StrevoEvent& e) {
      if (std::holds_alternative<StrevoData>(e)) {
        data.fetch_add(1);
        return;
      }
      const auto& c = std::get<StrevoControl>(e);
      if (const auto* a = std::get_if<control::ContractAssigned>(&c)) {
        last_id.store(a->id);
        const auto n = assigned.fetch_add(1) + 1;
        if (a->contract && a->contract->symbol == "END") assigned_at_end.store(n);
      } else if (std::holds_alternative<control::ReqResponse>(c)) {
        answered.fetch_add(1);
      } else if (std::holds_alternative<control::Reconnected>(c)) {
        reconnected.fetch_add(1);
      } else if (std::holds_alternative<control::Disconnected>(c)) {
        if (!lost.exchange(true)) assigned_when_lost.store(assigned.load());
      }
    };
  }
};

// Under ThreadSanitizer the callback is slow enough for the ring to drop events of a burst; a
// dropped event is accounted for as one that arrived (the connection did not stall), and only
// elsewhere is a drop a failure of its own. The waits scale with the suite's time factor, which
// the sanitizer runs raise.
#if defined(__SANITIZE_THREAD__)
constexpr bool kSlowDelivery = true;
#else
constexpr bool kSlowDelivery = false;
#endif

using tests::support::eventually;

class StrevoLoad : public StrevoLive {
 protected:
  void SetUp() override {
    StrevoLive::SetUp();
    ASSERT_NE(peer, nullptr);
    settings.ring_size = 1 << 16;
    settings.read_timeout_ms = 5000;
    ASSERT_TRUE(peer->command("configure", {{"socket_buffers", kBuffers}}));
  }

  // Every reply to `count` subscriptions in all (a response and an assignment each) was
  // delivered or counted as dropped.
  static bool all_assigned(Counter& n, StrevoClient& c, std::size_t count) {
    return n.assigned.load() + n.answered.load() + c.dropped_count() >= 2 * count;
  }

  void subscribe_all(StrevoClient& c, int n) {
    for (int i = 0; i < n; ++i) {
      ASSERT_TRUE(c.subscribe(Contract{"S" + std::to_string(i), SecType::Stock, {}, {}, {}}.quote()));
    }
  }

  // Up to `n` subscriptions against a connection the test makes stall: they are made until the
  // stall is found, after which a change is refused until the stream has reconnected (however
  // fast this thread is against the client's no-progress clock). Returns how many were made,
  // each stored for the reconnect; a refusal for any other cause fails the test.
  static int subscribe_until_refused(StrevoClient& c, int n) {
    for (int i = 0; i < n; ++i) {
      auto made = c.subscribe(Contract{"S" + std::to_string(i), SecType::Stock, {}, {}, {}}.quote());
      if (made) continue;
      EXPECT_NE(made.error().to_string().find("not authenticated"), std::string::npos)
          << made.error().to_string();
      return i;
    }
    return n;
  }

  // A client whose events are counted in `n`, its control events also kept in `sink`.
  Result<std::unique_ptr<StrevoClient>> connect_counted_and_kept(Counter& n, Sink& sink) {
    return StrevoClient::connect(settings, [cb = n.callback(), scb = sink.callback()](const StrevoEvent& e) {
      cb(e);
      if (std::holds_alternative<StrevoControl>(e)) scb(e);
    });
  }

  // Ticks for the last contract assigned arrive.
  void ticks_flow(Counter& n) {
    const auto before = n.data.load();
    ASSERT_TRUE(peer->command("sequence", {{"code", 21}, {"contract_id", n.last_id.load()}, {"count", 5}}));
    EXPECT_TRUE(eventually([&] { return n.data.load() >= before + 5; }, 10s));
  }
};

TEST_F(StrevoLoad, ABurstOfSubscriptionsIsAllAssignedAndTicksFlow) {
  Counter n;
  auto client = StrevoClient::connect(settings, n.callback());
  ASSERT_TRUE(client) << client.error().to_string();
  constexpr int kCount = 200000;
  subscribe_all(**client, kCount);
  const auto counts = [&] {
    return std::to_string(n.assigned.load()) + " assignments, " + std::to_string(n.answered.load()) +
           " responses and " + std::to_string((*client)->dropped_count()) + " dropped events";
  };
  ASSERT_TRUE(eventually([&] { return n.lost.load() || all_assigned(n, **client, kCount); }, 120s)) << counts();
  ASSERT_FALSE(n.lost.load()) << "the connection was lost after " << counts();
  if (!kSlowDelivery) {
    EXPECT_EQ((*client)->dropped_count(), 0u) << "the callback fell behind the ring";
  }
  ticks_flow(n);
  EXPECT_TRUE((*client)->is_authenticated());
}

// The re-subscriptions of a reconnect are read while they go out; a stop in the middle of them
// says what it dropped in a few lines, not one per subscription.
TEST_F(StrevoLoad, AReconnectWithManySubscriptionsComesBackAndAStopDuringItIsQuiet) {
  Counter n;
  auto client = StrevoClient::connect(settings, n.callback());
  ASSERT_TRUE(client) << client.error().to_string();
  constexpr int kCount = 100000;
  subscribe_all(**client, kCount);
  ASSERT_TRUE(eventually([&] { return all_assigned(n, **client, kCount); }, 60s));
  ASSERT_TRUE(peer->command("fault", {{"now", true}}));
  ASSERT_TRUE(eventually([&] { return all_assigned(n, **client, 2 * kCount); }, 60s))
      << n.assigned.load() << " assigned";
  EXPECT_GE(n.reconnected.load(), 1u);
  ticks_flow(n);

  observability::testing::LogCapture logs(observability::log::Level::Warn);
  const auto before = n.reconnected.load();
  ASSERT_TRUE(peer->command("fault", {{"now", true}}));
  ASSERT_TRUE(eventually([&] { return n.reconnected.load() > before; }, 30s));
  client->reset();
  std::string lines;
  for (const auto& e : logs.events()) lines += e.message + "\n";
  EXPECT_LE(logs.events().size(), 4u) << lines;
}

// Subscriptions still queued for the I/O thread when the connection is lost are not sent a
// second time after the reconnect has sent the stored list: with a server that reads nothing,
// most of them wait in the command channel (beyond what the outbox and the kernel take), and the
// new connection still receives each contract once. A last subscription made after the
// reconnect marks the end: once it is assigned, every earlier frame has been answered.
TEST_F(StrevoLoad, AReconnectSendsEachStoredSubscriptionOnceWhateverWaitsInTheChannel) {
  // The test ends the first connection itself once the subscriptions are made, unless the client
  // found it dead first (a server that reads nothing, on a run slower than the time-out): then
  // the subscriptions made until that moment are the stored list.
  settings.read_timeout_ms = 60000;  // the largest the setting takes
  ASSERT_TRUE(peer->command("fault", {{"kind", "stop_reading"}}));
  Counter n;
  auto client = StrevoClient::connect(settings, n.callback());
  ASSERT_TRUE(client) << client.error().to_string();
  constexpr int kCount = 400000;
  const int made = subscribe_until_refused(**client, kCount);
  if (made == kCount && !n.lost.load()) {
    ASSERT_TRUE(peer->command("fault", {{"now", true}}));
  }
  ASSERT_TRUE(eventually([&] { return n.reconnected.load() >= 1 && (*client)->is_authenticated(); }, 60s));
  ASSERT_TRUE((*client)->subscribe(Contract{"END", SecType::Stock, {}, {}, {}}.quote()));
  const auto ended = [&] {
    return n.assigned_at_end.load() != 0 || (kSlowDelivery && all_assigned(n, **client, made + 1));
  };
  ASSERT_TRUE(eventually(ended, 180s)) << n.assigned.load() << " assigned";
  if (!kSlowDelivery) {
    EXPECT_EQ(n.assigned_at_end.load(), static_cast<std::size_t>(made + 1));
  }
  EXPECT_EQ(n.reconnected.load(), 1u);
}

// A server that sends (its pings) but reads nothing: the writes make no progress, and after
// the read time-out the connection counts as dead and is replaced.
TEST_F(StrevoLoad, AWriteWithoutProgressForTheReadTimeoutIsADeadConnection) {
  settings.read_timeout_ms = 1500;
  ASSERT_TRUE(peer->command("fault", {{"kind", "stop_reading"}, {"ping", 0.1}}));
  Counter n;
  Sink sink;
  observability::testing::LogCapture logs(observability::log::Level::Warn);
  auto client = connect_counted_and_kept(n, sink);
  ASSERT_TRUE(client) << client.error().to_string();
  subscribe_all(**client, 1);
  // About 8 MB of frames, more than the socket buffers of both ends take. On a slow machine the
  // connection may be found dead before the last is queued; those are refused then.
  const auto other = Contract{std::string(16, 'B'), SecType::Stock, {}, {}, {}}.quote();
  for (int i = 0; i < 300000; ++i) (void)(*client)->unsubscribe(other);
  // The new connection takes the one stored subscription (on a loaded machine a later one may
  // be found dead too and take it again).
  ASSERT_TRUE(eventually([&] { return n.assigned.load() >= 1; }, 30s));
  const auto evs = sink.snapshot();
  const auto lost = controls<control::Disconnected>(evs);
  ASSERT_FALSE(lost.empty());
  EXPECT_EQ(lost[0].reason, vexa::types::enums::RemoveReason::TimedOut);
  bool stalled = false;
  for (const auto& e : logs.events()) stalled |= e.message.starts_with("STREVO write made no progress for ");
  EXPECT_TRUE(stalled);
}

// A server that answers the first thousand requests and then reads nothing more while it goes
// on sending (its pings): what is left of the burst fits in the client's socket, whose queue then
// makes no progress. That is a dead connection after the read time-out as much as a full outbox
// is, and the next connection takes every subscription.
TEST_F(StrevoLoad, AServerThatStopsReadingIsFoundDeadWhileTheBacklogFitsTheSocket) {
  settings.read_timeout_ms = 1500;
  ASSERT_TRUE(peer->command("configure", {{"socket_buffers", nullptr}}));
  ASSERT_TRUE(peer->command("fault", {{"kind", "stop_reading"}, {"after_frames", 1000}, {"ping", 0.1}}));
  Counter n;
  Sink sink;
  observability::testing::LogCapture logs(observability::log::Level::Warn);
  auto client = connect_counted_and_kept(n, sink);
  ASSERT_TRUE(client) << client.error().to_string();
  const int made = subscribe_until_refused(**client, 20000);
  ASSERT_TRUE(sink.wait_for([](const auto& evs) { return !controls<control::Disconnected>(evs).empty(); },
                            60s))
      << n.assigned.load() << " assigned, and the connection was never found dead";
  EXPECT_EQ(controls<control::Disconnected>(sink.snapshot())[0].reason, vexa::types::enums::RemoveReason::TimedOut);
  const auto first = n.assigned_when_lost.load();
  EXPECT_LT(first, static_cast<std::size_t>(made)) << "a backlog was left when the server stopped reading";
  ASSERT_TRUE(eventually([&] { return all_assigned(n, **client, first + made); }, 60s))
      << n.assigned.load() - first << " of " << made << " assigned after the reconnect";
  std::string stalls;
  for (const auto& e : logs.events()) {
    if (!e.message.starts_with("STREVO write made no progress for ")) continue;
    const auto* outbox = e.field("queued_bytes");
    const auto* socket = e.field("socket_queued_bytes");
    ASSERT_TRUE(outbox && socket);
    stalls += outbox->value + " + " + socket->value + " bytes; ";
  }
  EXPECT_FALSE(stalls.empty()) << "found dead by its writes";
  std::cout << "waiting when found dead (outbox + socket): " << stalls << "\n";
}

// The server answers inline and stops in the middle of its replies, blocked in a send for good
// and reading nothing, with megabytes of requests on their way to it. The client finds the
// connection dead and resets it, which reaches a server that reads nothing (an orderly close
// would wait behind the unsent bytes for ever): with one session per account the server frees
// the session, and the reconnect assigns every subscription.
TEST_F(StrevoLoad, AConnectionFoundDeadIsResetAndTheReconnectAssignsEverySubscription) {
  // The subscriptions made before the stall is found are the ones the reconnect must assign; a
  // longer time-out on a slower run leaves room for more of them.
  settings.read_timeout_ms = std::min<std::uint64_t>(tests::support::scaled(2000ms).count(), 60000);
  ASSERT_TRUE(peer->command("configure", {{"one_login_per_account", true}}));
  ASSERT_TRUE(peer->command("fault", {{"kind", "stall"}, {"after_bytes", 100000}}));
  Counter n;
  Sink sink;
  auto client = connect_counted_and_kept(n, sink);
  ASSERT_TRUE(client) << client.error().to_string();
  const int made = subscribe_until_refused(**client, 100000);
  ASSERT_TRUE(sink.wait_for([](const auto& evs) { return !controls<control::Reconnected>(evs).empty(); },
                            60s));
  const auto first = n.assigned_when_lost.load();
  EXPECT_LT(first, static_cast<std::size_t>(made)) << "the first connection stalled";
  ASSERT_TRUE(eventually([&] { return all_assigned(n, **client, first + made); }, 60s))
      << n.assigned.load() - first << " of " << made << " assigned after the reconnect";
  EXPECT_GE((*peer->command("resets")).get<int>(), 1);
  ticks_flow(n);
}

}  // namespace
}  // namespace quotarch::strevo
