// The failures a real network makes, between the client and the streaming stand-in: a relay in
// front of the stand-in that stops forwarding or hands the server's bytes over one at a time, a
// server that allows one session per account, and a resolver that takes its time.

#include <gtest/gtest.h>

#include <condition_variable>
#include <functional>
#include <optional>
#include <thread>

#include "live_fixture.h"
#include "observability/testing.h"

namespace quotarch::strevo {
namespace {

using namespace live;
using protocol::Contract;
using vexa::types::enums::RemoveReason;
using vexa::types::enums::SecType;

// The stand-in reached through the relay.
class StrevoRelayed : public StrevoLive {
 protected:
  void SetUp() override {
    StrevoLive::SetUp();
    ASSERT_NE(peer, nullptr);
    auto r = PythonPeer::start({.script = "relay/server.py", .args = {"--upstream", std::to_string(peer->port())}});
    ASSERT_TRUE(r) << r.error();
    relay = std::move(*r);
    settings.hosts = {{"localhost", relay->port()}};
  }

  // Connects on a thread of its own, cutting the connect once `limit` has passed (a connect
  // that would otherwise last for minutes fails the test in time).
  Result<std::unique_ptr<StrevoClient>> connect_within(std::chrono::milliseconds limit, Sink& sink,
                                                       std::chrono::milliseconds& took) {
    settings.abort = std::make_shared<connection::SocketCutoff>();
    std::optional<Result<std::unique_ptr<StrevoClient>>> out;
    std::mutex mu;
    std::condition_variable cv;
    const auto start = std::chrono::steady_clock::now();
    std::thread t([&] {
      auto c = StrevoClient::connect(settings, sink.callback());
      std::lock_guard l(mu);
      out.emplace(std::move(c));
      cv.notify_all();
    });
    {
      std::unique_lock l(mu);
      if (!cv.wait_for(l, limit, [&] { return out.has_value(); })) settings.abort->cut();
    }
    t.join();
    took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
    settings.abort.reset();
    return std::move(*out);
  }

  std::unique_ptr<PythonPeer> relay;
};

template <class T>
std::size_t count_of(const std::vector<StrevoEvent>& evs) {
  return controls<T>(evs).size();
}

bool has_data(const std::vector<StrevoEvent>& evs) {
  for (const auto& e : evs) {
    if (std::holds_alternative<StrevoData>(e)) return true;
  }
  return false;
}

// A connection that goes quiet (the relay stops forwarding, and passes the client's end on) or
// that the client drops for corrupt framing while the server keeps it, with one session per
// account: the client resets the lost connection before it logs in again, so the server frees
// the session (a login that comes within the server's grace for that is refused and repeated),
// and the stream goes on.
TEST_F(StrevoRelayed, ALostConnectionReconnectsWithOneSessionPerAccount) {
  struct Case {
    const char* name;
    std::function<void()> fail;
    RemoveReason first;
  } cases[] = {
      {"the path stops forwarding",
       [this] { ASSERT_TRUE(relay->command("freeze")); }, RemoveReason::TimedOut},
      {"corrupt framing",
       [this] { ASSERT_TRUE(peer->command("corrupt", {{"preset", "unknown_codes_5"}})); },
       RemoveReason::Unspecified},
  };
  // Long enough that the idle stand-in does not time the new connection out before the checks.
  settings.read_timeout_ms = 3000;
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    ASSERT_TRUE(peer->command("configure", {{"one_login_per_account", true}}));
    Sink sink;
    auto client = StrevoClient::connect(settings, sink.callback());
    ASSERT_TRUE(client) << client.error().to_string();
    ASSERT_TRUE((*client)->subscribe(Contract{"AAPL", SecType::Stock, {}, {}, {}}.open_interest()));
    ASSERT_TRUE(sink.wait_for([](const auto& evs) { return count_of<control::ContractAssigned>(evs) == 1; }));
    k.fail();
    ASSERT_TRUE(sink.wait_for([](const auto& evs) { return count_of<control::ContractAssigned>(evs) == 2; }, 15s));
    const auto cid = controls<control::ContractAssigned>(sink.snapshot())[1].id;
    ASSERT_TRUE(peer->command("sequence", {{"code", 23}, {"contract_id", cid}, {"count", 3}}));
    EXPECT_TRUE(sink.wait_for([](const auto& evs) { return has_data(evs); }));
    EXPECT_TRUE((*client)->is_authenticated());

    const auto evs = sink.snapshot();
    const auto lost = controls<control::Disconnected>(evs);
    ASSERT_FALSE(lost.empty());
    EXPECT_EQ(lost[0].reason, k.first);
    for (const auto& d : lost) EXPECT_NE(d.reason, RemoveReason::AccountAlreadyConnected);
    const auto again = controls<control::Reconnecting>(evs);
    ASSERT_FALSE(again.empty());
    EXPECT_EQ(again[0].attempt, 1u);
    EXPECT_EQ(count_of<control::LoginSuccess>(evs), 2u);
    EXPECT_EQ(count_of<control::Reconnected>(evs), 1u);
    client->reset();
  }
}

// A shorter window of re-logins refused as already connected, for one test.
struct ScopedWindow {
  explicit ScopedWindow(const char* ms) { setenv("QUOTARCH_STREVO_STALE_SESSION_WINDOW_MS", ms, 1); }
  ~ScopedWindow() { unsetenv("QUOTARCH_STREVO_STALE_SESSION_WINDOW_MS"); }
};

bool ended_with(const std::vector<StrevoEvent>& evs, RemoveReason reason) {
  const auto d = controls<control::Disconnected>(evs);
  return !d.empty() && d.back().reason == reason;
}

// The account stays held (the server never frees the session, or another client holds it): the
// re-login is tried again with a growing wait, each try announced, until the window has passed;
// then the refusal is final and the loop ends.
TEST_F(StrevoLive, AnAlreadyConnectedRefusalIsRetriedForTheWindowThenFinal) {
  ScopedWindow window("1500");
  Sink sink;
  auto client = StrevoClient::connect(settings, sink.callback());
  ASSERT_TRUE(client) << client.error().to_string();
  ASSERT_TRUE(peer->command("configure", {{"login", {{"mode", "disconnect"}, {"reason", 6}}}}));
  const auto start = std::chrono::steady_clock::now();
  ASSERT_TRUE(peer->command("corrupt", {{"preset", "unknown_codes_5"}}));
  ASSERT_TRUE(sink.wait_for(
      [](const std::vector<StrevoEvent>& evs) { return ended_with(evs, RemoveReason::AccountAlreadyConnected); }));
  EXPECT_GE(std::chrono::steady_clock::now() - start, 1500ms);
  const auto again = controls<control::Reconnecting>(sink.snapshot());
  ASSERT_GE(again.size(), 4u);
  EXPECT_EQ(again[0].reason, RemoveReason::Unspecified);
  std::uint64_t last_delay = 0;
  for (std::size_t i = 1; i < again.size(); ++i) {
    EXPECT_EQ(again[i].reason, RemoveReason::AccountAlreadyConnected);
    EXPECT_EQ(again[i].attempt, i);
    if (i + 1 < again.size()) {
      EXPECT_GT(again[i].delay_ms, last_delay) << "the wait grows";
    }
    last_delay = again[i].delay_ms;
  }
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(controls<control::Reconnecting>(sink.snapshot()).size(), again.size()) << "no try after the end";
  EXPECT_EQ((*peer->command("connections")).get<int>(), static_cast<int>(again.size()) + 1);
  EXPECT_FALSE((*client)->is_authenticated());
}

// A stop in the wait before a repeated login (the path's drop kept the session on the server)
// writes nothing to the connection the loop closed itself, and warns of nothing.
TEST_F(StrevoRelayed, AStopWhileWaitingToLogInAgainIsQuiet) {
  settings.read_timeout_ms = 1000;
  settings.reconnect_wait_ms = 3000;
  ASSERT_TRUE(peer->command("configure", {{"one_login_per_account", true}}));
  Sink sink;
  auto client = StrevoClient::connect(settings, sink.callback());
  ASSERT_TRUE(client) << client.error().to_string();
  ASSERT_TRUE(relay->command("freeze", {{"fin", false}}));
  ASSERT_TRUE(sink.wait_for(
      [](const std::vector<StrevoEvent>& evs) {
        for (const auto& r : controls<control::Reconnecting>(evs)) {
          if (r.reason == RemoveReason::AccountAlreadyConnected) return true;
        }
        return false;
      },
      20s));
  observability::testing::LogCapture logs(observability::log::Level::Warn);
  client->reset();
  std::string seen;
  for (const auto& e : logs.events()) seen += e.message + "\n";
  EXPECT_TRUE(logs.events().empty()) << seen;
}

// A connection lost, silently or by the server's close, with every new connection refused: the
// lost connection is reset and never read again, so it is reported lost once, and each failed
// attempt goes straight to the policy's next wait and attempt until the budget is spent; a last
// Disconnected then ends the stream's events.
TEST_F(StrevoRelayed, FailedAttemptsFollowOneAnotherWithoutReadingTheLostConnection) {
  struct Case {
    const char* name;
    std::function<void()> fail;
    RemoveReason reason;
  } cases[] = {
      {"the path goes silent", [this] { ASSERT_TRUE(relay->command("freeze", {{"fin", false}})); },
       RemoveReason::TimedOut},
      {"the server closes", [this] { ASSERT_TRUE(peer->command("fault", {{"now", true}})); },
       RemoveReason::Unspecified},
  };
  settings.read_timeout_ms = 1000;
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    observability::testing::LogCapture logs(observability::log::Level::Warn);
    Sink sink;
    auto client = StrevoClient::connect(settings, sink.callback());
    ASSERT_TRUE(client) << client.error().to_string();
    ASSERT_TRUE(relay->command("refuse", {{"count", 10}}));
    k.fail();
    const auto end = std::chrono::steady_clock::now() + 60s;
    while (!(*client)->end_cause() && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(10ms);
    const auto cause = (*client)->end_cause();
    ASSERT_TRUE(cause) << "the policy gave up in time";
    EXPECT_EQ(cause->attempts, 3u);
    ASSERT_TRUE(relay->command("refuse", {{"count", 0}}));
    client->reset();  // every event published has been delivered

    const auto evs = sink.snapshot();
    const auto lost = controls<control::Disconnected>(evs);
    ASSERT_EQ(lost.size(), 2u);
    EXPECT_EQ(lost[0].reason, k.reason);
    EXPECT_EQ(lost[1].reason, k.reason);
    ASSERT_TRUE(std::holds_alternative<StrevoControl>(evs.back()));
    EXPECT_TRUE(std::holds_alternative<control::Disconnected>(std::get<StrevoControl>(evs.back())));
    const auto again = controls<control::Reconnecting>(evs);
    ASSERT_EQ(again.size(), 3u);
    for (std::size_t i = 0; i < again.size(); ++i) {
      EXPECT_EQ(again[i].attempt, i + 1);
      EXPECT_EQ(again[i].reason, k.reason);
      EXPECT_EQ(again[i].delay_ms, 50u);
    }
    std::size_t losses = 0;
    std::string seen;
    for (const auto& e : logs.events()) {
      losses += e.message.starts_with("STREVO read timed out") || e.message == "STREVO read error" ||
                e.message == "STREVO connection closed by server";
      seen += e.message + "\n";
    }
    EXPECT_EQ(losses, 1u) << seen;
  }
}

// A NAT drop: the path goes silent and the client's close never reaches the server, which holds
// the session until its own time-out frees it. The client's re-logins are refused until then,
// and the stream comes back.
TEST_F(StrevoRelayed, ANatDropRecoversOnceTheServerFreesTheStaleSession) {
  settings.read_timeout_ms = 1000;
  ASSERT_TRUE(peer->command("configure", {{"one_login_per_account", {{"stale_after", 3}}}}));
  Sink sink;
  auto client = StrevoClient::connect(settings, sink.callback());
  ASSERT_TRUE(client) << client.error().to_string();
  ASSERT_TRUE((*client)->subscribe(Contract{"AAPL", SecType::Stock, {}, {}, {}}.open_interest()));
  ASSERT_TRUE(sink.wait_for([](const auto& evs) { return count_of<control::ContractAssigned>(evs) == 1; }));
  ASSERT_TRUE(relay->command("freeze", {{"fin", false}}));
  ASSERT_TRUE(sink.wait_for([](const auto& evs) { return count_of<control::ContractAssigned>(evs) == 2; }, 30s));
  const auto cid = controls<control::ContractAssigned>(sink.snapshot())[1].id;
  ASSERT_TRUE(peer->command("sequence", {{"code", 23}, {"contract_id", cid}, {"count", 3}}));
  EXPECT_TRUE(sink.wait_for([](const auto& evs) { return has_data(evs); }));
  const auto evs = sink.snapshot();
  std::size_t refused = 0;
  for (const auto& r : controls<control::Reconnecting>(evs)) refused += r.reason == RemoveReason::AccountAlreadyConnected;
  EXPECT_GE(refused, 1u);
  EXPECT_GE((*peer->command("refused_logins")).get<int>(), 1);
  for (const auto& d : controls<control::Disconnected>(evs)) EXPECT_NE(d.reason, RemoveReason::AccountAlreadyConnected);
  EXPECT_TRUE((*client)->is_authenticated());
}

// Connections frozen every 1-3 s (the close passed on or not) with one session per account and a
// patient policy: every outage is ridden out, and the stream still streams at the end.
TEST_F(StrevoRelayed, AFlappingNetworkWithAPatientPolicyLosesNoStream) {
  settings.read_timeout_ms = 500;
  settings.reconnect_wait_ms = 200;
  config::ReconnectPolicy::Auto patient;
  patient.limits.max_attempts = 1000;
  settings.reconnect_policy = config::ReconnectPolicy{patient};
  ASSERT_TRUE(peer->command("configure", {{"one_login_per_account", {{"stale_after", 1}}}}));
  Sink sink;
  auto client = StrevoClient::connect(settings, sink.callback());
  ASSERT_TRUE(client) << client.error().to_string();
  ASSERT_TRUE((*client)->subscribe(Contract{"AAPL", SecType::Stock, {}, {}, {}}.open_interest()));
  const auto end = std::chrono::steady_clock::now() + 20s;
  for (int i = 0; std::chrono::steady_clock::now() < end; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1000 + (i * 700) % 2000));
    ASSERT_TRUE(relay->command("freeze", {{"fin", i % 2 == 0}}));
  }
  const auto assigned = count_of<control::ContractAssigned>(sink.snapshot());
  ASSERT_TRUE(sink.wait_for([&](const auto& evs) { return count_of<control::ContractAssigned>(evs) > assigned; }, 30s));
  const auto cid = controls<control::ContractAssigned>(sink.snapshot()).back().id;
  ASSERT_TRUE(peer->command("sequence", {{"code", 23}, {"contract_id", cid}, {"count", 3}}));
  EXPECT_TRUE(sink.wait_for([](const auto& evs) { return has_data(evs); }, 10s));
  const auto evs = sink.snapshot();
  EXPECT_GE(count_of<control::Reconnected>(evs), 5u);
  for (const auto& d : controls<control::Disconnected>(evs)) EXPECT_NE(d.reason, RemoveReason::AccountAlreadyConnected);
}

// The server's bytes handed over one every 200 ms hold the TLS handshake for minutes, each read
// well within the read timeout: the login's bound ends it, on a start and on a reconnect, and a
// reconnect attempt that it ended is one failed attempt, after which the policy goes on.
TEST_F(StrevoRelayed, ATrickledHandshakeEndsAtTheLoginBound) {
  settings.read_timeout_ms = 10000;
  settings.login_timeout_ms = 2000;
  Sink sink;
  std::chrono::milliseconds took{};
  ASSERT_TRUE(relay->command("trickle", {{"count", 1}, {"interval", 0.2}}));
  {
    auto client = connect_within(20s, sink, took);
    ASSERT_FALSE(client);
    EXPECT_EQ(client.error().to_string(),
              "STREVO error (Timeout): login did not complete within 2000 ms (strevo.login_timeout_ms): "
              "no METADATA after 0 frame(s)");
    EXPECT_LT(took, 8s);
  }

  observability::testing::LogCapture logs(observability::log::Level::Warn);
  auto client = connect_within(20s, sink, took);
  ASSERT_TRUE(client) << client.error().to_string();
  ASSERT_TRUE(relay->command("trickle", {{"count", 1}, {"interval", 0.2}}));
  ASSERT_TRUE(peer->command("fault", {{"now", true}}));
  ASSERT_TRUE(sink.wait_for([](const auto& evs) { return count_of<control::Reconnected>(evs) == 1; }, 20s));
  const auto again = controls<control::Reconnecting>(sink.snapshot());
  ASSERT_EQ(again.size(), 2u);
  EXPECT_EQ(again[1].attempt, 2u);
  bool bounded = false;
  for (const auto& e : logs.events()) {
    const auto* err = e.field("error");
    bounded |= e.message == "failed to send credentials on reconnect" && err &&
               err->value.find("login did not complete within 2000 ms") != std::string::npos;
  }
  EXPECT_TRUE(bounded);
}

// A login that hears nothing says which wait ran out: the read timeout, named as a setting.
TEST_F(StrevoLive, ASilentLoginSaysItsReadTimedOut) {
  settings.read_timeout_ms = 500;
  ASSERT_TRUE(peer->command("configure", {{"login", {{"mode", "silent"}}}}));
  auto client = StrevoClient::connect(settings, [](const StrevoEvent&) {});
  ASSERT_FALSE(client);
  EXPECT_TRUE(client.error().is<Error::Io>());
  EXPECT_EQ(client.error().to_string(),
            "IO error: the read timed out after 500 ms during the login");
}

// A resolver that waits (here 30 s, as one does while the network is down) holds neither a cut
// of the connect nor the login's bound.
TEST_F(StrevoLive, AResolverThatWaitsIsLeftByACutAndByTheLoginBound) {
  settings.hosts = {{"slow30000.resolver.test", peer->port()}};
  settings.login_timeout_ms = 60000;
  settings.abort = std::make_shared<connection::SocketCutoff>();
  std::thread cutter([abort = settings.abort] {
    std::this_thread::sleep_for(300ms);
    abort->cut();
  });
  auto start = std::chrono::steady_clock::now();
  auto client = StrevoClient::connect(settings, [](const StrevoEvent&) {});
  cutter.join();
  ASSERT_FALSE(client);
  EXPECT_EQ(client.error().to_string(), connection::connect_cancelled().to_string());
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);

  settings.abort.reset();
  settings.login_timeout_ms = 1000;
  start = std::chrono::steady_clock::now();
  client = StrevoClient::connect(settings, [](const StrevoEvent&) {});
  ASSERT_FALSE(client);
  EXPECT_EQ(client.error().to_string(),
            "STREVO error (Timeout): login did not complete within 1000 ms (strevo.login_timeout_ms): "
            "no METADATA after 0 frame(s)");
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);

  // The slow name resolves in the end, to the stand-in.
  ScopedPin pin("slow10.resolver.test=" + std::string(peer->info()["spki_sha256"]));
  settings.hosts = {{"slow10.resolver.test", peer->port()}};
  client = StrevoClient::connect(settings, [](const StrevoEvent&) {});
  EXPECT_TRUE(client) << client.error().to_string();
}

}  // namespace
}  // namespace quotarch::strevo
