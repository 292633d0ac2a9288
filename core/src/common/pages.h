#pragma once

// Large blocks taken straight from the system. The heap keeps what it frees for its next
// allocations, in the arena of the thread that allocated it: a buffer of a pull decoded on one
// pool thread and freed on another stays with the first thread's arena, and the heap gives no
// memory back while a block of its own above the freed one lives. The decoder and pool threads
// of a busy process would each keep the pages of the largest work they ever held. So a block of
// kMapFrom bytes or more is pages of its own, mapped when it is taken and unmapped (given back
// to the system at once) when it is freed, whatever thread frees it; smaller blocks come from
// the heap, where a mapping of its own and its unmapping (which every thread of the process
// pays for) would cost more than the work on them. From kHugeFrom on a block is mapped in whole
// huge pages and marked for the kernel's transparent huge pages: such blocks are written front
// to back, and 4 KiB pages would cost a fault (and a zeroing) per 4 KiB.
//
// Mapped pages come zero-filled; heap blocks hold whatever they held.

#include <cstddef>
#include <cstdint>
#include <limits>
#include <new>
#include <span>
#include <string>
#include <vector>

namespace quotarch::common::pages {

inline constexpr std::size_t kMapFrom = std::size_t{64} << 10;
inline constexpr std::size_t kHugePage = std::size_t{2} << 20;
inline constexpr std::size_t kHugeFrom = std::size_t{4} << 20;

std::size_t page_size() noexcept;

inline std::size_t round_to_pages(std::size_t bytes) noexcept {
  const std::size_t page = page_size();
  return (bytes + page - 1) / page * page;
}
inline std::size_t round_to_huge_pages(std::size_t bytes) noexcept {
  return (bytes + kHugePage - 1) / kHugePage * kHugePage;
}
// Whether a block of `bytes` is pages of its own.
inline bool mapped(std::size_t bytes) noexcept {
  return bytes >= kMapFrom;
}
// The bytes a block of `bytes` holds: the pages it spans when mapped, else `bytes`.
inline std::size_t held_bytes(std::size_t bytes) noexcept {
  if (!mapped(bytes)) return bytes;
  return bytes >= kHugeFrom ? round_to_huge_pages(bytes) : round_to_pages(bytes);
}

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

// A block of `bytes` (> 0), aligned to `align` (at most a page): pages of its own from kMapFrom
// on, else from the heap. Throws std::bad_alloc when it cannot be had.
void* allocate(std::size_t bytes, std::size_t align = alignof(std::max_align_t));
// Gives back a block that `allocate` (or `reallocate`) made for `bytes`.
void free(void* p, std::size_t bytes) noexcept;
// The block `p` of `old_bytes` (or none) made `bytes` long (> 0), keeping its first
// min(old_bytes, bytes) bytes: mapped blocks grow and shrink by remapping their pages (nothing
// copied), others move. Throws std::bad_alloc when it cannot be had; `p` is then as it was.
void* reallocate(void* p, std::size_t old_bytes, std::size_t bytes,
                 std::size_t align = alignof(std::max_align_t));

// For standard containers: large arrays become pages of their own.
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
using Bytes = Vector<std::uint8_t>;
using Text = std::basic_string<char, std::char_traits<char>, Allocator<char>>;

// Bytes in one block of `allocate`, left as they come (zero when mapped) until the owner writes
// them: nothing is written here.
class Block {
 public:
  Block() noexcept = default;
  explicit Block(std::size_t bytes) { resize(bytes); }
  Block(Block&& o) noexcept : data_(o.data_), size_(o.size_), cap_(o.cap_) { o.data_ = nullptr, o.size_ = o.cap_ = 0; }
  Block& operator=(Block&& o) noexcept {
    if (this != &o) {
      pages::free(data_, cap_);
      data_ = o.data_, size_ = o.size_, cap_ = o.cap_;
      o.data_ = nullptr, o.size_ = o.cap_ = 0;
    }
    return *this;
  }
  Block(const Block&) = delete;
  Block& operator=(const Block&) = delete;
  ~Block() { pages::free(data_, cap_); }

  std::uint8_t* data() noexcept { return data_; }
  const std::uint8_t* data() const noexcept { return data_; }
  std::size_t size() const noexcept { return size_; }
  operator std::span<const std::uint8_t>() const noexcept { return {data_, size_}; }
  // `bytes` long, the first min(size(), bytes) kept (the block never shrinks); throws
  // std::bad_alloc.
  void resize(std::size_t bytes) {
    if (bytes > cap_) {
      data_ = static_cast<std::uint8_t*>(pages::reallocate(data_, cap_, bytes));
      cap_ = bytes;
    }
    size_ = bytes;
  }

 private:
  std::uint8_t* data_ = nullptr;
  std::size_t size_ = 0;
  std::size_t cap_ = 0;
};

// An array of `n` T (trivial types) that `allocate` made, freed as such.
template <class T>
struct ArrayDeleter {
  std::size_t n = 0;
  void operator()(T* p) const noexcept { pages::free(p, n * sizeof(T)); }
};

}  // namespace quotarch::common::pages
