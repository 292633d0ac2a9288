/*
 * Computes the delays between retry attempts: a capped exponential base and, when jitter is on, a
 * pseudo-random draw from zero up to that base. The draw hashes a process-wide counter with the
 * wall clock, so callers share no generator state beyond one atomic. The base is cut to 64 bits
 * first, which lets the draw work in plain 64-bit arithmetic.
 */
#include "config/retry.h"

#include <atomic>
#include <chrono>
#include <limits>

namespace quotarch::config {

namespace {

// Process-wide, never reset: two callers in the same nanosecond still mix different values.
std::atomic<std::uint64_t> g_jitter_samples{0};

std::uint64_t wall_clock_nanos() noexcept {
  const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch).count();
  return ns < 0 ? 0 : static_cast<std::uint64_t>(ns);
}

std::uint64_t splitmix64_finalise(std::uint64_t x) noexcept {
  x ^= x >> 30;
  x *= 0xBF58476D1CE4E5B9ULL;
  x ^= x >> 27;
  x *= 0x94D049BB133111EBULL;
  x ^= x >> 31;
  return x;
}

}  // namespace

Duration capped_backoff(Duration initial, Duration max, std::uint32_t attempt) noexcept {
  if (attempt == 0) return {};
  // With 250 ms and a 30 s cap, attempt 3 shifts by 2 and gives 1 s; attempt 8 reaches 32 s and is
  // cut to 30 s.
  const std::uint32_t shift = attempt - 1 < 31 ? attempt - 1 : 31;
  // initial < 2^64 * 10^9 < 2^94, so the shifted value stays below 2^125.
  const u128 grown = initial.as_nanos() << shift;
  const u128 cap = max.as_nanos();
  u128 d = grown < cap ? grown : cap;
  const u128 u64_max = std::numeric_limits<std::uint64_t>::max();
  if (d > u64_max) d = u64_max;
  return Duration::from_nanos(d);
}

Duration retry::RetryPolicy::delay_for_attempt(std::uint32_t attempt) const noexcept {
  const Duration base = capped_backoff(attempt);
  if (!jitter) return base;
  // capped_backoff never exceeds 2^64 - 1 ns.
  const auto b = static_cast<std::uint64_t>(base.as_nanos());
  if (b == 0) return {};
  const std::uint64_t c = g_jitter_samples.fetch_add(1, std::memory_order_relaxed);
  const std::uint64_t x = splitmix64_finalise((c * 0x9E3779B97F4A7C15ULL) ^ wall_clock_nanos());
  // The + 1 makes the base itself reachable. At the largest 64-bit base it would wrap to 0, a
  // modulo by zero, so x is taken whole.
  const std::uint64_t r = b == std::numeric_limits<std::uint64_t>::max() ? x : x % (b + 1);
  return Duration::from_nanos(r);
}

}  // namespace quotarch::config
