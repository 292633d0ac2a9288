#pragma once

// The records of one answer, in one contiguous block. Below 64 KiB of records the block is an
// exactly sized heap block (a small answer costs no system call: a mapping of its own, and its
// unmapping, which every thread of the process pays for, would cost more than the answer's
// whole decode); from 64 KiB on it is a block of pages of its own, which grows by remapping
// them (nothing is copied however large the answer gets); from a few MiB on those pages are
// huge pages where the kernel has them (see kHugeFrom). The block is trimmed to the records'
// size at the end, so an answer of n records holds n × sizeof(T), rounded up to a page once it
// spans pages, with no spare capacity and no second copy. The block can be handed over whole
// (to a Python list, an Arrow array) with `release`; `TickBuffer::free_block` gives it back.
//
// Only trivially copyable records are held: they are moved as bytes.

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <iterator>
#include <new>
#include <span>
#include <type_traits>
#include <utility>
#include <vector>

#include "common/memory_wait.h"
#include "common/pages.h"

namespace quotarch::hadrim {

namespace tick_buffer_detail {

using common::pages::advise_huge;
using common::pages::grow_huge;
using common::pages::kHugeFrom;
using common::pages::kHugePage;
using common::pages::map_huge_aligned;
using common::pages::page_size;
using common::pages::round_to_huge_pages;
using common::pages::round_to_pages;

// A block of fewer bytes than this lives on the heap; larger ones are mapped.
inline constexpr std::size_t kHeapBelow = common::pages::kMapFrom;

inline bool on_heap(std::size_t bytes) noexcept {
  return bytes < kHeapBelow;
}

}  // namespace tick_buffer_detail

template <class T>
class TickBuffer {
  static_assert(std::is_trivially_copyable_v<T> && std::is_trivially_destructible_v<T>,
                "records are moved as bytes");
  static_assert(alignof(T) <= 4096, "a page must align the records");

 public:
  using value_type = T;
  using iterator = T*;
  using const_iterator = const T*;

  // A block handed over: its records and the size held (mapped, or on the heap below kHeapBelow)
  // to give back with `free_block`.
  struct Block {
    T* data = nullptr;
    std::size_t size = 0;
    std::size_t mapped_bytes = 0;
  };

  TickBuffer() noexcept = default;
  TickBuffer(std::span<const T> records) { append(records); }
  TickBuffer(std::initializer_list<T> records) { append(std::span<const T>(records.begin(), records.size())); }
  TickBuffer(const std::vector<T>& records) { append(std::span<const T>(records)); }

  // A window onto room for `capacity` records at `slot`, owned elsewhere: records are added
  // from the start of the window, it never grows (adding more than fits throws std::bad_alloc)
  // and nothing is given back with it.
  static TickBuffer window(T* slot, std::size_t capacity) noexcept {
    TickBuffer w;
    w.data_ = slot;
    w.mapped_ = capacity * sizeof(T);
    w.borrowed_ = true;
    return w;
  }

  TickBuffer(TickBuffer&& o) noexcept
      : data_(std::exchange(o.data_, nullptr)),
        size_(std::exchange(o.size_, 0)),
        mapped_(std::exchange(o.mapped_, 0)),
        borrowed_(std::exchange(o.borrowed_, false)) {}
  TickBuffer& operator=(TickBuffer&& o) noexcept {
    if (this != &o) {
      drop();
      data_ = std::exchange(o.data_, nullptr);
      size_ = std::exchange(o.size_, 0);
      mapped_ = std::exchange(o.mapped_, 0);
      borrowed_ = std::exchange(o.borrowed_, false);
    }
    return *this;
  }
  TickBuffer(const TickBuffer&) = delete;
  TickBuffer& operator=(const TickBuffer&) = delete;
  ~TickBuffer() { drop(); }

  std::size_t size() const noexcept { return size_; }
  bool empty() const noexcept { return size_ == 0; }
  std::size_t capacity() const noexcept { return mapped_ / sizeof(T); }
  // Bytes held: the heap block's size below kHeapBelow, else the pages (records plus the rest of
  // the last page).
  std::size_t mapped_bytes() const noexcept { return mapped_; }

  T* data() noexcept { return data_; }
  const T* data() const noexcept { return data_; }
  T* begin() noexcept { return data_; }
  T* end() noexcept { return data_ + size_; }
  const T* begin() const noexcept { return data_; }
  const T* end() const noexcept { return data_ + size_; }
  T& operator[](std::size_t i) noexcept { return data_[i]; }
  const T& operator[](std::size_t i) const noexcept { return data_[i]; }
  T& back() noexcept { return data_[size_ - 1]; }
  operator std::span<const T>() const noexcept { return {data_, size_}; }

  // Room for at least `n` records; throws std::bad_alloc when the memory cannot be had.
  void reserve(std::size_t n) {
    if (n <= capacity()) return;
    if (n > max_size() || borrowed_) throw std::bad_alloc();
    const std::size_t exact = n * sizeof(T);
    if (tick_buffer_detail::on_heap(exact)) {
      move_to_heap(exact);
      return;
    }
    namespace d = tick_buffer_detail;
    const bool huge = exact >= d::kHugeFrom;
    const std::size_t bytes = huge ? d::round_to_huge_pages(exact) : d::round_to_pages(exact);
    if (data_ != nullptr && !d::on_heap(mapped_)) {
      void* p;
      if (huge) {
        const bool aligned = reinterpret_cast<std::uintptr_t>(data_) % d::kHugePage == 0;
        p = d::grow_huge(data_, mapped_, bytes, aligned);
        if (p == nullptr) throw std::bad_alloc();
        d::advise_huge(p, bytes);
      } else {
        p = ::mremap(data_, mapped_, bytes, MREMAP_MAYMOVE);
        if (p == MAP_FAILED) throw std::bad_alloc();
      }
      data_ = static_cast<T*>(p);
      mapped_ = bytes;
      return;
    }
    void* p;
    if (huge) {
      p = d::map_huge_aligned(bytes);
      if (p == nullptr) throw std::bad_alloc();
      d::advise_huge(p, bytes);
    } else {
      p = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
      if (p == MAP_FAILED) throw std::bad_alloc();
    }
    if (data_ != nullptr) std::memcpy(p, static_cast<const void*>(data_), size_ * sizeof(T));
    free_block(Block{data_, size_, mapped_});
    data_ = static_cast<T*>(p);
    mapped_ = bytes;
  }

  // Appends the records, growing by at least half the capacity so that many small appends
  // cost few remaps.
  void append(std::span<const T> records) {
    if (records.empty()) return;
    grow_for(records.size());
    std::memcpy(static_cast<void*>(data_ + size_), records.data(), records.size_bytes());
    size_ += records.size();
  }

  // Counts `n` more records past the last one without writing them on pages, whose bytes are
  // whatever the pages hold (zero when fresh), and zeroing them on the heap, until the caller
  // writes them.
  void extend(std::size_t n) {
    const std::size_t first = size_;
    extend_unwritten(n);
    if (tick_buffer_detail::on_heap(mapped_)) {
      std::memset(static_cast<void*>(data_ + first), 0, n * sizeof(T));
    }
  }

  // Counts `n` more records past the last one that the caller writes whole before anything
  // reads them: nothing is written here, so their bytes are whatever the block held.
  void extend_unwritten(std::size_t n) {
    grow_for(n);
    size_ += n;
  }

  template <class... A>
  T& emplace_back(A&&... a) {
    grow_for(1);
    T* slot = ::new (static_cast<void*>(data_ + size_)) T{std::forward<A>(a)...};
    ++size_;
    return *slot;
  }
  void push_back(const T& v) { emplace_back(v); }

  // Drops every record; the pages are kept.
  void clear() noexcept { size_ = 0; }
  // Drops the records past the first `n`; the pages are kept.
  void truncate(std::size_t n) noexcept { size_ = std::min(size_, n); }

  // Gives back everything past the last record: the pages past it (in place: shrinking pages
  // never moves the block), or, once the records fit below kHeapBelow, all but an exactly sized
  // heap block. Without memory for that block the records stay where they are.
  void shrink_to_fit() noexcept {
    if (borrowed_) return;
    const std::size_t exact = size_ * sizeof(T);
    if (exact == 0) {
      free_block(Block{data_, size_, mapped_});
      data_ = nullptr;
      mapped_ = 0;
      return;
    }
    if (tick_buffer_detail::on_heap(exact)) {
      if (exact == mapped_) return;
      try {
        move_to_heap(exact);
      } catch (const std::bad_alloc&) {
      }
      return;
    }
    const std::size_t want = tick_buffer_detail::round_to_pages(exact);
    if (want >= mapped_) return;
    if (::mremap(data_, mapped_, want, 0) != MAP_FAILED) mapped_ = want;
  }

  // Hands the block over; this buffer is left empty.
  Block release() noexcept {
    return Block{std::exchange(data_, nullptr), std::exchange(size_, 0), std::exchange(mapped_, 0)};
  }
  static void free_block(Block b) noexcept {
    if (b.data == nullptr) return;
    if (tick_buffer_detail::on_heap(b.mapped_bytes)) {
      std::free(b.data);
    } else {
      ::munmap(b.data, b.mapped_bytes);
    }
  }

  friend bool operator==(const TickBuffer& a, const TickBuffer& b) noexcept {
    return std::equal(a.begin(), a.end(), b.begin(), b.end(),
                      [](const T& x, const T& y) { return std::memcmp(&x, &y, sizeof(T)) == 0; });
  }

 private:
  static constexpr std::size_t max_size() noexcept { return (std::size_t{1} << 46) / sizeof(T); }

  void grow_for(std::size_t more) {
    const std::size_t need = size_ + more;
    if (need <= capacity()) return;
    reserve(std::max(need, capacity() + capacity() / 2));
  }

  // Moves the records into a new heap block of `bytes` (below kHeapBelow); the rest of it is
  // left as the allocator gave it (extend zeroes what it counts).
  void move_to_heap(std::size_t bytes) {
    constexpr std::size_t align = std::max(alignof(T), alignof(std::max_align_t));
    void* p = common::aligned_block(align, (bytes + align - 1) / align * align);  // not waited for
    if (p == nullptr) throw std::bad_alloc();
    const std::size_t kept = std::min(size_ * sizeof(T), bytes);
    if (kept > 0) std::memcpy(p, static_cast<const void*>(data_), kept);
    free_block(Block{data_, size_, mapped_});
    data_ = static_cast<T*>(p);
    mapped_ = bytes;
  }

  void drop() noexcept {
    if (!borrowed_) free_block(Block{data_, size_, mapped_});
  }

  T* data_ = nullptr;
  std::size_t size_ = 0;
  std::size_t mapped_ = 0;
  bool borrowed_ = false;  // a window: the pages belong to another buffer
};

// The records of an answer: a TickBuffer for plain records, a vector for those that own texts
// (the contract list).
template <class T>
using Records = std::conditional_t<std::is_trivially_copyable_v<T>, TickBuffer<T>, std::vector<T>>;

// Drops the records of `out` (a Records<T>) past the first `n`.
template <class Out>
void truncate_records(Out& out, std::size_t n) {
  if constexpr (requires { out.truncate(n); }) {
    out.truncate(n);
  } else if (n < out.size()) {
    out.erase(out.begin() + static_cast<std::ptrdiff_t>(n), out.end());
  }
}

// Moves `more` onto the end of `out`, then frees it.
template <class T>
void append_records(Records<T>& out, std::vector<T>&& more) {
  if constexpr (std::is_same_v<Records<T>, std::vector<T>>) {
    if (out.empty()) {
      out = std::move(more);
    } else {
      out.insert(out.end(), std::make_move_iterator(more.begin()), std::make_move_iterator(more.end()));
    }
  } else {
    out.append(std::span<const T>(more));
  }
  std::vector<T>().swap(more);
}

}  // namespace quotarch::hadrim
