#pragma once

// A request whose caller's handler runs on another thread (a blocking-pool thread, the caller
// waiting in a blocking call) is never dropped in the middle of a handler call. The gate sits
// between the request and whatever drops it (its deadline, the cancelled task that runs it):
// a drop that comes while no call runs goes through at once; one that comes during a call is
// held until the call has returned and then passed on at the request's next wait, that is as
// soon as the request is suspended where a cancellation reaches (what is already at hand is
// still taken: a stream whose end has arrived still ends well). A call never starts once a drop
// has come. One gate serves one request at a time.

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/cancellation_state.hpp>
#include <asio/co_spawn.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace quotarch::runtime {

class HandlerGate : public std::enable_shared_from_this<HandlerGate> {
 public:
  // A handler call is about to start (any thread): false once the request has been dropped,
  // and the call must then not run.
  bool enter();
  // The call has returned (any thread); a drop held during it is passed on.
  void leave();
  // A drop has come (held or passed on).
  bool dropped() const;
  // How many enter() calls were refused so far: the request reads it around a call to tell a
  // call that was refused (and so never ran) from one that ran.
  std::uint64_t refusals() const;

  // Used by run_gated, on the request's executor.
  void bind(asio::any_io_executor ex, asio::cancellation_slot body);
  void unbind() noexcept;
  void drop(asio::cancellation_type type);
  asio::cancellation_slot signal_slot() noexcept { return signal_.slot(); }

 private:
  // On the request's executor: hands the drop to the request's current wait, or looks again
  // once the request has moved on.
  void pass_on(unsigned tries);

  mutable std::mutex mu_;
  bool in_call_ = false;
  bool dropped_ = false;
  bool held_ = false;
  std::uint64_t refusals_ = 0;
  // Touched on the request's executor only.
  std::optional<asio::any_io_executor> ex_;
  asio::cancellation_slot body_;
  bool bound_ = false;
  asio::cancellation_signal signal_;
};

namespace detail {

template <class T>
asio::awaitable<std::optional<T>> gated_body(std::shared_ptr<HandlerGate> gate,
                                             asio::awaitable<T> body) {
  auto state = co_await asio::this_coro::cancellation_state;
  gate->bind(co_await asio::this_coro::executor, state.slot());
  struct Unbind {
    HandlerGate& g;
    ~Unbind() { g.unbind(); }
  } unbind{*gate};
  std::optional<T> out;
  out.emplace(co_await std::move(body));
  co_return out;
}

}  // namespace detail

// Runs `body` with its drops going through `gate`.
template <class T>
asio::awaitable<T> run_gated(std::shared_ptr<HandlerGate> gate, asio::awaitable<T> body) {
  auto ex = co_await asio::this_coro::executor;
  auto state = co_await asio::this_coro::cancellation_state;
  // A drop of this coroutine reaches the gate, never the body directly.
  state.slot().assign([gate](asio::cancellation_type type) { gate->drop(type); });
  auto signal_slot = gate->signal_slot();
  auto spawned = asio::co_spawn(ex, detail::gated_body<T>(gate, std::move(body)),
                                asio::bind_cancellation_slot(signal_slot, asio::use_awaitable));
  std::optional<T> out = co_await std::move(spawned);
  co_return std::move(*out);
}

}  // namespace quotarch::runtime
