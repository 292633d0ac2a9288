#pragma once

// Process-wide state made on first use and never freed, held through an atomic pointer so that
// a fork handler can leave the parent's behind: storing nullptr there makes the child's next
// first use make its own.

#include <atomic>

namespace quotarch::runtime {

// The object `slot` points to, made by the first caller; callers racing it agree on one.
// Throws what T's default construction throws (std::bad_alloc).
template <class T>
T& first_use(std::atomic<T*>& slot) {
  T* current = slot.load(std::memory_order_acquire);
  if (current != nullptr) return *current;
  auto* made = new T();
  if (!slot.compare_exchange_strong(current, made, std::memory_order_acq_rel)) {
    delete made;  // another caller was first
    return *current;
  }
  return *made;
}

}  // namespace quotarch::runtime
