#pragma once

// Timers and the optional deadline around a body of work.

#include <array>
#include <asio/awaitable.hpp>
#include <asio/co_spawn.hpp>
#include <asio/experimental/deferred.hpp>
#include <asio/experimental/parallel_group.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <chrono>
#include <exception>
#include <optional>
#include <type_traits>

#include "runtime/task.h"
#include "vexa/error/expected.h"

namespace quotarch::runtime {

// Suspends the coroutine; cancellable.
inline asio::awaitable<void> sleep_for(std::chrono::steady_clock::duration d) {
  asio::steady_timer timer(co_await asio::this_coro::executor, d);
  co_await timer.async_wait(asio::use_awaitable);
}

// The deadline passed before the body finished.
struct Elapsed {
  std::chrono::milliseconds deadline;
};

namespace detail {

template <class T>
struct Outcome {
  using Value = std::conditional_t<std::is_void_v<T>, std::monostate, T>;
  std::optional<Value> value;
  std::exception_ptr error;
};

template <class T>
asio::awaitable<Outcome<T>> capture(asio::awaitable<T> body) {
  Outcome<T> out;
  try {
    if constexpr (std::is_void_v<T>) {
      co_await std::move(body);
      out.value.emplace();
    } else {
      out.value.emplace(co_await std::move(body));
    }
  } catch (...) {
    out.error = std::current_exception();
  }
  co_return out;
}

// A bound as the timer's own duration. The timer counts nanoseconds in 64 bits, about 292
// years; a bound beyond that saturates, and the timer then expires at the clock's end, which is
// the same as never.
inline std::chrono::steady_clock::duration timer_span(std::chrono::milliseconds bound) noexcept {
  using Span = std::chrono::steady_clock::duration;
  constexpr auto kMost = std::chrono::duration_cast<std::chrono::milliseconds>(Span::max());
  constexpr auto kLeast = std::chrono::duration_cast<std::chrono::milliseconds>(Span::min());
  if (bound >= kMost) return Span::max();
  if (bound <= kLeast) return Span::min();
  return std::chrono::duration_cast<Span>(bound);
}

}  // namespace detail

// Runs `body`, bounded by `deadline` when one is given. The body is always given the chance to
// finish first: if it completes (even past expiry) its result wins. On expiry the body is
// cancelled at its wait, unwound, and Elapsed is returned. Cancelling the caller cancels both.
// Any bound is accepted: one too far away for the clock never expires.
template <class T>
asio::awaitable<vexa::Expected<T, Elapsed>> run_with_optional_deadline(
    std::optional<std::chrono::milliseconds> deadline, asio::awaitable<T> body) {
  if (!deadline) {
    if constexpr (std::is_void_v<T>) {
      co_await std::move(body);
      co_return vexa::Expected<void, Elapsed>();
    } else {
      co_return co_await std::move(body);
    }
  }
  auto ex = co_await asio::this_coro::executor;
  asio::steady_timer timer(ex, detail::timer_span(*deadline));
  // Named operations: GCC 12 mishandles temporaries inside a co_await expression.
  auto body_op = asio::co_spawn(ex, detail::capture(std::move(body)), asio::experimental::deferred);
  auto timer_op = timer.async_wait(asio::experimental::deferred);
  auto group = asio::experimental::make_parallel_group(std::move(body_op), std::move(timer_op));
  auto [order, spawn_error, outcome, timer_ec] =
      co_await std::move(group).async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
  if (outcome.value) {
    if constexpr (std::is_void_v<T>) {
      co_return vexa::Expected<void, Elapsed>();
    } else {
      co_return std::move(*outcome.value);
    }
  }
  for (const auto& e : {outcome.error, spawn_error}) {
    if (e && !is_cancellation(e)) std::rethrow_exception(e);
  }
  if (order[0] == 1 && !timer_ec) co_return vexa::unexpected(Elapsed{*deadline});
  // Neither finished on its own: the caller itself was cancelled.
  throw asio::system_error(asio::error::operation_aborted);
}

// run_with_optional_deadline for a body that reports failure as a value (an Expected), as a
// socket or TLS step does: cancelled by the deadline, such a body may answer with an error of
// its own ("operation aborted") rather than be unwound. A failure that took the whole bound is
// therefore reported as Elapsed too; a success always wins.
template <class T, class E>
asio::awaitable<vexa::Expected<vexa::Expected<T, E>, Elapsed>> run_attempt_with_optional_deadline(
    std::optional<std::chrono::milliseconds> deadline, asio::awaitable<vexa::Expected<T, E>> body) {
  const auto started = std::chrono::steady_clock::now();
  auto bounded = run_with_optional_deadline(deadline, std::move(body));
  auto out = co_await std::move(bounded);
  if (out && !*out && deadline &&
      std::chrono::steady_clock::now() - started >= detail::timer_span(*deadline)) {
    co_return vexa::unexpected(Elapsed{*deadline});
  }
  co_return out;
}

}  // namespace quotarch::runtime
