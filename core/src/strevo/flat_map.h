#pragma once

// An open-addressing hash table with 64-bit keys for the per-tick tables of the streaming
// decoder: linear probing over a power-of-two array, at most half full. Lookups and updates of
// present keys never allocate; `clear` keeps the capacity. No erase: the tables are only ever
// emptied whole.

#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

namespace quotarch::strevo {

template <class V>
class FlatMap {
 public:
  V* find(std::uint64_t key) noexcept {
    if (slots_.empty()) return nullptr;
    for (std::size_t i = index(key);; i = (i + 1) & mask()) {
      Slot& s = slots_[i];
      if (!s.used) return nullptr;
      if (s.key == key) return &s.value;
    }
  }
  const V* find(std::uint64_t key) const noexcept { return const_cast<FlatMap*>(this)->find(key); }

  // The value under `key`, default-made when absent; the flag says whether it was inserted.
  std::pair<V*, bool> try_emplace(std::uint64_t key) {
    if ((size_ + 1) * 2 > slots_.size()) grow();
    for (std::size_t i = index(key);; i = (i + 1) & mask()) {
      Slot& s = slots_[i];
      if (!s.used) {
        s.used = true;
        s.key = key;
        ++size_;
        return {&s.value, true};
      }
      if (s.key == key) return {&s.value, false};
    }
  }
  V& operator[](std::uint64_t key) { return *try_emplace(key).first; }

  // Empties the table, releasing what the values hold, and keeps the slots.
  void clear() {
    for (Slot& s : slots_) {
      if (s.used) {
        s.used = false;
        s.value = V{};
      }
    }
    size_ = 0;
  }
  // Calls f(key, value) on every entry.
  template <class F>
  void for_each(F&& f) {
    for (Slot& s : slots_) {
      if (s.used) f(s.key, s.value);
    }
  }
  std::size_t size() const noexcept { return size_; }
  bool empty() const noexcept { return size_ == 0; }
  void reserve(std::size_t n) {
    while (slots_.size() < n * 2) grow();
  }

 private:
  struct Slot {
    std::uint64_t key = 0;
    V value{};
    bool used = false;
  };

  std::size_t mask() const noexcept { return slots_.size() - 1; }
  std::size_t index(std::uint64_t key) const noexcept {
    std::uint64_t x = key + 0x9E3779B97F4A7C15ULL;  // splitmix64 finaliser
    x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ULL;
    x = (x ^ (x >> 27)) * 0x94D049BB133111EBULL;
    return static_cast<std::size_t>(x ^ (x >> 31)) & mask();
  }
  void grow() {
    std::vector<Slot> old = std::move(slots_);
    slots_ = std::vector<Slot>(old.empty() ? 16 : old.size() * 2);
    size_ = 0;
    for (Slot& s : old) {
      if (s.used) *try_emplace(s.key).first = std::move(s.value);
    }
  }

  std::vector<Slot> slots_;
  std::size_t size_ = 0;
};

}  // namespace quotarch::strevo
