#pragma once

// A FIFO, cancellable counting semaphore. Waiters are served strictly in arrival order: a large
// acquire at the head holds back smaller ones behind it, and try_acquire fails while anyone
// waits. An acquire withdrawn by cancellation consumes no permit. close() wakes every waiter
// with Closed and makes every later acquire fail; permits still held may be returned.

#include <asio/awaitable.hpp>
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>

#include "runtime/wait_queue.h"
#include "vexa/error/expected.h"

namespace quotarch::runtime {

enum class AcquireError : unsigned char { Closed };
enum class TryAcquireError : unsigned char { NoPermits, Closed };

class SemaphorePermit;

namespace detail {
struct SemaphoreState;
using AcquireResult = vexa::Expected<SemaphorePermit, AcquireError>;
}  // namespace detail

// Held permits; returned to the semaphore when destroyed (unless forgotten).
class SemaphorePermit {
 public:
  SemaphorePermit() = default;
  SemaphorePermit(SemaphorePermit&& o) noexcept
      : st_(std::move(o.st_)), count_(std::exchange(o.count_, 0)) {}
  SemaphorePermit& operator=(SemaphorePermit&& o) noexcept;
  SemaphorePermit(const SemaphorePermit&) = delete;
  SemaphorePermit& operator=(const SemaphorePermit&) = delete;
  ~SemaphorePermit() { release(); }

  std::size_t count() const noexcept { return count_; }
  // Keeps the permits out of the semaphore for good.
  void forget() noexcept;
  // Returns the permits now.
  void release() noexcept;

 private:
  friend struct detail::SemaphoreState;
  SemaphorePermit(std::shared_ptr<detail::SemaphoreState> st, std::size_t n)
      : st_(std::move(st)), count_(n) {}

  std::shared_ptr<detail::SemaphoreState> st_;
  std::size_t count_ = 0;
};

namespace detail {

struct SemaphoreState : std::enable_shared_from_this<SemaphoreState> {
  explicit SemaphoreState(std::size_t n) : permits(n) {}

  std::mutex mu;
  std::size_t permits;
  bool closed = false;
  WaitQueue<AcquireResult> waiters;

  std::optional<AcquireResult> try_take_locked(std::size_t want);
  void after_withdraw_locked(Wakeups<AcquireResult>& wake) { grant_locked(wake); }
  void grant_locked(Wakeups<AcquireResult>& wake);
  void give_back(std::size_t n);
};

}  // namespace detail

class Semaphore {
 public:
  explicit Semaphore(std::size_t permits)
      : st_(std::make_shared<detail::SemaphoreState>(permits)) {}

  // Waits (FIFO) for `n` permits. Cancellable at the wait; a withdrawn acquire takes nothing.
  asio::awaitable<vexa::Expected<SemaphorePermit, AcquireError>> acquire(std::size_t n = 1);
  vexa::Expected<SemaphorePermit, TryAcquireError> try_acquire(std::size_t n = 1);

  void add_permits(std::size_t n);
  void close();
  bool is_closed() const;
  std::size_t available_permits() const;
  // Number of acquires currently queued.
  std::size_t waiting() const;

 private:
  std::shared_ptr<detail::SemaphoreState> st_;
};

}  // namespace quotarch::runtime
