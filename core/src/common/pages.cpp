#include "common/pages.h"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <bit>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>

#include "common/fork_gate.h"
#include "common/memory_wait.h"
#include "common/thread_name.h"

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/asan_interface.h>
// A cached block is off limits until it is taken again, and a block's bytes past the size asked
// are off limits while it is used: a use after its free, and an overrun inside its class, are
// reported. Pages are unpoisoned before they are unmapped or moved, so that no later mapping at
// their address inherits the marks.
#define QUOTARCH_POISON(p, n) ASAN_POISON_MEMORY_REGION(p, n)
#define QUOTARCH_UNPOISON(p, n) ASAN_UNPOISON_MEMORY_REGION(p, n)
#else
#define QUOTARCH_POISON(p, n) ((void)(p), (void)(n))
#define QUOTARCH_UNPOISON(p, n) ((void)(p), (void)(n))
#endif

namespace quotarch::common::pages {

namespace {

using Clock = std::chrono::steady_clock;

// ThreadSanitizer ends a forked child that starts a thread: there a child keeps no block (it
// would need a trimming thread) and gives back what it frees at once.
#if defined(__SANITIZE_THREAD__)
constexpr bool kChildStartsNoThread = true;
#else
constexpr bool kChildStartsNoThread = false;
#endif

// Classes of mapped blocks: four a power of two, (1 + j/4) x 2^k for j = 1..4, from kMapFrom on;
// in whole huge pages from kHugeFrom on.
constexpr unsigned kFirstShift = 15;  // kMapFrom is the last class of (2^15, 2^16]
constexpr std::size_t kClasses = (64 - kFirstShift) * 4;

unsigned class_of(std::size_t bytes) noexcept {
  const std::size_t b = bytes - 1;
  const unsigned k = 63 - static_cast<unsigned>(std::countl_zero(b));
  return (k - kFirstShift) * 4 + static_cast<unsigned>((b >> (k - 2)) & 3);
}
std::size_t class_bytes(unsigned c) noexcept {
  const unsigned k = c / 4 + kFirstShift;
  const std::size_t bytes = std::size_t{4 + c % 4 + 1} << (k - 2);
  return bytes >= kHugeFrom ? round_to_huge_pages(bytes) : round_to_pages(bytes);
}
bool huge(std::size_t class_size) noexcept { return class_size >= kHugeFrom; }
// Past any address space; the classes of larger sizes would not fit a size_t.
constexpr std::size_t kMaxBytes = std::size_t{1} << 56;

void* map(std::size_t class_size) noexcept {
  if (huge(class_size)) {
    void* p = map_huge_aligned(class_size);
    if (p != nullptr) advise_huge(p, class_size);
    return p;
  }
  void* p = ::mmap(nullptr, class_size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  return p == MAP_FAILED ? nullptr : p;
}

// Pages of a block given back to the system.
void unmap(void* p, std::size_t class_size) noexcept {
  QUOTARCH_UNPOISON(p, class_size);
  ::munmap(p, class_size);
}

// A block of class `class_size` handed out for `bytes`: what lies past them is off limits.
void* hand_out(void* p, std::size_t bytes, std::size_t class_size) noexcept {
  QUOTARCH_UNPOISON(p, bytes);
  QUOTARCH_POISON(static_cast<std::uint8_t*>(p) + bytes, class_size - bytes);
  return p;
}

void* heap(std::size_t bytes, std::size_t align) noexcept {
  align = std::max(align, alignof(std::max_align_t));
  // Never waited for: a block that cannot be had is reported (common/memory_wait.h).
  return aligned_block(align, (std::max<std::size_t>(bytes, 1) + align - 1) / align * align);
}

// Mapped pages `p` of class `from` remapped for class `to`.
void* remap(void* p, std::size_t from, std::size_t to) noexcept {
  if (huge(to)) {
    void* q = grow_huge(p, from, to, huge(from));  // a huge class starts on a huge page
    if (q != nullptr) advise_huge(q, to);
    return q;
  }
  void* q = ::mremap(p, from, to, MREMAP_MAYMOVE);
  return q == MAP_FAILED ? nullptr : q;
}

// The freed mapped blocks, a list of each class, the latest freed last. A thread of its own
// unmaps those that stayed unused for kIdle: started when the cache is first used (a block is
// taken for the first time), not inside a free, and never stopped; until it runs no block is
// kept. Nothing is mapped or unmapped under the cache's lock. A block that leaves the lists to be unmapped is
// taken off and unmapped under a second lock, one block at a time: a fork takes both, so a
// child never inherits a block that is neither listed (and given back by the child) nor gone.
class Cache {
 public:
  void* take(unsigned c) noexcept {
    std::lock_guard l(mu_);
    auto& list = lists_[c];
    if (list.empty()) return nullptr;
    void* p = list.back().p;
    list.pop_back();
    held_ -= class_bytes(c);
    return p;
  }

  // Unmaps every block the cache holds, one at a time (the list never copied, so this needs no
  // memory of its own); the bytes given back.
  std::size_t give_back() noexcept {
    std::size_t freed = 0;
    for (unsigned c = 0; c < kClasses; ++c) {
      for (;;) {
        std::lock_guard u(unmap_mu_);
        void* p = take(c);
        if (p == nullptr) break;
        unmap(p, class_bytes(c));
        freed += class_bytes(c);
      }
    }
    return freed;
  }

  // Whether the cache took `p`, a block of class `c`.
  bool keep(void* p, unsigned c) noexcept {
    const std::size_t bytes = class_bytes(c);
    {
      std::lock_guard l(mu_);
      if (trimmer_.load(std::memory_order_relaxed) != Trimmer::Running || held_ + bytes > kCacheBytes ||
          (kChildStartsNoThread && forked_)) {
        return false;
      }
      try {
        lists_[c].push_back({p, Clock::now()});
      } catch (...) {
        return false;
      }
      QUOTARCH_POISON(p, bytes);
      if (held_ == 0) cv_.notify_one();
      held_ += bytes;
    }
    return true;
  }

  // Starts the trimming thread unless it runs: at each use of the cache until it does.
  void start_trimmer() noexcept {
    if (trimmer_.load(std::memory_order_acquire) != Trimmer::None) return;
    {
      std::lock_guard l(mu_);
      if (trimmer_.load(std::memory_order_relaxed) != Trimmer::None) return;
      if (kChildStartsNoThread && forked_) return;
      trimmer_.store(Trimmer::Starting, std::memory_order_relaxed);
    }
    bool started = false;
    try {
      start_thread([this] {
        name_this_thread("pages-trim");
        trim();
      }).detach();
      started = true;
    } catch (...) {
      // No thread (memory has run out): the next use tries again; until then nothing is kept.
    }
    std::lock_guard l(mu_);
    trimmer_.store(started ? Trimmer::Running : Trimmer::None, std::memory_order_release);
  }

  std::size_t held() noexcept {
    std::lock_guard l(mu_);
    return held_;
  }

  void lock() noexcept {
    unmap_mu_.lock();
    mu_.lock();
  }
  void unlock(bool child) noexcept {
    if (child) {
      // The child's only thread is the forking one. It gives back every block it inherited
      // idle: once the parent's trimmer unmapped its own copies, they would be the child's
      // alone, for its whole life, with no trimmer of its own to see them. Its next use of the
      // cache starts one.
      new (&unmap_mu_) std::mutex;
      new (&mu_) std::mutex;
      new (&cv_) std::condition_variable;
      for (unsigned c = 0; c < kClasses; ++c) {
        for (const Freed& f : lists_[c]) unmap(f.p, class_bytes(c));
        lists_[c].clear();
      }
      held_ = 0;
      trimmer_.store(Trimmer::None, std::memory_order_relaxed);
      forked_ = true;
      return;
    }
    mu_.unlock();
    unmap_mu_.unlock();
  }

 private:
  struct Freed {
    void* p;
    Clock::time_point at;
  };

  // Unmaps the blocks that stayed unused for kIdle, one at a time (see the class), and sleeps
  // until the next one will have. It allocates nothing, so a process short of memory never
  // ends it.
  void trim() {
    for (;;) {
      std::unique_lock u(unmap_mu_);
      std::unique_lock l(mu_);
      if (held_ == 0) {
        u.unlock();  // a fork waits for no idle trimmer
        cv_.wait(l);
        continue;
      }
      const auto now = Clock::now();
      auto next = Clock::time_point::max();
      void* stale = nullptr;
      std::size_t bytes = 0;
      for (unsigned c = 0; c < kClasses && stale == nullptr; ++c) {
        auto& list = lists_[c];
        if (list.empty()) continue;
        // The earliest freed come first.
        if (now - list.front().at >= kIdle) {
          stale = list.front().p;
          bytes = class_bytes(c);
          list.erase(list.begin());
          held_ -= bytes;
        } else {
          next = std::min(next, list.front().at + kIdle);
        }
      }
      if (stale != nullptr) {
        l.unlock();
        unmap(stale, bytes);
        continue;
      }
      u.unlock();
      if (next != Clock::time_point::max()) cv_.wait_until(l, next);
    }
  }

  std::mutex unmap_mu_;  // taken before mu_: a block off the lists and not yet unmapped
  std::mutex mu_;
  std::condition_variable cv_;  // the cache was empty and holds a block
  std::array<std::vector<Freed>, kClasses> lists_;
  std::size_t held_ = 0;
  enum class Trimmer { None, Starting, Running };
  std::atomic<Trimmer> trimmer_{Trimmer::None};  // written under mu_; blocks kept once Running
  bool forked_ = false;    // this process is a forked child
};

// Never destroyed: blocks are freed, and the trimming thread waits, until the process is gone.
Cache& cache() {
  static Cache* const c = new Cache;
  return *c;
}

}  // namespace

std::size_t page_size() noexcept {
  static const std::size_t size = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
  return size;
}

std::size_t held_bytes(std::size_t bytes) noexcept {
  return mapped(bytes) ? class_bytes(class_of(bytes)) : bytes;
}

void* map_huge_aligned(std::size_t bytes) noexcept {
  const std::size_t span = bytes + kHugePage;
  void* raw = ::mmap(nullptr, span, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (raw == MAP_FAILED) return nullptr;
  const auto at = reinterpret_cast<std::uintptr_t>(raw);
  const std::uintptr_t start = (at + kHugePage - 1) / kHugePage * kHugePage;
  if (start > at) ::munmap(raw, start - at);
  const std::uintptr_t tail = start + bytes;
  if (at + span > tail) ::munmap(reinterpret_cast<void*>(tail), at + span - tail);
  return reinterpret_cast<void*>(start);
}

void advise_huge(void* p, std::size_t bytes) noexcept {
#ifdef MADV_HUGEPAGE
  (void)::madvise(p, bytes, MADV_HUGEPAGE);
#else
  (void)p;
  (void)bytes;
#endif
}

void* grow_huge(void* old, std::size_t old_bytes, std::size_t bytes, bool aligned) noexcept {
  if (aligned && ::mremap(old, old_bytes, bytes, 0) != MAP_FAILED) return old;
  void* target = map_huge_aligned(bytes);
  if (target == nullptr) return nullptr;
  void* p = ::mremap(old, old_bytes, bytes, MREMAP_MAYMOVE | MREMAP_FIXED, target);
  if (p == MAP_FAILED) {
    ::munmap(target, bytes);
    return nullptr;
  }
  return p;
}

namespace {

// `get()`, and once more when it fails and the cache gave back idle blocks: a mapping refused
// for want of address space (a limit on it, a container's memory with overcommit off) may fit
// once the blocks of other classes that wait unused are gone.
template <class Get>
void* with_room(Get get) {
  void* p = get();
  if (p == nullptr && cache().give_back() > 0) p = get();
  return p;
}

}  // namespace

void* allocate(std::size_t bytes, std::size_t align) {
  if (bytes > kMaxBytes) throw std::bad_alloc();
  if (!mapped(bytes)) {
    void* p = heap(bytes, align);
    if (p == nullptr) throw std::bad_alloc();
    return p;
  }
  const unsigned c = class_of(bytes);
  const std::size_t size = class_bytes(c);
  cache().start_trimmer();
  void* p = cache().take(c);
  if (p == nullptr) p = with_room([&] { return map(size); });
  if (p == nullptr) throw std::bad_alloc();
  return hand_out(p, bytes, size);
}

void free(void* p, std::size_t bytes) noexcept {
  if (p == nullptr) return;
  if (!mapped(bytes)) {
    std::free(p);
    return;
  }
  const unsigned c = class_of(bytes);
  if (!cache().keep(p, c)) unmap(p, class_bytes(c));
}

void* reallocate(void* p, std::size_t old_bytes, std::size_t bytes, std::size_t align) {
  if (p == nullptr || bytes > kMaxBytes) return allocate(bytes, align);
  if (mapped(old_bytes) && mapped(bytes)) {
    const unsigned c = class_of(bytes);
    const std::size_t from = held_bytes(old_bytes), to = class_bytes(c);
    if (from == to) return hand_out(p, bytes, to);
    // Below huge pages a cached block of the new class costs a copy of at most a few MiB, where
    // remapping would leave the old class's cached blocks unused and the new one's pages fresh.
    void* q = huge(to) ? nullptr : cache().take(c);
    if (q != nullptr) {
      hand_out(q, bytes, to);
      std::memcpy(q, p, std::min(old_bytes, bytes));
      free(p, old_bytes);
      return q;
    }
    QUOTARCH_UNPOISON(p, from);
    q = with_room([&] { return remap(p, from, to); });
    if (q == nullptr) {
      hand_out(p, old_bytes, from);
      throw std::bad_alloc();
    }
    return hand_out(q, bytes, to);
  }
  void* q = allocate(bytes, align);
  std::memcpy(q, p, std::min(old_bytes, bytes));
  free(p, old_bytes);
  return q;
}

std::size_t cached_bytes() noexcept { return cache().held(); }

std::size_t give_back_idle() noexcept { return cache().give_back(); }

void before_fork() noexcept { cache().lock(); }
void after_fork(bool child) noexcept { cache().unlock(child); }

}  // namespace quotarch::common::pages
