#include "hadrim/macros.h"

#include <limits>

#include "observability/log.h"
#include "observability/metrics.h"
#include "runtime/time.h"

namespace quotarch::hadrim::macros {

namespace log = observability::log;
namespace metrics = observability::metrics;

namespace {

enum class ErrorClass : std::uint8_t { Transient, Session, Fatal };

// Only the variant and its kind decide, never the message.
ErrorClass error_class(const Error& e) noexcept {
  if (const auto* g = e.get_if<Error::Grpc>()) {
    switch (g->kind) {
      case error::GrpcStatusKind::DeadlineExceeded:
      case error::GrpcStatusKind::ResourceExhausted:
      case error::GrpcStatusKind::Unavailable:
        return ErrorClass::Transient;
      case error::GrpcStatusKind::Unauthenticated:
        return ErrorClass::Session;
      default:
        return ErrorClass::Fatal;
    }
  }
  if (const auto* t = e.get_if<Error::Transport>()) {
    return t->kind == error::TransportErrorKind::ConnectionClosed ? ErrorClass::Transient
                                                                   : ErrorClass::Fatal;
  }
  // Everything else, the channel's own call deadline (Timeout) included.
  return ErrorClass::Fatal;
}

void count_failed_attempt(std::string_view endpoint) {
  metrics::increment_counter(metrics::kGrpcErrors, {{"endpoint", endpoint}});
}

}  // namespace

asio::awaitable<detail::Failure> detail::classify_failure(Error error,
                                                          const SessionToken& session,
                                                          const SessionSnapshot& snapshot,
                                                          bool& refreshed,
                                                          std::string_view endpoint) {
  using Next = Failure::Next;
  switch (error_class(error)) {
    case ErrorClass::Transient:
      count_failed_attempt(endpoint);
      co_return Failure{Next::RetryAfterBackoff, std::move(error)};
    case ErrorClass::Fatal:
      count_failed_attempt(endpoint);
      co_return Failure{Next::Fail, std::move(error)};
    case ErrorClass::Session:
      break;
  }
  if (refreshed) {
    // The call has had its refresh: a second Unauthenticated reply ends it.
    count_failed_attempt(endpoint);
    co_return Failure{Next::Fail, std::move(error)};
  }
  // Single-flight across the client's requests; no login when another request has already
  // renewed the session since this attempt's snapshot.
  auto renewed = co_await session.refresh(snapshot);
  if (!renewed) co_return Failure{Next::Fail, std::move(renewed).error()};
  refreshed = true;
  co_return Failure{Next::RetryAtOnce, std::move(error)};
}

asio::awaitable<StreamingAttemptOutcome> classify_streaming_attempt(
    Result<void> result, const SessionToken& session, const SessionSnapshot& snapshot,
    bool& refreshed, std::string_view endpoint) {
  using Outcome = StreamingAttemptOutcome;
  if (result) co_return Outcome{Outcome::Success{}};
  auto failure = co_await detail::classify_failure(std::move(result).error(), session, snapshot,
                                                   refreshed, endpoint);
  switch (failure.next) {
    case detail::Failure::Next::RetryAtOnce:
      co_return Outcome{Outcome::Refreshed{std::move(failure.error)}};
    case detail::Failure::Next::RetryAfterBackoff:
      co_return Outcome{Outcome::Transient{std::move(failure.error)}};
    case detail::Failure::Next::Fail:
      break;
  }
  co_return Outcome{Outcome::Fatal{std::move(failure.error)}};
}

asio::awaitable<void> sleep_for_retry(const config::RetryPolicy& policy, std::string_view endpoint,
                                      const Error& error, std::uint32_t attempt) {
  // With jitter this is the one draw; the event and the wait both use it.
  const config::Duration delay = policy.delay_for_attempt(attempt);
  metrics::increment_counter(metrics::kGrpcRetries, {{"endpoint", endpoint}});
  // A delay never exceeds 2^64 - 1 ns, so its milliseconds fit.
  const auto delay_ms = static_cast<std::uint64_t>(delay.as_nanos() / 1'000'000);
  log::warn(kLogTarget, "transient gRPC error — retrying with backoff",
            {{"endpoint", error::ours(endpoint)},
             {"attempt", attempt},
             {"delay_ms", delay_ms},
             {"error", log::Value::display(error)}});
  if (delay.is_zero()) co_return;
  co_await runtime::sleep_for(delay.to_chrono());
}

void log_stream_restart(std::string_view endpoint, std::uint32_t attempt, const Error& error) {
  log::warn(kLogTarget, "session refresh during stream — restarting from chunk zero",
            {{"endpoint", error::ours(endpoint)},
             {"attempt", attempt},
             {"error", log::Value::display(error)}});
}

void warn_buffered_response_size(std::string_view endpoint, std::uint64_t row_count,
                                 std::uint64_t bytes_per_row, std::uint64_t threshold) {
  if (threshold == 0) return;
  std::uint64_t estimate = 0;
  if (__builtin_mul_overflow(row_count, bytes_per_row, &estimate)) {
    estimate = std::numeric_limits<std::uint64_t>::max();
  }
  if (estimate <= threshold) return;
  log::warn(kLogTarget,
            "buffered .await returned a large response — consider .stream(handler) for this "
            "workload (see docs-site/docs/streaming/connection.md)",
            {{"endpoint", error::ours(endpoint)},
             {"row_count", row_count},
             {"bytes_est", estimate},
             {"threshold_bytes", threshold}});
}

}  // namespace quotarch::hadrim::macros
