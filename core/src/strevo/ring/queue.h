#pragma once

// The bounded lock-free queue between the consumer thread and a pull reader: a ring of
// sequence-numbered slots with head and tail counters (safe for several pushers and poppers).
// Besides push and pop it has the consumer's forced push, which pops the oldest entry to make
// room, and a length read from one snapshot of the two counters. A reader that waits for an
// entry, or a pusher that waits for room, sleeps on the queue's words (`readers()`,
// `writers()`); push and pop never wait, and wake the sleepers a change may concern: a push
// into an empty queue its readers, a pop from a full queue its writers. A busy queue pays two
// loads for it.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <new>
#include <optional>
#include <utility>

#include "common/park.h"

namespace quotarch::strevo::ring {

template <class T>
class BoundedQueue {
 public:
  // `capacity` is a power of two (the connect code has checked it).
  explicit BoundedQueue(std::size_t capacity)
      : mask_(capacity - 1), slots_(std::make_unique<Slot[]>(capacity)) {
    for (std::size_t i = 0; i < capacity; ++i) slots_[i].seq.store(i, std::memory_order_relaxed);
  }
  BoundedQueue(const BoundedQueue&) = delete;
  BoundedQueue& operator=(const BoundedQueue&) = delete;
  ~BoundedQueue() {
    while (try_pop()) {
    }
  }

  std::size_t capacity() const noexcept { return mask_ + 1; }

  // Moves `value` in and returns true, or returns false (value untouched) when full.
  bool try_push(T& value) {
    std::uint64_t pos = tail_.load(std::memory_order_relaxed);
    for (;;) {
      Slot& s = slots_[pos & mask_];
      const std::uint64_t seq = s.seq.load(std::memory_order_acquire);
      const auto diff = static_cast<std::int64_t>(seq - pos);
      if (diff == 0) {
        if (tail_.compare_exchange_weak(pos, pos + 1, std::memory_order_relaxed)) {
          ::new (s.storage) T(std::move(value));
          s.seq.store(pos + 1, std::memory_order_release);
          if (size() <= 1) readers_.wake_all();
          return true;
        }
      } else if (diff < 0) {
        return false;
      } else {
        pos = tail_.load(std::memory_order_relaxed);
      }
    }
  }

  std::optional<T> try_pop() {
    std::uint64_t pos = head_.load(std::memory_order_relaxed);
    for (;;) {
      Slot& s = slots_[pos & mask_];
      const std::uint64_t seq = s.seq.load(std::memory_order_acquire);
      const auto diff = static_cast<std::int64_t>(seq - (pos + 1));
      if (diff == 0) {
        if (head_.compare_exchange_weak(pos, pos + 1, std::memory_order_relaxed)) {
          T* p = std::launder(reinterpret_cast<T*>(s.storage));
          std::optional<T> out(std::move(*p));
          p->~T();
          s.seq.store(pos + mask_ + 1, std::memory_order_release);
          if (size() + 1 >= capacity()) writers_.wake_all();
          return out;
        }
      } else if (diff < 0) {
        return std::nullopt;
      } else {
        pos = head_.load(std::memory_order_relaxed);
      }
    }
  }

  // Pushes `value`, popping (and dropping) the oldest entries while the queue is full; returns
  // how many were displaced.
  std::uint64_t force_push(T& value) {
    std::uint64_t displaced = 0;
    while (!try_push(value)) {
      if (try_pop()) ++displaced;
    }
    return displaced;
  }

  // Readers wait here for an entry, pushers for room (prepare, look again, wait; see WaitWord).
  common::WaitWord& readers() noexcept { return readers_; }
  common::WaitWord& writers() noexcept { return writers_; }

  // Entries waiting, from one reading of head and tail.
  std::uint64_t size() const noexcept {
    const std::uint64_t head = head_.load(std::memory_order_acquire);
    const std::uint64_t tail = tail_.load(std::memory_order_acquire);
    return tail > head ? tail - head : 0;
  }

 private:
  struct Slot {
    std::atomic<std::uint64_t> seq{0};
    alignas(T) unsigned char storage[sizeof(T)];
  };

  const std::uint64_t mask_;
  std::unique_ptr<Slot[]> slots_;
  alignas(64) std::atomic<std::uint64_t> head_{0};
  alignas(64) std::atomic<std::uint64_t> tail_{0};
  alignas(64) common::WaitWord readers_;
  common::WaitWord writers_;
};

}  // namespace quotarch::strevo::ring
