#include "client/retired.h"

#include <system_error>
#include <thread>
#include <utility>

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

void release_detached(std::shared_ptr<const void> handle) noexcept {
  if (!handle) return;
  try {
    std::thread([h = std::move(handle)]() mutable { h.reset(); }).detach();
  } catch (const std::system_error&) {
    handle.reset();  // no thread to be had: let go here, waiting for the joins
  }
}

}  // namespace quotarch::client
