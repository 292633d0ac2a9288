// Classification of finished attempts and the loop of a unary request around it: which errors
// are retried, the one session refresh per call (against the login stand-in), the failed-attempt
// counter, and the attempt and sleep counts of scripted calls.

#include <gtest/gtest.h>

#include <array>
#include <optional>
#include <set>
#include <string>
#include <system_error>
#include <vector>

#include "auth/galdor_peer.h"
#include "hadrim/macros.h"
#include "observability/testing.h"
#include "runtime/task.h"

namespace quotarch::hadrim::macros {
namespace {

using error::GrpcStatusKind;
using error::TransportErrorKind;
using nlohmann::json;
namespace obs = observability;

constexpr std::string_view kEndpoint = "calendar_year";

// Reads the counter for this one endpoint label, so an error recorded under another label would
// show up as a missing count.
std::uint64_t errors_counted(obs::testing::MetricsCapture& m) {
  return m.recorder().counter(obs::metrics::kGrpcErrors, {{"endpoint", kEndpoint}});
}

// The outer result only tells whether the coroutine ran to its end. T may itself be a Result, as
// with the retry loops, and that inner one comes back unopened for the test to judge.
template <class T>
T run(asio::awaitable<T> body) {
  auto r = runtime::block_on(std::move(body));
  EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().message);
  return std::move(*r);
}

auth::creds::Credentials identity() {
  return auth::creds::Credentials::make("a@b.c", auth::creds::WipedString("pw"));
}

// A token whose refresh is never reached.
SessionToken offline_token() {
  return SessionToken::create("initial-id", "https://127.0.0.1:9/identity/terminal/auth_user",
                              identity());
}

// Tests that produce several of these pass different messages, so that they can tell which
// attempt's error was kept.
Error unauthenticated(error::Message message = "session expired") {
  return Error::grpc(GrpcStatusKind::Unauthenticated, std::move(message));
}

// A failed attempt, buffered (T = int) or streamed (T = void).
template <class T>
Result<T> failed(Error e) {
  return vexa::unexpected(std::move(e));
}

// The cases are built first and checked to cover the whole error variant; then each one passes
// through both classifiers with the same token and snapshot. Unauthenticated is left out because
// it would start a login, which the offline token cannot serve.
TEST(AttemptClassification, EveryErrorVariantAndKindMapsToOneOutcomeAndIsCountedOnce) {
  struct Case {
    Error error;
    bool transient;
  };
  std::vector<Case> cases;
  // Covers the gRPC status codes 0 to 16. Code 0 takes part too: wrapped in an error it is
  // expected to be fatal like the other non-transient codes.
  for (int code = 0; code <= 16; ++code) {
    const auto kind = static_cast<GrpcStatusKind>(code);
    if (kind == GrpcStatusKind::Unauthenticated) continue;  // the session path, below
    const bool transient = kind == GrpcStatusKind::DeadlineExceeded ||
                           kind == GrpcStatusKind::ResourceExhausted ||
                           kind == GrpcStatusKind::Unavailable;
    cases.push_back({Error::grpc(kind, {"status ", code}), transient});
  }
  for (int k = 0; k <= 11; ++k) {
    const auto kind = static_cast<TransportErrorKind>(k);
    cases.push_back({Error::transport(kind, {"transport ", k}),
                     kind == TransportErrorKind::ConnectionClosed});
  }
  cases.push_back({Error::decompress_zstd("bad frame"), false});
  cases.push_back({Error::decode_codec("chunk 2 headers drifted"), false});
  cases.push_back({Error::no_data(), false});
  // Auth, Strevo and Timeout share words with transient kinds; only the variant counts.
  cases.push_back({Error::auth(error::AuthErrorKind::Timeout, "Unavailable"), false});
  cases.push_back({Error::strevo(error::StrevoErrorKind::Disconnected, "ConnectionClosed"), false});
  cases.push_back({Error::config_internal("request semaphore closed"), false});
  cases.push_back({Error::http({7, "couldn't connect"}), false});
  cases.push_back({Error::io(std::make_error_code(std::errc::connection_reset)), false});
  cases.push_back({Error::tls({1, "handshake"}), false});
  cases.push_back({Error::timeout(30000), false});
  cases.push_back({Error::flat_files_unavailable(
                       {flatfiles::FlatFilesUnavailableReason::StreamTruncated{42}}),
                   false});
  cases.push_back({Error::partial_reconnect({}), false});
  cases.push_back({Error::out_of_memory(), false});

  // Collects the distinct variant indices of the cases. An alternative added to Error::Variant
  // makes the assertion below fail until a case for it is added here.
  std::set<std::size_t> variants;
  for (const auto& c : cases) variants.insert(c.error.index());
  ASSERT_EQ(variants.size(), std::variant_size_v<Error::Variant>) << "every variant is covered";

  const SessionToken token = offline_token();
  const SessionSnapshot snapshot{"initial-id", 0};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error.debug_string());
    // A new capture for each case starts the counter at zero, so the 2 expected below is one count
    // from the buffered and one from the streamed classification.
    obs::testing::MetricsCapture metrics;
    bool refreshed = false;

    auto buffered =
        run(classify_attempt(failed<int>(c.error), token, snapshot, refreshed, kEndpoint));
    // Asserted rather than expected, because std::get on the wrong alternative would throw in the
    // next statement.
    ASSERT_EQ(buffered.value.index(), c.transient ? 1u : 2u);  // Retry : Fatal
    const Error& kept = c.transient ? std::get<1>(buffered.value).error
                                    : std::get<2>(buffered.value).error;
    // The debug strings are compared to show that the classifier hands on the original error
    // rather than a rewrapped one.
    EXPECT_EQ(kept.debug_string(), c.error.debug_string());

    auto streamed = run(
        classify_streaming_attempt(failed<void>(c.error), token, snapshot, refreshed, kEndpoint));
    // The streaming outcome has one more alternative: 0 success, 1 refreshed, 2 transient, 3
    // fatal. The buffered one uses index 1 for both kinds of retry, so here transient and fatal
    // sit one place higher.
    ASSERT_EQ(streamed.value.index(), c.transient ? 2u : 3u);  // Transient : Fatal
    EXPECT_EQ(errors_counted(metrics), 2u);
    EXPECT_FALSE(refreshed);
  }

  // A success moves nothing, and a refreshed call stays refreshed.
  obs::testing::MetricsCapture metrics;
  // Starts as true so that a success which cleared the flag would be noticed; clearing it would
  // give the call a second refresh.
  bool refreshed = true;
  auto ok = run(classify_attempt(Result<int>(7), token, snapshot, refreshed, kEndpoint));
  ASSERT_EQ(ok.value.index(), 0u);
  EXPECT_EQ(std::get<0>(ok.value).value, 7);
  auto streamed = run(classify_streaming_attempt(Result<void>(), token, snapshot, refreshed,
                                                 kEndpoint));
  EXPECT_EQ(streamed.value.index(), 0u);
  EXPECT_TRUE(refreshed);
  EXPECT_EQ(errors_counted(metrics), 0u);
}

class SessionPath : public auth::testing::GaldorPeerTest {
 protected:
  void SetUp() override {
    GaldorPeerTest::SetUp();
    token_.emplace(SessionToken::create("initial-id", url(), identity()));
  }
  std::size_t logins() { return requests().size(); }

  std::optional<SessionToken> token_;
};

// One flag is carried through two failures of the same call. The first is buffered and the second
// streamed, which shows that both classifiers follow the same rule for it.
TEST_F(SessionPath, FirstUnauthenticatedRefreshesUncountedTheSecondIsFatalAndCounted) {
  obs::testing::MetricsCapture metrics;
  bool refreshed = false;
  const SessionSnapshot first = run(token_->snapshot());
  auto retry = run(classify_attempt(failed<int>(unauthenticated("first")), *token_, first,
                                    refreshed, kEndpoint));
  ASSERT_EQ(retry.value.index(), 1u);
  EXPECT_EQ(std::get<1>(retry.value).error.to_string(), unauthenticated("first").to_string());
  EXPECT_TRUE(refreshed);
  EXPECT_EQ(errors_counted(metrics), 0u);
  EXPECT_EQ(logins(), 1u);

  // Taken after the refresh, so it matches the token's current generation, 1. The second failure
  // is therefore refused because the flag is already set, and not because the snapshot is out of
  // date.
  const SessionSnapshot second = run(token_->snapshot());
  EXPECT_EQ(second.generation, 1u);
  auto fatal = run(classify_streaming_attempt(failed<void>(unauthenticated("again")), *token_,
                                              second, refreshed, kEndpoint));
  ASSERT_EQ(fatal.value.index(), 3u);
  EXPECT_EQ(std::get<3>(fatal.value).error.to_string(), unauthenticated("again").to_string());
  EXPECT_EQ(errors_counted(metrics), 1u);
  EXPECT_EQ(logins(), 1u);
}

// Wraps one classification as a task. The token and the flag are held by reference and must
// outlive the task, while the snapshot is copied so that each task keeps its own stale one.
asio::awaitable<std::size_t> classify_unauthenticated(const SessionToken& token,
                                                      SessionSnapshot stale, bool& refreshed) {
  auto outcome = co_await classify_streaming_attempt(failed<void>(unauthenticated()), token,
                                                     stale, refreshed, kEndpoint);
  co_return outcome.value.index();
}

// Six tasks report the same generation 0 snapshot as expired. One login moves the token to a new
// generation, and the tasks that did not perform it must still see their session as refreshed.
TEST_F(SessionPath, RequestsFailingTogetherShareOneLoginAndEachRetriesOnce) {
  obs::testing::MetricsCapture metrics;
  const SessionSnapshot stale = run(token_->snapshot());
  // An array of real bools, since the tasks need a bool& to their own element and may write them
  // at the same time; std::vector<bool> packs its elements into shared words and offers no such
  // reference.
  std::array<bool, 6> refreshed{};
  std::vector<runtime::JoinHandle<std::size_t>> tasks;
  for (bool& flag : refreshed) {
    tasks.push_back(runtime::spawn(classify_unauthenticated(*token_, stale, flag)));
  }
  for (auto& t : tasks) {
    auto index = t.join_blocking();
    ASSERT_TRUE(index.has_value());
    EXPECT_EQ(*index, 1u);  // Refreshed
  }
  for (bool flag : refreshed) EXPECT_TRUE(flag);
  EXPECT_EQ(logins(), 1u);

  // Renewed by another request since this attempt's snapshot: no login, still a refresh.
  bool late = false;
  EXPECT_EQ(run(classify_unauthenticated(*token_, stale, late)), 1u);
  EXPECT_TRUE(late);
  EXPECT_EQ(logins(), 1u);
  EXPECT_EQ(errors_counted(metrics), 0u);
}

TEST_F(SessionPath, FailedLoginIsFatalWithTheLoginErrorAndNothingCounted) {
  // Two refusals are queued, one for each classification below. The failed login leaves both the
  // flag and the generation as they were, so the second classification tries a login of its own.
  script(json::array({{{"status", 401}, {"body", "no"}}, {{"status", 401}, {"body", "no"}}}));
  obs::testing::MetricsCapture metrics;
  const SessionSnapshot snapshot = run(token_->snapshot());
  bool refreshed = false;

  auto buffered = run(
      classify_attempt(failed<int>(unauthenticated()), *token_, snapshot, refreshed, kEndpoint));
  ASSERT_EQ(buffered.value.index(), 2u);
  // The caller gets the reason the login failed, not the Unauthenticated status that led to it.
  EXPECT_EQ(auth::testing::auth_parts(std::get<2>(buffered.value).error).first,
            "InvalidCredentials");
  auto streamed = run(classify_streaming_attempt(failed<void>(unauthenticated()), *token_,
                                                 snapshot, refreshed, kEndpoint));
  ASSERT_EQ(streamed.value.index(), 3u);
  EXPECT_EQ(auth::testing::auth_parts(std::get<3>(streamed.value).error).first,
            "InvalidCredentials");

  EXPECT_FALSE(refreshed);
  EXPECT_EQ(errors_counted(metrics), 0u);
  EXPECT_EQ(run(token_->snapshot()).generation, 0u);
}

// One scripted call: step i is the result of attempt i + 1 ('O' success, 'U' Unavailable, 'A'
// Unauthenticated, 'I' Internal).
struct Script {
  // Its length is also the expected number of attempts, which the loop test checks against
  // session_ids.
  std::string steps;
  std::vector<std::string> session_ids;  // as each attempt was given it
};

// Plays the next step and records the session id it was given. With "UUO" the third call finds two
// ids recorded, so n is 2, the label is "attempt 3" and the step 'O' gives no error. A call past
// the end gets a fatal error, which stops the loop instead of letting it run on.
std::optional<Error> scripted_failure(Script& script, std::string session_id) {
  const std::size_t n = script.session_ids.size();
  script.session_ids.push_back(std::move(session_id));
  const std::string label = "attempt " + std::to_string(n + 1);
  switch (n < script.steps.size() ? script.steps[n] : '?') {
    case 'O':
      return std::nullopt;
    case 'U':
      return Error::grpc(GrpcStatusKind::Unavailable, error::ours(label));
    case 'A':
      return unauthenticated(error::ours(label));
    case 'I':
      return Error::grpc(GrpcStatusKind::Internal, error::ours(label));
    default:
      return Error::config_internal("attempt beyond the script");
  }
}

// A unary attempt's value is its attempt number.
asio::awaitable<Result<int>> scripted_attempt(Script& script, std::string session_id) {
  if (auto e = scripted_failure(script, std::move(session_id))) co_return vexa::unexpected(*e);
  // The id of this attempt is already recorded, so the size is its one-based number: the success
  // in "UUO" returns 3.
  co_return static_cast<int>(script.session_ids.size());
}

asio::awaitable<Result<void>> scripted_stream(Script& script, std::string session_id) {
  if (auto e = scripted_failure(script, std::move(session_id))) co_return vexa::unexpected(*e);
  co_return Result<void>();
}

// Both loops share one budget and one refresh rule; the streaming loop also logs each restart.
TEST_F(SessionPath, BothLoopsMakeTheAttemptsAndSleepsOfTheirBudget) {
  struct Case {
    std::uint32_t max_attempts;
    std::string steps;
    // A refresh retry does not sleep, but its attempt still takes a number: "UUAUU" sleeps after
    // 1, 2 and 4.
    std::vector<std::uint32_t> sleeps;  // attempt numbers given to the backoff sleep
    std::string result;                 // the number of the attempt that succeeded, or the error
    // Counts every failure except the one answered by a refresh or a failed login: 4 for "UUAUU",
    // but 1 for "AA", whose second Unauthenticated is fatal.
    std::uint64_t errors;
    std::size_t logins;
    bool login_fails = false;
  };
  const std::vector<Case> cases = {
      {5, "UUUUU", {1, 2, 3, 4}, "gRPC status Unavailable: attempt 5", 5, 0},
      {0, "U", {}, "gRPC status Unavailable: attempt 1", 1, 0},
      {1, "U", {}, "gRPC status Unavailable: attempt 1", 1, 0},
      {3, "UUO", {1, 2}, "3", 2, 0},
      {5, "UI", {1}, "gRPC status Internal: attempt 2", 2, 0},
      // The refresh retry comes at once and outside the budget.
      {0, "AO", {}, "2", 0, 1},
      {1, "AU", {}, "gRPC status Unavailable: attempt 2", 1, 1},
      // A refresh on the last budgeted attempt still earns its retry, and nothing after it.
      {2, "UAU", {1}, "gRPC status Unavailable: attempt 3", 2, 1},
      {5, "UUAUU", {1, 2, 4}, "gRPC status Unavailable: attempt 5", 4, 1},
      {5, "AA", {}, "gRPC status Unauthenticated: attempt 2", 1, 1},
      // A refresh that fails ends the call with the login's error, nothing counted.
      {5, "A", {}, "InvalidCredentials", 0, 1, true},
  };
  // Both loops run the same table, so a difference between them fails under the name of the loop
  // and the case.
  for (const bool streamed : {false, true}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(streamed ? "streamed " : "unary ") +
                   std::to_string(c.max_attempts) + " " + c.steps);
      if (c.login_fails) script(json::array({{{"status", 401}, {"body", "no"}}}));
      obs::testing::MetricsCapture metrics;
      obs::testing::LogCapture logs;
      const std::size_t logins_before = logins();
      // A refresh in an earlier case has moved the old token to a new session; a new one puts this
      // case back on "initial-id".
      token_.emplace(SessionToken::create("initial-id", url(), identity()));
      // The zero first delay keeps the sleeps from taking time, while each is still counted and
      // logged with its attempt number.
      config::RetryPolicy policy{config::Duration{}, config::Duration::from_secs(30),
                                 c.max_attempts, false};
      Script script{c.steps, {}};

      std::optional<Error> failure;
      std::string result;
      if (streamed) {
        auto r = run(run_streaming_retry_loop(*token_, policy, kEndpoint,
                                              [&script](std::string session_id) {
                                                return scripted_stream(script,
                                                                       std::move(session_id));
                                              }));
        // A streamed success carries no value, so the number of recorded attempts stands for it
        // and matches what the unary attempt returns.
        if (r) result = std::to_string(script.session_ids.size());
        if (!r) failure = r.error();
      } else {
        auto r = run(run_unary_retry_loop(*token_, policy, kEndpoint,
                                          [&script](std::string session_id) {
                                            return scripted_attempt(script, std::move(session_id));
                                          }));
        if (r) result = std::to_string(*r);
        if (!r) failure = r.error();
      }
      if (failure) {
        result = c.login_fails ? auth::testing::auth_parts(*failure).first : failure->to_string();
      }
      EXPECT_EQ(result, c.result);
      EXPECT_EQ(script.session_ids.size(), c.steps.size());
      std::vector<std::uint32_t> sleeps;
      std::size_t restarts = 0;
      // Sorts the loop's events into two kinds: stream restarts are counted, and the rest must be
      // backoff events, whose attempt field gives the list of sleeps.
      for (const auto& e : logs.sink().events_of(kLogTarget)) {
        if (e.message.starts_with("session refresh during stream")) {
          ++restarts;
          continue;
        }
        sleeps.push_back(static_cast<std::uint32_t>(std::stoul(e.field("attempt")->value)));
      }
      EXPECT_EQ(sleeps, c.sleeps);
      EXPECT_EQ(restarts, streamed && !c.login_fails ? c.logins : 0u);
      // One retry is counted for each sleep; the immediate retry after a refresh is not among
      // them.
      EXPECT_EQ(metrics.recorder().counter(obs::metrics::kGrpcRetries, {{"endpoint", kEndpoint}}),
                c.sleeps.size());
      EXPECT_EQ(errors_counted(metrics), c.errors);
      EXPECT_EQ(logins() - logins_before, c.logins);
      // Every attempt took a fresh snapshot: the one after the refresh runs on the new session.
      const auto refresh_at = c.steps.find('A');
      // For "UUAUU" refresh_at is 2, so attempts 1 to 3 use the initial id and 4 and 5 the new
      // one. Without an 'A' it is npos, the largest value, and all attempts are expected on the
      // initial id.
      for (std::size_t i = 0; i < script.session_ids.size(); ++i) {
        EXPECT_EQ(script.session_ids[i] == "initial-id", i <= refresh_at) << "attempt " << i + 1;
      }
    }
  }
}

}  // namespace
}  // namespace quotarch::hadrim::macros
