#pragma once

// The command channel into the I/O thread: unbounded, any number of senders, one receiver that
// takes without waiting. It is off the tick path, so a mutex and a deque serve. Once every
// sender is gone the receiver sees it disconnected; once the receiver is gone a send fails.

#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <variant>
#include <vector>

namespace quotarch::strevo::io_loop {

namespace command {
// The subscription list a frame changes, if any.
enum class List : std::uint8_t { None, Contracts, FullStreams };
// Write one frame with this code and payload. A subscribe or unsubscribe names its list and the
// number of its change there (shared.h): a re-subscription from a copy of the list that holds
// the change has told the server already, and the frame is dropped.
// A subscribe also carries its request id, for the answer to find the entry it added (the one
// stamped with `change`).
struct WriteFrame {
  std::uint8_t code;
  std::vector<std::uint8_t> payload;
  List list = List::None;
  std::uint64_t change = 0;
  std::int32_t req_id = 0;
};
// Write STOP and end the I/O loop.
struct Shutdown {};
// Leave the connection and log in again, as after a lost one: the owner's request number `n`
// (shared.h, `ReconnectRequests`).
struct Reconnect {
  std::uint64_t request = 0;
};
}  // namespace command

using IoCommand = std::variant<command::WriteFrame, command::Shutdown, command::Reconnect>;

namespace detail {
struct ChannelState {
  std::mutex mu;
  std::deque<IoCommand> queue;
  std::size_t senders = 0;
  bool receiver_alive = true;
  // Raised (under `mu`) by every send and by the last sender's leaving, lowered once the
  // receiver has found the queue empty: while it is down the receiver takes no lock.
  std::atomic<bool> pending{false};
};
}  // namespace detail

class CommandSender {
 public:
  CommandSender() = default;
  explicit CommandSender(std::shared_ptr<detail::ChannelState> s) : s_(std::move(s)) { attach(); }
  CommandSender(const CommandSender& o) : s_(o.s_) { attach(); }
  CommandSender(CommandSender&& o) noexcept : s_(std::move(o.s_)) {}
  CommandSender& operator=(CommandSender o) noexcept {
    std::swap(s_, o.s_);
    return *this;
  }
  ~CommandSender() { reset(); }

  // False (the command discarded) when the receiver is gone or this sender was reset.
  bool send(IoCommand cmd) {
    if (!s_) return false;
    std::lock_guard l(s_->mu);
    if (!s_->receiver_alive) return false;
    s_->queue.push_back(std::move(cmd));
    s_->pending.store(true, std::memory_order_release);
    return true;
  }
  void reset() noexcept {
    if (!s_) return;
    {
      std::lock_guard l(s_->mu);
      if (--s_->senders == 0) s_->pending.store(true, std::memory_order_release);
    }
    s_.reset();
  }

 private:
  void attach() {
    if (!s_) return;
    std::lock_guard l(s_->mu);
    ++s_->senders;
  }
  std::shared_ptr<detail::ChannelState> s_;
};

class CommandReceiver {
 public:
  enum class Status { Got, Empty, Disconnected };

  explicit CommandReceiver(std::shared_ptr<detail::ChannelState> s) : s_(std::move(s)) {}
  CommandReceiver(CommandReceiver&&) noexcept = default;
  CommandReceiver& operator=(CommandReceiver&&) noexcept = default;
  ~CommandReceiver() {
    if (!s_) return;
    std::lock_guard l(s_->mu);
    s_->receiver_alive = false;
    s_->queue.clear();
  }

  // A command, or why there is none: empty for now, or no sender left (and nothing queued).
  Status try_recv(IoCommand& out) {
    if (!s_->pending.load(std::memory_order_acquire)) return Status::Empty;
    std::lock_guard l(s_->mu);
    if (!s_->queue.empty()) {
      out = std::move(s_->queue.front());
      s_->queue.pop_front();
      return Status::Got;
    }
    if (s_->senders == 0) return Status::Disconnected;
    s_->pending.store(false, std::memory_order_relaxed);
    return Status::Empty;
  }

 private:
  std::shared_ptr<detail::ChannelState> s_;
};

// A new channel: its first sender and its receiver.
inline std::pair<CommandSender, CommandReceiver> command_channel() {
  auto s = std::make_shared<detail::ChannelState>();
  return {CommandSender(s), CommandReceiver(s)};
}

}  // namespace quotarch::strevo::io_loop
