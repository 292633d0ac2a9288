#pragma once

// The write end of a self-pipe that an asynchronous reader watches. The consumer thread signals
// after a push; the reader rearms before it drains the queue, so at most one byte is in flight
// per drain cycle. The descriptor is closed when the last holder lets the WakeFd go.

#include <atomic>

namespace quotarch::strevo::wake {

class WakeFd {
 public:
  // Takes ownership of `fd`; negative means no descriptor.
  explicit WakeFd(int fd) noexcept : fd_(fd) {}
  ~WakeFd();
  WakeFd(const WakeFd&) = delete;
  WakeFd& operator=(const WakeFd&) = delete;

  // Writes one byte unless a wake-up is already pending. A full pipe or a gone reader is
  // ignored; a write to a closed pipe never raises SIGPIPE.
  void signal() noexcept;
  // Writes one byte whether or not a wake-up is pending: the consumer's last act, so that a
  // reader that rearmed just before the end still wakes and sees the stream finished.
  void signal_end() noexcept;
  // Lets the next signal write again.
  void rearm() noexcept { pending_.store(false, std::memory_order_release); }

  int fd() const noexcept { return fd_; }
  bool pending() const noexcept { return pending_.load(std::memory_order_acquire); }

 private:
  void write_byte() noexcept;

  int fd_;
  std::atomic<bool> pending_{false};
};

// Closes `fd` when it is not negative (the failure paths of a connect that took a descriptor).
void close_fd(int fd) noexcept;

// Blocks SIGPIPE for the calling thread (the consumer thread calls it once at start).
void block_sigpipe_on_this_thread() noexcept;

}  // namespace quotarch::strevo::wake
