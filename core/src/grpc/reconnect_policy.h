#pragma once

// How a channel re-opens its connection: the back-off schedule, its deterministic jitter, and
// the attempt loop. The loop is written over two callables so that it does not depend on how a
// session is opened or installed:
//   open()          -> asio::awaitable<vexa::Expected<Session, E>>   one TCP + TLS + HTTP/2 setup,
//                                                                    up to the server's SETTINGS
//   install(Session&&)                                               swap the session in
// Every attempt is bounded by the connect timeout: an attempt that has not finished by then is
// cancelled and counts as a failed attempt whose error says it timed out, so a peer that accepts
// TCP and never answers cannot hold the channel in the reconnecting state.

#include <asio/awaitable.hpp>
#include <asio/this_coro.hpp>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "observability/log.h"
#include "runtime/time.h"
#include "vexa/error/expected.h"

namespace quotarch::grpc::reconnect {

inline constexpr std::uint32_t kAttempts = 8;
inline constexpr std::chrono::milliseconds kFirstBackoff{50};
inline constexpr std::chrono::milliseconds kBackoffCap{30'000};
inline constexpr std::string_view kLogTarget = "quotarch::grpc::channel";

inline constexpr std::string_view kSucceeded = "channel reconnect succeeded";
inline constexpr std::string_view kAttemptFailed =
    "channel reconnect attempt failed; retrying with backoff";
inline constexpr std::string_view kExhausted = "channel reconnect exhausted retry budget";

// The jitter factor in [0.9, 1.1] for one attempt: a function of host, port and attempt only,
// so channels to the same server wait the same sequence of delays in every process.
double jitter_factor(std::string_view host, std::uint16_t port, std::uint32_t attempt) noexcept;

// `base` (whole milliseconds) times the jitter factor, truncated, at least 1 ms.
std::chrono::milliseconds apply_reconnect_jitter(std::chrono::nanoseconds base,
                                                 std::string_view host, std::uint16_t port,
                                                 std::uint32_t attempt) noexcept;

// The back-off after a failed attempt: doubled, at most kBackoffCap.
std::chrono::milliseconds next_backoff(std::chrono::milliseconds backoff) noexcept;

// Claims the right to run the one reconnect of a channel: true for exactly one of any number of
// concurrent callers while `reconnecting` is false.
inline bool begin_reconnect(std::atomic<bool>& reconnecting) noexcept {
  bool expected = false;
  return reconnecting.compare_exchange_strong(expected, true, std::memory_order_acq_rel,
                                              std::memory_order_acquire);
}

// An attempt that the connect timeout cut short.
struct AttemptTimedOut {
  std::string host;
  std::uint16_t port = 0;
  bool tls = false;
  std::chrono::milliseconds timeout{0};

  // "tls connect to {host}:{port} timed out after {t}" (h2c for a cleartext channel), t in its
  // compact form ("10s", "1.5s", "250ms").
  error::Message to_string() const;
  // AttemptTimedOut { host: "...", port: N, timeout_ms: N }
  std::string debug_string() const;
};

// How the loop shows an attempt's error: its display text in the warning, its debug form in the
// final error event. The default uses the members of those names; an error type spelling them
// differently specializes this.
template <class E>
struct ErrorText {
  static error::Message display(const E& e) { return e.to_string(); }
  static std::string debug(const E& e) { return e.debug_string(); }
};

// Where the loop reconnects to and the flag it clears when it ends.
struct Site {
  std::string_view host;
  std::uint16_t port = 0;
  bool tls = false;
  // Bound on one attempt; none when the configured timeout cannot be represented.
  std::optional<std::chrono::milliseconds> attempt_timeout;
  std::atomic<bool>* reconnecting = nullptr;
};

namespace detail {

template <class E>
using AttemptError = std::variant<E, AttemptTimedOut>;

template <class E>
error::Message display(const AttemptError<E>& e) {
  if (const auto* t = std::get_if<AttemptTimedOut>(&e)) return t->to_string();
  return ErrorText<E>::display(std::get<E>(e));
}

template <class E>
std::string debug(const AttemptError<E>& e) {
  if (const auto* t = std::get_if<AttemptTimedOut>(&e)) return t->debug_string();
  return ErrorText<E>::debug(std::get<E>(e));
}

// Clears the flag however the loop ends, cancellation included.
class ClearOnExit {
 public:
  explicit ClearOnExit(std::atomic<bool>* flag) noexcept : flag_(flag) {}
  ~ClearOnExit() { clear(); }
  ClearOnExit(const ClearOnExit&) = delete;
  ClearOnExit& operator=(const ClearOnExit&) = delete;
  void clear() noexcept {
    if (flag_) flag_->store(false, std::memory_order_release);
  }

 private:
  std::atomic<bool>* flag_;
};

template <class T>
struct ExpectedParts;
template <class S, class E>
struct ExpectedParts<vexa::Expected<S, E>> {
  using Session = S;
  using Error = E;
};

}  // namespace detail

// Up to kAttempts attempts with jittered, doubling delays between them. Succeeds by installing
// the session (INFO), otherwise warns after each failed attempt but the last and ends with one
// ERROR. `failed(text)` gets the display text of every failed attempt, the last one included,
// before the loop waits or ends. The site's flag is false when this returns or is cancelled;
// cancelled in an attempt or a delay, it ends there without another event.
template <class Open, class Install, class Failed>
asio::awaitable<void> run_reconnect(Site site, Open open, Install install, Failed failed) {
  using Opened = typename decltype(open())::value_type;
  using E = typename detail::ExpectedParts<Opened>::Error;
  namespace log = observability::log;

  detail::ClearOnExit guard(site.reconnecting);
  std::chrono::milliseconds backoff = kFirstBackoff;
  std::optional<detail::AttemptError<E>> last_error;
  std::uint32_t attempt = 0;
  while (attempt < kAttempts) {
    const std::uint32_t n = attempt++;
    // Named operations: GCC 12 mishandles temporaries inside a co_await expression.
    auto attempt_op = runtime::run_attempt_with_optional_deadline(site.attempt_timeout, open());
    auto bounded = co_await std::move(attempt_op);
    // Aborted meanwhile: an attempt cut by the abort may still answer with an error of its own.
    const auto state = co_await asio::this_coro::cancellation_state;
    if (!(bounded && *bounded) && state.cancelled() != asio::cancellation_type::none) co_return;
    if (bounded && *bounded) {
      install(std::move(**bounded));
      guard.clear();
      log::info(kLogTarget, kSucceeded,
                {{"host", error::ours(site.host)}, {"port", site.port}, {"attempt", n}});
      co_return;
    }
    // A failure that took the whole bound counts as the timeout (see the runtime helper).
    const bool timed_out = !bounded;
    detail::AttemptError<E> e =
        timed_out ? detail::AttemptError<E>(
                        std::in_place_index<1>,
                        AttemptTimedOut{std::string(site.host), site.port, site.tls,
                                        *site.attempt_timeout})
                  : detail::AttemptError<E>(std::in_place_index<0>, std::move(bounded->error()));
    error::Message text = detail::display<E>(e);
    if (attempt == kAttempts) {
      failed(std::move(text));
      last_error.emplace(std::move(e));
      break;
    }
    const auto delay = apply_reconnect_jitter(backoff, site.host, site.port, n);
    if (log::enabled(kLogTarget, log::Level::Warn)) {
      log::warn(kLogTarget, kAttemptFailed,
                {{"host", error::ours(site.host)},
                 {"port", site.port},
                 {"attempt", n},
                 {"backoff_ms", static_cast<std::uint64_t>(delay.count())},
                 {"error", text}});
    }
    failed(std::move(text));
    last_error.emplace(std::move(e));
    auto nap = runtime::sleep_for(delay);
    co_await std::move(nap);
    backoff = next_backoff(backoff);
  }
  guard.clear();
  if (log::enabled(kLogTarget, log::Level::Error)) {
    const std::string text = last_error ? detail::debug<E>(*last_error) : std::string();
    log::error(kLogTarget, kExhausted,
               {{"host", error::ours(site.host)},
                {"port", site.port},
                {"attempts", kAttempts},
                {"last_error", error::ours(text)}});
  }
}

template <class Open, class Install>
asio::awaitable<void> run_reconnect(Site site, Open open, Install install) {
  auto loop = run_reconnect(site, std::move(open), std::move(install), [](error::Message&&) {});
  co_await std::move(loop);
}

}  // namespace quotarch::grpc::reconnect
