#pragma once

// The state a streaming client shares with its I/O, ping and consumer threads. Flags and
// counters are atomics; each subscription list has its own lock.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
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

template <class T>
struct GuardedList {
  mutable std::mutex mu;
  std::vector<T> items;

  std::vector<T> copy() const {
    std::lock_guard l(mu);
    return items;
  }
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
  std::atomic<bool> drained{false};
  // Set before `io_ended` is raised when the loop ended on its own.
  EndCause end_cause;
};

}  // namespace quotarch::strevo::io_loop
