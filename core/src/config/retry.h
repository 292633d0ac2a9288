#pragma once

// Delays between the attempts of the two retry loops: the historical request retry and the
// flat-file download retry. When to retry and how often stays with the loops.

#include <cstdint>

#include "config/duration.h"

namespace quotarch::config {

// min(initial * 2^(attempt - 1), max), exactly, with the exponent capped at 31; zero for
// attempt 0. Saturates at the largest 64-bit nanosecond count.
Duration capped_backoff(Duration initial, Duration max, std::uint32_t attempt) noexcept;

namespace retry {

// The historical request retry schedule.
struct RetryPolicy {
  Duration initial_delay = Duration::from_millis(250);
  Duration max_delay = Duration::from_secs(30);
  std::uint32_t max_attempts = 5;  // the attempt budget, read by the retry loop
  bool jitter = true;

  // The delay without jitter.
  Duration capped_backoff(std::uint32_t attempt) const noexcept {
    return config::capped_backoff(initial_delay, max_delay, attempt);
  }
  // The sleep before the retry with this number (1 for the first retry): with jitter a
  // pseudo-random value in [0, capped_backoff(attempt)], else the capped delay itself.
  Duration delay_for_attempt(std::uint32_t attempt) const noexcept;
};

}  // namespace retry

using retry::RetryPolicy;

}  // namespace quotarch::config
