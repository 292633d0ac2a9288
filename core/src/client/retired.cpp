/*
 * Keeps the list of stopped connections and waits on them, by polling their flags or by pausing on
 * their socket signals. `add` and `await_drain` go through `prune`, so either one also drops
 * finished entries, while `await_closed` only reads the list. The mutex is held for list work
 * alone, not across a sleep or a pause.
 */
#include "client/retired.h"

#include <algorithm>
#include <iterator>
#include <thread>
#include <utility>

#include "common/deadline.h"

namespace quotarch::client {

namespace {

// How often a wait for closed sockets looks at its abort.
constexpr std::chrono::milliseconds kAbortPoll{10};

}  // namespace

void RetiredList::add(Flag drained, Closed socket_closed) {
  (void)prune();
  // Locked only after `prune` has returned, as it takes this same non-recursive mutex.
  std::lock_guard l(mu_);
  entries_.push_back({std::move(drained), std::move(socket_closed)});
}

bool RetiredList::prune() {
  std::vector<Entry> ended;
  bool empty;
  {
    std::lock_guard l(mu_);
    const auto over = std::stable_partition(entries_.begin(), entries_.end(), [](const Entry& e) {
      return !e.drained->load(std::memory_order_acquire);
    });
    ended.assign(std::make_move_iterator(over), std::make_move_iterator(entries_.end()));
    entries_.erase(over, entries_.end());
    empty = entries_.empty();
  }
  // The connections' shared state goes here, out of the lock.
  return empty;
}

bool RetiredList::await_drain(std::chrono::nanoseconds timeout) {
  // A timeout too long for the clock waits for ever.
  const auto deadline = common::deadline_from_now(timeout);
  for (;;) {
    if (prune()) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

bool RetiredList::await_closed(std::chrono::nanoseconds timeout, const strevo::connection::SocketCutoff* abort) {
  const auto deadline = common::deadline_from_now(timeout);
  std::vector<Closed> open;
  {
    std::lock_guard l(mu_);
    for (const auto& e : entries_) {
      // Copying the shared pointer keeps the signal alive if another thread prunes its entry
      // during the wait below.
      if (e.socket_closed && !e.drained->load(std::memory_order_acquire)) open.push_back(e.socket_closed);
    }
  }
  for (const auto& c : open) {
    for (;;) {
      if (abort && abort->is_cut()) return false;
      const auto left =
          std::max(deadline - std::chrono::steady_clock::now(), std::chrono::steady_clock::duration::zero());
      const auto slice = abort ? std::min<std::chrono::steady_clock::duration>(left, kAbortPoll) : left;
      if (c->pause(slice)) break;
      // With an abort and 25 ms left, a pause lasts 10 ms and the loop goes round; once 10 ms or
      // less is left, the slice is all of it and a failed pause means time is up.
      if (slice == left) return false;
    }
  }
  return true;
}

}  // namespace quotarch::client
