#pragma once

// Waiting for another thread without burning a core: spin a little while what is awaited is
// likely a moment away, then sleep in the kernel on a 32-bit word (a futex) until the other side
// wakes it. No wait of ours loops on yields or on short sleeps.
//
// - `futex_wait` / `futex_wake`: the two kernel calls on a word.
// - `AdaptiveSpin`: how long a waiter spins before it parks, learnt from what its spins caught.
// - `WaitWord`: a word any number of waiters sleep on; waking costs a fence and a load while
//   nobody sleeps.

#include <linux/futex.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <climits>
#include <cstdint>

namespace quotarch::common {

inline void spin_hint() noexcept {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#elif defined(__aarch64__)
  asm volatile("yield");
#endif
}

static_assert(sizeof(std::atomic<std::uint32_t>) == sizeof(std::uint32_t) &&
              std::atomic<std::uint32_t>::is_always_lock_free);

// Sleeps while `word` holds `expected`, until a wake, or for at most `timeout` when it is
// positive (zero or negative: no time limit). May return early for no reason: callers look again.
inline void futex_wait(std::atomic<std::uint32_t>& word, std::uint32_t expected,
                       std::chrono::nanoseconds timeout = std::chrono::nanoseconds::zero()) noexcept {
  timespec ts{};
  timespec* limit = nullptr;
  if (timeout.count() > 0) {
    ts.tv_sec = static_cast<time_t>(timeout.count() / 1'000'000'000);
    ts.tv_nsec = static_cast<long>(timeout.count() % 1'000'000'000);
    limit = &ts;
  }
  ::syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(&word), FUTEX_WAIT_PRIVATE, expected, limit, nullptr, 0);
}

inline void futex_wake(std::atomic<std::uint32_t>& word, int count) noexcept {
  ::syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(&word), FUTEX_WAKE_PRIVATE, count, nullptr, nullptr, 0);
}

// The spin before a park. Its length doubles each time a spin caught what it waited for and
// halves each time the waiter had to park, between a microsecond and kMax: a burst keeps it
// long (the next event is a few hundred nanoseconds behind, and a park would cost the other
// side a wake per event), a trickle brings it down, so a quiet stream costs one wake-up per
// event and nothing in between.
class AdaptiveSpin {
 public:
  static constexpr std::chrono::nanoseconds kMin{1'000};
  static constexpr std::chrono::nanoseconds kMax{20'000};

  // Spins until `ready()` holds (true) or the budget is spent (false: park now).
  template <class Ready>
  bool spin(Ready&& ready) noexcept {
    using Clock = std::chrono::steady_clock;
    const auto start = Clock::now();
    for (;;) {
      for (int i = 0; i < 16; ++i) {
        if (ready()) {
          budget_ = std::min(kMax, budget_ * 2);
          return true;
        }
        spin_hint();
      }
      if (Clock::now() - start >= budget_) {
        budget_ = std::max(kMin, budget_ / 2);
        return false;
      }
    }
  }

 private:
  std::chrono::nanoseconds budget_ = kMax;
};

// A word to sleep on until another thread changes a condition and wakes the sleepers. A waiter
// calls `prepare()`, looks at its condition once more and then either `cancel()`s (it holds) or
// `wait`s with the token; the other side changes the condition first and then calls `wake_all()`.
// Either the waker sees the waiter registered, or the waiter's last look sees the change.
class WaitWord {
 public:
  std::uint32_t prepare() noexcept {
    waiters_.fetch_add(1, std::memory_order_relaxed);
    std::atomic_thread_fence(std::memory_order_seq_cst);
    return epoch_.load(std::memory_order_acquire);
  }
  void cancel() noexcept { waiters_.fetch_sub(1, std::memory_order_relaxed); }
  // Sleeps until a wake after `prepare()` (or `timeout`, when positive); then no longer counted.
  void wait(std::uint32_t token, std::chrono::nanoseconds timeout = std::chrono::nanoseconds::zero()) noexcept {
    futex_wait(epoch_, token, timeout);
    waiters_.fetch_sub(1, std::memory_order_relaxed);
  }
  void wake_all() noexcept {
    std::atomic_thread_fence(std::memory_order_seq_cst);
    if (waiters_.load(std::memory_order_relaxed) == 0) return;
    epoch_.fetch_add(1, std::memory_order_release);
    futex_wake(epoch_, INT_MAX);
  }

 private:
  std::atomic<std::uint32_t> epoch_{0};
  std::atomic<std::uint32_t> waiters_{0};
};

}  // namespace quotarch::common
