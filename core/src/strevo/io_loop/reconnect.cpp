/*
 * Turns a lost connection into a wait before the next attempt, or into nothing, which means give
 * up. The attempt counter and the last failure of the user's function outlive each decision, so
 * the account of why it gave up has to be asked for before another decision or a frame read
 * changes them. Refused re-logins take a separate path that leaves the counter alone.
 */
#include "strevo/io_loop/reconnect.h"

#include <cxxabi.h>

#include <exception>
#include <limits>

#include "observability/log.h"

namespace quotarch::strevo::io_loop {

namespace log = observability::log;

namespace {

constexpr std::string_view kTarget = "quotarch::strevo";

// Stays at the maximum, since wrapping to 0 would hand out a fresh budget.
std::uint32_t bump(std::uint32_t a) { return a == std::numeric_limits<std::uint32_t>::max() ? a : a + 1; }

// Fractions are cut, so 1.9 ms gives 1 and anything under 1 ms gives 0; a value too large for 64
// bits is clamped.
std::uint64_t whole_ms(const config::Duration& d) {
  const auto ms = d.as_nanos() / 1'000'000;
  return ms > std::numeric_limits<std::uint64_t>::max() ? std::numeric_limits<std::uint64_t>::max()
                                                        : static_cast<std::uint64_t>(ms);
}

}  // namespace

std::optional<config::Duration> ReconnectDecider::ask(const config::ReconnectPolicy::Custom& custom,
                                                      vexa::types::enums::RemoveReason reason, std::uint32_t attempt) {
  std::optional<config::Duration> delay;
  // Cleared on each call, because callers tell a function that failed from one that declined by
  // this field alone; both return nothing.
  failure_.reset();
  // The user's function runs on "strevo-io": a failure escaping it stops the reconnecting
  // instead of ending the process. A forced unwind (the thread being ended) goes on.
  try {
    if (custom.decide) delay = (*custom.decide)(reason, attempt);
  } catch (abi::__forced_unwind&) {
    // Has to come before the catch-all: swallowing a forced unwind makes the runtime abort the
    // process.
    throw;
  } catch (const std::exception& e) {
    failure_ = std::string("custom reconnect policy failed: ") + e.what();
  } catch (...) {
    failure_ = "custom reconnect policy failed: unknown exception";
  }
  if (failure_) {
    log::error(kTarget, "custom reconnect policy failed -- not reconnecting",
               {{"reason", error::ours(reason.name())}, {"error", error::ours(*failure_)}});
    return std::nullopt;
  }
  return delay;
}

std::optional<ReconnectDelay> ReconnectDecider::decide(
    vexa::types::enums::RemoveReason reason, std::optional<framing::MonoClock::time_point> last_frame,
    framing::MonoClock::time_point now) {
  if (std::holds_alternative<config::ReconnectPolicy::Manual>(policy_.value)) {
    log::info(kTarget, "manual reconnect policy -- not reconnecting", {{"reason", error::ours(reason.name())}});
    return std::nullopt;
  }
  if (const auto* custom = std::get_if<config::ReconnectPolicy::Custom>(&policy_.value)) {
    // Counted before the call, so the function sees 1 on its first try.
    attempt_ = bump(attempt_);
    const auto delay = ask(*custom, reason, attempt_);
    if (failure_) return std::nullopt;
    if (!delay) {
      log::info(kTarget, "custom policy returned None -- not reconnecting", {{"reason", error::ours(reason.name())}});
      return std::nullopt;
    }
    return ReconnectDelay{attempt_, whole_ms(*delay)};
  }
  const auto& a = std::get<config::ReconnectPolicy::Auto>(policy_.value);
  if (last_frame && now - *last_frame >= a.stable_window.to_chrono()) attempt_ = 0;
  attempt_ = bump(attempt_);
  const auto cls = config::ReconnectClass::Transient;
  // With a budget of 3, calls 1 to 3 return a delay; the fourth raises the counter to 4 and gives
  // up, having made 3 attempts.
  if (attempt_ > a.limits.budget(cls)) {
    log::error(kTarget, "max reconnect attempts reached for this class, giving up",
               {{"attempts", attempt_ - 1}, {"class", error::ours(config::to_string(cls))}});
    return std::nullopt;
  }
  return ReconnectDelay{attempt_, wait_ms_};
}

ReconnectDecider::GaveUp ReconnectDecider::gave_up(vexa::types::enums::RemoveReason reason) const {
  const std::string last = "last reason " + std::string(reason.name());
  if (std::holds_alternative<config::ReconnectPolicy::Manual>(policy_.value)) {
    return {0, "the connection was lost (" + std::string(reason.name()) +
                   ") and the manual reconnect policy does not reconnect"};
  }
  // The decision that gave up counted itself without an attempt following, hence one less; the
  // zero case keeps the unsigned subtraction from wrapping.
  const std::uint32_t made = attempt_ == 0 ? 0 : attempt_ - 1;
  if (failure_) return {made, *failure_ + " (" + std::to_string(made) + " attempts, " + last + ")"};
  if (std::holds_alternative<config::ReconnectPolicy::Custom>(policy_.value)) {
    return {made, "the custom reconnect policy stopped reconnecting (" + std::to_string(made) + " attempts, " + last + ")"};
  }
  return {made, "max reconnect attempts reached (" + std::to_string(made) + " attempts, " + last + ")"};
}

std::optional<std::uint64_t> ReconnectDecider::stale_session_delay(std::uint32_t n) {
  if (const auto* custom = std::get_if<config::ReconnectPolicy::Custom>(&policy_.value)) {
    const auto delay = ask(*custom, vexa::types::enums::RemoveReason::AccountAlreadyConnected, n);
    if (!delay) return std::nullopt;
    return whole_ms(*delay);
  }
  if (std::holds_alternative<config::ReconnectPolicy::Manual>(policy_.value)) return std::nullopt;
  // At least 1, as doubling a wait of 0 would never grow.
  std::uint64_t d = std::max<std::uint64_t>(wait_ms_, 1);
  for (std::uint32_t i = 1; i < n && d < kStaleSessionMaxWaitMs; ++i) d *= 2;
  // A wait of 3000 gives 3000, 6000, then 8000 instead of 12000. A configured wait above the cap,
  // say 10000, is kept as it is for every `n`.
  return std::min(d, std::max(kStaleSessionMaxWaitMs, wait_ms_));
}

}  // namespace quotarch::strevo::io_loop
