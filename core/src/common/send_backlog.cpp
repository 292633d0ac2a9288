#include "common/send_backlog.h"

#include <sys/socket.h>

#include <cerrno>

namespace quotarch::common {

namespace {

// What the socket takes now of `len` bytes: their count (0 when it is full), or -1 with errno.
ssize_t send_now(int fd, const void* data, std::size_t len, int flags) {
  for (;;) {
    const ssize_t n = ::send(fd, data, len, flags | MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n >= 0) return n;
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return 0;
    return -1;
  }
}

}  // namespace

ssize_t SendBacklog::write(int fd, const void* data, std::size_t len, int flags) {
  const auto* from = static_cast<const unsigned char*>(data);
  std::size_t took = 0;
  if (empty()) {
    const ssize_t n = send_now(fd, data, len, flags);
    if (n < 0) return -1;
    took = static_cast<std::size_t>(n);
    sent_ += took;
    if (took == len) return static_cast<ssize_t>(len);
    bytes_.clear();
    begin_ = 0;
  } else if (size() + len > kLimit) {
    errno = ENOBUFS;
    return -1;
  }
  bytes_.insert(bytes_.end(), from + took, from + len);
  return static_cast<ssize_t>(len);
}

int SendBacklog::flush(int fd, int flags) {
  while (!empty()) {
    const ssize_t n = send_now(fd, bytes_.data() + begin_, size(), flags);
    if (n < 0) return errno;
    if (n == 0) return 0;
    begin_ += static_cast<std::size_t>(n);
    sent_ += static_cast<std::size_t>(n);
  }
  // Emptied: the next partial write starts at the front again; a large backlog's memory goes.
  if (bytes_.capacity() > (64u << 10)) {
    std::vector<unsigned char>().swap(bytes_);
  } else {
    bytes_.clear();
  }
  begin_ = 0;
  return 0;
}

}  // namespace quotarch::common
