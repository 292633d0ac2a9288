#pragma once

// An open-addressing hash table with 32-bit keys for the per-id tables of the streaming
// decoder: linear probing over a power-of-two array, at most half full. Key 0 marks a free slot,
// so it is never stored (the tables hold ids past the dense range). Lookups and updates of
// present keys never allocate. No erase: the tables are only ever emptied whole, and `clear`
// gives their memory back.

#include <cassert>
#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

namespace quotarch::strevo {

template <class V>
class FlatMap {
 public:
  V* find(std::uint32_t key) noexcept {
    if (size_ == 0) return nullptr;
    for (std::size_t i = index(key);; i = (i + 1) & mask()) {
      Slot& s = slots_[i];
      if (s.key == key) return &s.value;
      if (s.key == 0) return nullptr;
    }
  }
  const V* find(std::uint32_t key) const noexcept { return const_cast<FlatMap*>(this)->find(key); }

  // The value under `key`, default-made when absent; the flag says whether it was inserted.
  std::pair<V*, bool> try_emplace(std::uint32_t key) {
    assert(key != 0);
    if ((size_ + 1) * 2 > slots_.size()) grow();
    for (std::size_t i = index(key);; i = (i + 1) & mask()) {
      Slot& s = slots_[i];
      if (s.key == 0) {
        s.key = key;
        ++size_;
        return {&s.value, true};
      }
      if (s.key == key) return {&s.value, false};
    }
  }
  V& operator[](std::uint32_t key) { return *try_emplace(key).first; }

  // Empties the table and frees its slots.
  void clear() noexcept {
    std::vector<Slot>().swap(slots_);
    size_ = 0;
    shift_ = 64;
  }
  // Calls f(key, value) on every entry.
  template <class F>
  void for_each(F&& f) {
    for (Slot& s : slots_) {
      if (s.key != 0) f(s.key, s.value);
    }
  }
  std::size_t size() const noexcept { return size_; }
  bool empty() const noexcept { return size_ == 0; }
  // The bytes the slots take.
  std::size_t bytes() const noexcept { return slots_.capacity() * sizeof(Slot); }

 private:
  struct Slot {
    std::uint32_t key = 0;
    V value{};
  };

  std::size_t mask() const noexcept { return slots_.size() - 1; }
  // Fibonacci hashing: the top bits of the key times 2^64 / phi; ids in runs spread evenly.
  std::size_t index(std::uint32_t key) const noexcept {
    return static_cast<std::size_t>((std::uint64_t{key} * 0x9E3779B97F4A7C15ULL) >> shift_);
  }
  void grow() {
    std::vector<Slot> old = std::move(slots_);
    const std::size_t n = old.empty() ? 16 : old.size() * 2;
    slots_ = std::vector<Slot>(n);
    shift_ = 64 - static_cast<unsigned>(__builtin_ctzll(n));
    size_ = 0;
    for (Slot& s : old) {
      if (s.key != 0) *try_emplace(s.key).first = std::move(s.value);
    }
  }

  std::vector<Slot> slots_;
  std::size_t size_ = 0;
  unsigned shift_ = 64;
};

}  // namespace quotarch::strevo
