#include "strevo/client/client.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <mutex>
#include <thread>

#include "live_fixture.h"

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

TEST_F(StrevoLive, SilenceTimesOutAndManualPolicyEnds) {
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
  auto r = (*client)->subscribe(Contract{"SPY", SecType::Stock, {}, {}, {}}.quote());
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().to_string().find("not authenticated"), std::string::npos);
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
  ASSERT_TRUE(peer->command("configure", {{"storm", {{"refuse", 6}}}}));
  ASSERT_TRUE(peer->command("fault", {{"now", true}}));
  ASSERT_TRUE(sink.wait_for([](const std::vector<StrevoEvent>& evs) {
    for (const auto& d : controls<control::Disconnected>(evs)) {
      if (d.reason == vexa::types::enums::RemoveReason::AccountAlreadyConnected) return true;
    }
    return false;
  }));
  // The loop has ended by itself: the client reads as shut down, and shutdown keeps the lists.
  const auto end = std::chrono::steady_clock::now() + 5s;
  auto r = (*client)->subscribe(Contract{"SPY", SecType::Stock, {}, {}, {}}.quote());
  while (r.error().to_string().find("client is shut down") == std::string::npos &&
         std::chrono::steady_clock::now() < end) {
    std::this_thread::sleep_for(5ms);
    r = (*client)->subscribe(Contract{"SPY", SecType::Stock, {}, {}, {}}.quote());
  }
  EXPECT_NE(r.error().to_string().find("client is shut down"), std::string::npos) << r.error().to_string();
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
    std::this_thread::sleep_for(600ms);
    const auto r = controls<control::Reconnecting>(sink.snapshot());
    ASSERT_EQ(r.size(), 3u);
    for (std::uint32_t i = 0; i < 3; ++i) EXPECT_EQ(r[i].attempt, i + 1);
    auto sub = (*client)->subscribe(Contract{"SPY", SecType::Stock, {}, {}, {}}.quote());
    ASSERT_FALSE(sub);
    EXPECT_NE(sub.error().to_string().find("not authenticated"), std::string::npos);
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

}  // namespace
}  // namespace quotarch::strevo
