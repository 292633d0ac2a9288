#pragma once

// A process-wide, atomically swappable handle to one installed object (the log sink, the
// metrics recorder). Reading it when nothing is installed costs one atomic load.
//
// Per process: a forked child gets a fresh slot holding the same object. A read holds a lock bit
// inside the shared pointer's word for a moment (libstdc++ keeps it there), so a thread of the
// parent reading at the time of the fork would leave the bit set in the child's copy for good,
// and every read there would spin on it.

#include <pthread.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <utility>

#include "common/thread_scratch.h"
#include "runtime/first_use.h"

namespace quotarch::observability {

template <class T>
class GlobalSlot {
 public:
  // Installs `value` (nullptr clears); returns the previous one.
  std::shared_ptr<T> exchange(std::shared_ptr<T> value) {
    std::lock_guard lock(mu_);
    const bool has = value != nullptr;
    auto previous = slot_.exchange(value);
    has_value_.store(has, std::memory_order_release);
    installed_ = std::move(value);  // `previous` still holds the old one: no destructor here
    return previous;
  }
  std::shared_ptr<T> load() const {
    if (!has_value_.load(std::memory_order_acquire)) return nullptr;
    return slot_.load();
  }

  // Fork handling (see global_slot): an exchange is never under way across a fork, so the
  // child's copy of `installed_` is whole.
  void lock_for_fork() { mu_.lock(); }
  void unlock_after_fork() { mu_.unlock(); }
  // In the child: a fresh slot with what this one holds, read without touching `slot_`.
  GlobalSlot* remake_in_child() const {
    auto* fresh = new GlobalSlot();
    fresh->has_value_.store(installed_ != nullptr, std::memory_order_relaxed);
    fresh->installed_ = installed_;
    fresh->slot_.store(installed_);
    return fresh;
  }

 private:
  std::mutex mu_;  // exchanges
  std::shared_ptr<T> installed_;  // what slot_ holds; under mu_
  std::atomic<std::shared_ptr<T>> slot_;
  std::atomic<bool> has_value_{false};
};

namespace detail {

template <class T>
struct ProcessSlot {
  // Never freed: threads may still use a slot while the process exits. A child leaves the
  // parent's behind.
  static inline std::atomic<GlobalSlot<T>*> current{nullptr};
  // The slot locked by this thread's fork in progress, if any.
  QUOTARCH_INITIAL_EXEC static inline thread_local GlobalSlot<T>* locked = nullptr;

  static void prepare() {
    locked = current.load(std::memory_order_acquire);
    if (locked != nullptr) locked->lock_for_fork();
  }
  static void parent() {
    if (auto* s = std::exchange(locked, nullptr)) s->unlock_after_fork();
  }
  static void child() {
    // The parent's slot stays locked and is never used again. One made while the fork was
    // under way is left too: the child makes its own on first use.
    auto* s = std::exchange(locked, nullptr);
    current.store(s != nullptr ? s->remake_in_child() : nullptr);
  }
};

}  // namespace detail

// The slot for T in this process.
template <class T>
GlobalSlot<T>& global_slot() {
  return runtime::first_use(detail::ProcessSlot<T>::current);
}

// Registers the fork handlers of T's slot and makes it: called once, when the library is
// loaded (a namespace-scope initializer of the file that owns the slot), so that no first use
// runs pthread_atfork, which waits for a fork under way, inside anything a child inherits.
template <class T>
bool prepare_global_slot() {
  using P = detail::ProcessSlot<T>;
  const bool registered = ::pthread_atfork(&P::prepare, &P::parent, &P::child) == 0;
  (void)global_slot<T>();
  return registered;
}

}  // namespace quotarch::observability
