#pragma once

// A one-shot channel: one value, one sender, one receiver. The sender can see that the receiver
// is gone (and gets its value back from send); a receiver sees a sender dropped without a value
// as Closed. A receive withdrawn by cancellation leaves the channel as it was.

#include <asio/awaitable.hpp>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "runtime/runtime.h"
#include "runtime/wait_queue.h"
#include "vexa/error/expected.h"

namespace quotarch::runtime::oneshot {

enum class RecvError : unsigned char {
  Closed,   // the sender was dropped without sending
  Refused,  // blocking_recv on a runtime thread
};
enum class TryRecvError : unsigned char { Empty, Closed };

namespace detail {

template <class T>
struct State {
  using R = vexa::Expected<T, RecvError>;

  std::mutex mu;
  std::condition_variable cv;
  std::optional<T> value;
  bool sender_alive = true;
  bool receiver_alive = true;
  runtime::detail::WaitQueue<R> waiters;

  std::optional<R> try_take_locked(std::size_t) {
    if (value) {
      R r(std::move(*value));
      value.reset();
      return r;
    }
    if (!sender_alive) return R(vexa::unexpected(RecvError::Closed));
    return std::nullopt;
  }
  void after_withdraw_locked(runtime::detail::Wakeups<R>&) {}

  // Ends the sender's side: with a value when `v` holds one, else as a drop.
  void finish_sender(std::optional<T> v) {
    runtime::detail::Wakeups<R> wake;
    std::lock_guard lock(mu);
    sender_alive = false;
    if (!waiters.empty()) {
      if (v) {
        wake.add(waiters.pop_front(), R(std::move(*v)));
      } else {
        wake.add(waiters.pop_front(), R(vexa::unexpected(RecvError::Closed)));
      }
    } else if (v) {
      value = std::move(v);
    }
    cv.notify_all();
  }
};

}  // namespace detail

template <class T>
class Receiver;

template <class T>
class Sender {
 public:
  Sender(Sender&&) noexcept = default;
  Sender& operator=(Sender&& o) noexcept {
    if (this != &o) {
      drop();
      st_ = std::move(o.st_);
    }
    return *this;
  }
  Sender(const Sender&) = delete;
  Sender& operator=(const Sender&) = delete;
  ~Sender() { drop(); }

  // Delivers the value; when the receiver is already gone the value comes back as the error.
  vexa::Expected<void, T> send(T v) {
    auto st = std::move(st_);
    {
      std::lock_guard lock(st->mu);
      if (!st->receiver_alive) {
        st->sender_alive = false;
        return vexa::unexpected(std::move(v));
      }
    }
    st->finish_sender(std::move(v));
    return {};
  }

  // True once the receiver has been dropped: the value would be thrown away.
  bool is_closed() const {
    std::lock_guard lock(st_->mu);
    return !st_->receiver_alive;
  }

 private:
  template <class U>
  friend std::pair<Sender<U>, Receiver<U>> channel();
  explicit Sender(std::shared_ptr<detail::State<T>> st) : st_(std::move(st)) {}
  void drop() {
    if (st_) std::exchange(st_, nullptr)->finish_sender(std::nullopt);
  }

  std::shared_ptr<detail::State<T>> st_;
};

template <class T>
class Receiver {
 public:
  Receiver(Receiver&&) noexcept = default;
  Receiver& operator=(Receiver&& o) noexcept {
    if (this != &o) {
      drop();
      st_ = std::move(o.st_);
    }
    return *this;
  }
  Receiver(const Receiver&) = delete;
  Receiver& operator=(const Receiver&) = delete;
  ~Receiver() { drop(); }

  // Waits for the value. Cancellable; a cancelled wait leaves the value to a later call.
  asio::awaitable<vexa::Expected<T, RecvError>> recv() {
    co_return co_await runtime::detail::park<typename detail::State<T>::R>(st_, 1);
  }

  vexa::Expected<T, TryRecvError> try_recv() {
    std::lock_guard lock(st_->mu);
    auto r = st_->try_take_locked(1);
    if (!r) return vexa::unexpected(TryRecvError::Empty);
    if (!*r) return vexa::unexpected(TryRecvError::Closed);
    return std::move(**r);
  }

  // Blocks the calling thread; refused on runtime threads, where it could deadlock.
  vexa::Expected<T, RecvError> blocking_recv() {
    if (in_runtime_thread()) return vexa::unexpected(RecvError::Refused);
    std::unique_lock lock(st_->mu);
    st_->cv.wait(lock, [&] { return st_->value.has_value() || !st_->sender_alive; });
    return std::move(*st_->try_take_locked(1));
  }

  // True when a value is waiting or the sender is gone, so recv would not wait.
  bool is_ready() const {
    std::lock_guard lock(st_->mu);
    return st_->value.has_value() || !st_->sender_alive;
  }

 private:
  template <class U>
  friend std::pair<Sender<U>, Receiver<U>> channel();
  explicit Receiver(std::shared_ptr<detail::State<T>> st) : st_(std::move(st)) {}
  void drop() {
    if (!st_) return;
    auto st = std::exchange(st_, nullptr);
    std::optional<T> discarded;  // destroyed after the unlock
    std::lock_guard lock(st->mu);
    st->receiver_alive = false;
    discarded = std::move(st->value);
    st->value.reset();
  }

  std::shared_ptr<detail::State<T>> st_;
};

template <class T>
std::pair<Sender<T>, Receiver<T>> channel() {
  auto st = std::make_shared<detail::State<T>>();
  return {Sender<T>(st), Receiver<T>(st)};
}

}  // namespace quotarch::runtime::oneshot
