#pragma once

// An open-addressing hash table with 32-bit keys for the per-id tables of the streaming
// decoder. The index is an array of (key, position) pairs, 8 bytes each, probed linearly over a
// power of two and kept at most half full; the values lie packed in the order they came, in one
// block that holds exactly as many as there are (a value costs its own size plus 16 to 32 bytes
// of index, however large it is). A value of 8 bytes or less sits in its index slot instead,
// where it costs no more and is found without a second load. Key 0 marks a free slot, so it is never stored (the tables
// hold ids past the dense range). Lookups and updates of present keys never allocate. No
// erase: the tables are only ever emptied whole, and `clear` gives their memory back. Both
// arrays are blocks of common/pages.h once large, so that what a burst of ids took goes back
// with the clear (to the blocks' cache, and from there to the system once it stays unused).
//
// Values are trivially copyable: they move as bytes when their block grows. A pointer to a
// value stays valid until the next insert.

#include <cassert>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <new>
#include <type_traits>
#include <utility>

#include "common/pages.h"

namespace quotarch::strevo {

template <class V>
class FlatMap {
  static_assert(std::is_trivially_copyable_v<V> && std::is_trivially_destructible_v<V>,
                "values move as bytes");

 public:
  FlatMap() = default;
  FlatMap(const FlatMap&) = delete;
  FlatMap& operator=(const FlatMap&) = delete;
  ~FlatMap() { clear(); }

  V* find(std::uint32_t key) noexcept {
    if (size_ == 0) return nullptr;
    for (std::size_t i = index(key);; i = (i + 1) & mask()) {
      Slot& s = slots_[i];
      if (s.key == key) return value_of(s);
      if (s.key == 0) return nullptr;
    }
  }
  const V* find(std::uint32_t key) const noexcept { return const_cast<FlatMap*>(this)->find(key); }

  // The value under `key`, default-made when absent; the flag says whether it was inserted.
  std::pair<V*, bool> try_emplace(std::uint32_t key) {
    assert(key != 0);
    if ((size_ + 1) * 2 > slot_count_) grow_index();
    for (std::size_t i = index(key);; i = (i + 1) & mask()) {
      Slot& s = slots_[i];
      if (s.key == key) return {value_of(s), false};
      if (s.key == 0) {
        V* v;
        if constexpr (kInline) {
          v = ::new (static_cast<void*>(&s.value)) V{};
        } else {
          if (size_ == value_capacity_) grow_values();
          v = ::new (static_cast<void*>(values_ + size_)) V{};
          s.pos = static_cast<std::uint32_t>(size_);
        }
        s.key = key;
        ++size_;
        return {v, true};
      }
    }
  }
  V& operator[](std::uint32_t key) { return *try_emplace(key).first; }

  // Empties the table and frees its memory.
  void clear() noexcept {
    common::pages::free(slots_, slot_count_ * sizeof(Slot));
    common::pages::free(values_, value_capacity_ * sizeof(V));
    slots_ = nullptr;
    values_ = nullptr;
    slot_count_ = value_capacity_ = size_ = 0;
    shift_ = 64;
  }
  // Calls f(key, value) on every entry.
  template <class F>
  void for_each(F&& f) {
    for (std::size_t i = 0; i < slot_count_; ++i) {
      if (slots_[i].key != 0) f(slots_[i].key, *value_of(slots_[i]));
    }
  }
  std::size_t size() const noexcept { return size_; }
  bool empty() const noexcept { return size_ == 0; }
  // The bytes the index and the values take.
  std::size_t bytes() const noexcept { return slot_count_ * sizeof(Slot) + value_capacity_ * sizeof(V); }

 private:
  static constexpr bool kInline = sizeof(V) <= 8;
  struct Packed {
    std::uint32_t key;
    std::uint32_t pos;  // of the value
  };
  struct Inline {
    std::uint32_t key;
    V value;
  };
  using Slot = std::conditional_t<kInline, Inline, Packed>;

  V* value_of(Slot& s) noexcept {
    if constexpr (kInline) {
      return &s.value;
    } else {
      return &values_[s.pos];
    }
  }

  std::size_t mask() const noexcept { return slot_count_ - 1; }
  // Fibonacci hashing: the top bits of the key times 2^64 / phi; ids in runs spread evenly.
  std::size_t index(std::uint32_t key) const noexcept {
    return static_cast<std::size_t>((std::uint64_t{key} * 0x9E3779B97F4A7C15ULL) >> shift_);
  }

  void grow_index() {
    const std::size_t n = slot_count_ == 0 ? 16 : slot_count_ * 2;
    if (n > (std::size_t{1} << 32)) throw std::bad_alloc();  // positions are 32-bit
    auto* fresh = static_cast<Slot*>(common::pages::allocate(n * sizeof(Slot), alignof(Slot)));
    std::memset(static_cast<void*>(fresh), 0, n * sizeof(Slot));
    Slot* old = std::exchange(slots_, fresh);
    const std::size_t old_count = std::exchange(slot_count_, n);
    shift_ = 64 - static_cast<unsigned>(__builtin_ctzll(n));
    for (std::size_t j = 0; j < old_count; ++j) {
      if (old[j].key == 0) continue;
      std::size_t i = index(old[j].key);
      while (slots_[i].key != 0) i = (i + 1) & mask();
      slots_[i] = old[j];
    }
    common::pages::free(old, old_count * sizeof(Slot));
  }
  // Room for half as many values again; a mapped block grows by remapping (nothing copied).
  void grow_values() {
    const std::size_t n = value_capacity_ < 8 ? 16 : value_capacity_ + value_capacity_ / 2;
    values_ = static_cast<V*>(
        common::pages::reallocate(values_, value_capacity_ * sizeof(V), n * sizeof(V), alignof(V)));
    value_capacity_ = n;
  }

  Slot* slots_ = nullptr;
  V* values_ = nullptr;
  std::size_t slot_count_ = 0;
  std::size_t value_capacity_ = 0;
  std::size_t size_ = 0;
  unsigned shift_ = 64;
};

}  // namespace quotarch::strevo
