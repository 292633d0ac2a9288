// Reconnect of a channel: the jittered back-off; the attempt loop driven through fake "open a
// session" and "install it" steps on the shared runtime's timers; and real channels to the
// historical stand-in behind a relay that drops, resets and stalls connections.

#include "grpc/reconnect_policy.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <latch>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "grpc/decoder_pool.h"
#include "grpc/pool.h"
#include "grpc/reconnect.h"
#include "grpc_channel/channel_support.h"
#include "observability/testing.h"
#include "runtime/task.h"
#include "runtime/time.h"
#include "support/python_peer.h"
#include "support/shared_peer.h"

namespace quotarch::grpc::reconnect {
namespace {

using namespace std::chrono_literals;
using observability::log::Level;
using observability::testing::CapturedEvent;
using observability::testing::LogCapture;

TEST(ReconnectJitter, FactorAndDelayCases) {
  EXPECT_NEAR(jitter_factor("abc", 443, 0), 0.917578463772679, 1e-15);

  struct Case {
    std::chrono::nanoseconds base;
    std::string host;
    std::uint16_t port;
    std::uint32_t attempt;
    std::chrono::milliseconds want;
  };
  const Case cases[] = {
      {50ms, "abc", 443, 0, 45ms},
      {0ms, "abc", 443, 0, 1ms},           // never 0
      {999us, "abc", 443, 0, 1ms},         // whole milliseconds of the base: 0
      {1500us, "abc", 443, 0, 1ms},        // 1 ms times 0.92 is raised to 1
      {30s, "abc", 443, 0, 27527ms},       // 30000 x 0.917578... truncated
  };
  for (const auto& c : cases) {
    EXPECT_EQ(apply_reconnect_jitter(c.base, c.host, c.port, c.attempt), c.want)
        << c.base.count() << "ns";
  }

  // Deterministic per (host, port, attempt), different across them, always within 10%.
  EXPECT_EQ(jitter_factor("abc", 443, 0), jitter_factor("abc", 443, 0));
  EXPECT_NE(jitter_factor("abc", 443, 0), jitter_factor("abc", 443, 1));
  EXPECT_NE(jitter_factor("abc", 443, 0), jitter_factor("abc", 444, 0));
  EXPECT_NE(jitter_factor("abc", 443, 0), jitter_factor("abd", 443, 0));
  const std::string long_host(400, 'h');  // longer than the stack buffer
  for (const auto& host : {std::string("abc"), std::string(), long_host}) {
    for (std::uint32_t a = 0; a < 16; ++a) {
      const double f = jitter_factor(host, 8443, a);
      EXPECT_GE(f, 0.9);
      EXPECT_LE(f, 1.1);
    }
  }
}

TEST(ReconnectBackoff, DoublesFromFiftyMillisecondsUpToThirtySeconds) {
  std::vector<long> seen;
  for (auto b = kFirstBackoff; seen.size() < 12; b = next_backoff(b)) seen.push_back(b.count());
  EXPECT_EQ(seen, (std::vector<long>{50, 100, 200, 400, 800, 1600, 3200, 6400, 12800, 25600,
                                     30000, 30000}));
}

// An attempt's error as the real transport would give it.
struct FakeError {
  std::string text;
  quotarch::error::Message to_string() const { return {"refused: ", quotarch::error::ours(text)}; }
  std::string debug_string() const { return "Fake(\"" + text + "\")"; }
};

using Opened = vexa::Expected<int, FakeError>;

// What each attempt does, in order; past the end of the script an attempt succeeds.
// Hang waits until cancelled; HangThenFail answers the cancellation with an error of its own, as
// a socket operation does.
enum class Step { Refuse, Hang, HangThenFail, Accept };

struct FakeServer {
  std::vector<Step> script;
  std::atomic<int> attempts{0};
  std::atomic<int> unwound{0};  // hanging attempts that were cancelled
  std::vector<int> installed;
  std::atomic<bool> reconnecting{true};  // set as the trigger would
};

struct UnwindCounter {
  std::atomic<int>* n;
  ~UnwindCounter() { ++*n; }
};

asio::awaitable<Opened> fake_open(FakeServer* s) {
  const int k = s->attempts++;
  const Step step =
      static_cast<std::size_t>(k) < s->script.size() ? s->script[k] : Step::Accept;
  if (step == Step::Refuse) {
    co_await runtime::sleep_for(1ms);
    co_return vexa::unexpected(FakeError{"attempt " + std::to_string(k)});
  }
  if (step == Step::Hang) {
    UnwindCounter c{&s->unwound};
    co_await runtime::sleep_for(1h);
  }
  if (step == Step::HangThenFail) {
    asio::steady_timer timer(co_await asio::this_coro::executor, 1h);
    std::error_code ec;
    co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    co_return vexa::unexpected(FakeError{ec.message()});
  }
  co_return 100 + k;
}

Site site_of(FakeServer& s, std::optional<std::chrono::milliseconds> timeout = std::nullopt) {
  return Site{"abc", 443, false, timeout, &s.reconnecting};
}

asio::awaitable<void> reconnect_fake(FakeServer* s, Site site) {
  co_await run_reconnect(
      site, [s] { return fake_open(s); }, [s](int session) { s->installed.push_back(session); });
}

std::vector<CapturedEvent> of_level(const std::vector<CapturedEvent>& events, Level level) {
  std::vector<CapturedEvent> out;
  for (const auto& e : events) {
    if (e.level == level && e.target == kLogTarget) out.push_back(e);
  }
  return out;
}

std::string field(const CapturedEvent& e, std::string_view name) {
  const auto* f = e.field(name);
  return f ? f->value : "<missing>";
}

// Real time: the whole schedule of 7 delays, about 6.35 s.
TEST(ReconnectLoop, ServerThatStaysDownWarnsSevenTimesThenGivesUpOnce) {
  LogCapture logs;
  FakeServer server;
  server.script.assign(7, Step::Refuse);
  server.script.push_back(Step::Hang);  // the last attempt is cut by the timeout
  const auto started = std::chrono::steady_clock::now();
  // A refusal that takes the whole bound counts as a timeout: keep the bound well above what
  // an immediate refusal can take on a loaded machine.
  ASSERT_TRUE(runtime::block_on(reconnect_fake(&server, site_of(server, 300ms))));
  const auto took = std::chrono::steady_clock::now() - started;

  EXPECT_EQ(server.attempts.load(), 8);
  EXPECT_TRUE(server.installed.empty());
  EXPECT_FALSE(server.reconnecting.load());
  const auto events = logs.events();
  const auto warns = of_level(events, Level::Warn);
  ASSERT_EQ(warns.size(), 7u);
  std::chrono::milliseconds slept{0};
  auto base = kFirstBackoff;
  for (std::uint32_t n = 0; n < 7; ++n, base = next_backoff(base)) {
    const auto& w = warns[n];
    const auto delay = apply_reconnect_jitter(base, "abc", 443, n);
    slept += delay;
    EXPECT_EQ(w.message, kAttemptFailed);
    EXPECT_EQ(field(w, "host"), "abc");
    EXPECT_EQ(field(w, "port"), "443");
    EXPECT_EQ(field(w, "attempt"), std::to_string(n));
    EXPECT_EQ(field(w, "backoff_ms"), std::to_string(delay.count()));
    EXPECT_EQ(field(w, "error"), "refused: attempt " + std::to_string(n));
  }
  EXPECT_NEAR(static_cast<double>(slept.count()), 6350.0, 635.0);
  EXPECT_GE(took, slept);
  const auto errors = of_level(events, Level::Error);
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0].message, kExhausted);
  EXPECT_EQ(field(errors[0], "attempts"), "8");
  EXPECT_EQ(field(errors[0], "last_error"),
            "AttemptTimedOut { host: \"abc\", port: 443, timeout_ms: 300 }");
  EXPECT_EQ(server.unwound.load(), 1);
  EXPECT_TRUE(of_level(events, Level::Info).empty());
  EXPECT_EQ(events.back().level, Level::Error);  // nothing after the final event

  // A later trigger starts with a fresh budget.
  logs.sink().clear();
  server.script.clear();
  server.attempts = 0;
  server.reconnecting = true;
  ASSERT_TRUE(runtime::block_on(reconnect_fake(&server, site_of(server))));
  const auto infos = of_level(logs.events(), Level::Info);
  ASSERT_EQ(infos.size(), 1u);
  EXPECT_EQ(field(infos[0], "attempt"), "0");
}

TEST(ReconnectLoop, ServerBackDuringTheThirdDelayIsReachedByAttemptThree) {
  LogCapture logs;
  FakeServer server;
  server.script.assign(3, Step::Refuse);
  ASSERT_TRUE(runtime::block_on(reconnect_fake(&server, site_of(server, 5s))));

  EXPECT_EQ(server.installed, std::vector<int>{103});
  EXPECT_FALSE(server.reconnecting.load());
  const auto events = logs.events();
  const auto warns = of_level(events, Level::Warn);
  ASSERT_EQ(warns.size(), 3u);
  for (std::uint32_t n = 0; n < 3; ++n) EXPECT_EQ(field(warns[n], "attempt"), std::to_string(n));
  const auto infos = of_level(events, Level::Info);
  ASSERT_EQ(infos.size(), 1u);
  EXPECT_EQ(infos[0].message, kSucceeded);
  EXPECT_EQ(field(infos[0], "host"), "abc");
  EXPECT_EQ(field(infos[0], "port"), "443");
  EXPECT_EQ(field(infos[0], "attempt"), "3");
  EXPECT_TRUE(of_level(events, Level::Error).empty());
}

TEST(ReconnectLoop, AnAttemptThatNeverAnswersTimesOutAndCountsAsFailed) {
  LogCapture logs;
  FakeServer server;
  server.script = {Step::Hang, Step::HangThenFail};
  Site tls = site_of(server, 30ms);
  tls.tls = true;
  ASSERT_TRUE(runtime::block_on(reconnect_fake(&server, tls)));

  EXPECT_EQ(server.unwound.load(), 1);  // the stuck attempt was cancelled, not left behind
  EXPECT_EQ(server.installed, std::vector<int>{102});
  EXPECT_FALSE(server.reconnecting.load());
  const auto warns = of_level(logs.events(), Level::Warn);
  ASSERT_EQ(warns.size(), 2u);
  for (const auto& w : warns) {
    EXPECT_EQ(field(w, "error"), "tls connect to abc:443 timed out after 30ms");
  }
  const AttemptTimedOut whole{"h", 1, false, 10s};
  EXPECT_EQ(whole.to_string(),
            "h2c connect to h:1 timed out after 10s");
}

TEST(ReconnectLoop, AbortingTheTaskMidAttemptClearsTheFlag) {
  FakeServer server;
  server.script = {Step::Hang};
  auto task = runtime::spawn(reconnect_fake(&server, site_of(server)));  // no bound at all
  while (server.attempts.load() == 0) std::this_thread::sleep_for(1ms);
  task.abort();
  auto joined = task.join_blocking();
  ASSERT_FALSE(joined);
  EXPECT_EQ(joined.error().kind, runtime::JoinError::Kind::Cancelled);
  EXPECT_EQ(server.unwound.load(), 1);
  EXPECT_FALSE(server.reconnecting.load());
}

TEST(ReconnectLoop, CallsFailingTogetherStartExactlyOneReconnect) {
  LogCapture logs;
  FakeServer server;
  server.script = {Step::Hang};  // keeps the reconnect running while the others trigger
  server.reconnecting = false;
  std::atomic<int> started{0};
  std::vector<runtime::JoinHandle<void>> tasks;
  std::mutex tasks_mu;
  auto trigger = [&] {
    if (!begin_reconnect(server.reconnecting)) return;
    ++started;
    std::lock_guard lock(tasks_mu);
    tasks.push_back(runtime::spawn(reconnect_fake(&server, site_of(server, 300ms))));
  };
  constexpr int kCallers = 8;
  std::latch go(kCallers);
  std::vector<std::thread> callers;
  for (int i = 0; i < kCallers; ++i) {
    callers.emplace_back([&] {
      go.arrive_and_wait();
      trigger();
    });
  }
  for (auto& t : callers) t.join();
  EXPECT_EQ(started.load(), 1);
  trigger();  // still running: ignored
  for (auto& t : tasks) ASSERT_TRUE(t.join_blocking());
  EXPECT_EQ(started.load(), 1);
  EXPECT_EQ(of_level(logs.events(), Level::Info).size(), 1u);
  EXPECT_EQ(server.attempts.load(), 2);
  EXPECT_EQ(server.unwound.load(), 1);

  tasks.clear();
  trigger();  // idle again: a new reconnect
  EXPECT_EQ(started.load(), 2);
  ASSERT_EQ(tasks.size(), 1u);
  EXPECT_TRUE(tasks[0].join_blocking());
}


// ---- real channels ----

using channel::Channel;
using channel::ChannelError;

// The TLS stand-in of the historical server, reached through a relay that can drop, reset or
// stall the connections made through it.
class ChannelReconnect : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    server_.start({.script = "hadrim/server.py", .args = {"--tls"}});
    if (!server_) return;
    relay_.start(
        {.script = "relay/server.py", .args = {"--upstream", std::to_string(server_->port())}});
  }
  static void TearDownTestSuite() {
    relay_.stop();
    server_.stop();
  }
  void SetUp() override {
    ASSERT_TRUE(server_.running());
    ASSERT_TRUE(relay_.running());
    ASSERT_TRUE(server_->command("reset"));
  }

  static std::unique_ptr<Channel> connect() {
    auto opened = testing::run(Channel::connect_tls_with_max_message_size(
        "127.0.0.1", relay_->port(), testing::tls_context(server_->ca_path()),
        testing::kMaxMessage, config::Duration::from_secs(1)));
    if (!opened) throw std::runtime_error(opened.error().to_string().str());
    return std::move(*opened);
  }

  static void relay(std::string_view op, nlohmann::json fields = nlohmann::json::object()) {
    auto r = relay_->command(op, std::move(fields));
    ASSERT_TRUE(r) << r.error();
  }
  static int relay_connections() {
    auto r = relay_->command("connections");
    return r ? r->get<int>() : -1;
  }

  static inline tests::support::SharedPeer server_;
  static inline tests::support::SharedPeer relay_;
};

// One whole call: nothing when it succeeded, else its error.
asio::awaitable<std::optional<ChannelError>> call_once(Channel* ch) {
  const auto request = testing::calendar_request();
  auto call = ch->server_streaming(testing::kCalendarPath, request);
  auto reader = co_await std::move(call);
  if (!reader) co_return std::move(reader.error());
  auto collecting = testing::collect(*reader);
  auto got = co_await std::move(collecting);
  co_return std::move(got.error);
}

std::optional<ChannelError> call(Channel& ch) {
  return testing::run(call_once(&ch));
}

std::vector<CapturedEvent> reconnect_events(const LogCapture& logs) {
  std::vector<CapturedEvent> out;
  for (const auto& e : logs.events()) {
    if (e.target == kLogTarget && e.level >= Level::Info) out.push_back(e);
  }
  return out;
}

// Two calls fail together on the dropped connection; one reconnect is refused twice, then
// accepted, and the next call goes through on the new connection.
TEST_F(ChannelReconnect, ClosedThenRefusedTwiceServerIsReconnectedOnceAndServesTheNextCall) {
  LogCapture logs;
  auto ch = Channel::into_shared(connect());
  ASSERT_FALSE(call(*ch)) << "the first call";
  const int before = relay_connections();

  relay("refuse", {{"count", 2}});
  relay("close");
  auto both = testing::run([](Channel* c) -> asio::awaitable<std::vector<std::optional<ChannelError>>> {
    auto a = runtime::spawn(call_once(c));
    auto b = runtime::spawn(call_once(c));
    std::vector<std::optional<ChannelError>> out;
    for (auto* t : {&a, &b}) {
      auto joined = co_await t->join();
      out.push_back(joined ? std::move(*joined) : std::nullopt);
    }
    co_return out;
  }(ch.get()));
  for (const auto& e : both) {
    ASSERT_TRUE(e) << "a call on the dropped connection succeeded";
    EXPECT_TRUE(e->is_connection_closed()) << e->debug_string();
  }

  ASSERT_TRUE(testing::eventually([&] {
    const auto events = reconnect_events(logs);
    return !events.empty() && events.back().level == Level::Info;
  }));
  EXPECT_FALSE(ch->reconnecting().load());
  const auto events = reconnect_events(logs);
  ASSERT_EQ(events.size(), 3u);
  for (std::uint32_t n = 0; n < 2; ++n) {
    EXPECT_EQ(events[n].level, Level::Warn);
    EXPECT_EQ(field(events[n], "attempt"), std::to_string(n));
    EXPECT_EQ(field(events[n], "host"), "127.0.0.1");
    EXPECT_EQ(field(events[n], "port"), std::to_string(relay_->port()));
    EXPECT_EQ(field(events[n], "backoff_ms"),
              std::to_string(apply_reconnect_jitter(kFirstBackoff * (1 << n), "127.0.0.1",
                                                    relay_->port(), n)
                                 .count()));
    // The reset lands in the TCP connect or in the TLS handshake, depending on timing.
    const std::string error = field(events[n], "error");
    EXPECT_TRUE(error.starts_with("tcp connect to 127.0.0.1:") ||
                error.starts_with("tls handshake to 127.0.0.1: "))
        << error;
  }
  EXPECT_EQ(events[2].message, kSucceeded);
  EXPECT_EQ(field(events[2], "attempt"), "2");
  EXPECT_EQ(relay_connections(), before + 3);  // one reconnect: two resets and one relayed

  EXPECT_FALSE(call(*ch)) << "the call after the reconnect";
  EXPECT_EQ(ch->in_flight(), 0u);
}

// A running call's reader sees the connection close under it and, through its weak handle,
// starts the reconnect; the reader itself ends with the error.
TEST_F(ChannelReconnect, ReaderThatSeesTheConnectionCloseTriggersTheReconnect) {
  LogCapture logs;
  auto ch = Channel::into_shared(connect());
  ASSERT_TRUE(server_->command(
      "script",
      {{"script", {{"default", {{"rows", 20}, {"chunk_rows", 10}, {"delay_ms_between", 5000}}}}}}));
  const auto request = testing::calendar_request();
  auto reader = testing::run(ch->server_streaming(testing::kCalendarPath, request));
  ASSERT_TRUE(reader) << reader.error().to_string();
  ASSERT_TRUE(reader->has_reconnect_handle());
  auto first = testing::run(reader->next());
  ASSERT_TRUE(first && *first);  // the first chunk; the second is 5 s away
  relay("close");
  auto second = testing::run(reader->next());
  ASSERT_TRUE(second && !*second);
  EXPECT_TRUE(second->error().is_connection_closed()) << second->error().debug_string();

  ASSERT_TRUE(testing::eventually([&] { return !reconnect_events(logs).empty(); }));
  const auto events = reconnect_events(logs);
  EXPECT_EQ(events[0].message, kSucceeded);
  EXPECT_EQ(field(events[0], "attempt"), "0");
  reader = vexa::unexpected(ChannelError::EmptyResponse{});  // drops the reader
  ASSERT_TRUE(server_->command("reset"));
  EXPECT_FALSE(call(*ch));
}

// The relay accepts the first attempt's TCP connection and never answers: the attempt is cut by
// the 1 s connect timeout and counts as failed; the next one reconnects.
TEST_F(ChannelReconnect, AttemptToAPeerThatNeverAnswersTimesOut) {
  LogCapture logs;
  auto ch = Channel::into_shared(connect());
  ASSERT_FALSE(call(*ch));
  relay("stall", {{"count", 1}});
  relay("close");
  const auto failed = call(*ch);
  ASSERT_TRUE(failed);
  EXPECT_TRUE(failed->is_connection_closed()) << failed->debug_string();

  ASSERT_TRUE(testing::eventually([&] { return reconnect_events(logs).size() == 2; }));
  EXPECT_TRUE(testing::eventually([&] { return !ch->reconnecting().load(); }));
  const auto events = reconnect_events(logs);
  EXPECT_EQ(events[0].level, Level::Warn);
  EXPECT_EQ(field(events[0], "error"),
            "tls connect to 127.0.0.1:" + std::to_string(relay_->port()) + " timed out after 1s");
  EXPECT_EQ(events[1].message, kSucceeded);
  EXPECT_EQ(field(events[1], "attempt"), "1");
  EXPECT_FALSE(call(*ch));
}

// The client goes away while its channel's reconnect runs: in an attempt that a peer never
// answers, or in the delays between attempts that a server that stays down refuses. The drop
// retires the channel, which ends the reconnect task (which holds the channel) at once and
// waits for it. Nothing more is logged: not the stuck attempt's timeout, not the exhausted
// budget (both would come before the channel went).
TEST_F(ChannelReconnect, DroppingThePoolEndsItsReconnectAtOnce) {
  struct Case {
    const char* name;
    const char* relay_op;  // what the relay does to the attempts
    bool in_a_delay;       // the drop comes after a failed attempt, in its delay
  };
  const Case cases[] = {{"stuck attempt", "stall", false}, {"server down", "refuse", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture logs;
    std::vector<std::unique_ptr<Channel>> channels;
    channels.push_back(connect());
    auto decoders = decoder_pool::DecoderPool::new_two_stage(1, 64, 1, 1);
    ASSERT_TRUE(decoders);
    std::optional<pool::BasicChannelPool<Channel>> client(
        pool::BasicChannelPool<Channel>::from_channels_with_decoders(std::move(channels),
                                                                    std::move(*decoders)));
    const std::weak_ptr<Channel> weak = client->channels()[0];
    ASSERT_FALSE(call(*client->channels()[0]));
    const int before = relay_connections();
    relay(c.relay_op, {{"count", 100}});
    relay("close");
    ASSERT_TRUE(call(*client->channels()[0]));
    if (c.in_a_delay) {
      ASSERT_TRUE(testing::eventually([&] { return !reconnect_events(logs).empty(); }));
    } else {
      ASSERT_TRUE(testing::eventually([&] { return relay_connections() == before + 1; }));
    }

    client.reset();
    EXPECT_TRUE(weak.expired());
    for (const auto& e : reconnect_events(logs)) {
      EXPECT_NE(e.level, Level::Error) << e.message;
      if (!c.in_a_delay) ADD_FAILURE() << "logged after the drop: " << e.message;
    }
    relay(c.relay_op, {{"count", 0}});
    relay("close");
  }
}

// Stopping a reconnect (the client's shutdown) ends it in its delay; the channel stays usable,
// and a later call that finds the connection lost starts a new reconnect.
TEST_F(ChannelReconnect, AStoppedReconnectEndsAndALaterCallStartsAnother) {
  LogCapture logs;
  auto ch = Channel::into_shared(connect());
  ASSERT_FALSE(call(*ch));
  relay("refuse", {{"count", 100}});
  relay("close");
  ASSERT_TRUE(call(*ch));
  ASSERT_TRUE(testing::eventually([&] { return !reconnect_events(logs).empty(); }));
  ch->stop_reconnect();
  ASSERT_TRUE(testing::eventually([&] { return !ch->reconnecting().load(); }));
  for (const auto& e : reconnect_events(logs)) EXPECT_EQ(e.level, Level::Warn) << e.message;

  relay("refuse", {{"count", 0}});
  logs.sink().clear();
  const auto lost = call(*ch);  // still on the lost connection: fails, and triggers
  ASSERT_TRUE(lost);
  EXPECT_TRUE(lost->is_connection_closed()) << lost->debug_string();
  ASSERT_TRUE(testing::eventually([&] {
    const auto events = reconnect_events(logs);
    return !events.empty() && events.back().message == kSucceeded;
  }));
  EXPECT_FALSE(call(*ch));
}

// A channel that was never placed in its shared handle has no way back to itself: a lost
// connection is reported to the call and left alone.
TEST_F(ChannelReconnect, ChannelOutsideAPoolNeverReconnects) {
  LogCapture logs;
  auto ch = connect();
  ASSERT_FALSE(call(*ch));
  const int before = relay_connections();
  relay("close");
  const auto failed = call(*ch);
  ASSERT_TRUE(failed);
  EXPECT_TRUE(failed->is_connection_closed()) << failed->debug_string();
  ch->trigger_reconnect();
  std::this_thread::sleep_for(300ms);
  EXPECT_FALSE(ch->reconnecting().load());
  EXPECT_TRUE(reconnect_events(logs).empty());
  EXPECT_EQ(relay_connections(), before);
}

}  // namespace
}  // namespace quotarch::grpc::reconnect
