#pragma once

// Large blocks, reused across threads. The heap keeps what it frees in the arena of the thread
// that freed it and gives nothing back while a block above it lives, so the decoder and pool
// threads of a busy process would each keep the pages of the largest work they ever held; and a
// block mapped when taken and unmapped when freed costs every thread of the process an address
// flush at each unmap and a zeroing fault per fresh page. So a block of kMapFrom bytes or more
// is pages of its own, sized to one of a few classes (four a power of two), and a freed one goes
// to one cache that every thread shares, where the next block of its class is taken from. The
// cache is bounded (kCacheBytes in all); a block that stays unused in it for kIdle is unmapped
// by a thread that runs while the cache holds something, so memory stays level across calls and
// goes back to the system once the work stops. Smaller blocks come from the heap. From
// kHugeFrom on a class is whole huge pages, aligned to them and marked for the kernel's
// transparent huge pages: such blocks are written front to back, and 4 KiB pages would cost a
// fault per 4 KiB.
//
// Why not a general allocator through its own interface (mimalloc's mi_ functions, jemalloc's
// mallocx with an arena of ours): the system's builds of both export malloc and free themselves,
// so linking either would replace the malloc of every program that links this library; and the
// few block sizes of this library's large buffers (a list's chunks, output buffers, Arrow
// columns, a blob) reuse well from per-class lists: measured, a warm process maps no block of its
// own in a day's decoded pull or pull to CSV, and a conversion of a list takes no fresh page.
//
// A block holds whatever it held last, not zeros: its owner zeroes what must read as zero. The
// raw page functions (map_huge_aligned, grow_huge, advise_huge) serve the historical tick
// buffer, which keeps pages of its own.

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <new>
#include <span>
#include <string>
#include <type_traits>
#include <vector>

namespace quotarch::common::pages {

inline constexpr std::size_t kMapFrom = std::size_t{64} << 10;
inline constexpr std::size_t kHugePage = std::size_t{2} << 20;
inline constexpr std::size_t kHugeFrom = std::size_t{4} << 20;
// What the cache of freed blocks holds at most, and how long a block stays unused in it: longer
// than one step of a day's pull (its download), so that the next pull of a backfill finds the
// blocks of the last one.
inline constexpr std::size_t kCacheBytes = std::size_t{512} << 20;
inline constexpr std::chrono::milliseconds kIdle{5000};

std::size_t page_size() noexcept;

inline std::size_t round_to_pages(std::size_t bytes) noexcept {
  const std::size_t page = page_size();
  return (bytes + page - 1) / page * page;
}
inline std::size_t round_to_huge_pages(std::size_t bytes) noexcept {
  return (bytes + kHugePage - 1) / kHugePage * kHugePage;
}
// Whether a block of `bytes` is pages of its own (cached when freed).
inline bool mapped(std::size_t bytes) noexcept {
  return bytes >= kMapFrom;
}
// The bytes a block of `bytes` holds: its class's when mapped, else `bytes`.
std::size_t held_bytes(std::size_t bytes) noexcept;

// Fresh pages for `bytes` (a whole number of huge pages), starting on a huge page; nullptr when
// they cannot be had.
void* map_huge_aligned(std::size_t bytes) noexcept;
// A hint only: where the kernel has no huge page at hand the block keeps 4 KiB pages.
void advise_huge(void* p, std::size_t bytes) noexcept;
// `old` (`old_bytes` of pages, starting on a huge page when `aligned`) grown to `bytes` huge
// pages: in place where the address space past it is free, else moved (by remapping, nothing
// copied) onto fresh huge-page-aligned addresses. nullptr when it cannot be grown; `old` is
// then as it was.
void* grow_huge(void* old, std::size_t old_bytes, std::size_t bytes, bool aligned) noexcept;

// A block of `bytes` (> 0), aligned to `align` (at most a page): a cached or fresh block of its
// class from kMapFrom on, else from the heap. A fresh block that cannot be mapped is tried once
// more after the cache gave back its idle blocks. Throws std::bad_alloc when it cannot be had.
void* allocate(std::size_t bytes, std::size_t align = alignof(std::max_align_t));
// Gives back a block that `allocate` (or `reallocate`) made for `bytes`.
void free(void* p, std::size_t bytes) noexcept;
// The block `p` of `old_bytes` (or none) made `bytes` long (> 0), keeping its first
// min(old_bytes, bytes) bytes: a mapped block stays where its class does not change; else it
// moves into a cached block of its new class below kHugeFrom, or grows or shrinks by remapping
// its pages (nothing copied; tried once more after the cache gave back its idle blocks); others
// move. Throws std::bad_alloc when it cannot be had; `p` is then as it was.
void* reallocate(void* p, std::size_t old_bytes, std::size_t bytes,
                 std::size_t align = alignof(std::max_align_t));

// What the cache holds now, in bytes; a test's view.
std::size_t cached_bytes() noexcept;
// Unmaps every block the cache holds now, whatever its idle time; the bytes given back.
std::size_t give_back_idle() noexcept;

// For the fork handlers (common/fork_gate.cpp): the cache is locked across a fork; the child
// (whose only thread is the forking one) gives back every block it inherited, and starts its own
// trimming thread when it keeps one.
void before_fork() noexcept;
void after_fork(bool child) noexcept;

// For standard containers whose elements are not copied per row: large arrays are blocks of
// `allocate`. (A std::vector with an allocator of its own copies element by element; buffers
// that take rows or chunks are an Array.)
template <class T>
struct Allocator {
  using value_type = T;
  Allocator() noexcept = default;
  template <class U>
  Allocator(const Allocator<U>&) noexcept {}
  T* allocate(std::size_t n) {
    if (n > std::numeric_limits<std::size_t>::max() / sizeof(T)) throw std::bad_array_new_length();
    return static_cast<T*>(pages::allocate(n * sizeof(T), alignof(T)));
  }
  void deallocate(T* p, std::size_t n) noexcept { pages::free(p, n * sizeof(T)); }
  template <class U>
  friend bool operator==(const Allocator&, const Allocator<U>&) noexcept {
    return true;
  }
};

template <class T>
using Vector = std::vector<T, Allocator<T>>;
using Text = std::basic_string<char, std::char_traits<char>, Allocator<char>>;

// Trivial values in one block of `allocate`: what is appended is one memcpy, and what a resize
// adds is left as it comes until the owner writes it. The block grows by half again at least,
// and never shrinks.
template <class T>
class Array {
  static_assert(std::is_trivially_copyable_v<T>);

 public:
  Array() noexcept = default;
  explicit Array(std::size_t n) { resize(n); }
  Array(Array&& o) noexcept : data_(o.data_), size_(o.size_), cap_(o.cap_) {
    o.data_ = nullptr, o.size_ = o.cap_ = 0;
  }
  Array& operator=(Array&& o) noexcept {
    if (this != &o) {
      pages::free(data_, cap_ * sizeof(T));
      data_ = o.data_, size_ = o.size_, cap_ = o.cap_;
      o.data_ = nullptr, o.size_ = o.cap_ = 0;
    }
    return *this;
  }
  Array(const Array&) = delete;
  Array& operator=(const Array&) = delete;
  ~Array() { pages::free(data_, cap_ * sizeof(T)); }

  T* data() noexcept { return data_; }
  const T* data() const noexcept { return data_; }
  std::size_t size() const noexcept { return size_; }
  bool empty() const noexcept { return size_ == 0; }
  std::size_t capacity() const noexcept { return cap_; }
  T& operator[](std::size_t i) noexcept { return data_[i]; }
  const T& operator[](std::size_t i) const noexcept { return data_[i]; }
  operator std::span<const T>() const noexcept { return {data_, size_}; }

  // Room for `n` without a move; throws std::bad_alloc.
  void reserve(std::size_t n) {
    if (n <= cap_) return;
    if (n > std::numeric_limits<std::size_t>::max() / sizeof(T)) throw std::bad_alloc();
    data_ = static_cast<T*>(pages::reallocate(data_, cap_ * sizeof(T), n * sizeof(T), alignof(T)));
    cap_ = n;
  }
  // `n` long, the first min(size(), n) kept; throws std::bad_alloc.
  void resize(std::size_t n) {
    reserve(n);
    size_ = n;
  }
  void clear() noexcept { size_ = 0; }
  void append(std::span<const T> values) {
    if (values.empty()) return;
    if (values.size() > cap_ - size_) reserve(std::max(size_ + values.size(), cap_ + cap_ / 2));
    std::memcpy(data_ + size_, values.data(), values.size() * sizeof(T));
    size_ += values.size();
  }

 private:
  T* data_ = nullptr;
  std::size_t size_ = 0;
  std::size_t cap_ = 0;
};

// Bytes in one block of `allocate`.
using Block = Array<std::uint8_t>;

// An array of `n` T (trivial types) that `allocate` made, freed as such.
template <class T>
struct ArrayDeleter {
  std::size_t n = 0;
  void operator()(T* p) const noexcept { pages::free(p, n * sizeof(T)); }
};

}  // namespace quotarch::common::pages
