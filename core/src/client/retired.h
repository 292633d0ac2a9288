#pragma once

// The streaming connections that were stopped but whose threads may still run: one `drained`
// flag per connection, raised once its I/O and ping threads have ended (the consumer's with
// them), and the signal raised once its socket is closed. An entry holds its connection's shared
// state: it leaves, and the state with it, at the first `add`, `prune` or `await_drain` after
// its threads have ended.

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <vector>

#include "strevo/connection/connection.h"
#include "strevo/io_loop/shared.h"

namespace quotarch::client {

class RetiredList {
 public:
  using Flag = std::shared_ptr<const std::atomic<bool>>;
  using Closed = std::shared_ptr<strevo::io_loop::ShutdownSignal>;

  // `socket_closed` may be empty: a connection whose stop waited for its socket itself.
  void add(Flag drained, Closed socket_closed = nullptr);
  // Drops the entries whose threads have ended, without waiting; true when none is left.
  bool prune();
  // Waits (polling every millisecond, without the lock) until every retired connection has
  // drained or `timeout` has passed; true when all have drained. The list is pruned before the
  // deadline is looked at, so a zero timeout still says true when nothing is left running.
  bool await_drain(std::chrono::nanoseconds timeout);
  // Waits until every retired connection's socket is closed, `timeout` has passed, or `abort`
  // (when given) is cut; true when all are closed. Prunes nothing.
  bool await_closed(std::chrono::nanoseconds timeout, const strevo::connection::SocketCutoff* abort = nullptr);

 private:
  struct Entry {
    Flag drained;
    Closed socket_closed;
  };
  std::mutex mu_;
  std::vector<Entry> entries_;
};

}  // namespace quotarch::client
