#pragma once

// A process-wide, atomically swappable handle to one installed object (the log sink, the
// metrics recorder). Reading it when nothing is installed costs one atomic load.

#include <atomic>
#include <memory>

namespace quotarch::observability {

template <class T>
class GlobalSlot {
 public:
  // Installs `value` (nullptr clears); returns the previous one.
  std::shared_ptr<T> exchange(std::shared_ptr<T> value) {
    const bool has = value != nullptr;
    auto previous = slot_.exchange(std::move(value));
    has_value_.store(has, std::memory_order_release);
    return previous;
  }
  std::shared_ptr<T> load() const {
    if (!has_value_.load(std::memory_order_acquire)) return nullptr;
    return slot_.load();
  }

 private:
  std::atomic<std::shared_ptr<T>> slot_;
  std::atomic<bool> has_value_{false};
};

// The slot for T, never destroyed: threads may still use it while the process exits.
template <class T>
GlobalSlot<T>& global_slot() {
  static auto* slot = new GlobalSlot<T>();
  return *slot;
}

}  // namespace quotarch::observability
