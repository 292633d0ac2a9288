#pragma once

// Re-opening a channel's connection in the background, in place: the channel, its place in the
// pool and its in-flight count stay; only its send handle and connection driver are replaced.
// Whoever first notices a lost connection triggers it (a call, or a reader through its
// ReconnectHandle); at most one reconnect task runs per channel. The schedule and the attempt
// loop are in grpc/reconnect_policy.h.

#include <asio/awaitable.hpp>
#include <chrono>
#include <memory>
#include <optional>
#include <utility>

#include "config/duration.h"
#include "grpc/connection.h"

namespace quotarch::grpc::channel {
class Channel;
}

namespace quotarch::grpc::reconnect {

// A weak reference to a channel, held by a response reader so that it can ask for a reconnect
// without keeping the channel alive, with the send handle of the connection the reader's stream
// runs on.
class ReconnectHandle {
 public:
  ReconnectHandle(std::weak_ptr<channel::Channel> channel, connection::SendRequest on) noexcept
      : channel_(std::move(channel)), on_(std::move(on)) {}

  // Triggers the channel's reconnect if the channel still exists and the reader's connection is
  // still its current one; never blocks.
  void trigger() const;

 private:
  std::weak_ptr<channel::Channel> channel_;
  connection::SendRequest on_;
};

// Starts the reconnect task of `ch` unless one runs already, `ch` has no weak self-reference
// (it was never placed in a pool), it is being destroyed or it is retired (its owner let go of
// it). Never blocks, never fails.
// Channel::trigger_reconnect lands here.
void trigger_reconnect(channel::Channel& ch);

// The body of the reconnect task: up to 8 attempts to open the channel's target again (TCP,
// TLS when the target has a configuration, HTTP/2 up to the server's SETTINGS), each bounded by
// the target's connect timeout; the first that succeeds is installed as the channel's session.
// The task holds `ch` until it ends; `reconnecting` is false again when it returns or is
// cancelled. Aborting it (Channel::stop_reconnect, Channel::retire) ends it at once, in an
// attempt or a delay, with nothing more logged.
asio::awaitable<void> run_reconnect(std::shared_ptr<channel::Channel> ch);

// The bound on one attempt: the connect timeout rounded up to whole milliseconds, saturating;
// none for a zero timeout.
std::optional<std::chrono::milliseconds> attempt_bound(const config::Duration& timeout) noexcept;

}  // namespace quotarch::grpc::reconnect
