#include "strevo/client/client.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <mutex>
#include <thread>

#include "common/deadline.h"
#include "common/thread_name.h"
#include "live_fixture.h"
#include "observability/testing.h"

namespace quotarch::strevo {
namespace {

using namespace live;

using namespace std::chrono_literals;
using namespace events;
using protocol::Contract;
using protocol::FullStreamKind;
using protocol::Subscription;
using tests::support::PythonPeer;
using vexa::types::enums::SecType;

TEST(StrevoConnect, SettingsAreCheckedInOrderBeforeAnyConnect) {
  auto c = creds();
  struct Case {
    std::size_t ring;
    std::uint64_t read, connect, ping;
    std::string want;
  } cases[] = {
      {100, 1000, 1000, 100, "ring_size 100 must be a power of two; nearest valid value is 128"},
      {32, 99, 999, 100, "ring_size 32 is below the minimum of 64"},
      {64, 99, 1000, 100, "strevo.read_timeout_ms"},
      {64, 60001, 1000, 100, "strevo.read_timeout_ms"},
      {64, 100, 999, 100, "strevo.connect_timeout_ms"},
      {64, 60000, 1000, 300001, "strevo.ping_interval_ms"},
      {64, 60000, 60000, 300000, "no servers configured"},
  };
  for (const auto& k : cases) {
    StrevoConnectSettings s;
    s.credentials = &c;
    s.ring_size = k.ring;
    s.read_timeout_ms = k.read;
    s.connect_timeout_ms = k.connect;
    s.ping_interval_ms = k.ping;
    auto r = StrevoClient::connect(s, [](const StrevoEvent&) {});
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().to_string().find(k.want), std::string::npos) << r.error().to_string();
  }
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  StrevoConnectSettings s;
  s.credentials = &c;
  auto r = StrevoClient::connect_iter_with_wake_keep_handle_policy(s, fds[1], 1000, BackpressurePolicy::Block);
  ASSERT_FALSE(r);
  const auto* cfg = r.error().get_if<Error::Config>();
  ASSERT_TRUE(cfg);
  const auto* inv = std::get_if<error::ConfigErrorKind::InvalidValue>(&cfg->kind.value);
  ASSERT_TRUE(inv);
  EXPECT_EQ(inv->field, "strevo.max_queue_depth");
  EXPECT_EQ(inv->message, "ring_size 1000 must be a power of two; nearest valid value is 1024");
  EXPECT_EQ(fcntl(fds[1], F_GETFD), -1) << "the given descriptor is closed";
  close(fds[0]);
}

TEST(StrevoTime, WaitsTooLongForTheClockWaitInsteadOfEndingAtOnce) {
  using common::deadline_after;
  using TP = std::chrono::steady_clock::time_point;
  const TP now{std::chrono::hours(1)};
  EXPECT_EQ(deadline_after(now, std::chrono::nanoseconds::max()), TP::max());
  EXPECT_EQ(deadline_after(TP{-std::chrono::hours(1)}, std::chrono::nanoseconds::min()), TP::min());
  EXPECT_EQ(deadline_after(now, 5s), now + 5s);
  EXPECT_EQ(deadline_after(TP::max() - 1s, 2s), TP::max());

  // The pull iterator and the pause behind the reconnect delay, given the longest wait there
  // is, still wait: for the end of the stream and for the flag.
  auto queue = std::make_shared<EventQueue>(64);
  auto stopped = std::make_shared<std::atomic<bool>>(false);
  EventIterator it(queue, std::make_shared<std::atomic<bool>>(false), stopped);
  io_loop::ShutdownSignal signal;
  std::thread ender([&] {
    std::this_thread::sleep_for(100ms);
    stopped->store(true);
    signal.raise();
  });
  EXPECT_TRUE(std::holds_alternative<NextTimeoutResult::Closed>(it.next_timeout(std::chrono::nanoseconds::max()).value));
  EXPECT_TRUE(signal.pause(std::chrono::nanoseconds::max()));
  ender.join();
}

TEST(StrevoThreads, ANameTooLongForTheSystemKeepsItsFirstFifteenBytes) {
  char got[32] = {};
  std::thread([&] {
    common::name_this_thread("strevo-shutdown-detach");
    pthread_getname_np(pthread_self(), got, sizeof got);
  }).join();
  EXPECT_STREQ(got, "strevo-shutdown");
}

TEST_F(StrevoLive, RejectedLoginLeavesNoClient) {
  ASSERT_TRUE(peer->command("configure", {{"login", {{"mode", "disconnect"}, {"reason", 0}}}}));
  bool called = false;
  auto r = StrevoClient::connect(settings, [&](const StrevoEvent&) { called = true; });
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().to_string().find("server rejected login: InvalidCredentials"), std::string::npos)
      << r.error().to_string();
  EXPECT_FALSE(called);
}

TEST_F(StrevoLive, HeldEventsLoginSubscribeTicksAndShutdown) {
  ASSERT_TRUE(peer->command(
      "configure", {{"login", {{"permissions", "pro"}, {"before", {{{"code", 10}, {"payload", "00"}}, {{"code", 4}}}}}}}));
  Sink sink;
  auto client = StrevoClient::connect(settings, sink.callback());
  ASSERT_TRUE(client) << client.error().to_string();
  auto& c = **client;
  EXPECT_TRUE(c.is_authenticated());

  const Contract spy{"SPY", SecType::Stock, {}, {}, {}};
  ASSERT_TRUE(c.subscribe(spy.open_interest()));
  ASSERT_TRUE(c.subscribe(spy.open_interest()));
  ASSERT_TRUE(c.subscribe(Subscription::full(SecType::Option, FullStreamKind::Trades)));
  ASSERT_TRUE(sink.wait_for([](const std::vector<StrevoEvent>& evs) { return controls<control::ReqResponse>(evs).size() == 3; }));
  const auto evs = sink.snapshot();
  ASSERT_GE(evs.size(), 3u);
  EXPECT_TRUE(std::holds_alternative<control::Ping>(std::get<StrevoControl>(evs[0])));
  EXPECT_TRUE(std::holds_alternative<control::Connected>(std::get<StrevoControl>(evs[1])));
  EXPECT_EQ(std::get<control::LoginSuccess>(std::get<StrevoControl>(evs[2])).permissions, "pro");
  const auto responses = controls<control::ReqResponse>(evs);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(responses[i].req_id, i);
  const auto assigned = controls<control::ContractAssigned>(evs);
  ASSERT_EQ(assigned.size(), 2u);
  EXPECT_EQ(*assigned[0].contract, spy);

  auto seq = peer->command("sequence", {{"code", 23}, {"contract_id", assigned[1].id}, {"count", 20}});
  ASSERT_TRUE(seq) << seq.error();
  const auto rows = (*seq)["rows"];
  std::vector<OpenInterest> got;
  ASSERT_TRUE(sink.wait_for([&](const std::vector<StrevoEvent>& all) {
    got.clear();
    for (const auto& e : all) {
      if (const auto* d = std::get_if<StrevoData>(&e)) got.push_back(std::get<OpenInterest>(*d));
    }
    return got.size() >= rows.size();
  }));
  ASSERT_EQ(got.size(), rows.size());
  for (std::size_t i = 0; i < rows.size(); ++i) {
    EXPECT_EQ(got[i].ms_of_day, rows[i][0].get<int>()) << i;
    EXPECT_EQ(got[i].open_interest, rows[i][1].get<int>()) << i;
    EXPECT_EQ(got[i].date, rows[i][2].get<int>()) << i;
    EXPECT_EQ(*got[i].contract, spy);
    EXPECT_GT(got[i].received_at_ns, 0u);
  }

  EXPECT_EQ(c.active_subscriptions().size(), 2u);
  ASSERT_TRUE(c.unsubscribe(spy.open_interest()));
  EXPECT_TRUE(c.active_subscriptions().empty()) << "one unsubscribe removes both";
  ASSERT_TRUE(c.unsubscribe(spy.quote())) << "never subscribed: still sent";
  ASSERT_EQ(c.active_full_subscriptions().size(), 1u);
  EXPECT_EQ(c.active_full_subscriptions()[0],
            (io_loop::FullEntry{protocol::SubscriptionKind::Trade, SecType::Option}));
  ASSERT_TRUE(c.unsubscribe(Subscription::full(SecType::Option, FullStreamKind::Trades)));
  ASSERT_TRUE(c.subscribe(Subscription::full(SecType::Stock, FullStreamKind::OpenInterest)));
  ASSERT_TRUE(c.unsubscribe(Subscription::full(SecType::Stock, FullStreamKind::OpenInterest)));
  c.shutdown();
  c.shutdown();
  auto drained = c.drained();
  client->reset();
  EXPECT_TRUE(drained->load());

  std::vector<int> codes;
  for (int i = 0; i < 500; ++i) {  // the stand-in records what it has read so far
    codes = recorded_codes();
    if (!codes.empty() && codes.back() == 32) break;
    std::this_thread::sleep_for(10ms);
  }
  // Pings may fall anywhere; the rest keeps the order of the calls, STOP last.
  std::erase(codes, 10);
  EXPECT_EQ(codes, (std::vector<int>{0, 23, 23, 22, 53, 51, 52, 23, 53, 32}));
}

TEST_F(StrevoLive, ChecksOnAShutDownClientAndIteratorResults) {
  auto pair = StrevoClient::connect_iter(settings);
  ASSERT_TRUE(pair) << pair.error().to_string();
  auto& [client, it] = *pair;
  auto first = it.next_timeout(5s);
  ASSERT_TRUE(first.is_event());
  EXPECT_TRUE(std::holds_alternative<control::LoginSuccess>(std::get<StrevoControl>(std::get<StrevoEvent>(first.value))));
  EXPECT_TRUE(std::holds_alternative<TryNextResult::Empty>(it.try_next().value));
  EXPECT_TRUE(std::holds_alternative<NextTimeoutResult::Timeout>(it.next_timeout(0ns).value));

  client->shutdown();
  const struct {
    Subscription sub;
    std::string want;
  } cases[] = {
      {Contract{std::string(17, 'A'), SecType::Stock, {}, {}, {}}.quote(), "contract symbol too long: "},
      {Contract{"", SecType::Stock, {}, {}, {}}.quote(), "contract.symbol"},
      {Contract{std::string(16, 'A'), SecType::Stock, {}, {}, {}}.quote(), "client is shut down"},
      {Subscription::full(SecType::Index, FullStreamKind::Trades), "client is shut down"},
  };
  for (const auto& k : cases) {
    auto r = client->subscribe(k.sub);
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().to_string().find(k.want), std::string::npos) << r.error().to_string();
  }
  client.reset();
  // The consumer has ended: what is queued comes out, then Closed.
  for (int i = 0; i < 10 && !std::holds_alternative<TryNextResult::Closed>(it.try_next().value); ++i) {
  }
  EXPECT_TRUE(std::holds_alternative<TryNextResult::Closed>(it.try_next().value));
}

TEST_F(StrevoLive, FullStreamOfAnIndexIsRefusedOnALiveClient) {
  Sink sink;
  auto client = StrevoClient::connect(settings, sink.callback());
  ASSERT_TRUE(client);
  auto r = (*client)->subscribe(Subscription::full(SecType::Index, FullStreamKind::Trades));
  ASSERT_FALSE(r);
  const auto* cfg = r.error().get_if<Error::Config>();
  ASSERT_TRUE(cfg);
  EXPECT_EQ(cfg->message, "unsupported full-stream security type");
  EXPECT_TRUE((*client)->active_full_subscriptions().empty());
}

TEST_F(StrevoLive, DestroyingTheClientInItsOwnCallbackReturns) {
  std::unique_ptr<StrevoClient> holder;
  std::mutex mu;
  std::atomic<bool> destroyed{false};
  auto client = StrevoClient::connect(settings, [&](const StrevoEvent&) {
    std::unique_ptr<StrevoClient> mine;
    {
      std::lock_guard l(mu);
      mine = std::move(holder);
    }
    if (mine) {
      mine.reset();
      destroyed = true;
    }
  });
  ASSERT_TRUE(client);
  auto drained = (*client)->drained();
  {
    std::lock_guard l(mu);
    holder = std::move(*client);
  }
  ASSERT_TRUE(peer->command("send", {{"frames", {{{"code", 4}}}}}));
  const auto end = std::chrono::steady_clock::now() + 10s;
  while (!drained->load() && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(5ms);
  EXPECT_TRUE(destroyed.load());
  EXPECT_TRUE(drained->load());
}

// Once the loop has ended on its own, a subscribe fails with the one text of an ended stream,
// beginning with `text`, whether the shutdown flag is up (a final refusal) or not (a give-up).
void expect_ended_text(StrevoClient& c, const std::string& text) {
  const auto end = std::chrono::steady_clock::now() + 30s;
  while (!c.end_cause() && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(5ms);
  ASSERT_TRUE(c.end_cause()) << "the loop did not end";
  auto r = c.subscribe(Contract{"SPY", SecType::Stock, {}, {}, {}}.quote());
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().to_string().starts_with("STREVO error (Disconnected): " + text)) << r.error().to_string();
}

TEST_F(StrevoLive, SilenceTimesOutAndManualPolicyEnds) {
  ASSERT_TRUE(peer->command("configure", {{"ping", nullptr}}));
  settings.reconnect_policy = config::ReconnectPolicy{config::ReconnectPolicy::Manual{}};
  Sink sink;
  auto client = StrevoClient::connect(settings, sink.callback());
  ASSERT_TRUE(client);
  ASSERT_TRUE(sink.wait_for([](const std::vector<StrevoEvent>& evs) { return !controls<control::Disconnected>(evs).empty(); }));
  std::this_thread::sleep_for(100ms);
  const auto evs = sink.snapshot();
  const auto d = controls<control::Disconnected>(evs);
  ASSERT_EQ(d.size(), 1u);
  EXPECT_EQ(d[0].reason, vexa::types::enums::RemoveReason::TimedOut);
  EXPECT_TRUE(controls<control::Reconnecting>(evs).empty());
  EXPECT_FALSE((*client)->is_authenticated());
  expect_ended_text(**client, "the stream ended: ");
}

}  // namespace
}  // namespace quotarch::strevo

namespace quotarch::strevo {
namespace {

using namespace live;

std::vector<int> codes_of(const nlohmann::json& frames, int connection) {
  std::vector<int> out;
  for (const auto& f : frames) {
    if (f["connection"].get<int>() == connection && f["code"].get<int>() != 10) out.push_back(f["code"].get<int>());
  }
  return out;
}

TEST_F(StrevoLive, DropReconnectsResubscribesThenSendsQueuedCommands) {
  Sink sink;
  auto client = StrevoClient::connect(settings, sink.callback());
  ASSERT_TRUE(client);
  auto& c = **client;
  const Contract spy{"SPY", SecType::Stock, {}, {}, {}};
  ASSERT_TRUE(c.subscribe(spy.quote()));
  ASSERT_TRUE(c.subscribe(spy.trade()));
  ASSERT_TRUE(c.subscribe(Subscription::full(SecType::Option, FullStreamKind::OpenInterest)));
  ASSERT_TRUE(sink.wait_for([](const std::vector<StrevoEvent>& evs) { return controls<control::ReqResponse>(evs).size() == 3; }));
  ASSERT_TRUE(peer->command("fault", {{"now", true}}));
  ASSERT_TRUE(sink.wait_for([](const std::vector<StrevoEvent>& evs) { return !controls<control::Reconnected>(evs).empty(); }));
  ASSERT_TRUE(sink.wait_for([](const std::vector<StrevoEvent>& evs) { return controls<control::ReqResponse>(evs).size() == 6; }));
  const auto evs = sink.snapshot();
  const auto d = controls<control::Disconnected>(evs);
  ASSERT_FALSE(d.empty());
  EXPECT_EQ(d[0].reason, vexa::types::enums::RemoveReason::Unspecified);
  const auto r = controls<control::Reconnecting>(evs);
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0].attempt, 1u);
  EXPECT_EQ(r[0].delay_ms, 50u);
  EXPECT_EQ(controls<control::LoginSuccess>(evs).size(), 2u);
  const auto resp = controls<control::ReqResponse>(evs);
  for (int i = 0; i < 6; ++i) EXPECT_EQ(resp[i].req_id, i) << "fresh ids on re-subscribe";
  EXPECT_TRUE(c.is_authenticated());
  ASSERT_TRUE(c.subscribe(spy.open_interest()));
  c.shutdown();
  client->reset();
  std::vector<int> codes;
  for (int i = 0; i < 500; ++i) {
    auto frames = peer->command("frames");
    ASSERT_TRUE(frames);
    codes = codes_of(*frames, 2);
    if (!codes.empty() && codes.back() == 32) break;
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_EQ(codes, (std::vector<int>{0, 21, 22, 23, 23, 32}));
}

TEST_F(StrevoLive, ReloginRefusedWithAPermanentReasonEndsTheLoop) {
  Sink sink;
  auto client = StrevoClient::connect(settings, sink.callback());
  ASSERT_TRUE(client);
  ASSERT_TRUE(peer->command("configure", {{"storm", {{"refuse", 9}}}}));
  ASSERT_TRUE(peer->command("fault", {{"now", true}}));
  ASSERT_TRUE(sink.wait_for([](const std::vector<StrevoEvent>& evs) {
    for (const auto& d : controls<control::Disconnected>(evs)) {
      if (d.reason == vexa::types::enums::RemoveReason::FreeAccount) return true;
    }
    return false;
  }));
  // The loop has ended by itself: a subscribe names the end, as after a give-up.
  expect_ended_text(**client, "the stream ended: the login on reconnect was refused: FreeAccount");
  EXPECT_EQ(controls<control::Reconnecting>(sink.snapshot()).size(), 1u);
}

TEST_F(StrevoLive, AutoGivesUpAfterItsBudgetAndCustomNamesTheDelay) {
  {
    Sink sink;
    auto client = StrevoClient::connect(settings, sink.callback());
    ASSERT_TRUE(client);
    ASSERT_TRUE(peer->command("configure", {{"storm", {{"refuse", 12}}}}));
    ASSERT_TRUE(peer->command("fault", {{"now", true}}));
    auto drained = (*client)->drained();
    // Attempts 1 to 3, then the give-up ends the I/O thread.
    ASSERT_TRUE(sink.wait_for([](const std::vector<StrevoEvent>& evs) { return controls<control::Reconnecting>(evs).size() >= 3; }));
    // The give-up after attempt 3: a subscribe names the end in the text of a final refusal.
    expect_ended_text(**client, "the stream ended: max reconnect attempts reached (3 attempts, last reason ");
    const auto r = controls<control::Reconnecting>(sink.snapshot());
    ASSERT_EQ(r.size(), 3u);
    for (std::uint32_t i = 0; i < 3; ++i) EXPECT_EQ(r[i].attempt, i + 1);
  }
  ASSERT_TRUE(peer->command("configure", {{"storm", nullptr}}));
  {
    std::vector<std::uint32_t> asked;
    std::mutex mu;
    settings.reconnect_policy = config::ReconnectPolicy{config::ReconnectPolicy::Custom{
        std::make_shared<const config::ReconnectPolicy::Decide>(
            [&](vexa::types::enums::RemoveReason, std::uint32_t attempt) -> std::optional<config::Duration> {
              std::lock_guard l(mu);
              asked.push_back(attempt);
              if (attempt == 1) return config::Duration::from_millis(1500);
              return std::nullopt;
            })}};
    Sink sink;
    auto client = StrevoClient::connect(settings, sink.callback());
    ASSERT_TRUE(client);
    ASSERT_TRUE(peer->command("fault", {{"now", true}}));
    ASSERT_TRUE(sink.wait_for([](const std::vector<StrevoEvent>& evs) { return !controls<control::Reconnecting>(evs).empty(); }));
    const auto r = controls<control::Reconnecting>(sink.snapshot());
    EXPECT_EQ(r[0].attempt, 1u);
    EXPECT_EQ(r[0].delay_ms, 1500u);
    // Shutting down during the long delay returns promptly.
    client->reset();
  }
}

// A custom function's odd answers: a delay longer than the clock holds waits (and a stop still
// ends it); a function that throws stops the reconnecting with an Error event instead of ending
// the process.
TEST_F(StrevoLive, CustomPolicyThatWaitsForEverOrThrows) {
  using Decide = config::ReconnectPolicy::Decide;
  const struct {
    Decide decide;
    bool reconnecting;
  } cases[] = {
      {[](vexa::types::enums::RemoveReason, std::uint32_t) -> std::optional<config::Duration> {
         return config::Duration::from_secs(400ull * 365 * 24 * 3600);
       },
       true},
      {[](vexa::types::enums::RemoveReason, std::uint32_t) -> std::optional<config::Duration> {
         throw std::runtime_error("policy exploded");
       },
       false},
  };
  for (const auto& k : cases) {
    settings.reconnect_policy = config::ReconnectPolicy{
        config::ReconnectPolicy::Custom{std::make_shared<const Decide>(k.decide)}};
    const int before = (*peer->command("connections")).get<int>();
    Sink sink;
    auto client = StrevoClient::connect(settings, sink.callback());
    ASSERT_TRUE(client);
    ASSERT_TRUE(peer->command("fault", {{"now", true}}));
    ASSERT_TRUE(sink.wait_for([&](const std::vector<StrevoEvent>& evs) {
      return k.reconnecting ? !controls<control::Reconnecting>(evs).empty() : !controls<control::Error>(evs).empty();
    }));
    std::this_thread::sleep_for(300ms);
    const auto evs = sink.snapshot();
    EXPECT_EQ((*peer->command("connections")).get<int>(), before + 1) << "no reconnect";
    if (k.reconnecting) {
      EXPECT_EQ(controls<control::Reconnecting>(evs)[0].delay_ms, 400ull * 365 * 24 * 3600 * 1000);
    } else {
      EXPECT_TRUE(controls<control::Reconnecting>(evs).empty());
      EXPECT_EQ(controls<control::Error>(evs)[0].message, "custom reconnect policy failed: policy exploded");
    }
    client->reset();
  }
}

// The client's destruction on a thread of its own, measured; a stop still running after
// `limit` is reported, and the stand-in is stopped so that the stop can end.
template <class Client>
std::chrono::milliseconds destroy_within(Client& client, std::unique_ptr<PythonPeer>& peer, std::chrono::seconds limit) {
  std::atomic<bool> done{false};
  const auto start = std::chrono::steady_clock::now();
  std::thread stopper([&] {
    client.reset();
    done = true;
  });
  while (!done && std::chrono::steady_clock::now() - start < limit) std::this_thread::sleep_for(5ms);
  const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
  if (!done) peer.reset();
  stopper.join();
  return took;
}

// A server that stops reading holds "strevo-io" in a write; a silent re-login holds it in a
// read for the whole read timeout. Neither may hold the stop.
TEST_F(StrevoLive, AStopEndsWhateverThePeerHoldsUp) {
  // Long enough that the connection is not found dead while the frames are queued (a slow
  // machine takes seconds for them): the stop must end it, not the write check.
  settings.read_timeout_ms =
      std::min<std::uint64_t>(tests::support::scaled(10000ms).count(), 60000);  // the setting's top
  {
    ASSERT_TRUE(peer->command("fault", {{"kind", "stop_reading"}}));
    Sink sink;
    auto client = StrevoClient::connect(settings, sink.callback());
    ASSERT_TRUE(client) << client.error().to_string();
    // About 8 MB on the wire (frames of 27 bytes, many to a TLS record), far beyond what the two
    // socket buffers take.
    const auto sub = Contract{std::string(16, 'A'), SecType::Stock, {}, {}, {}}.quote();
    for (int i = 0; i < 300000; ++i) ASSERT_TRUE((*client)->unsubscribe(sub));
    observability::testing::LogCapture logs(observability::log::Level::Warn);
    EXPECT_LT(destroy_within(*client, peer, 10s), 5s);
    // What the cut left unwritten is dropped with the stop's one warning, which counts it, not
    // written frame by frame.
    const auto warnings = logs.events();
    std::string seen;
    for (const auto& w : warnings) seen += w.message + "\n";
    ASSERT_EQ(warnings.size(), 1u) << seen;
    EXPECT_EQ(warnings[0].message, "failed to send STOP frame on shutdown");
    const auto* error = warnings[0].field("error");
    const auto* dropped = warnings[0].field("dropped");
    ASSERT_TRUE(error && dropped);
    EXPECT_TRUE(error->value.starts_with("the stop cut the connection")) << error->value;
    EXPECT_GT(std::stoull(dropped->value), 0u);
  }
  ASSERT_TRUE(peer) << "the stop waited for the stand-in to go";
  {
    Sink sink;
    auto client = StrevoClient::connect(settings, sink.callback());
    ASSERT_TRUE(client) << client.error().to_string();
    const int conn = (*peer->command("connections")).get<int>();
    ASSERT_TRUE(peer->command("configure", {{"login", {{"mode", "silent"}}}}));
    ASSERT_TRUE(peer->command("fault", {{"now", true}}));
    // The credentials of the re-login have arrived: the I/O thread now waits for its answer.
    ASSERT_TRUE(sink.wait_for([&](const std::vector<StrevoEvent>&) {
      auto frames = peer->command("frames");
      return frames && !codes_of(*frames, conn + 1).empty();
    }));
    EXPECT_LT(destroy_within(*client, peer, 20s), 5s);
  }
}

// A stop of a live stream: STOP and what was queued before it reach the server, or the stop's
// one warning counts what may not have; "sent STOP" never over a connection that dropped it. A
// quiet connection's server gets STOP and the close notification. Against a server that reads
// slowly while it answers (small socket buffers, so that its answers wait unread on the client
// and the requests on their way), whichever way the stop goes.
TEST_F(StrevoLive, AStopDeliversItsStopOrCountsWhatWasDropped) {
  // A stall of the slow reader or of this process must not end the connection before the stop.
  settings.read_timeout_ms = std::min<std::uint64_t>(tests::support::scaled(10000ms).count(), 60000);
  const struct {
    const char* name;
    int rate;  // bytes a second the server reads; 0: as they come
  } cases[] = {{"quiet", 0}, {"a slow reader", 100000}, {"a faster reader", 2000000}};
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    ASSERT_TRUE(peer->command("configure", {{"socket_buffers", k.rate > 0 ? 4096 : 0}}));
    if (k.rate > 0) {
      ASSERT_TRUE(peer->command("fault", {{"kind", "slow_reading"}, {"rate", k.rate}}));
    }
    Sink sink;
    auto client = StrevoClient::connect(settings, sink.callback());
    ASSERT_TRUE(client) << client.error().to_string();
    const std::string conn = std::to_string((*peer->command("connections")).get<int>());
    for (int i = 0; k.rate > 0 && i < 8000; ++i) {
      ASSERT_TRUE((*client)->subscribe(Contract{"S" + std::to_string(i), SecType::Stock, {}, {}, {}}.quote()));
    }
    observability::testing::LogCapture logs(observability::log::Level::Debug);
    client->reset();
    nlohmann::json ends;
    ASSERT_TRUE(tests::support::eventually([&] {
      auto got = peer->command("ends");
      if (got) ends = *got;
      return ends.contains(conn);
    }, 60s)) << "the server still reads the connection";
    bool stop_arrived = false;
    const auto frames = peer->command("frames");
    ASSERT_TRUE(frames);
    for (const auto& f : *frames) {
      stop_arrived = stop_arrived || (std::to_string(f["connection"].get<int>()) == conn && f["code"] == 32);
    }
    bool said_sent = false;
    std::vector<observability::testing::CapturedEvent> warnings;
    for (const auto& e : logs.events()) {
      said_sent = said_sent || e.message == "sent STOP, I/O thread exiting";
      // A slow consumer (a sanitizer's, a busy machine's) lets the ring drop answers, which the
      // ring says in its own words: they are not the stop's.
      if (e.level >= observability::log::Level::Warn && !e.message.starts_with("the event ring ")) {
        warnings.push_back(e);
      }
    }
    std::string seen;
    for (const auto& w : warnings) seen += w.message + "\n";
    if (said_sent) {
      EXPECT_TRUE(stop_arrived) << "\"sent STOP\" over a connection that dropped it";
      EXPECT_TRUE(warnings.empty()) << seen;
    } else {
      ASSERT_EQ(warnings.size(), 1u) << seen;
      EXPECT_EQ(warnings[0].message, "failed to send STOP frame on shutdown");
      const auto* dropped = warnings[0].field("dropped");
      const auto* unsent = warnings[0].field("unsent_bytes");
      ASSERT_TRUE(dropped && unsent);
      EXPECT_GT(std::stoull(dropped->value) + std::stoull(unsent->value), 0u) << warnings[0].field("error")->value;
    }
    if (k.rate == 0) {
      EXPECT_TRUE(said_sent) << seen;
      EXPECT_TRUE(stop_arrived);
      EXPECT_EQ(ends[conn], "close_notify");
    }
  }
}

// A stop against servers unlike the stand-in's usual self: one that closes the connection as
// soon as it has read STOP, one that closes it once the close notification has come unread
// behind STOP (which makes the close a reset), one that keeps it open after the close
// notification and one that reads nothing. Each gets "sent STOP" every time, and the stop waits
// for nothing the server has acknowledged; nor does a reconnect that leaves such a connection.
// A stop or a reconnect that waited for the close's grace would take it each time: the median
// of the runs is held well under it (what they cost is the benches' to show).
TEST_F(StrevoLive, AStopIsSentAndQuickWhateverTheServerDoesWithIt) {
  settings.read_timeout_ms = std::min<std::uint64_t>(tests::support::scaled(10000ms).count(), 60000);
  constexpr int kRuns = 20;
  const struct {
    const char* name;
    nlohmann::json fault;
  } fronts[] = {
      {"closes on STOP", {{"kind", "close_on_stop"}}},
      {"resets on STOP", {{"kind", "close_on_stop"}, {"reset", true}}},
      {"keeps the connection", {{"kind", "keep_open"}}},
      {"reads nothing", {{"kind", "stop_reading"}}},
  };
  const auto took_since = [](std::chrono::steady_clock::time_point start) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
  };
  const auto median = [](std::vector<std::chrono::milliseconds> took) {
    std::nth_element(took.begin(), took.begin() + took.size() / 2, took.end());
    return took[took.size() / 2];
  };
  const auto well_under_the_grace = tests::support::scaled(connection::kCloseGrace / 2);
  for (const auto& f : fronts) {
    SCOPED_TRACE(f.name);
    auto fault = f.fault;
    fault["connections"] = kRuns;
    ASSERT_TRUE(peer->command("fault", fault));
    std::vector<std::chrono::milliseconds> took;
    for (int i = 0; i < kRuns; ++i) {
      Sink sink;
      auto client = StrevoClient::connect(settings, sink.callback());
      ASSERT_TRUE(client) << client.error().to_string();
      observability::testing::LogCapture logs(observability::log::Level::Debug);
      const auto start = std::chrono::steady_clock::now();
      client->reset();
      took.push_back(took_since(start));
      bool sent = false;
      std::string warnings;
      for (const auto& e : logs.events()) {
        sent = sent || e.message == "sent STOP, I/O thread exiting";
        if (e.level < observability::log::Level::Warn) continue;
        warnings += e.message;
        if (const auto* error = e.field("error")) warnings += ": " + error->value;
        warnings += "\n";
      }
      EXPECT_TRUE(sent) << "stop " << i << ": " << warnings;
      EXPECT_TRUE(warnings.empty()) << "stop " << i << ": " << warnings;
    }
    EXPECT_LT(median(took), well_under_the_grace);
  }
  // A reconnect leaves each connection the same way: it comes back as soon as its login does.
  ASSERT_TRUE(peer->command("fault", {{"kind", "keep_open"}, {"connections", kRuns + 1}}));
  Sink sink;
  auto client = StrevoClient::connect(settings, sink.callback());
  ASSERT_TRUE(client) << client.error().to_string();
  std::vector<std::chrono::milliseconds> took;
  for (int i = 0; i < kRuns; ++i) {
    const auto start = std::chrono::steady_clock::now();
    auto asked = (*client)->request_reconnect();
    ASSERT_TRUE(asked) << asked.error().to_string();
    auto served = (*client)->await_reconnect(*asked, 60s);
    ASSERT_TRUE(served && *served) << "reconnect " << i << " was not served";
    took.push_back(took_since(start));
  }
  EXPECT_LT(median(took), well_under_the_grace);
  EXPECT_EQ((*peer->command("connections")).get<int>(), 4 * kRuns + kRuns + 1);
}

// A lagging Block reader of a stream that the server ends for good gets every tick and the
// Disconnected event that says why.
TEST_F(StrevoLive, BlockDeliversAStreamTheServerEndedToTheEnd) {
  auto started = StrevoClient::connect_iter_with_wake_keep_handle_policy(settings, -1, 64, BackpressurePolicy::Block);
  ASSERT_TRUE(started) << started.error().to_string();
  auto& [client, it, wake] = *started;
  ASSERT_TRUE(peer->command("burst", {{"count", 200}}));
  ASSERT_TRUE(peer->command("send", {{"frames", {{{"code", 12}, {"payload", "0006"}}}}}));
  // The I/O loop has ended the stream on the permanent reason and the queue is full. The two
  // come in either order: the loop may read everything into the ring before the consumer has
  // filled the queue.
  const auto shut_down = [&] {
    auto r = client->subscribe(Contract{"SPY", SecType::Stock, {}, {}, {}}.quote());
    return !r && r.error().to_string().find("the stream ended: the server ended the stream") != std::string::npos;
  };
  const auto end = std::chrono::steady_clock::now() + 10s;
  while (!(shut_down() && it.queue_len() == 64) && std::chrono::steady_clock::now() < end) {
    std::this_thread::sleep_for(5ms);
  }
  EXPECT_TRUE(shut_down());
  EXPECT_EQ(it.queue_len(), 64u);
  std::size_t ticks = 0;
  std::vector<StrevoEvent> rest;
  for (;;) {
    auto got = it.next_timeout(5s);
    if (!got.is_event()) {
      EXPECT_TRUE(std::holds_alternative<NextTimeoutResult::Closed>(got.value));
      break;
    }
    auto& e = std::get<StrevoEvent>(got.value);
    if (std::holds_alternative<StrevoData>(e)) {
      ++ticks;
    } else {
      rest.push_back(std::move(e));
    }
  }
  EXPECT_EQ(ticks, 200u);
  const auto d = controls<control::Disconnected>(rest);
  ASSERT_EQ(d.size(), 1u);
  EXPECT_EQ(d[0].reason, vexa::types::enums::RemoveReason::AccountAlreadyConnected);
  EXPECT_EQ(client->dropped_count(), 0u);
}

// A login frame that stops in the middle fails the connect 10 s after its last byte, under the
// default read timeout of 10 s. Worth its 10 s: a read timeout of 200 ms or more, the default
// included, is the case where every timed-out read is a drain-yield as well, and the framing
// table runs it only on a scripted stream.
TEST_F(StrevoLive, StalledLoginFailsTenSecondsAfterItsLastByte) {
  settings.read_timeout_ms = 10000;
  ASSERT_TRUE(peer->command("configure", {{"login", {{"permissions", "abcdef"}}}}));
  ASSERT_TRUE(peer->command("fault", {{"kind", "stall"}, {"after_bytes", 5}, {"pause", 40}}));
  const auto start = std::chrono::steady_clock::now();
  auto client = StrevoClient::connect(settings, [](const StrevoEvent&) {});
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(client);
  EXPECT_NE(client.error().to_string().find(
                "mid-payload read timeout after 3 of 6 byte(s) without progress for 10000 ms"),
            std::string::npos)
      << client.error().to_string();
  EXPECT_LT(took, 10s + tests::support::scaled(5s));
}

// A server that never answers the credentials: the login ends at its total bound and not at
// the read timeout, on a first login and on the login after a reconnect; a cut of the connect's
// `abort` (a stop from another thread, a Ctrl-C) ends it at once.
TEST_F(StrevoLive, ALoginEndsAtItsTotalBoundOrWhenItsConnectIsCut) {
  settings.read_timeout_ms = 10000;
  settings.login_timeout_ms = 1000;
  const auto connect_timed = [&](std::chrono::milliseconds& took) {
    const auto start = std::chrono::steady_clock::now();
    auto client = StrevoClient::connect(settings, [](const StrevoEvent&) {});
    took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
    return client;
  };
  ASSERT_TRUE(peer->command("configure", {{"login", {{"mode", "silent"}}}}));
  std::chrono::milliseconds took{};
  {
    auto client = connect_timed(took);
    ASSERT_FALSE(client);
    EXPECT_NE(client.error().to_string().find("login did not complete within 1000 ms (strevo.login_timeout_ms)"),
              std::string::npos)
        << client.error().to_string();
    EXPECT_LT(took, 8s) << "the read timeout is 10 s";
  }
  {
    settings.login_timeout_ms = 60000;
    settings.abort = std::make_shared<connection::SocketCutoff>();
    std::thread cutter([abort = settings.abort] {
      std::this_thread::sleep_for(300ms);
      abort->cut();
    });
    auto client = connect_timed(took);
    cutter.join();
    ASSERT_FALSE(client);
    EXPECT_EQ(client.error().to_string(), connection::connect_cancelled().to_string());
    EXPECT_LT(took, 8s);
    settings.abort.reset();
  }
  {
    settings.login_timeout_ms = 1000;
    ASSERT_TRUE(peer->command("configure", {{"login", {{"mode", "metadata"}}}}));
    observability::testing::LogCapture logs(observability::log::Level::Warn);
    Sink sink;
    auto client = StrevoClient::connect(settings, sink.callback());
    ASSERT_TRUE(client) << client.error().to_string();
    ASSERT_TRUE(peer->command("configure", {{"login", {{"mode", "silent"}}}}));
    ASSERT_TRUE(peer->command("fault", {{"now", true}}));
    const auto bounded_relogin = [&] {
      for (const auto& e : logs.events()) {
        const auto* err = e.field("error");
        if (e.message == "login failed on reconnect" && err &&
            err->value.find("within 1000 ms (strevo.login_timeout_ms)") != std::string::npos) {
          return true;
        }
      }
      return false;
    };
    EXPECT_TRUE(sink.wait_for([&](const std::vector<StrevoEvent>&) { return bounded_relogin(); }, 8s));
  }
}

}  // namespace
}  // namespace quotarch::strevo
