#include "common/thread_scratch.h"

#include <atomic>
#include <memory>
#include <new>
#include <vector>

namespace quotarch::common::detail {

namespace {

std::atomic<std::size_t> g_kinds{0};

// One thread's scratch of every kind it used, freed with the thread.
struct Scratch {
  struct Held {
    void* p = nullptr;
    void (*drop)(void*) = nullptr;
  };
  std::vector<Held> held;
  ~Scratch() {
    for (const Held& h : held) {
      if (h.p != nullptr) h.drop(h.p);
    }
  }
};

QUOTARCH_INITIAL_EXEC thread_local std::unique_ptr<Scratch> t_scratch;

}  // namespace

std::size_t next_scratch_kind() noexcept {
  return g_kinds.fetch_add(1, std::memory_order_relaxed);
}

void* thread_scratch_of(std::size_t kind, void* (*make)(), void (*drop)(void*)) noexcept {
  if (!t_scratch) t_scratch.reset(new (std::nothrow) Scratch());
  if (!t_scratch) return nullptr;
  std::vector<Scratch::Held>& held = t_scratch->held;
  if (kind < held.size() && held[kind].p != nullptr) return held[kind].p;
  try {
    if (kind >= held.size()) held.resize(kind + 1);
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
  void* p = make();
  if (p != nullptr) held[kind] = {p, drop};
  return p;
}

}  // namespace quotarch::common::detail
