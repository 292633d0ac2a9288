#pragma once

// Waits that a caller giving up does not cut short. A pull that is abandoned (Ctrl-C) still
// has work on the blocking pool (an open, a decode) that may create or hold files; the pull
// waits for it, cleans up, and only then lets the cancellation go on.

#include <cxxabi.h>

#include <exception>
#include <utility>

#include <asio/awaitable.hpp>
#include <asio/cancellation_type.hpp>
#include <asio/this_coro.hpp>

#include "runtime/task.h"

namespace quotarch::flatfiles {

// `co_await ignore_cancellation();` From there on nothing cancels this coroutine chain, and a
// cancellation already emitted is forgotten: the clean-up that follows runs to its end. (A
// this_coro operation, not a coroutine: co_await on a coroutine of a cancelled chain throws
// before it runs.)
inline auto ignore_cancellation() {
  return asio::this_coro::reset_cancellation_state(
      [](asio::cancellation_type) { return asio::cancellation_type::none; });
}

// Awaits `task` to its end. When the caller gives up meanwhile, `on_abandon` runs (to ask the
// task to stop early), the caller's exception goes to `abandoned` and the wait goes on without
// cancellation; the caller rethrows `abandoned` once it has cleaned up.
template <class T, class F = void (*)()>
asio::awaitable<runtime::JoinResult<T>> join_to_end(runtime::JoinHandle<T>& task,
                                                    std::exception_ptr& abandoned,
                                                    F on_abandon = [] {}) {
  try {
    co_return co_await task.join();
  } catch (abi::__forced_unwind&) {
    throw;
  } catch (...) {
    abandoned = std::current_exception();
  }
  on_abandon();
  co_await ignore_cancellation();
  co_return co_await task.join();
}

}  // namespace quotarch::flatfiles
