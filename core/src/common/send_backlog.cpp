#include "common/send_backlog.h"

#include <sys/socket.h>
#include <sys/types.h>
#include <sys/uio.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>

namespace quotarch::common {

namespace {

// A ring this large or smaller is kept for the next bytes when it empties; a larger one goes.
constexpr std::size_t kKept = 64u << 10;
constexpr std::size_t kSmallest = 4u << 10;

// What the socket takes now of the `count` pieces: their bytes (0 when it is full), or -1 with
// errno.
ssize_t send_now(int fd, iovec* pieces, std::size_t count, int flags) {
  msghdr msg{};
  msg.msg_iov = pieces;
  msg.msg_iovlen = count;
  for (;;) {
    const ssize_t n = ::sendmsg(fd, &msg, flags | MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n >= 0) return n;
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return 0;
    return -1;
  }
}

class StoppedReading final : public std::error_category {
 public:
  const char* name() const noexcept override { return "send backlog"; }
  std::string message(int) const override {
    return "the server stopped reading: " + std::to_string(SendBacklog::kLimit >> 20) +
           " MiB of TLS records sent to it wait unsent";
  }
};

// Made when the library is loaded: a function's static is made under a guard that a fork does
// not reset, so a child forked while another thread made it would wait for it for ever.
constinit const StoppedReading g_stopped_reading;

}  // namespace

std::error_code peer_stopped_reading() { return {1, g_stopped_reading}; }

std::error_code SendBacklog::stopped_reading() const {
  return failure_ == peer_stopped_reading() ? failure_ : std::error_code{};
}

void SendBacklog::fail(std::error_code ec) {
  failure_ = ec;
  // Nothing goes after a failure: what waits is dropped with its memory.
  ring_.reset();
  capacity_ = head_ = size_ = 0;
}

void SendBacklog::write(int fd, const void* data, std::size_t len, int flags) {
  if (failure_) return;
  const auto* from = static_cast<const unsigned char*>(data);
  std::size_t took = 0;
  if (empty()) {
    iovec piece{const_cast<unsigned char*>(from), len};
    const ssize_t n = send_now(fd, &piece, 1, flags);
    if (n < 0) return fail({errno, std::system_category()});
    took = static_cast<std::size_t>(n);
    sent_ += took;
    if (took == len) return;
  }
  if (size_ + (len - took) > kLimit) return fail(peer_stopped_reading());
  keep(from + took, len - took);
}

void SendBacklog::keep(const unsigned char* from, std::size_t len) {
  if (size_ + len > capacity_) {
    // Grown by doubling, never past the limit; the waiting bytes move to the front.
    const std::size_t grown = std::min(kLimit, std::max({size_ + len, capacity_ * 2, kSmallest}));
    auto ring = std::make_unique_for_overwrite<unsigned char[]>(grown);
    const std::size_t first = std::min(size_, capacity_ - head_);
    if (first > 0) std::memcpy(ring.get(), ring_.get() + head_, first);
    if (size_ > first) std::memcpy(ring.get() + first, ring_.get(), size_ - first);
    ring_ = std::move(ring);
    capacity_ = grown;
    head_ = 0;
  }
  std::size_t tail = head_ + size_;
  if (tail >= capacity_) tail -= capacity_;
  const std::size_t first = std::min(len, capacity_ - tail);
  std::memcpy(ring_.get() + tail, from, first);
  if (len > first) std::memcpy(ring_.get(), from + first, len - first);
  size_ += len;
}

std::error_code SendBacklog::flush(int fd, int flags) {
  while (!empty()) {
    const std::size_t first = std::min(size_, capacity_ - head_);
    iovec pieces[2] = {{ring_.get() + head_, first}, {ring_.get(), size_ - first}};
    const ssize_t n = send_now(fd, pieces, size_ > first ? 2 : 1, flags);
    if (n < 0) {
      fail({errno, std::system_category()});
      break;
    }
    if (n == 0) return failure_;
    const auto took = static_cast<std::size_t>(n);
    head_ += took;
    if (head_ >= capacity_) head_ -= capacity_;
    size_ -= took;
    sent_ += took;
  }
  if (empty()) {
    // Emptied: the next bytes start at the front again; a large ring's memory goes.
    head_ = 0;
    if (capacity_ > kKept) {
      ring_.reset();
      capacity_ = 0;
    }
  }
  return failure_;
}

}  // namespace quotarch::common
