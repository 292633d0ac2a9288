#pragma once

// The attempt policy that every historical request shares. A request is a loop of attempts;
// after each one a classifier says what comes next: done, retry after a backoff sleep
// (DeadlineExceeded, ResourceExhausted and Unavailable statuses, a closed connection), retry at
// once after the call's one session refresh (the first Unauthenticated reply), or fail (every
// other error). The classifiers count failed attempts; the loop owns the attempt number and the
// budget; the backoff sleep counts and logs each retry. A buffered request that succeeded reports
// its estimated size to the large-response warning.

#include <asio/awaitable.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>

#include "auth/session/session_token.h"
#include "config/retry.h"
#include "error/error.h"

namespace quotarch::hadrim::macros {

// Target of the events of the attempt policy and of the streaming loop.
inline constexpr std::string_view kLogTarget = "quotarch::hadrim::macros";

using auth::session::SessionSnapshot;
using auth::session::SessionToken;

// What follows a buffered attempt. `Retry` stands both for a transient failure and for the
// retry that follows a fresh session refresh; the loop tells them apart by its `refreshed` flag.
template <class T>
struct AttemptOutcome {
  struct Success {
    T value;
  };
  struct Retry {
    Error error;
  };
  struct Fatal {
    Error error;
  };
  std::variant<Success, Retry, Fatal> value;
};

// What follows a streaming attempt, whose chunks have already gone to the handler.
struct StreamingAttemptOutcome {
  struct Success {};
  // The Unauthenticated reply, after a refresh that succeeded.
  struct Refreshed {
    Error error;
  };
  struct Transient {
    Error error;
  };
  struct Fatal {
    Error error;
  };
  std::variant<Success, Refreshed, Transient, Fatal> value;
};

namespace detail {

struct Failure {
  enum class Next : std::uint8_t { RetryAtOnce, RetryAfterBackoff, Fail };
  Next next;
  Error error;
};

// The classification of a failed attempt, shared by both classifiers: counts it in
// "quotarch.grpc.errors" unless it earns the session refresh, which it then performs.
asio::awaitable<Failure> classify_failure(Error error, const SessionToken& session,
                                          const SessionSnapshot& snapshot, bool& refreshed,
                                          std::string_view endpoint);

template <class>
struct AttemptValue;
template <class T>
struct AttemptValue<asio::awaitable<Result<T>>> {
  using type = T;
};
// The T of the asio::awaitable<Result<T>> that an attempt factory returns.
template <class MakeAttempt>
using attempt_value_t =
    typename AttemptValue<std::invoke_result_t<MakeAttempt&, std::string>>::type;

}  // namespace detail

// Classifies a finished buffered attempt. `snapshot` is the session the attempt used;
// `refreshed` belongs to the request call (false at its start) and is set here once the call's
// one refresh has succeeded. Waits only while it refreshes the session; never fails.
template <class T>
asio::awaitable<AttemptOutcome<T>> classify_attempt(Result<T> result, const SessionToken& session,
                                                    const SessionSnapshot& snapshot,
                                                    bool& refreshed, std::string_view endpoint) {
  using Outcome = AttemptOutcome<T>;
  if (result) co_return Outcome{typename Outcome::Success{std::move(*result)}};
  auto failure = co_await detail::classify_failure(std::move(result).error(), session, snapshot,
                                                   refreshed, endpoint);
  if (failure.next == detail::Failure::Next::Fail) {
    co_return Outcome{typename Outcome::Fatal{std::move(failure.error)}};
  }
  co_return Outcome{typename Outcome::Retry{std::move(failure.error)}};
}

// Classifies a finished streaming attempt, with the rules of classify_attempt.
asio::awaitable<StreamingAttemptOutcome> classify_streaming_attempt(
    Result<void> result, const SessionToken& session, const SessionSnapshot& snapshot,
    bool& refreshed, std::string_view endpoint);

// The backoff step before the next attempt. `attempt` is the number of the attempt that has just
// failed transiently (1 before the first retry). Draws the delay once, counts
// "quotarch.grpc.retries", logs the retry at WARN and waits; a zero delay completes at once,
// without a timer. Abandoned while it waits, it cancels the timer.
asio::awaitable<void> sleep_for_retry(const config::RetryPolicy& policy, std::string_view endpoint,
                                      const Error& error, std::uint32_t attempt);

// Logs a WARN when row_count * bytes_per_row (saturating) is strictly above `threshold`, pointing
// at the streaming form of the request; a threshold of 0 turns it off. Only logs.
void warn_buffered_response_size(std::string_view endpoint, std::uint64_t row_count,
                                 std::uint64_t bytes_per_row, std::uint64_t threshold);

// Runs the attempts of one unary request (a buffered or list request) to its result. Each
// attempt takes a fresh snapshot of `session` and is made by `make_attempt(session_id)`, which
// returns an asio::awaitable<Result<T>> and is called once per attempt. The budget is
// `policy.max_attempts` (0 counts as 1): transient failures are retried after a backoff sleep
// while the failed attempt's number is below it; the first Unauthenticated reply renews the
// session and is retried at once, outside the budget. So a call makes at most budget + 1
// attempts and sleeps at most budget - 1 times. Returns the first success, the first fatal
// error, or the last transient error once the budget is spent. `session`, `policy` and the text
// behind `endpoint` must outlive the call.
template <class MakeAttempt, class T = detail::attempt_value_t<MakeAttempt>>
asio::awaitable<Result<T>> run_unary_retry_loop(const SessionToken& session,
                                                const config::RetryPolicy& policy,
                                                std::string_view endpoint,
                                                MakeAttempt make_attempt) {
  const std::uint32_t budget = policy.max_attempts == 0 ? 1 : policy.max_attempts;
  std::uint32_t attempt = 1;
  bool refreshed = false;
  for (;;) {
    const SessionSnapshot snapshot = co_await session.snapshot();
    auto attempt_op = make_attempt(std::string(snapshot.session_id));
    Result<T> result = co_await std::move(attempt_op);
    const bool refreshed_before = refreshed;
    auto classify = classify_attempt(std::move(result), session, snapshot, refreshed, endpoint);
    auto outcome = co_await std::move(classify);
    using Outcome = AttemptOutcome<T>;
    if (auto* success = std::get_if<typename Outcome::Success>(&outcome.value)) {
      co_return std::move(success->value);
    }
    if (auto* fatal = std::get_if<typename Outcome::Fatal>(&outcome.value)) {
      co_return vexa::unexpected(std::move(fatal->error));
    }
    auto& retry = std::get<typename Outcome::Retry>(outcome.value);
    if (refreshed && !refreshed_before) {
      // The session was just renewed: the retry is owed whatever the budget says.
      ++attempt;
      continue;
    }
    if (attempt >= budget) co_return vexa::unexpected(std::move(retry.error));
    co_await sleep_for_retry(policy, endpoint, retry.error, attempt);
    ++attempt;
  }
}

// The WARN of a stream restarted after the session refresh.
void log_stream_restart(std::string_view endpoint, std::uint32_t attempt, const Error& error);

// Runs the attempts of one streamed request to its end. Each attempt takes a fresh snapshot of
// `session` and is made by `make_attempt(session_id)`, which returns an
// asio::awaitable<Result<void>> that reads one whole stream, handing its chunks on as they
// come; every attempt starts the stream again from its first chunk, and what an earlier
// attempt delivered stays delivered. The budget and the backoff are those of
// run_unary_retry_loop; the first Unauthenticated reply renews the session, logs the restart
// and starts the next attempt at once, whatever the budget. Returns success, the first fatal
// error, or the last transient error once the budget is spent. `session`, `policy` and the text
// behind `endpoint` must outlive the call.
template <class MakeAttempt>
asio::awaitable<Result<void>> run_streaming_retry_loop(const SessionToken& session,
                                                       const config::RetryPolicy& policy,
                                                       std::string_view endpoint,
                                                       MakeAttempt make_attempt) {
  const std::uint32_t budget = policy.max_attempts == 0 ? 1 : policy.max_attempts;
  std::uint32_t attempt = 1;
  bool refreshed = false;
  for (;;) {
    std::optional<Error> pending;
    {
      const SessionSnapshot snapshot = co_await session.snapshot();
      auto attempt_op = make_attempt(std::string(snapshot.session_id));
      Result<void> result = co_await std::move(attempt_op);
      auto classify =
          classify_streaming_attempt(std::move(result), session, snapshot, refreshed, endpoint);
      auto outcome = co_await std::move(classify);
      using Outcome = StreamingAttemptOutcome;
      if (std::holds_alternative<Outcome::Success>(outcome.value)) co_return Result<void>();
      if (auto* fatal = std::get_if<Outcome::Fatal>(&outcome.value)) {
        co_return vexa::unexpected(std::move(fatal->error));
      }
      if (auto* restart = std::get_if<Outcome::Refreshed>(&outcome.value)) {
        log_stream_restart(endpoint, attempt, restart->error);
        ++attempt;
        continue;
      }
      auto& transient = std::get<Outcome::Transient>(outcome.value);
      if (attempt >= budget) co_return vexa::unexpected(std::move(transient.error));
      pending.emplace(std::move(transient.error));
    }  // the snapshot goes before the sleep
    co_await sleep_for_retry(policy, endpoint, *pending, attempt);
    ++attempt;
  }
}

}  // namespace quotarch::hadrim::macros
