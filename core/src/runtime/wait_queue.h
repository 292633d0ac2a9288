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
#include <atomic>
#include <cstddef>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <system_error>
#include <utility>
#include <vector>

#include "common/memory_wait.h"

namespace quotarch::runtime::detail {

template <class R>
class WaitQueue;

// A wake-up that cannot be posted for want of a small block must neither lose the coroutine it
// resumes (its caller would wait for ever) nor throw out of the destructor that delivers it: the
// shortage is waited out (common/memory_wait.h).
using common::until_allocated;

// A completion handler kept where a post that failed cannot take it away.
template <class Handler>
struct HandlerBox {
  explicit HandlerBox(Handler&& h) : handler(std::move(h)) {}
  std::optional<Handler> handler;
  std::atomic<bool> handed{false};  // posted: an operation dropped unrun takes the handler along
};

// What a wake-up posts: the box, whose handler it resumes. Copies destroyed inside a post that
// failed leave the handler in the box; an operation dropped unrun (its executor shut down) drops
// the handler, as a posted handler would be dropped.
template <class Handler>
struct ResumeOp {
  std::shared_ptr<HandlerBox<Handler>> box;
  std::error_code ec;

  ResumeOp(std::shared_ptr<HandlerBox<Handler>> b, std::error_code e) : box(std::move(b)), ec(e) {}
  ResumeOp(const ResumeOp&) = default;
  ResumeOp(ResumeOp&&) noexcept = default;
  ResumeOp& operator=(const ResumeOp&) = delete;
  ~ResumeOp() {
    if (box && box->handed.load(std::memory_order_acquire) && box->handler) box->handler.reset();
  }
  void operator()() {
    // A strand that queued a copy before its own scheduling ran short runs that copy too.
    if (!box->handler) return;
    Handler h = std::move(*box->handler);
    box->handler.reset();
    std::move(h)(ec);
  }
};

// Resumes the handler in `box` with `ec`. Posted, never invoked inline: the caller may be
// inside another coroutine. With `here`, it runs right here, before this returns, when its
// executor lets it run on this thread now (a strand this thread already runs, or one nobody
// runs on its own context's thread), else it is posted: for a waker that holds no lock and is
// inside nothing the coroutine may touch, the hand-off then costs no trip through the scheduler.
template <class Handler>
void resume_boxed(const std::shared_ptr<HandlerBox<Handler>>& box, std::error_code ec, bool here) {
  auto ex = asio::get_associated_executor(*box->handler);
  ResumeOp<Handler> run(box, ec);
  until_allocated([&] {
    if (here) {
      asio::dispatch(ex, run);
    } else {
      asio::post(ex, run);
    }
  });
  run.box.reset();  // this copy is not one that may drop the handler
  box->handed.store(true, std::memory_order_release);
}

// Resumes the coroutine whose completion is `h` with `ec`, as resume_boxed does.
template <class Handler>
void resume_handler(Handler h, std::error_code ec, bool here) {
  std::shared_ptr<HandlerBox<Handler>> box;
  until_allocated([&] { box = std::make_shared<HandlerBox<Handler>>(std::move(h)); });
  resume_boxed(box, ec, here);
}

// One parked coroutine: made with its completion handler inside it (HandlerWaiter), so a park
// allocates this one object, and queued by links of its own. Always owned by a shared_ptr.
template <class R>
class Waiter : public std::enable_shared_from_this<Waiter<R>> {
 public:
  Waiter() = default;
  Waiter(const Waiter&) = delete;
  Waiter& operator=(const Waiter&) = delete;
  virtual ~Waiter() = default;

  // Hands the coroutine its value (when granted) and resumes it; once, never under the
  // owner's lock. The value stays with the waiter until the coroutine takes it, so a coroutine
  // that is destroyed unresumed still returns it (a permit) through its destructor. `here` as
  // for resume_handler.
  void complete(std::error_code ec, std::optional<R> v, bool here = false) {
    value = std::move(v);
    if (resumed_) return;
    resumed_ = true;
    resume(ec, here);
  }

  std::size_t want = 0;
  bool queued = false;  // guarded by the owner's mutex
  std::optional<R> value;

 private:
  friend class WaitQueue<R>;
  virtual void resume(std::error_code ec, bool here) = 0;

  bool resumed_ = false;
  // Guarded by the owner's mutex: the neighbours in its queue, and the queue's reference.
  Waiter* prev_ = nullptr;
  Waiter* next_ = nullptr;
  std::shared_ptr<Waiter> held_;
};

// A waiter resumed through `Handler`, which it holds.
template <class R, class Handler>
class HandlerWaiter final : public Waiter<R> {
 public:
  explicit HandlerWaiter(Handler h) : box_(std::move(h)) {}

 private:
  void resume(std::error_code ec, bool here) override {
    // The box shares the waiter's ownership: a wake-up allocates nothing more.
    resume_boxed(std::shared_ptr<HandlerBox<Handler>>(this->shared_from_this(), &box_), ec, here);
  }

  HandlerBox<Handler> box_;
};

template <class R>
using WaiterPtr = std::shared_ptr<Waiter<R>>;

// The waiters in order, linked through themselves: queueing one allocates nothing. The queue
// holds a reference to each waiter in it. Guarded by the owner's mutex.
template <class R>
class WaitQueue {
 public:
  WaitQueue() = default;
  WaitQueue(const WaitQueue&) = delete;
  WaitQueue& operator=(const WaitQueue&) = delete;
  ~WaitQueue() {
    while (!empty()) pop_front();
  }

  bool empty() const noexcept { return head_ == nullptr; }
  std::size_t size() const noexcept { return size_; }
  Waiter<R>& front() noexcept { return *head_; }

  void push_back(WaiterPtr<R> w) {
    Waiter<R>* const p = w.get();
    p->queued = true;
    p->prev_ = tail_;
    p->next_ = nullptr;
    if (tail_ != nullptr) {
      tail_->next_ = p;
    } else {
      head_ = p;
    }
    tail_ = p;
    ++size_;
    p->held_ = std::move(w);
  }
  WaiterPtr<R> pop_front() {
    Waiter<R>* const p = head_;
    unlink(*p);
    return std::move(p->held_);
  }
  // `w` must be queued here; the caller keeps its own reference to it.
  void remove(Waiter<R>& w) {
    unlink(w);
    w.held_.reset();
  }

 private:
  void unlink(Waiter<R>& w) noexcept {
    if (w.prev_ != nullptr) {
      w.prev_->next_ = w.next_;
    } else {
      head_ = w.next_;
    }
    if (w.next_ != nullptr) {
      w.next_->prev_ = w.prev_;
    } else {
      tail_ = w.prev_;
    }
    w.prev_ = nullptr;
    w.next_ = nullptr;
    w.queued = false;
    --size_;
  }

  Waiter<R>* head_ = nullptr;
  Waiter<R>* tail_ = nullptr;
  std::size_t size_ = 0;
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
  WaiterPtr<R>* out;  // in the parked coroutine's frame, which the handler keeps alive

  template <class Handler>
  void operator()(Handler&& handler) {
    using H = std::decay_t<Handler>;
    auto slot = asio::get_associated_cancellation_slot(handler);
    // The coroutine is suspended already: memory refused here must not throw out of its
    // initiation (that ends the process) nor lose the handler. make_shared takes the handler
    // only once its block is there.
    WaiterPtr<R> w;
    until_allocated([&] { w = std::make_shared<HandlerWaiter<R, H>>(std::forward<Handler>(handler)); });
    *out = w;
    std::optional<R> now;
    {
      std::lock_guard lock(st->mu);
      now = st->try_take_locked(want);
      if (!now) {
        w->want = want;
        st->waiters.push_back(w);
        if (slot.is_connected()) {
          until_allocated(
              [&] { slot.template emplace<CancelHook<R, State>>(st, std::weak_ptr<Waiter<R>>(w)); });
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
  WaiterPtr<R> w;  // made by the initiation, with the handler inside
  // A named initiation: GCC 12 mishandles a braced temporary inside a co_await expression.
  ParkInitiation<R, State> init{std::move(st), want, &w};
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
