#pragma once

// Re-opening a channel's connection in the background, in place: the channel, its place in the
// pool and its in-flight count stay; only its send handle and connection driver are replaced.
// Whoever first notices a lost connection triggers it (a call, or a reader through its
// ReconnectHandle); at most one reconnect task runs per channel.

#include <memory>
#include <utility>

namespace quotarch::grpc::channel {
class Channel;
}

namespace quotarch::grpc::reconnect {

// A weak reference to a channel, held by a response reader so that it can ask for a reconnect
// without keeping the channel alive.
class ReconnectHandle {
 public:
  explicit ReconnectHandle(std::weak_ptr<channel::Channel> channel) noexcept
      : channel_(std::move(channel)) {}

  // Triggers the channel's reconnect if the channel still exists; never blocks.
  void trigger() const;

 private:
  std::weak_ptr<channel::Channel> channel_;
};

// Starts the reconnect task of `ch` unless one runs already or `ch` has no weak self-reference.
// Never blocks, never fails. Channel::trigger_reconnect lands here.
void trigger_reconnect(channel::Channel& ch);

}  // namespace quotarch::grpc::reconnect
