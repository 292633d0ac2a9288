#include "client/retired.h"

#include <algorithm>
#include <system_error>
#include <thread>
#include <utility>

#include "common/deadline.h"

namespace quotarch::client {

void RetiredList::add(Flag drained, Closed socket_closed) {
  std::lock_guard l(mu_);
  entries_.push_back({std::move(drained), std::move(socket_closed)});
}

bool RetiredList::await_drain(std::chrono::nanoseconds timeout) {
  // A timeout too long for the clock waits for ever.
  const auto deadline = common::deadline_from_now(timeout);
  for (;;) {
    bool empty;
    {
      std::lock_guard l(mu_);
      std::erase_if(entries_, [](const Entry& e) { return e.drained->load(std::memory_order_acquire); });
      empty = entries_.empty();
    }
    if (empty) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

bool RetiredList::await_closed(std::chrono::nanoseconds timeout) {
  const auto deadline = common::deadline_from_now(timeout);
  std::vector<Closed> open;
  {
    std::lock_guard l(mu_);
    for (const auto& e : entries_) {
      if (e.socket_closed && !e.drained->load(std::memory_order_acquire)) open.push_back(e.socket_closed);
    }
  }
  for (const auto& c : open) {
    if (!c->pause(std::max(deadline - std::chrono::steady_clock::now(), std::chrono::steady_clock::duration::zero()))) {
      return false;
    }
  }
  return true;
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
