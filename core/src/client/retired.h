#pragma once

// The streaming connections that were stopped but whose threads may still run: one `drained`
// flag per connection, raised once its I/O and ping threads have been joined (the consumer's
// with them), the signal raised once its socket is closed, and the ids of its consumer and I/O
// threads. Entries leave only in `await_drain`.

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "strevo/connection/connection.h"
#include "strevo/io_loop/shared.h"
#include "strevo/ring/ring.h"

namespace quotarch::client {

class RetiredList {
 public:
  using Flag = std::shared_ptr<const std::atomic<bool>>;
  using Closed = std::shared_ptr<strevo::io_loop::ShutdownSignal>;
  using ThreadCell = std::shared_ptr<const strevo::ring::ThreadIdCell>;

  // `socket_closed` may be empty: a connection whose stop waited for its socket itself.
  // `consumer` (its id set once the consumer runs) and `io` name the connection's threads;
  // empty for a caller that never waits for the others only.
  void add(Flag drained, Closed socket_closed = nullptr, ThreadCell consumer = nullptr,
           std::thread::id io = {});
  // Waits (polling every millisecond, without the lock) until every retired connection has
  // drained or `timeout` has passed; true when all have drained. The list is pruned before the
  // deadline is looked at, so a zero timeout still says true when nothing is left running.
  // With `others_only` the connections whose consumer or I/O thread is the caller are not
  // waited for (their drain comes only after the caller returns).
  bool await_drain(std::chrono::nanoseconds timeout, bool others_only = false);
  // Waits until every retired connection's socket is closed, `timeout` has passed, or `abort`
  // (when given) is cut; true when all are closed. Prunes nothing.
  bool await_closed(std::chrono::nanoseconds timeout, const strevo::connection::SocketCutoff* abort = nullptr);

 private:
  struct Entry {
    Flag drained;
    Closed socket_closed;
    ThreadCell consumer;
    std::thread::id io;
  };
  std::mutex mu_;
  std::vector<Entry> entries_;
};

}  // namespace quotarch::client
