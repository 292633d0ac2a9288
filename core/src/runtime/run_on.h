#pragma once

// Awaiting work that runs on another strand (a connection's, on its own I/O thread). A
// cancellation of the awaiting coroutine is decided on the awaiting coroutine's executor; asio's
// co_spawn (1.22) hands it on to the spawned work right there, from that thread, while the work's
// own thread may be reading the same cancellation state. run_on posts it to the work's strand
// and emits it there, and only while the work has not ended.

#include <asio/awaitable.hpp>
#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/cancellation_state.hpp>
#include <asio/co_spawn.hpp>
#include <asio/post.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <atomic>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>

namespace quotarch::runtime {

namespace detail {

// What the awaiting side and the work share. `signal` is emitted on the work's strand only.
struct Crossing {
  asio::cancellation_signal signal;
  std::atomic<bool> over{false};  // the work has ended, or never started
};

// The work, with its end marked on its own strand before its result is handed back. (An
// optional, as co_spawn wants a result it can default-construct.)
template <class T, class F>
asio::awaitable<std::optional<T>> crossed(std::shared_ptr<Crossing> crossing, F f) {
  struct Over {
    Crossing& c;
    ~Over() { c.over.store(true, std::memory_order_release); }
  } over{*crossing};
  std::optional<T> out;
  out.emplace(co_await f());
  co_return out;
}

}  // namespace detail

// Runs `f()` (a callable giving an awaitable of a value) on `strand` and waits for its value. A
// cancellation of this coroutine reaches the work as one emitted on `strand`. The callable is
// kept alive until the work has ended, so a lambda's captures stay valid.
template <class Strand, class F>
auto run_on(Strand strand, F f) -> asio::awaitable<typename std::invoke_result_t<F&>::value_type> {
  using T = typename std::invoke_result_t<F&>::value_type;
  static_assert(!std::is_void_v<T>, "run_on gives the work's value");
  auto crossing = std::make_shared<detail::Crossing>();
  auto state = co_await asio::this_coro::cancellation_state;
  state.slot().assign([strand, crossing](asio::cancellation_type type) {
    asio::post(strand, [crossing, type] {
      if (!crossing->over.load(std::memory_order_acquire)) crossing->signal.emit(type);
    });
  });
  // Our handler leaves the slot once the wait is over, whichever way it ends.
  struct Release {
    asio::cancellation_slot slot;
    detail::Crossing& c;
    ~Release() {
      c.over.store(true, std::memory_order_release);
      slot.clear();
    }
  } release{state.slot(), *crossing};
  auto spawned =
      asio::co_spawn(strand, detail::crossed<T>(crossing, std::move(f)),
                     asio::bind_cancellation_slot(crossing->signal.slot(), asio::use_awaitable));
  std::optional<T> out = co_await std::move(spawned);
  co_return std::move(*out);
}

}  // namespace quotarch::runtime
