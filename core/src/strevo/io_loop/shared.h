#pragma once

// The state a streaming client shares with its I/O, ping and consumer threads. Flags and
// counters are atomics; each subscription list has its own lock.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <algorithm>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "common/deadline.h"
#include "strevo/connection/connection.h"
#include "strevo/protocol/contract.h"
#include "strevo/protocol/subscription.h"
#include "strevo/ring/ring.h"
#include "vexa/types/enums.h"

namespace quotarch::strevo::io_loop {

// A flag with a wake-up for the threads that pause on it: the shutdown flag, so that a shutdown
// does not wait out the ping pause or the reconnect delay, and the end of the I/O thread, which
// a stop waits for.
class ShutdownSignal {
 public:
  std::atomic<bool> flag{false};

  bool raised() const noexcept { return flag.load(std::memory_order_acquire); }
  // Raises the flag and wakes the pausing threads; returns the previous value.
  bool raise() {
    const bool was = flag.exchange(true, std::memory_order_acq_rel);
    {
      std::lock_guard l(mu_);
    }
    cv_.notify_all();
    return was;
  }
  // Sleeps `d` or until the flag is raised; true when it is raised. A pause too long for the
  // clock lasts until the flag rises.
  bool pause(std::chrono::nanoseconds d) {
    std::unique_lock l(mu_);
    return cv_.wait_until(l, common::deadline_from_now(d), [&] { return raised(); });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
};

// Why a stream ended when nobody asked it to: "strevo-io" records it once, before it returns, for
// a give-up under the reconnect policy, a refusal that is final, or the server ending the stream
// for good. A stop the owner asked for records nothing. The first record wins.
class EndCause {
 public:
  struct Value {
    vexa::types::enums::RemoveReason reason;
    // Reconnect attempts made since the connection was last good (0: none was made).
    std::uint32_t attempts = 0;
    // A sentence for the user, e.g. "max reconnect attempts reached (3 attempts, last reason
    // TimedOut)"; it names the reason and the attempts.
    std::string message;
    // The one text with which every operation and reader of the stream names the end.
    std::string ended() const { return "the stream ended: " + message; }
  };

  void record(Value v) {
    std::lock_guard l(mu_);
    if (!v_) v_ = std::move(v);
  }
  std::optional<Value> get() const {
    std::lock_guard l(mu_);
    return v_;
  }

 private:
  mutable std::mutex mu_;
  std::optional<Value> v_;
};

using ContractEntry = std::pair<protocol::SubscriptionKind, protocol::Contract>;
using FullEntry = std::pair<protocol::SubscriptionKind, vexa::types::enums::SecType>;

// A stored entry that the server refused, taken out of its list.
struct Refusal {
  std::variant<ContractEntry, FullEntry> entry;

  // The subscription the entry stood for.
  protocol::Subscription subscription() const {
    if (const auto* c = std::get_if<ContractEntry>(&entry)) {
      return protocol::Subscription::PerContract{c->second, c->first};
    }
    const auto& f = std::get<FullEntry>(entry);
    return protocol::Subscription::full(f.second, f.first == protocol::SubscriptionKind::Trade
                                                      ? protocol::FullStreamKind::Trades
                                                      : protocol::FullStreamKind::OpenInterest);
  }
};

// The reconnects an owner asks of "strevo-io" (a user's `reconnect`), each a command in the
// channel, so that it is ordered with the subscription frames queued before and after it. A
// request is served by the first re-login that succeeds after it was made (the loop's own
// reconnect under way serves it too): the new connection is logged in, every stored
// subscription is sent to it, and the server has answered each (or the read time-out has passed
// without every answer, or the connection was lost first); the entries it refused are the
// request's outcome. Every request still waiting is ended with the loop.
class ReconnectRequests {
 public:
  // A new request's number. A `callback` given takes over the delivery from the first event of
  // the connection that serves the request on (taken by `callback_for`).
  std::uint64_t ask(EventCallback callback = {}) {
    std::lock_guard l(mu_);
    const std::uint64_t n = ++asked_;
    pending_.store(!ended_, std::memory_order_release);
    if (callback) offered_.emplace_back(n, std::move(callback));
    return n;
  }
  // "strevo-io", as a login that serves every request up to `n` begins its connection: the
  // callback of the latest of them that gave one (none when none did).
  EventCallback callback_for(std::uint64_t n) {
    std::lock_guard l(mu_);
    EventCallback taken;
    while (!offered_.empty() && offered_.front().first <= n) {
      taken = std::move(offered_.front().second);
      offered_.pop_front();
    }
    return taken;
  }
  // Requests wait for their re-login: a subscription change made now goes to the next
  // connection, even while none is logged in.
  bool pending() const noexcept { return pending_.load(std::memory_order_acquire); }
  // "strevo-io": the requests an attempt that begins now serves if it logs in.
  std::uint64_t asked() const {
    std::lock_guard l(mu_);
    return asked_;
  }
  // "strevo-io": whether request `n` still waits for a re-login.
  bool waiting(std::uint64_t n) const {
    std::lock_guard l(mu_);
    return n > served_;
  }
  // "strevo-io": every request up to `n` is served, with the entries the server refused.
  void served(std::uint64_t n, std::vector<Refusal> refused = {}) {
    {
      std::lock_guard l(mu_);
      if (n > served_) {
        served_ = n;
        outcomes_.push_back({n, std::move(refused)});
        if (outcomes_.size() > kOutcomesKept) outcomes_.pop_front();
      }
      pending_.store(asked_ > served_ && !ended_, std::memory_order_release);
    }
    cv_.notify_all();
  }
  // "strevo-io" ends: no request is served from here on.
  void end() {
    {
      std::lock_guard l(mu_);
      ended_ = true;
      pending_.store(false, std::memory_order_release);
    }
    cv_.notify_all();
  }
  enum class Outcome { Served, Ended, Waiting };
  // Waits up to `d` for request `n`; once served, the entries refused on its connection go to
  // `refused` (when given).
  Outcome await(std::uint64_t n, std::chrono::nanoseconds d, std::vector<Refusal>* refused = nullptr) {
    std::unique_lock l(mu_);
    cv_.wait_until(l, common::deadline_from_now(d), [&] { return served_ >= n || ended_; });
    if (served_ < n) return ended_ ? Outcome::Ended : Outcome::Waiting;
    if (refused != nullptr) {
      // The first serving at or after `n` served it; one too old to be kept told no waiter.
      for (const auto& o : outcomes_) {
        if (o.upto < n) continue;
        *refused = o.refused;
        break;
      }
    }
    return Outcome::Served;
  }

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::uint64_t asked_ = 0;
  std::uint64_t served_ = 0;
  bool ended_ = false;
  std::atomic<bool> pending_{false};
  // The latest servings: the last request each served and what was refused on its connection.
  struct Served {
    std::uint64_t upto;
    std::vector<Refusal> refused;
  };
  static constexpr std::size_t kOutcomesKept = 16;
  std::deque<Served> outcomes_;
  // The callbacks of requests not served yet, in request order.
  std::deque<std::pair<std::uint64_t, EventCallback>> offered_;
};

struct EntryHash {
  static std::size_t mix(std::size_t h, std::size_t v) noexcept { return h ^ (v + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2)); }
  std::size_t operator()(const ContractEntry& e) const noexcept {
    const auto& c = e.second;
    std::size_t h = std::hash<std::string>{}(c.symbol);
    h = mix(h, static_cast<std::size_t>(e.first));
    h = mix(h, static_cast<std::size_t>(c.sec_type.code()));
    h = mix(h, c.expiration ? static_cast<std::size_t>(*c.expiration) + 1 : 0);
    h = mix(h, c.strike ? static_cast<std::size_t>(*c.strike) + 1 : 0);
    return mix(h, c.is_call ? static_cast<std::size_t>(*c.is_call) + 1 : 0);
  }
  std::size_t operator()(const FullEntry& e) const noexcept {
    return mix(static_cast<std::size_t>(e.first), static_cast<std::size_t>(e.second.code()));
  }
};

// A subscription list in the order of its entries, duplicates kept, with an index beside it:
// an open-addressed table, at most half full, probed from each entry's hash, with one slot per
// distinct entry, holding the last of the equal entries, which are linked in a ring in the
// order they were added (from the last to the first). Adding an entry and removing every entry
// equal to one take constant time on average, whatever the length and however many equal
// entries there are, for a few bytes an entry. A removal leaves holes in the list (and a mark in
// the table); the holes are squeezed out once they are half the list.
//
// Every change a client asks of the list (an add or a removal) takes the next change number
// under the same lock hold as the change itself, and the frame that carries the change to the
// server is queued in that hold too: a copy taken with `snapshot` holds every change numbered
// up to the number it returns, and none after. Each entry keeps the number of the add that made
// it (its stamp), so that the answer to the request that sent it can find it again, and only
// it: an entry removed since, or an equal one added later, is another stamp. Use under `mu`.
template <class T>
struct GuardedList {
  mutable std::mutex mu;

  // `stamp`: the number of the change that adds it (next_change(), drawn in this hold), or a
  // new one.
  void push_back(T entry, std::optional<std::uint64_t> stamp = std::nullopt) {
    if ((used_ + 1) * 2 > slots_.size()) rehash(groups_ + 1);
    const auto at = static_cast<std::uint32_t>(items_.size());
    items_.push_back(std::move(entry));
    stamps_.push_back(stamp ? *stamp : next_change());
    alive_.push_back(true);
    next_.push_back(at);
    link(at);
    ++live_;
  }
  // Removes every entry equal to `entry`; how many there were.
  std::size_t remove_all(const T& entry) {
    if (slots_.empty()) return 0;
    const std::size_t mask = slots_.size() - 1;
    for (std::size_t i = EntryHash{}(entry) & mask; slots_[i] != kEmpty; i = (i + 1) & mask) {
      const std::uint32_t last = slots_[i];
      if (last == kGone || !(items_[last] == entry)) continue;
      std::size_t n = 0;
      std::uint32_t at = last;
      do {
        alive_[at] = false;
        ++n;
        at = next_[at];
      } while (at != last);
      slots_[i] = kGone;
      --groups_;
      live_ -= n;
      if (live_ * 2 < items_.size()) squeeze();
      return n;
    }
    return 0;
  }
  // Removes the one entry added with `stamp`, if it is still listed; the entry removed.
  std::optional<T> remove_stamped(std::uint64_t stamp) {
    const auto it = std::lower_bound(stamps_.begin(), stamps_.end(), stamp);
    if (it == stamps_.end() || *it != stamp) return std::nullopt;
    const auto at = static_cast<std::uint32_t>(it - stamps_.begin());
    if (!alive_[at]) return std::nullopt;
    const std::size_t mask = slots_.size() - 1;
    std::size_t i = EntryHash{}(items_[at]) & mask;
    while (slots_[i] == kGone || !(items_[slots_[i]] == items_[at])) i = (i + 1) & mask;
    if (next_[at] == at) {  // the only one of its equals
      slots_[i] = kGone;
      --groups_;
    } else {
      std::uint32_t before = at;
      while (next_[before] != at) before = next_[before];
      next_[before] = next_[at];
      if (slots_[i] == at) slots_[i] = before;
    }
    alive_[at] = false;
    --live_;
    std::optional<T> out(items_[at]);
    if (live_ * 2 < items_.size()) squeeze();
    return out;
  }
  // Empties the list and gives its memory back.
  void clear() {
    items_ = {};
    stamps_ = {};
    alive_ = {};
    next_ = {};
    slots_ = {};
    used_ = 0;
    groups_ = 0;
    live_ = 0;
  }
  std::size_t size() const noexcept { return live_; }
  // The number of the next change (see above).
  std::uint64_t next_change() noexcept { return ++changes_; }

  // The entries in order, under the lock.
  std::vector<T> copy() const { return snapshot().entries; }
  // The entries in order with their stamps, and the number of the last change they hold.
  struct Snapshot {
    std::vector<T> entries;
    std::vector<std::uint64_t> stamps;
    std::uint64_t upto = 0;
  };
  // A Snapshot, under the lock.
  Snapshot snapshot() const {
    std::lock_guard l(mu);
    Snapshot out;
    out.entries.reserve(live_);
    out.stamps.reserve(live_);
    for (std::size_t i = 0; i < items_.size(); ++i) {
      if (!alive_[i]) continue;
      out.entries.push_back(items_[i]);
      out.stamps.push_back(stamps_[i]);
    }
    out.upto = changes_;
    return out;
  }

 private:
  static constexpr std::uint32_t kEmpty = 0xffffffffU;
  static constexpr std::uint32_t kGone = 0xfffffffeU;

  // Links the entry at `at` (a ring of its own) in after the last of its equals, in its slot,
  // or gives it a slot of its own.
  void link(std::uint32_t at) {
    const std::size_t mask = slots_.size() - 1;
    std::size_t i = EntryHash{}(items_[at]) & mask;
    for (; slots_[i] != kEmpty; i = (i + 1) & mask) {
      const std::uint32_t last = slots_[i];
      if (last != kGone && items_[last] == items_[at]) {
        next_[at] = next_[last];  // the first
        next_[last] = at;
        slots_[i] = at;
        return;
      }
    }
    slots_[i] = at;
    ++used_;
    ++groups_;
  }
  // A table with room for `n` distinct entries at half load, holding the live ones and no marks.
  void rehash(std::size_t n) {
    std::size_t size = 16;
    while (size < 2 * n) size *= 2;
    slots_.assign(size, kEmpty);
    used_ = 0;
    groups_ = 0;
    for (std::size_t i = 0; i < items_.size(); ++i) {
      if (!alive_[i]) continue;
      next_[i] = static_cast<std::uint32_t>(i);
      link(static_cast<std::uint32_t>(i));
    }
  }
  void squeeze() {
    std::vector<T> kept;
    std::vector<std::uint64_t> kept_stamps;
    kept.reserve(live_);
    kept_stamps.reserve(live_);
    for (std::size_t i = 0; i < items_.size(); ++i) {
      if (!alive_[i]) continue;
      kept.push_back(std::move(items_[i]));
      kept_stamps.push_back(stamps_[i]);
    }
    items_ = std::move(kept);
    stamps_ = std::move(kept_stamps);
    alive_.assign(items_.size(), true);
    next_.resize(items_.size());
    rehash(groups_);
  }

  std::vector<T> items_;
  std::vector<std::uint64_t> stamps_;  // rising
  std::vector<bool> alive_;
  std::vector<std::uint32_t> next_;   // the next equal entry; from the last, the first
  std::vector<std::uint32_t> slots_;  // the last of equal entries, kEmpty or kGone
  std::size_t used_ = 0;              // slots not kEmpty
  std::size_t groups_ = 0;            // slots holding entries
  std::size_t live_ = 0;
  std::uint64_t changes_ = 0;
};

struct SharedState {
  // Raised by the client's owner; the I/O loop and the ping thread end on it. The I/O loop
  // also raises it itself when the server ends the stream for good.
  ShutdownSignal shutdown;
  // Raised only by a stop the owner asked for (`shutdown`, the destructor): a Block queue
  // gives up waiting for room then, and not when the server ended the stream.
  std::atomic<bool> stop_requested{false};
  // Raised once "strevo-io" has closed its socket, before it waits for the consumer's backlog:
  // from here on the server sees the connection gone, and a new login of the account is free.
  ShutdownSignal socket_closed;
  // Raised once "strevo-io" has returned.
  ShutdownSignal io_ended;
  // The sockets of "strevo-io", for a stop that the peer holds up.
  std::shared_ptr<connection::SocketCutoff> cutoff = std::make_shared<connection::SocketCutoff>();
  std::atomic<bool> authenticated{true};
  std::atomic<std::uint64_t> next_req_id{0};
  GuardedList<ContractEntry> contract_subscriptions;
  GuardedList<FullEntry> full_subscriptions;
  std::atomic<std::uint64_t> dropped_events{0};
  std::atomic<std::uint64_t> callback_panics{0};
  ring::ThreadIdCell consumer_thread_id;
  // Raised by the last of the I/O and ping threads as it ends (`threads_running` counts them
  // down), so that it rises also for threads nobody joins.
  std::atomic<bool> drained{false};
  std::atomic<int> threads_running{0};
  void thread_ended() noexcept {
    if (threads_running.fetch_sub(1, std::memory_order_acq_rel) == 1) drained.store(true, std::memory_order_release);
  }
  // Set before `io_ended` is raised when the loop ended on its own.
  EndCause end_cause;
  ReconnectRequests reconnects;
  // Where the callbacks of served reconnects take over the delivery.
  ring::CallbackSwitches callback_switches;
};

}  // namespace quotarch::strevo::io_loop
