#include "client/retired.h"

#include <thread>

#include "common/deadline.h"

namespace quotarch::client {

void RetiredList::add(Flag drained) {
  std::lock_guard l(mu_);
  flags_.push_back(std::move(drained));
}

bool RetiredList::await_drain(std::chrono::nanoseconds timeout) {
  // A timeout too long for the clock waits for ever.
  const auto deadline = common::deadline_from_now(timeout);
  for (;;) {
    bool empty;
    {
      std::lock_guard l(mu_);
      std::erase_if(flags_, [](const Flag& f) { return f->load(std::memory_order_acquire); });
      empty = flags_.empty();
    }
    if (empty) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

}  // namespace quotarch::client
