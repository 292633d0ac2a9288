// The backoff sleep's counter, event and timer, and the large-response warning's threshold.

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "hadrim/macros.h"
#include "observability/testing.h"

namespace quotarch::hadrim::macros {
namespace {

namespace obs = observability;
using config::Duration;
using config::RetryPolicy;

// Starts the backoff sleep on a private io_context and polls it once, so that a delay of up to 30
// seconds can be observed without being waited for. Whether the sleep finished shows in a flag set
// behind it; the delay it chose is read from its log event and the retry from the metrics. The
// size warning is called directly and judged by its event alone.
constexpr std::string_view kEndpoint = "option_history_trade_greeks_all";

// Keeps the order of the fields, so comparing the list also catches a reordered, missing or extra
// field.
std::vector<std::string> field_names(const obs::testing::CapturedEvent& e) {
  std::vector<std::string> names;
  for (const auto& f : e.fields) names.push_back(f.name);
  return names;
}

// The flag is set only once the sleep has completed. All references must stay valid until the
// coroutine ends or is destroyed, as it first runs after the spawning statement has returned.
asio::awaitable<void> sleep_then_mark(const RetryPolicy& policy, const Error& error,
                                      std::uint32_t attempt, bool& done) {
  co_await sleep_for_retry(policy, kEndpoint, error, attempt);
  done = true;
}

TEST(SleepForRetry, CountsLogsAndWaitsOnlyForANonZeroDelay) {
  struct Case {
    RetryPolicy policy;
    std::uint32_t attempt;
    // The delay as logged, in whole milliseconds; a shorter one reads "0" although a timer is
    // still set for it.
    std::string delay_ms;
    std::optional<bool> done_at_once;  // unset: a short timer that may or may not have fired
  };
  const RetryPolicy defaults_no_jitter{.jitter = false};
  // The default delay starts at 250 ms and doubles: attempt 4 gives 250 x 8 = 2000, and attempt 8
  // would give 250 x 128 = 32000, which is cut to 30000.
  const std::vector<Case> cases = {
      {defaults_no_jitter, 1, "250", false},
      {defaults_no_jitter, 4, "2000", false},
      {defaults_no_jitter, 8, "30000", false},  // the ceiling
      {{Duration{0, 400'000}, Duration::from_secs(30), 5, false}, 1, "0", std::nullopt},
      {{Duration{}, Duration::from_secs(30), 5, false}, 3, "0", true},
      {{Duration{}, Duration::from_secs(30), 5, true}, 1, "0", true},  // a zero draw
  };
  const Error error = Error::grpc(error::GrpcStatusKind::Unavailable, "try later");
  for (const auto& c : cases) {
    SCOPED_TRACE("attempt " + std::to_string(c.attempt) + ", delay_ms " + c.delay_ms);
    obs::testing::MetricsCapture metrics;
    obs::testing::LogCapture logs;
    bool done = false;
    {
      // Declared inside its own scope, after the flag, so that destroying it also destroys a
      // suspended coroutine while everything that coroutine refers to still exists.
      asio::io_context io;
      asio::co_spawn(io, sleep_then_mark(c.policy, error, c.attempt, done), asio::detached);
      io.poll();  // up to the first wait: a timer, unless the delay is zero
      if (c.done_at_once) {
        EXPECT_EQ(done, *c.done_at_once);
      }
      // Leaving the scope abandons a pending sleep; its counter and event stay.
    }
    // Holds for abandoned sleeps too, so the retry is counted before the wait and not after it.
    EXPECT_EQ(metrics.recorder().counter(obs::metrics::kGrpcRetries, {{"endpoint", kEndpoint}}),
              1u);
    const auto events = logs.events();
    ASSERT_EQ(events.size(), 1u);
    const auto& e = events[0];
    EXPECT_EQ(e.level, obs::log::Level::Warn);
    EXPECT_EQ(e.target, "quotarch::hadrim::macros");
    EXPECT_EQ(e.message, "transient gRPC error \u2014 retrying with backoff");
    EXPECT_EQ(field_names(e),
              (std::vector<std::string>{"endpoint", "attempt", "delay_ms", "error"}));
    EXPECT_EQ(e.field("endpoint")->value, kEndpoint);
    EXPECT_EQ(e.field("attempt")->value, std::to_string(c.attempt));
    EXPECT_EQ(e.field("delay_ms")->value, c.delay_ms);
    EXPECT_EQ(e.field("error")->value, "gRPC status Unavailable: try later");
  }

  // WARN disabled: no event, and the retry is still counted.
  obs::testing::MetricsCapture metrics;
  // Captures from Error upwards, which leaves the Warn event of the retry disabled.
  obs::testing::LogCapture logs(obs::log::Level::Error);
  bool done = false;
  asio::io_context io;
  // The coroutine keeps a reference to the policy until it runs, in poll().
  const RetryPolicy no_delay{.initial_delay = Duration{}};
  asio::co_spawn(io, sleep_then_mark(no_delay, error, 1, done), asio::detached);
  io.poll();
  EXPECT_TRUE(done);
  EXPECT_TRUE(logs.events().empty());
  EXPECT_EQ(metrics.recorder().counter(obs::metrics::kGrpcRetries, {{"endpoint", kEndpoint}}), 1u);
}

// The estimate is rows times bytes per row, and the cases sit on both sides of each limit: equal
// to the threshold, one row above it, switched off, and too large for 64 bits.
TEST(WarnBufferedResponseSize, WarnsOnlyStrictlyAboveAnEnabledThreshold) {
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  // Equals 100 x 1024 x 1024 and also 327680 x 320, which lets a case hit it exactly; one more row
  // adds 320 bytes and warns.
  constexpr std::uint64_t kDefault = 104857600;
  struct Case {
    std::uint64_t rows;
    std::uint64_t bytes_per_row;
    std::uint64_t threshold;
    // Unset when no event is expected, otherwise the bytes_est the event must carry. For kMax / 2
    // rows of 320 bytes that is kMax, where a wrapping product would report kMax - 319; with kMax
    // as threshold the capped value is not above it.
    std::optional<std::uint64_t> warned_estimate;
  };
  const std::vector<Case> cases = {
      {10000, 320, kDefault, std::nullopt},
      {400000, 320, kDefault, 128000000},
      {327680, 320, kDefault, std::nullopt},  // exactly the threshold
      {327681, 320, kDefault, 104857920},
      {0, 320, 1, std::nullopt},
      {400000, 320, 0, std::nullopt},  // 0 turns it off
      {kMax, 320, 0, std::nullopt},
      {kMax / 2, 320, kDefault, kMax},  // the product saturates
      {kMax / 2, 320, kMax, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.rows) + " x " + std::to_string(c.bytes_per_row) + " vs " +
                 std::to_string(c.threshold));
    obs::testing::LogCapture logs;
    warn_buffered_response_size(kEndpoint, c.rows, c.bytes_per_row, c.threshold);
    const auto events = logs.events();
    // Asserted because events[0] is read below; it also fails if a case warns twice.
    ASSERT_EQ(events.size(), c.warned_estimate ? 1u : 0u);
    if (!c.warned_estimate) continue;
    const auto& e = events[0];
    EXPECT_EQ(e.level, obs::log::Level::Warn);
    EXPECT_EQ(e.target, "quotarch::hadrim::macros");
    EXPECT_EQ(e.message,
              "buffered .await returned a large response \u2014 consider .stream(handler) for this "
              "workload (see docs-site/docs/streaming/connection.md)");
    EXPECT_EQ(field_names(e),
              (std::vector<std::string>{"endpoint", "row_count", "bytes_est", "threshold_bytes"}));
    EXPECT_EQ(e.field("endpoint")->value, kEndpoint);
    EXPECT_EQ(e.field("row_count")->value, std::to_string(c.rows));
    EXPECT_EQ(e.field("bytes_est")->value, std::to_string(*c.warned_estimate));
    EXPECT_EQ(e.field("threshold_bytes")->value, std::to_string(c.threshold));
  }
}

}  // namespace
}  // namespace quotarch::hadrim::macros
