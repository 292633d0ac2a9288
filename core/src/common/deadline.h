#pragma once

// Deadlines on the monotonic clock. `now + span` overflows the clock's 64-bit nanosecond count
// once the span is beyond about 292 years, and a wrapped deadline lies in the past: every such
// sum goes through here and saturates at the clock's ends instead, so a span too long for the
// clock is a deadline that never comes.

#include <chrono>
#include <type_traits>

namespace quotarch::common {

template <class TimePoint>
constexpr TimePoint deadline_after(TimePoint now, std::chrono::nanoseconds span) noexcept {
  using D = typename TimePoint::duration;
  static_assert(std::is_same_v<D, std::chrono::nanoseconds>, "a nanosecond clock");
  typename D::rep sum;
  if (__builtin_add_overflow(now.time_since_epoch().count(), span.count(), &sum)) {
    return span.count() > 0 ? TimePoint::max() : TimePoint::min();
  }
  return TimePoint(D(sum));
}

inline std::chrono::steady_clock::time_point deadline_from_now(std::chrono::nanoseconds span) noexcept {
  return deadline_after(std::chrono::steady_clock::now(), span);
}

}  // namespace quotarch::common
