#include "common/thread_scratch.h"

#include <pthread.h>

#include <atomic>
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

// A plain pointer, freed by the key's destructor when the thread ends: a thread_local with a
// destructor would register it at its first use in each thread, an allocation the C library
// ends the process for when it fails. Setting a key's value allocates nothing for the first
// keys of a process, and fails with an error for the others.
QUOTARCH_INITIAL_EXEC thread_local Scratch* t_scratch = nullptr;

void drop_scratch(void* p) noexcept {
  t_scratch = nullptr;
  delete static_cast<Scratch*>(p);
}

struct Key {
  pthread_key_t key{};
  bool made = ::pthread_key_create(&key, drop_scratch) == 0;
};

const Key& scratch_key() noexcept {
  static const Key g_key;  // never destroyed: it has no destructor
  return g_key;
}

Scratch* this_threads_scratch() noexcept {
  if (t_scratch != nullptr) return t_scratch;
  const Key& g_key = scratch_key();
  if (!g_key.made) return nullptr;
  auto* made = new (std::nothrow) Scratch();
  if (made == nullptr) return nullptr;
  if (::pthread_setspecific(g_key.key, made) != 0) {
    delete made;
    return nullptr;
  }
  t_scratch = made;
  return made;
}

}  // namespace

std::size_t next_scratch_kind() noexcept {
  return g_kinds.fetch_add(1, std::memory_order_relaxed);
}

void* thread_scratch_of(std::size_t kind, void* (*make)(), void (*drop)(void*)) noexcept {
  Scratch* const scratch = this_threads_scratch();
  if (scratch == nullptr) return nullptr;
  std::vector<Scratch::Held>& held = scratch->held;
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

namespace quotarch::common {

void drop_thread_scratch() noexcept {
  using namespace detail;
  Scratch* const scratch = t_scratch;
  if (scratch == nullptr) return;
  (void)::pthread_setspecific(scratch_key().key, nullptr);  // made with the scratch
  drop_scratch(scratch);
}

}  // namespace quotarch::common
