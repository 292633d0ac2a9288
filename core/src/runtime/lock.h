#pragma once

// Async mutex and FIFO-fair readers-writer lock, both on the FIFO semaphore: a reader takes one
// permit, a writer all of them, so a waiting writer holds back the readers that arrive after it.
// Every wait is cancellable and a withdrawn wait holds nothing. A guard must not outlive its lock.

#include <asio/awaitable.hpp>
#include <cstddef>
#include <optional>
#include <utility>
#include <variant>

#include "runtime/semaphore.h"

namespace quotarch::runtime {

template <class T, bool Exclusive>
class LockGuard {
 public:
  using Value = std::conditional_t<Exclusive, T, const T>;
  LockGuard(SemaphorePermit permit, Value& value) : permit_(std::move(permit)), value_(&value) {}
  Value& operator*() const noexcept { return *value_; }
  Value* operator->() const noexcept { return value_; }
  // Releases before the end of scope.
  void unlock() noexcept { permit_.release(); }

 private:
  SemaphorePermit permit_;
  Value* value_;
};

template <class T = std::monostate>
class Mutex {
 public:
  using Guard = LockGuard<T, true>;

  template <class... Args>
  explicit Mutex(Args&&... args) : value_(std::forward<Args>(args)...) {}
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;

  asio::awaitable<Guard> lock() {
    auto permit = co_await sem_.acquire(1);
    co_return Guard(std::move(*permit), value_);  // never closed
  }
  std::optional<Guard> try_lock() {
    auto permit = sem_.try_acquire(1);
    if (!permit) return std::nullopt;
    return Guard(std::move(*permit), value_);
  }

 private:
  Semaphore sem_{1};
  T value_;
};

template <class T = std::monostate>
class RwLock {
 public:
  // Readers that may hold the lock at once; a writer takes all of them.
  static constexpr std::size_t kMaxReaders = (std::size_t{1} << 29) - 1;
  using ReadGuard = LockGuard<T, false>;
  using WriteGuard = LockGuard<T, true>;

  template <class... Args>
  explicit RwLock(Args&&... args) : value_(std::forward<Args>(args)...) {}
  RwLock(const RwLock&) = delete;
  RwLock& operator=(const RwLock&) = delete;

  asio::awaitable<ReadGuard> read() {
    auto permit = co_await sem_.acquire(1);
    co_return ReadGuard(std::move(*permit), value_);
  }
  asio::awaitable<WriteGuard> write() {
    auto permit = co_await sem_.acquire(kMaxReaders);
    co_return WriteGuard(std::move(*permit), value_);
  }
  std::optional<ReadGuard> try_read() { return try_take<ReadGuard>(1); }
  std::optional<WriteGuard> try_write() { return try_take<WriteGuard>(kMaxReaders); }

 private:
  template <class G>
  std::optional<G> try_take(std::size_t n) {
    auto permit = sem_.try_acquire(n);
    if (!permit) return std::nullopt;
    return G(std::move(*permit), value_);
  }

  Semaphore sem_{kMaxReaders};
  T value_;
};

}  // namespace quotarch::runtime
