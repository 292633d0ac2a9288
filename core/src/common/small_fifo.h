#pragma once

// A first-in first-out queue whose first N elements live inside it: a queue that never holds
// more than N allocates nothing (std::deque allocates even when empty). Past N, the newer
// elements wait in a deque made on first need, and move up as the older ones leave.

#include <array>
#include <cstddef>
#include <deque>
#include <optional>
#include <utility>

namespace quotarch::common {

template <class T, std::size_t N>
class SmallFifo {
  static_assert(N > 0);

 public:
  SmallFifo() = default;
  SmallFifo(const SmallFifo&) = delete;
  SmallFifo& operator=(const SmallFifo&) = delete;

  bool empty() const noexcept { return count_ == 0; }
  std::size_t size() const noexcept { return count_ + (spill_ ? spill_->size() : 0); }
  T& front() noexcept { return *ring_[head_]; }

  void push_back(T value) {
    if (count_ < N) {  // then nothing is spilled: the spilled ones come after the N inside
      ring_[(head_ + count_) % N].emplace(std::move(value));
      ++count_;
      return;
    }
    if (!spill_) spill_.emplace();
    spill_->push_back(std::move(value));
  }

  void pop_front() {
    ring_[head_].reset();
    head_ = (head_ + 1) % N;
    --count_;
    if (spill_ && !spill_->empty()) {
      ring_[(head_ + count_) % N].emplace(std::move(spill_->front()));
      spill_->pop_front();
      ++count_;
    }
  }

  void clear() noexcept {
    for (auto& slot : ring_) slot.reset();
    head_ = 0;
    count_ = 0;
    if (spill_) spill_->clear();
  }

 private:
  std::array<std::optional<T>, N> ring_;  // the oldest `count_` elements, from `head_` on
  std::size_t head_ = 0;
  std::size_t count_ = 0;
  std::optional<std::deque<T>> spill_;  // newer ones, once N are inside
};

}  // namespace quotarch::common
