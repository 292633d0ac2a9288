#pragma once

// The state of a class bound to the thread that made it (the list iterators): the owner's
// identity and an atomic access flag. Use from another thread raises the panic exception;
// release on another thread is reported to the unraisable hook and the owned storage is moved
// to a deferred-release list, freed later on a thread that releases its own objects.

#include <Python.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <string_view>
#include <thread>

namespace quotarch::python {

class ThreadBound {
 public:
  ThreadBound() noexcept : owner_(std::this_thread::get_id()) {}

  // False with the panic exception set when called off the owning thread; `qualname` is
  // "quotarch::QuoteTickListIter".
  bool check(std::string_view qualname) const noexcept;
  bool on_owner() const noexcept { return std::this_thread::get_id() == owner_; }

  // Exclusive (a step) and shared (`__iter__`) access; false with RuntimeError "Already
  // borrowed" / "Already mutably borrowed" on a re-entrant conflict.
  bool take_exclusive() noexcept;
  void drop_exclusive() noexcept { flag_.store(0, std::memory_order_release); }
  bool shared_ok() const noexcept;

 private:
  std::thread::id owner_;
  std::atomic<std::uint8_t> flag_{0};
};

// Storage that a foreign-thread release did not free.
struct Deferred {
  virtual ~Deferred() = default;
};

template <class V>
struct DeferredValue final : Deferred {
  explicit DeferredValue(V&& v) : value(std::move(v)) {}
  V value;
};

// Reports "{qualname} is unsendable, but is being dropped on another thread" to the
// unraisable hook (the pending exception, if any, is kept) and parks `storage`.
void dropped_on_foreign_thread(std::string_view qualname, std::unique_ptr<Deferred> storage) noexcept;
// Frees what foreign releases parked; called by owners releasing their own objects.
void drain_deferred() noexcept;

// Releases `value` now when on the owning thread, else parks it and reports the release.
template <class V>
void release_bound(const ThreadBound& tb, std::string_view qualname, V& value) noexcept {
  if (tb.on_owner()) {
    drain_deferred();
    return;  // freed with the object
  }
  try {
    dropped_on_foreign_thread(qualname, std::make_unique<DeferredValue<V>>(std::move(value)));
  } catch (...) {
    dropped_on_foreign_thread(qualname, nullptr);
  }
}

}  // namespace quotarch::python
