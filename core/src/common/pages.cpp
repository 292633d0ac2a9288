#include "common/pages.h"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>

namespace quotarch::common::pages {

namespace {

void* map(std::size_t bytes) noexcept {
  if (bytes >= kHugeFrom) {
    const std::size_t huge = round_to_huge_pages(bytes);
    void* p = map_huge_aligned(huge);
    if (p != nullptr) advise_huge(p, huge);
    return p;
  }
  void* p = ::mmap(nullptr, round_to_pages(bytes), PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  return p == MAP_FAILED ? nullptr : p;
}

void* heap(std::size_t bytes, std::size_t align) noexcept {
  align = std::max(align, alignof(std::max_align_t));
  return std::aligned_alloc(align, (std::max<std::size_t>(bytes, 1) + align - 1) / align * align);
}

// Mapped pages `p` of a block of `old_bytes` remapped for `bytes` (both mapped sizes).
void* remap(void* p, std::size_t old_bytes, std::size_t bytes) noexcept {
  const std::size_t from = held_bytes(old_bytes), to = held_bytes(bytes);
  if (to == from) return p;
  if (bytes >= kHugeFrom) {
    const bool aligned = old_bytes >= kHugeFrom;  // then it starts on a huge page
    void* q = grow_huge(p, from, to, aligned);
    if (q != nullptr) advise_huge(q, to);
    return q;
  }
  void* q = ::mremap(p, from, to, MREMAP_MAYMOVE);
  return q == MAP_FAILED ? nullptr : q;
}

}  // namespace

std::size_t page_size() noexcept {
  static const std::size_t size = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
  return size;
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

void* allocate(std::size_t bytes, std::size_t align) {
  void* p = mapped(bytes) ? map(bytes) : heap(bytes, align);
  if (p == nullptr) throw std::bad_alloc();
  return p;
}

void free(void* p, std::size_t bytes) noexcept {
  if (p == nullptr) return;
  if (mapped(bytes)) {
    ::munmap(p, held_bytes(bytes));
  } else {
    std::free(p);
  }
}

void* reallocate(void* p, std::size_t old_bytes, std::size_t bytes, std::size_t align) {
  if (p == nullptr) return allocate(bytes, align);
  if (mapped(old_bytes) && mapped(bytes)) {
    void* q = remap(p, old_bytes, bytes);
    if (q == nullptr) throw std::bad_alloc();
    return q;
  }
  void* q = allocate(bytes, align);
  std::memcpy(q, p, std::min(old_bytes, bytes));
  free(p, old_bytes);
  return q;
}

}  // namespace quotarch::common::pages
