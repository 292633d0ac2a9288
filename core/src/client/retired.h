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
  // empty for a caller that never asks `on_retired_thread`.
  void add(Flag drained, Closed socket_closed = nullptr, ThreadCell consumer = nullptr,
           std::thread::id io = {});
  // Waits (polling every millisecond, without the lock) until every retired connection has
  // drained or `timeout` has passed; true when all have drained. The list is pruned before the
  // deadline is looked at, so a zero timeout still says true when nothing is left running.
  bool await_drain(std::chrono::nanoseconds timeout);
  // Whether the calling thread is the consumer or I/O thread of a retired connection that has
  // not drained: such a thread must never wait for a drain (its own comes after it returns).
  bool on_retired_thread();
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

// Lets go of `handle` on a thread of its own: the last release of a stopped streaming connection
// joins its threads, and its consumer may still be working through a backlog. The caller does
// not wait for that (await_drain bounds the wait); when no thread can be started it lets go here.
void release_detached(std::shared_ptr<const void> handle) noexcept;

}  // namespace quotarch::client
