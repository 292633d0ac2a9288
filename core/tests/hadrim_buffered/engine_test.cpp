// The buffered request end to end against the stand-ins: the attempts, sleeps, counters and
// session refreshes of scripted calls; one login for many requests failing together; a retried
// attempt's rows replacing the failed one's; parameters refused before anything is sent; the
// deadline; a request dropped at each of its waits giving back its permit and channel claim;
// and the large-response warning at its threshold.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "hadrim/macros.h"
#include "support/hadrim_stand_ins.h"
#include "observability/testing.h"

namespace quotarch::hadrim {
namespace {

using nlohmann::json;
namespace obs = observability;
using endpoints::OptionHistoryQuoteBuilder;
using Quotes = Result<Records<vexa::types::tick::QuoteTick>>;

// Metrics are looked up by this name as their endpoint label, while scripts and recorded calls use
// kMethod.
constexpr std::string_view kEndpoint = "option_history_quote";
constexpr std::string_view kMethod = "GetOptionHistoryQuote";
constexpr std::int64_t kFirstMs = 34200000;  // the stand-in's row i has ms_of_day 34200000 + 1000 i

// The details text comes back in the expected errors, as in "gRPC status Unavailable: scripted".
// With a nonzero after, the status follows that many messages instead of opening the call: 3 lets
// three chunks out first.
json status(std::string_view code, int after = 0) {
  return {{"status", {{"code", code}, {"details", "scripted"}, {"after", after}}}};
}
json rows(int n) { return {{"rows", n}}; }

// Parameters that pass validation, so that a test changes just the one it is about.
OptionHistoryQuoteBuilder quotes(const std::shared_ptr<HadrimClient>& client) {
  return client->option_history_quote("SPY", "20250117", "20240102");
}

// Finds only counters labelled with the endpoint; kAuthRefresh carries no such label here and is
// read from the recorder directly.
std::uint64_t counted(obs::testing::MetricsCapture& m, std::string_view name) {
  return m.recorder().counter(name, {{"endpoint", kEndpoint}});
}

// Folds success and failure into one string, so that a table row can state either in a single
// field.
std::string outcome(const Quotes& r) {
  return r ? std::to_string(r->size()) + " rows" : r.error().to_string();
}

// Everything a request holds is given back: every permit, every channel claim (a channel
// closes the streams of dropped calls on its own thread, so it is given a moment).
void expect_nothing_held(const HadrimClient& client) {
  // Checked without waiting: the permits must be back by the time the request's result is seen.
  // Only the channel claims below get time.
  EXPECT_EQ(client.request_semaphore().available_permits(), client.pool_size());
  const auto in_flight = [&client] {
    std::size_t n = 0;
    for (const auto& ch : client.channel_pool().channels()) n += ch->in_flight();
    return n;
  };
  // At most 100 rounds of 10 ms, about a second. That is shorter than the 3000 ms delays scripted
  // in the tests below, so a claim that came back only when the response finished would still be
  // seen as held.
  for (int i = 0; i < 100 && in_flight() != 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(in_flight(), 0u);
}

class BufferedEngine : public testing::StandIns {};

TEST_F(BufferedEngine, AttemptsSleepsCountersAndRefreshesOfScriptedCalls) {
  // The rows pin down how the budget is spent. With 5 attempts, five Unavailable replies make 5
  // calls but 4 sleeps, as no sleep follows the last. A refresh costs no attempt: with a budget of
  // 2, Unavailable then Unauthenticated still allows a third call, which brings the 7 rows. An
  // Unauthenticated that leads to a refresh is not counted as an error; the second one is, which
  // gives errors 1 and logins 1.
  struct Case {
    const char* what;
    std::uint32_t max_attempts;
    std::vector<json> plans;    // one per call, in order
    json login_replies;         // for the refreshes
    std::string result;         // "<n> rows" or (part of) the error's text
    std::size_t calls;          // that reached the stand-in
    std::vector<std::string> sleeps;  // the attempt numbers of the retry WARNs
    std::uint64_t errors;
    std::size_t logins;
    std::size_t latency_samples;
  };
  const std::vector<Case> cases = {
      {"five Unavailable with the default budget", 5,
       {status("UNAVAILABLE"), status("UNAVAILABLE"), status("UNAVAILABLE"), status("UNAVAILABLE"),
        status("UNAVAILABLE")},
       json::array(), "gRPC status Unavailable: scripted", 5, {"1", "2", "3", "4"}, 5, 0, 0},
      {"success after two transients", 5,
       {status("UNAVAILABLE"), status("RESOURCE_EXHAUSTED"), rows(40)}, json::array(), "40 rows",
       3, {"1", "2"}, 2, 0, 1},
      {"Unauthenticated on the last budgeted attempt", 2,
       {status("UNAVAILABLE"), status("UNAUTHENTICATED"), rows(7)}, json::array(), "7 rows", 3,
       {"1"}, 1, 1, 1},
      {"a second Unauthenticated is fatal", 5,
       {status("UNAUTHENTICATED"), status("UNAUTHENTICATED"), rows(7)}, json::array(),
       "gRPC status Unauthenticated: scripted", 2, {}, 1, 1, 0},
      {"a failing refresh returns its Auth error", 5, {status("UNAUTHENTICATED"), rows(7)},
       json::array({{{"status", 401}, {"body", "no"}}}), "InvalidCredentials", 1, {}, 0, 1, 0},
      {"a fatal status ends it at once", 5, {status("INVALID_ARGUMENT"), rows(7)}, json::array(),
       "gRPC status InvalidArgument: scripted", 1, {}, 1, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    config::DirectConfig config = config_for(2);
    config.retry.max_attempts = c.max_attempts;
    auto client = connect(config);
    ASSERT_NE(client, nullptr);
    // Taken before the request runs, since a refresh replaces the session and the calls are
    // compared with the first one below.
    const std::string first_session = run(client->session_token().snapshot()).session_id;
    script({{"methods", {{kMethod, c.plans}}}});
    // Discards the calls recorded so far, so that the later take_calls holds this request's alone.
    take_calls();
    if (!c.login_replies.empty()) command(*galdor_, "script", {{"replies", c.login_replies}});
    const std::size_t logins_before = logins();
    // Created anew for each case, after connecting, so that the counters start from zero and no
    // earlier event is captured.
    obs::testing::MetricsCapture metrics;
    obs::testing::LogCapture logs;

    const Quotes r = run(quotes(client).into_future());

    const std::string got = outcome(r);
    EXPECT_NE(got.find(c.result), std::string::npos) << got;
    std::vector<std::string> sleeps;
    for (const auto& e : logs.sink().events_of(macros::kLogTarget)) {
      // The attempt field tells a retry warning from other warnings.
      if (e.level == obs::log::Level::Warn && e.field("attempt") != nullptr) {
        sleeps.push_back(e.field("attempt")->value);
      }
    }
    EXPECT_EQ(sleeps, c.sleeps);
    // One per request, however many attempts it makes.
    EXPECT_EQ(counted(metrics, obs::metrics::kGrpcRequests), 1u);
    // A call repeated after a refresh is no retry: the case with the budget of 2 makes three calls
    // and counts one.
    EXPECT_EQ(counted(metrics, obs::metrics::kGrpcRetries), c.sleeps.size());
    EXPECT_EQ(counted(metrics, obs::metrics::kGrpcErrors), c.errors);
    // A latency sample is expected only where the request ends with rows.
    EXPECT_EQ(metrics.recorder().histogram(obs::metrics::kGrpcLatencyMs, {{"endpoint", kEndpoint}}).size(),
              c.latency_samples);
    EXPECT_EQ(logins() - logins_before, c.logins);

    // Each call of the script was made once, the one after a refresh on the new session.
    const json calls = take_calls();
    ASSERT_EQ(calls.size(), c.calls);
    bool renewed = false;
    for (const auto& call : calls) {
      EXPECT_EQ(call["method"], kMethod);
      EXPECT_TRUE(call["time_remaining"].is_null());
      // Compared before renewed is updated, because the rejected call itself still carries the old
      // session. For Unavailable, Unauthenticated, rows, the first two calls must have
      // first_session and the third another one.
      EXPECT_EQ(call["session_id"] != first_session, renewed);
      renewed = renewed || call["status"] == "UNAUTHENTICATED";
    }
    expect_nothing_held(*client);
  }
}

TEST_F(BufferedEngine, TenRequestsRejectedOnOneSessionShareOneLogin) {
  auto client = connect(config_for(10));
  ASSERT_NE(client, nullptr);
  // Ten permits for ten requests: none has to wait for another to finish, so they can meet the
  // rejection together.
  ASSERT_EQ(client->pool_size(), 10u);
  // The next login's session is the only one the stand-in takes from now on.
  const std::string next = "6f1c2b7e-3d4a-4b5c-8d9e-0a1b2c3d4e5f";
  command(*galdor_, "script", {{"replies", json::array({{{"status", 200}, {"session_id", next}}})}});
  // From here the session the client holds is refused, and only a login that hands out next makes
  // calls succeed.
  script({{"session", next}, {"default", {{"rows", 30}, {"delay_ms_before", 50}}}});
  take_calls();
  const std::size_t logins_before = logins();
  obs::testing::MetricsCapture metrics;

  std::vector<runtime::JoinHandle<Quotes>> tasks;
  // All are spawned before the first join, so that they overlap.
  for (int i = 0; i < 10; ++i) tasks.push_back(runtime::spawn(quotes(client).into_future()));
  for (auto& t : tasks) {
    auto joined = t.join_blocking();
    ASSERT_TRUE(joined) << joined.error().message;
    EXPECT_EQ(outcome(*joined), "30 rows");
  }
  EXPECT_EQ(logins() - logins_before, 1u);
  EXPECT_EQ(metrics.recorder().counter(obs::metrics::kAuthRefresh), 1u);
  EXPECT_EQ(counted(metrics, obs::metrics::kGrpcErrors), 0u);
  std::size_t rejected = 0;
  for (const auto& call : take_calls()) {
    if (call["status"] == "UNAUTHENTICATED") {
      ++rejected;
    } else {
      EXPECT_EQ(call["session_id"], next);
    }
  }
  // Only a lower bound, as the number depends on timing: a request that starts after the refresh
  // takes the new session at once and is never rejected.
  EXPECT_GE(rejected, 1u);
  expect_nothing_held(*client);
}

TEST_F(BufferedEngine, RetriedAttemptGivesOnlyItsOwnRows) {
  auto client = connect(config_for(1));
  ASSERT_NE(client, nullptr);
  // Three chunks of 1000 rows, then Unavailable; the retry sends 250 rows in one chunk, whose
  // first row is the stand-in's row 0 again.
  json failing = {{"rows", 5000}, {"chunk_rows", 1000}};
  // Merges the status into the same plan object, so that one call both sends rows and fails. Of
  // the 5000 rows, three chunks of 1000 go out before the status.
  failing.update(status("UNAVAILABLE", 3));
  script({{"methods", {{kMethod, {failing, rows(250)}}}}});
  const Quotes r = run(quotes(client).into_future());
  ASSERT_TRUE(r) << r.error().to_string();
  // Keeping the failed attempt's rows would give 3250.
  ASSERT_EQ(r->size(), 250u);
  for (std::size_t i = 0; i < r->size(); ++i) {
    // Row 249, the last, must have 34200000 + 249000 = 34449000.
    ASSERT_EQ((*r)[i].ms_of_day, kFirstMs + 1000 * static_cast<std::int64_t>(i)) << i;
  }
  const json calls = take_calls();
  ASSERT_EQ(calls.size(), 2u);
  // Shows that the first attempt really delivered chunks that had to be dropped.
  EXPECT_EQ(calls[0]["messages_sent"], 3);
  expect_nothing_held(*client);
}

TEST_F(BufferedEngine, RefusedParametersSendNothing) {
  auto client = connect(config_for(1));
  ASSERT_NE(client, nullptr);
  take_calls();
  using Make = std::function<OptionHistoryQuoteBuilder(const std::shared_ptr<HadrimClient>&)>;
  // A right with a leading space, a whole word or nothing at all is refused as it stands, not
  // trimmed or shortened. These requests are counted before the refusal; the dashed date is
  // refused earlier, before the counter and before any log event.
  struct Case {
    Make make;
    std::string key;  // of the Config/InvalidValue error
    bool counted;     // the request got as far as its counter
  };
  const Case cases[] = {
      {[](const auto& c) { return quotes(c).right(" c"); }, "vexa", true},
      {[](const auto& c) { return quotes(c).right("calls"); }, "vexa", true},
      {[](const auto& c) { return quotes(c).right(""); }, "vexa", true},
      {[](const auto& c) { return c->option_history_quote("SPY", "20250117", "2024-01-02"); },
       "endpoint.params", false},
  };
  for (const auto& c : cases) {
    obs::testing::MetricsCapture metrics;
    obs::testing::LogCapture logs;
    const Quotes r = run(c.make(client).into_future());
    ASSERT_FALSE(r);
    SCOPED_TRACE(r.error().to_string());
    const auto* config = r.error().get_if<Error::Config>();
    ASSERT_NE(config, nullptr);
    const auto* invalid = std::get_if<error::ConfigErrorKind::InvalidValue>(&config->kind.value);
    ASSERT_NE(invalid, nullptr);
    EXPECT_EQ(invalid->field, c.key);
    EXPECT_EQ(counted(metrics, obs::metrics::kGrpcRequests), c.counted ? 1u : 0u);
    if (!c.counted) {
      EXPECT_TRUE(logs.events().empty());
    }
    EXPECT_TRUE(take_calls().empty());
    expect_nothing_held(*client);
  }
}

TEST_F(BufferedEngine, DeadlineEndsTheRequestWithTheConfiguredMilliseconds) {
  auto client = connect(config_for(1));
  ASSERT_NE(client, nullptr);
  script({{"default", {{"rows", 10}, {"delay_ms_before", 3000}}}});
  take_calls();
  for (const std::uint64_t ms : {0, 150}) {
    SCOPED_TRACE(ms);
    const Quotes r = run(quotes(client).timeout(config::Duration::from_millis(ms)).into_future());
    ASSERT_FALSE(r);
    const auto* timeout = r.error().get_if<Error::Timeout>();
    ASSERT_NE(timeout, nullptr) << r.error().to_string();
    // The error names the configured deadline, not the time that really passed.
    EXPECT_EQ(timeout->duration_ms, ms);
    expect_nothing_held(*client);
  }
  // A zero deadline still starts the body, which gives up at its first wait.
  for (const auto& call : take_calls()) EXPECT_NE(call["completed"], true);
}

TEST_F(BufferedEngine, RequestDroppedAtEachWaitGivesBackItsPermitAndChannel) {
  config::DirectConfig config = config_for(2);
  // A backoff far longer than the 150 ms bound, so that the request is surely still asleep when it
  // is dropped. The maximum is raised along with it, as a lower cap would shorten the sleep.
  config.retry.initial_delay = config::Duration::from_secs(10);
  config.retry.max_delay = config::Duration::from_secs(10);
  auto client = connect(config);
  ASSERT_NE(client, nullptr);
  const auto bound = config::Duration::from_millis(150);
  struct Case {
    const char* wait;
    json script;
    bool hold_permits;
  };
  const Case cases[] = {
      {"for the permit", {{"default", rows(5)}}, true},
      {"for the response", {{"default", {{"rows", 5}, {"delay_ms_before", 3000}}}}, false},
      {"between chunks",
       {{"default", {{"rows", 3000}, {"chunk_rows", 1000}, {"delay_ms_between", 3000}}}}, false},
      {"in the backoff sleep", {{"default", status("UNAVAILABLE")}}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.wait);
    script(c.script);
    std::optional<runtime::SemaphorePermit> held;
    if (c.hold_permits) {
      // Takes every permit at once, which leaves the request stuck at its first wait.
      auto p = client->request_semaphore().try_acquire(client->pool_size());
      ASSERT_TRUE(p);
      held.emplace(std::move(*p));
    }
    // Through the deadline ...
    const Quotes r = run(quotes(client).timeout(bound).into_future());
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().get_if<Error::Timeout>(), nullptr) << r.error().to_string();
    if (held) {
      // A request that gave up while queueing must not release a permit it never had.
      EXPECT_EQ(client->request_semaphore().available_permits(), 0u);
    }
    // ... and by aborting the task that runs it.
    auto task = runtime::spawn(quotes(client).into_future());
    // Gives the task time to reach the wait under test before the abort.
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    task.abort();
    auto joined = task.join_blocking();
    ASSERT_FALSE(joined);
    EXPECT_EQ(joined.error().kind, runtime::JoinError::Kind::Cancelled);
    // The test's own permits go back first, or the check below would count them as leaked.
    held.reset();
    expect_nothing_held(*client);
  }
}

// Keeps every event and, at each WARN, the permits then free on the client.
class PermitsAtWarn final : public obs::testing::CapturingSink {
 public:
  // Keeps a reference, so the client must outlive the sink.
  explicit PermitsAtWarn(const HadrimClient& client) : client_(client) {}
  // Reads the permits inside the logging call, while the code that logs is still at that point;
  // read after the request, they would all be free again. The lock covers the list alone and is
  // released before the event is passed on.
  void on_event(const obs::log::Event& event) override {
    if (event.level == obs::log::Level::Warn) {
      std::lock_guard lock(mu_);
      permits_.push_back(client_.request_semaphore().available_permits());
    }
    CapturingSink::on_event(event);
  }
  std::vector<std::size_t> permits() const {
    std::lock_guard lock(mu_);
    return permits_;
  }

 private:
  const HadrimClient& client_;
  mutable std::mutex mu_;
  std::vector<std::size_t> permits_;
};

// The warning is logged while the request still holds its permit.
TEST_F(BufferedEngine, LargeResponseWarningStartsOneRowAboveTheThreshold) {
  constexpr int kRows = 100;
  config::DirectConfig config = config_for(1);
  // Exactly 100 rows' worth of bytes: 100 rows reach the threshold without a warning, and 101
  // exceed it.
  config.hadrim.warn_on_buffered_threshold_bytes = kRows * OptionHistoryQuoteBuilder::kBytesPerRow;
  auto client = connect(config);
  ASSERT_NE(client, nullptr);
  for (const int n : {kRows, kRows + 1}) {
    SCOPED_TRACE(n);
    script({{"default", rows(n)}});
    auto sink = std::make_shared<PermitsAtWarn>(*client);
    obs::testing::ScopedSink installed(sink);
    const Quotes r = run(quotes(client).into_future());
    ASSERT_TRUE(r) << r.error().to_string();
    EXPECT_EQ(r->size(), static_cast<std::size_t>(n));
    std::vector<std::string> warned;
    for (const auto& e : sink->events()) {
      if (e.level == obs::log::Level::Warn) warned.push_back(e.field("row_count")->value);
    }
    EXPECT_EQ(warned, n == kRows ? std::vector<std::string>{}
                                 : std::vector<std::string>{std::to_string(n)});
    // One short of the pool: the missing permit is the request's own, still held at the warning.
    EXPECT_EQ(sink->permits(), n == kRows ? std::vector<std::size_t>{}
                                          : std::vector<std::size_t>{client->pool_size() - 1});
  }
}

}  // namespace
}  // namespace quotarch::hadrim
