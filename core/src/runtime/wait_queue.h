#pragma once

// The one parking mechanism under every async primitive: a FIFO of suspended coroutines guarded
// by the owner's mutex. A parked coroutine is resumed on its own executor with a value of type R
// (a permit, a received value); a cancellation emitted while it is still queued withdraws it
// without handing it anything, and lets the owner wake whoever may now proceed.

#include <asio/associated_cancellation_slot.hpp>
#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/awaitable.hpp>
#include <asio/cancellation_type.hpp>
#include <asio/dispatch.hpp>
#include <asio/error.hpp>
#include <asio/post.hpp>
#include <asio/use_awaitable.hpp>
#include <cstddef>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>
#include <utility>
#include <vector>

namespace quotarch::runtime::detail {

// The type-erased completion handler of one parked coroutine.
class Resumer {
 public:
  virtual ~Resumer() = default;
  virtual void resume(std::error_code ec) = 0;
  // As resume, but the coroutine runs right here, before this returns, when its executor lets
  // it run on this thread now (a strand this thread already runs, or one nobody runs on its own
  // context's thread); else it is posted. For a waker that holds no lock and is inside nothing
  // the coroutine may touch: the hand-off then costs no trip through the scheduler.
  virtual void resume_here(std::error_code ec) = 0;
};

template <class Handler>
class HandlerResumer final : public Resumer {
 public:
  explicit HandlerResumer(Handler h) : handler_(std::move(h)) {}
  void resume(std::error_code ec) override {
    auto ex = asio::get_associated_executor(handler_);
    // Posted, never invoked inline: the caller may be inside another coroutine.
    asio::post(ex, [h = std::move(handler_), ec]() mutable { std::move(h)(ec); });
  }
  void resume_here(std::error_code ec) override {
    auto ex = asio::get_associated_executor(handler_);
    asio::dispatch(ex, [h = std::move(handler_), ec]() mutable { std::move(h)(ec); });
  }

 private:
  Handler handler_;
};

template <class R>
class Waiter {
 public:
  // Hands the coroutine its value (when granted) and resumes it; once, never under the
  // owner's lock. The value stays with the waiter until the coroutine takes it, so a coroutine
  // that is destroyed unresumed still returns it (a permit) through its destructor. `here`: the
  // coroutine may run before this returns (Resumer::resume_here).
  void complete(std::error_code ec, std::optional<R> v, bool here = false) {
    value = std::move(v);
    std::unique_ptr<Resumer> r = std::move(resumer);
    if (!r) return;
    if (here) {
      r->resume_here(ec);
    } else {
      r->resume(ec);
    }
  }

  std::size_t want = 0;
  bool queued = false;  // guarded by the owner's mutex
  typename std::list<std::shared_ptr<Waiter>>::iterator pos;
  std::optional<R> value;
  std::unique_ptr<Resumer> resumer;
};

template <class R>
using WaiterPtr = std::shared_ptr<Waiter<R>>;

template <class R>
class WaitQueue {
 public:
  bool empty() const noexcept { return list_.empty(); }
  std::size_t size() const noexcept { return list_.size(); }
  Waiter<R>& front() noexcept { return *list_.front(); }

  void push_back(WaiterPtr<R> w) {
    w->queued = true;
    list_.push_back(w);
    w->pos = std::prev(list_.end());
  }
  WaiterPtr<R> pop_front() {
    WaiterPtr<R> w = std::move(list_.front());
    list_.pop_front();
    w->queued = false;
    return w;
  }
  void remove(Waiter<R>& w) {
    list_.erase(w.pos);
    w.queued = false;
  }

 private:
  std::list<WaiterPtr<R>> list_;
};

// Wake-ups collected under the owner's lock and delivered when this object is destroyed;
// declare it before the lock so delivery happens after the unlock. `here`: the woken coroutines
// may run during the delivery (Waiter::complete), for a waker with nothing else under way.
template <class R>
class Wakeups {
 public:
  explicit Wakeups(bool here = false) noexcept : here_(here) {}
  Wakeups(const Wakeups&) = delete;
  Wakeups& operator=(const Wakeups&) = delete;
  ~Wakeups() {
    if (first_) first_->first->complete({}, std::move(first_->second), here_);
    for (auto& [w, value] : more_) w->complete({}, std::move(value), here_);
  }
  void add(WaiterPtr<R> w, R value) {
    if (!first_) {
      first_.emplace(std::move(w), std::move(value));
    } else {
      more_.emplace_back(std::move(w), std::move(value));
    }
  }

 private:
  using Item = std::pair<WaiterPtr<R>, std::optional<R>>;
  std::optional<Item> first_;  // the one wake-up most owners hand out, without an allocation
  std::vector<Item> more_;
  bool here_;
};

// State must provide: `std::mutex mu`, `WaitQueue<R> waiters`,
// `std::optional<R> try_take_locked(std::size_t want)` and
// `void after_withdraw_locked(Wakeups<R>&)`.
template <class R, class State>
class CancelHook {
 public:
  CancelHook(std::weak_ptr<State> st, std::weak_ptr<Waiter<R>> w)
      : st_(std::move(st)), w_(std::move(w)) {}
  void operator()(asio::cancellation_type type) {
    if (type == asio::cancellation_type::none) return;
    auto st = st_.lock();
    auto w = w_.lock();
    if (!st || !w) return;
    {
      Wakeups<R> wake;
      std::lock_guard lock(st->mu);
      if (!w->queued) return;  // already granted: the coroutine gets its value
      st->waiters.remove(*w);
      st->after_withdraw_locked(wake);
    }
    w->complete(asio::error::operation_aborted, std::nullopt);
  }

 private:
  std::weak_ptr<State> st_;
  std::weak_ptr<Waiter<R>> w_;
};

template <class R, class State>
struct ParkInitiation {
  std::shared_ptr<State> st;
  std::size_t want;
  WaiterPtr<R> w;

  template <class Handler>
  void operator()(Handler&& handler) {
    using H = std::decay_t<Handler>;
    auto slot = asio::get_associated_cancellation_slot(handler);
    w->resumer = std::make_unique<HandlerResumer<H>>(std::forward<Handler>(handler));
    std::optional<R> now;
    {
      std::lock_guard lock(st->mu);
      now = st->try_take_locked(want);
      if (!now) {
        w->want = want;
        st->waiters.push_back(w);
        if (slot.is_connected()) {
          slot.template emplace<CancelHook<R, State>>(st, std::weak_ptr<Waiter<R>>(w));
        }
        return;
      }
    }
    w->complete({}, std::move(now));
  }
};

// Suspends until the owner grants a value; throws asio::system_error(operation_aborted) when
// cancelled while queued (the coroutine unwinds from its wait).
template <class R, class State>
asio::awaitable<R> park(std::shared_ptr<State> st, std::size_t want) {
  auto w = std::make_shared<Waiter<R>>();
  // A named initiation: GCC 12 mishandles a braced temporary inside a co_await expression.
  ParkInitiation<R, State> init{std::move(st), want, w};
  co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(std::error_code)>(
      std::move(init), asio::use_awaitable);
  R out = std::move(*w->value);
  co_return out;
}

// The value, when it is there already. A waiter calls this before park: a value taken here
// costs no round through the executor that a completed wait costs (on a busy connection
// thread, a pass of its poll), and no coroutine frame.
template <class R, class State>
std::optional<R> try_take(State& st, std::size_t want) {
  std::lock_guard lock(st.mu);
  return st.try_take_locked(want);
}

}  // namespace quotarch::runtime::detail
