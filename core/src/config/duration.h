#pragma once

// A span of time as whole seconds plus nanoseconds, the unit of every delay in the
// configuration. Holds any value up to 2^64 - 1 seconds, beyond what std::chrono's signed
// nanosecond count can, so retry arithmetic never wraps.

#include <chrono>
#include <compare>
#include <cstdint>
#include <string>

namespace quotarch::config {

__extension__ typedef unsigned __int128 u128;

struct Duration {
  std::uint64_t secs = 0;
  std::uint32_t nanos = 0;  // below 10^9

  static constexpr std::uint32_t kNanosPerSec = 1'000'000'000;

  static constexpr Duration from_secs(std::uint64_t s) noexcept { return {s, 0}; }
  static constexpr Duration from_millis(std::uint64_t ms) noexcept {
    return {ms / 1000, static_cast<std::uint32_t>(ms % 1000) * 1'000'000};
  }
  // Values above the largest Duration saturate.
  static constexpr Duration from_nanos(u128 ns) noexcept {
    const u128 max_secs = ~std::uint64_t{0};
    if (ns / kNanosPerSec > max_secs) return {~std::uint64_t{0}, kNanosPerSec - 1};
    return {static_cast<std::uint64_t>(ns / kNanosPerSec),
            static_cast<std::uint32_t>(ns % kNanosPerSec)};
  }

  constexpr u128 as_nanos() const noexcept { return u128{secs} * kNanosPerSec + nanos; }
  constexpr bool is_zero() const noexcept { return secs == 0 && nanos == 0; }

  // For timers: saturates at the largest std::chrono::nanoseconds.
  std::chrono::nanoseconds to_chrono() const noexcept;

  // The compact form: "4s", "1.5s", "250ms", "1.25ms", "10µs", "0ns".
  std::string to_string() const;

  friend constexpr auto operator<=>(const Duration&, const Duration&) = default;
};

}  // namespace quotarch::config
