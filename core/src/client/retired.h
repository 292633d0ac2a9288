#pragma once

// The streaming connections that were stopped but whose threads may still run: one `drained`
// flag per connection, raised once its I/O and ping threads have been joined, and the signal
// raised once its socket is closed. Entries leave only in `await_drain`.

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <vector>

#include "strevo/io_loop/shared.h"

namespace quotarch::client {

class RetiredList {
 public:
  using Flag = std::shared_ptr<const std::atomic<bool>>;
  using Closed = std::shared_ptr<strevo::io_loop::ShutdownSignal>;

  // `socket_closed` may be empty: a connection whose stop waited for its socket itself.
  void add(Flag drained, Closed socket_closed = nullptr);
  // Waits (polling every millisecond, without the lock) until every retired connection has
  // drained or `timeout` has passed; true when all have drained. The list is pruned before the
  // deadline is looked at, so a zero timeout still says true when nothing is left running.
  bool await_drain(std::chrono::nanoseconds timeout);
  // Waits until every retired connection's socket is closed or `timeout` has passed; true when
  // all are. Prunes nothing.
  bool await_closed(std::chrono::nanoseconds timeout);

 private:
  struct Entry {
    Flag drained;
    Closed socket_closed;
  };
  std::mutex mu_;
  std::vector<Entry> entries_;
};

// Lets go of `handle` on a thread of its own: the last release of a stopped streaming connection
// joins its threads, and its consumer may still be working through a backlog. The caller does
// not wait for that (await_drain bounds the wait); when no thread can be started it lets go here.
void release_detached(std::shared_ptr<const void> handle) noexcept;

}  // namespace quotarch::client
