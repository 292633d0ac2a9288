// Streamed historical requests end to end against the stand-ins: chunks reach the handler as
// they arrive, every retry and the restart after a session refresh start again from the first
// chunk, a parse failure is final, a deadline during a backoff or a session refresh ends the
// request, a deadline during a handler call waits for its end, a slow handler holds the server back, and a dropped
// request gives back its permit and its channel's claims.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "auth/galdor/login.h"
#include "auth/galdor_peer.h"
#include "hadrim/client.h"
#include "hadrim/endpoints/chunk_handler.h"
#include "observability/testing.h"
#include "runtime/handler_gate.h"
#include "runtime/task.h"
#include "support/hadrim_stand_ins.h"
#include "support/python_peer.h"
#include "support/test_time.h"

namespace quotarch::hadrim {
namespace {

using nlohmann::json;
using tests::support::eventually;
using tests::support::PythonPeer;
using Tick = vexa::types::tick::QuoteTick;
namespace obs = observability;

constexpr std::int32_t kFirstMs = 34200000;  // the stand-in's row i is at kFirstMs + 1000 i

// Every handler call: the row numbers of its records.
struct Seen {
  std::mutex m;
  std::vector<std::vector<int>> calls;

  std::vector<std::vector<int>> get() {
    std::lock_guard<std::mutex> l(m);
    return calls;
  }
  std::shared_ptr<macros::ChunkHandler<Tick>> handler() {
    return macros::make_chunk_handler<Tick>([this](std::span<const Tick> records) {
      std::vector<int> rows;
      for (const Tick& t : records) rows.push_back((t.ms_of_day - kFirstMs) / 1000);
      std::lock_guard<std::mutex> l(m);
      calls.push_back(rows);
    });
  }
};

json one_row_chunks(int rows) { return {{"rows", rows}, {"chunk_rows", 1}}; }

// The stand-ins serve the whole suite; every test has a client of its own, so that nothing one
// test leaves in a client (a channel the stand-in dropped, a refreshed session) reaches another.
class HadrimStreaming : public hadrim::testing::StandIns {
 protected:
  static std::shared_ptr<HadrimClient> connect(const config::RetryPolicy& retry) {
    config::DirectConfig c = config_for(2);
    c.hadrim.override_tier_clamp = false;
    c.retry = retry;
    return StandIns::connect(std::move(c));
  }
  void SetUp() override {
    StandIns::SetUp();
    if (HasFatalFailure()) return;
    config::RetryPolicy quick;
    quick.initial_delay = config::Duration::from_millis(1);
    quick.max_delay = config::Duration::from_millis(5);
    auto made = connect(quick);
    ASSERT_NE(made, nullptr);
    client_ = new std::shared_ptr<HadrimClient>(std::move(made));
  }
  void TearDown() override {
    delete client_;
    client_ = nullptr;
  }

  static HadrimClient& client() { return **client_; }
  static void script(json calls) { command(*hadrim_, "script", {{"script", {{"calls", std::move(calls)}}}}); }
  static json calls() { return command(*hadrim_, "calls"); }

  static endpoints::OptionHistoryQuoteBuilder quotes() {
    return client().option_history_quote("SPY", "20250117", "20240102");
  }
  static Result<void> stream(endpoints::OptionHistoryQuoteBuilder b, Seen& seen) {
    auto r = runtime::block_on(std::move(b).stream(seen.handler()));
    EXPECT_TRUE(r) << r.error().message;
    return r ? std::move(*r) : Result<void>(vexa::unexpected(Error::config_internal("join failed")));
  }

  static inline std::shared_ptr<HadrimClient>* client_ = nullptr;
};

TEST_F(HadrimStreaming, ATransientFailureRestartsTheStreamFromItsFirstChunk) {
  json failing = one_row_chunks(3);
  failing["status"] = {{"code", "UNAVAILABLE"}, {"after", 3}};
  script({failing, one_row_chunks(5)});
  Seen seen;
  auto r = stream(quotes(), seen);
  ASSERT_TRUE(r) << r.error().to_string();
  EXPECT_EQ(seen.get(), (std::vector<std::vector<int>>{{0}, {1}, {2}, {0}, {1}, {2}, {3}, {4}}));
  const json recorded = calls();
  ASSERT_EQ(recorded.size(), 2u);
  for (const auto& call : recorded) {
    EXPECT_EQ(call["method"], "GetOptionHistoryQuote");
    EXPECT_TRUE(call["time_remaining"].is_null());
  }
  for (const auto& ch : client().channel_pool().channels()) EXPECT_EQ(ch->in_flight(), 0u);
}

TEST_F(HadrimStreaming, AParseFailureIsFinalUnlessTheConnectionIsLostAfterIt) {
  // Every third row lacks its cells but the first: its chunk fails to parse.
  json bad = one_row_chunks(4);
  bad["unsets"] = 3;
  script({bad});
  Seen seen;
  auto r = stream(quotes(), seen);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().get_if<Error::Decode>(), nullptr) << r.error().to_string();
  EXPECT_TRUE(seen.get().empty());  // chunk 0 failed; chunks 1 to 3 were only drained
  json recorded = calls();
  ASSERT_EQ(recorded.size(), 1u);
  EXPECT_EQ(recorded[0]["messages_sent"], 4);
  EXPECT_TRUE(recorded[0]["completed"]);

  command(*hadrim_, "calls", {{"clear", true}});
  json dropped = bad;
  dropped["drop_after"] = 3;
  script({dropped, one_row_chunks(2)});
  Seen again;
  r = stream(quotes(), again);
  ASSERT_TRUE(r) << r.error().to_string();
  EXPECT_EQ(again.get(), (std::vector<std::vector<int>>{{0}, {1}}));
  EXPECT_EQ(calls().size(), 2u);
}

TEST_F(HadrimStreaming, UnauthenticatedMidStreamRefreshesOnceAndRestartsFromChunkZero) {
  const std::size_t logins_before = command(*galdor_, "requests").size();
  json refused = one_row_chunks(4);
  refused["status"] = {{"code", "UNAUTHENTICATED"}, {"after", 2}};
  script({refused, one_row_chunks(3)});
  obs::testing::LogCapture logs;
  Seen seen;
  auto r = stream(quotes(), seen);
  ASSERT_TRUE(r) << r.error().to_string();
  EXPECT_EQ(seen.get(), (std::vector<std::vector<int>>{{0}, {1}, {0}, {1}, {2}}));
  EXPECT_EQ(command(*galdor_, "requests").size(), logins_before + 1);
  const json recorded = calls();
  ASSERT_EQ(recorded.size(), 2u);
  EXPECT_NE(recorded[0]["session_id"], recorded[1]["session_id"]);
  const auto session = runtime::block_on(client().session_token().snapshot());
  ASSERT_TRUE(session);
  EXPECT_EQ(recorded[1]["session_id"], session->session_id);

  std::vector<obs::testing::CapturedEvent> restarts;
  for (auto& e : logs.sink().events_of("quotarch::hadrim::macros")) {
    if (e.message == "session refresh during stream — restarting from chunk zero") restarts.push_back(e);
  }
  ASSERT_EQ(restarts.size(), 1u);
  EXPECT_EQ(restarts[0].level, obs::log::Level::Warn);
  EXPECT_EQ(restarts[0].field("endpoint")->value, "option_history_quote");
  EXPECT_EQ(restarts[0].field("attempt")->value, "1");
  EXPECT_NE(restarts[0].field("error")->value.find("Unauthenticated"), std::string::npos);
}

TEST_F(HadrimStreaming, ADeadlineDuringABackoffEndsTheRequestWithoutAnotherAttempt) {
  config::RetryPolicy slow;
  slow.initial_delay = config::Duration::from_secs(20);
  slow.jitter = false;
  auto patient = connect(slow);
  ASSERT_NE(patient, nullptr);
  script({{{"status", {{"code", "UNAVAILABLE"}, {"after", 0}}}}});
  Seen seen;
  auto request = patient->option_history_quote("SPY", "20250117", "20240102")
                     .timeout(config::Duration::from_millis(300))
                     .stream(seen.handler());
  auto r = runtime::block_on(std::move(request));
  ASSERT_TRUE(r);
  ASSERT_FALSE(*r);
  const auto* timeout = r->error().get_if<Error::Timeout>();
  ASSERT_NE(timeout, nullptr) << r->error().to_string();
  EXPECT_EQ(timeout->duration_ms, 300u);
  EXPECT_TRUE(eventually([&] {
    return patient->request_semaphore().available_permits() == patient->pool_size();
  })) << "the permit came back";
  std::this_thread::sleep_for(std::chrono::milliseconds(300));  // a retry sent would be seen by now
  EXPECT_EQ(calls().size(), 1u);
}

// The deadline passes while the refresh that an Unauthenticated reply started hangs: the
// request ends with the Timeout and makes no further attempt, and the client's next request
// refreshes the session as usual.
TEST_F(HadrimStreaming, ADeadlineDuringASessionRefreshAbandonsIt) {
  config::RetryPolicy quick;
  quick.initial_delay = config::Duration::from_millis(1);
  auto own = connect(quick);
  ASSERT_NE(own, nullptr);
  json refused = one_row_chunks(3);
  refused["status"] = {{"code", "UNAUTHENTICATED"}, {"after", 1}};
  script({refused, one_row_chunks(2)});
  command(*galdor_, "script", {{"replies", json::array({{{"hang", true}}})}});
  const std::size_t logins_before = command(*galdor_, "requests").size();
  Seen seen;
  auto r = runtime::block_on(own->option_history_quote("SPY", "20250117", "20240102")
                                 .timeout(config::Duration::from_millis(500))
                                 .stream(seen.handler()));
  ASSERT_TRUE(r);
  ASSERT_FALSE(*r);
  EXPECT_NE(r->error().get_if<Error::Timeout>(), nullptr) << r->error().to_string();
  EXPECT_EQ(seen.get(), (std::vector<std::vector<int>>{{0}}));
  EXPECT_EQ(calls().size(), 1u);
  EXPECT_EQ(own->request_semaphore().available_permits(), own->pool_size());

  Seen again;
  auto next = runtime::block_on(own->option_history_quote("SPY", "20250117", "20240102")
                                    .timeout(config::Duration::from_secs(20))
                                    .stream(again.handler()));
  ASSERT_TRUE(next);
  EXPECT_TRUE(*next) << next->error().to_string();
  EXPECT_EQ(again.get(), (std::vector<std::vector<int>>{{0}, {1}}));
  EXPECT_EQ(calls().size(), 2u);
  EXPECT_GE(command(*galdor_, "requests").size(), logins_before + 1);
}

// A handler whose calls run on a blocking-pool thread inside its gate, as the Python handlers'
// do: marked from the call's start there until the request has resumed after it.
class PoolHandler final : public macros::ChunkHandler<Tick> {
 public:
  explicit PoolHandler(std::function<void()> call) : call_(std::move(call)) {}
  asio::awaitable<void> on_chunk(std::span<const Tick>) override {
    auto entered = std::make_shared<std::atomic<bool>>(false);
    auto job = runtime::spawn_blocking([gate = this->gate(), call = call_, entered] {
      if (!gate->enter()) return;
      *entered = true;
      call();
    });
    auto joined = job.join();
    (void)co_await std::move(joined);
    if (*entered) this->gate()->leave();
  }

 private:
  std::function<void()> call_;
};

// The deadline passes while the first call runs: the call is not cut short and the request
// holds its permit until it returns; a stream that then ends without another wait succeeds (its
// latency recorded), one with chunks still to come ends with the Timeout and no further call.
TEST_F(HadrimStreaming, ADeadlineDuringAHandlerCallTakesEffectAtTheNextWait) {
  for (const int chunks : {1, 3}) {
    SCOPED_TRACE(chunks);
    json answer = one_row_chunks(chunks);
    answer["delay_ms_between"] = 200;  // the later chunks are not at hand when the call returns
    script({answer});
    obs::testing::MetricsCapture metrics;
    std::atomic<int> called{0};
    std::atomic<bool> returned{false};
    std::atomic<std::size_t> permits_late{0};
    auto handler = std::make_shared<PoolHandler>([&] {
      ++called;
      std::this_thread::sleep_for(std::chrono::milliseconds(600));
      permits_late = client().request_semaphore().available_permits();
      returned = true;
    });
    auto r = runtime::block_on(
        quotes().timeout(config::Duration::from_millis(300)).stream(handler));
    ASSERT_TRUE(r);
    EXPECT_TRUE(returned.load()) << "the request ended while its handler still ran";
    EXPECT_EQ(permits_late.load(), client().pool_size() - 1);
    const auto latency =
        metrics.recorder().histogram("quotarch.grpc.latency_ms", {{"endpoint", "option_history_quote"}});
    if (chunks == 1) {
      EXPECT_TRUE(*r) << r->error().to_string();
      EXPECT_EQ(latency.size(), 1u);
    } else {
      ASSERT_FALSE(*r);
      EXPECT_NE(r->error().get_if<Error::Timeout>(), nullptr) << r->error().to_string();
      EXPECT_TRUE(latency.empty());
    }
    EXPECT_TRUE(eventually([&] {
      return client().request_semaphore().available_permits() == client().pool_size();
    })) << "the permit came back";
    std::this_thread::sleep_for(std::chrono::milliseconds(300));  // a later call would be made by now
    EXPECT_EQ(called.load(), 1);
  }
}

// One handler object passed to request after request: a request dropped (by its deadline, or
// aborted) while it waits between chunks leaves the handler's next requests to be served in full,
// one after another.
TEST_F(HadrimStreaming, AHandlerServesEveryLaterRequestAfterOneWasDropped) {
  for (const bool by_deadline : {true, false}) {
    SCOPED_TRACE(by_deadline ? "deadline" : "abort");
    std::atomic<int> called{0};
    auto handler = std::make_shared<PoolHandler>([&] { ++called; });
    json slow = one_row_chunks(5);
    slow["delay_ms_between"] = 300;
    script({slow, one_row_chunks(3), one_row_chunks(2)});
    if (by_deadline) {
      auto r = runtime::block_on(quotes().timeout(config::Duration::from_millis(450)).stream(handler));
      ASSERT_TRUE(r);
      ASSERT_FALSE(*r);
      EXPECT_NE(r->error().get_if<Error::Timeout>(), nullptr) << r->error().to_string();
    } else {
      auto task = runtime::spawn(quotes().stream(handler));
      for (int i = 0; i < 500 && called.load() == 0; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
      ASSERT_GT(called.load(), 0);
      task.abort();
      (void)task.join_blocking();
    }
    const int first = called.load();
    EXPECT_LT(first, 5);
    for (int turn = 0; turn < 2; ++turn) {  // three chunks, then two
      auto r = runtime::block_on(quotes().stream(handler));
      ASSERT_TRUE(r);
      EXPECT_TRUE(*r) << r->error().to_string();
    }
    EXPECT_EQ(called.load(), first + 5);
    EXPECT_EQ(client().request_semaphore().available_permits(), client().pool_size());
  }
}

// One handler in two requests at once: the second is refused at its start, the first runs on
// untouched; once it has ended the handler serves the next. Under stress (two threads, twenty
// requests each, one handler) every request either runs whole or is refused, and none races
// another on the handler's gate.
TEST_F(HadrimStreaming, AHandlerStillServingARequestRefusesASecondOne) {
  const std::string busy =
      "chunk handler is already serving a request: a handler serves one request at a time";
  {
    std::mutex m;
    std::condition_variable cv;
    bool release = false;
    std::atomic<int> called{0};
    auto handler = std::make_shared<PoolHandler>([&] {
      ++called;
      std::unique_lock<std::mutex> l(m);
      cv.wait(l, [&] { return release; });
    });
    script({one_row_chunks(3)});
    auto first = runtime::spawn(quotes().stream(handler));
    for (int i = 0; i < 500 && called.load() == 0; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_EQ(called.load(), 1);
    auto second = runtime::block_on(quotes().stream(handler));
    ASSERT_TRUE(second);
    ASSERT_FALSE(*second);
    EXPECT_EQ(second->error().to_string(), "configuration error (internal: " + busy + "): " + busy);
    {
      std::lock_guard<std::mutex> l(m);
      release = true;
    }
    cv.notify_all();
    auto done = first.join_blocking();
    ASSERT_TRUE(done);
    EXPECT_TRUE(*done) << done->error().to_string();
    EXPECT_EQ(called.load(), 3);
    auto again = runtime::block_on(quotes().stream(handler));
    ASSERT_TRUE(again);
    EXPECT_TRUE(*again) << again->error().to_string();
  }

  Seen seen;
  auto shared = seen.handler();
  std::atomic<int> ran{0}, refused{0}, other{0};
  auto requests = [&] {
    for (int i = 0; i < 20; ++i) {
      auto r = runtime::block_on(quotes().stream(shared));
      if (!r) {
        ++other;
      } else if (*r) {
        ++ran;
      } else if (r->error().to_string().find(busy) != std::string::npos) {
        ++refused;
      } else {
        ++other;
        ADD_FAILURE() << r->error().to_string();
      }
    }
  };
  std::thread a(requests), b(requests);
  a.join();
  b.join();
  EXPECT_EQ(ran.load() + refused.load(), 40);
  EXPECT_EQ(other.load(), 0);
  EXPECT_GT(ran.load(), 0);
  EXPECT_EQ(client().request_semaphore().available_permits(), client().pool_size());
}

// A handler that sits on its first chunk holds the server back (the stream is not read, so no
// flow-control credit goes back): the server stays a few chunks ahead, however long the answer,
// while another request of the client runs to its end; released, the handler gets every chunk
// in order.
TEST_F(HadrimStreaming, ASlowHandlerHoldsTheServerBackAndGetsEveryChunkInOrder) {
  constexpr int kRows = 100000;
  constexpr int kChunkRows = 2000;  // 50 chunks of some 50 KB each on the wire
  script({{{"rows", kRows}, {"chunk_rows", kChunkRows}}, one_row_chunks(3)});
  std::mutex m;
  std::condition_variable cv;
  bool entered = false;
  bool released = false;
  std::vector<int> rows;
  std::size_t chunks = 0;
  auto handler = macros::make_chunk_handler<Tick>([&](std::span<const Tick> records) {
    std::unique_lock<std::mutex> l(m);
    if (!entered) {
      entered = true;
      cv.notify_all();
      cv.wait(l, [&] { return released; });
    }
    ++chunks;
    for (const Tick& t : records) rows.push_back((t.ms_of_day - kFirstMs) / 1000);
  });
  auto task = runtime::spawn(quotes().stream(handler));
  {
    std::unique_lock<std::mutex> l(m);
    ASSERT_TRUE(cv.wait_for(l, std::chrono::seconds(30), [&] { return entered; }));
  }
  Seen other;
  auto second = stream(quotes(), other);
  EXPECT_TRUE(second) << second.error().to_string();
  EXPECT_EQ(other.get(), (std::vector<std::vector<int>>{{0}, {1}, {2}}));
  // Time for the server to run ahead, were it not held back.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  const json held = calls();
  ASSERT_EQ(held.size(), 2u);
  EXPECT_LT(held[0]["messages_sent"].get<int>(), 10) << held[0].dump();
  {
    std::lock_guard<std::mutex> l(m);
    released = true;
  }
  cv.notify_all();
  auto r = task.join_blocking();
  ASSERT_TRUE(r);
  EXPECT_TRUE(*r) << r->error().to_string();
  EXPECT_EQ(chunks, static_cast<std::size_t>(kRows / kChunkRows));
  ASSERT_EQ(rows.size(), static_cast<std::size_t>(kRows));
  for (int i = 0; i < kRows; ++i) {
    if (rows[i] != i) FAIL() << "row " << i << " is " << rows[i];
  }
}

TEST_F(HadrimStreaming, DroppingTheRequestReleasesItsPermitAndClaims) {
  json slow = one_row_chunks(50);
  slow["delay_ms_between"] = 200;
  script({slow});
  std::vector<std::size_t> before;
  for (const auto& ch : client().channel_pool().channels()) before.push_back(ch->in_flight());
  Seen seen;
  auto task = runtime::spawn(quotes().stream(seen.handler()));
  ASSERT_TRUE(eventually([&] { return !seen.get().empty(); })) << "no chunk came";
  EXPECT_EQ(client().request_semaphore().available_permits(), client().pool_size() - 1);
  task.abort();
  (void)task.join_blocking();
  EXPECT_EQ(client().request_semaphore().available_permits(), client().pool_size());
  std::vector<std::size_t> after;
  for (const auto& ch : client().channel_pool().channels()) after.push_back(ch->in_flight());
  EXPECT_EQ(after, before);
  json recorded;
  eventually([&] {
    recorded = calls();
    return recorded.size() == 1 && recorded[0]["cancelled"] == true;
  }, std::chrono::seconds(10), std::chrono::milliseconds(20));
  ASSERT_EQ(recorded.size(), 1u);
  EXPECT_TRUE(recorded[0]["cancelled"]) << recorded.dump();
  EXPECT_LT(recorded[0]["messages_sent"].get<int>(), 50);
}

}  // namespace
}  // namespace quotarch::hadrim
