#pragma once

// What a TLS library wrote to a non-blocking socket that the socket has not taken yet. A BIO
// that writes through it never reports a partial write, so the library never holds a record it
// began: a read of the library may then write (the answer to a peer's KeyUpdate) while a write
// of ours waits for room, where a record held by the library would refuse the read's. The bytes
// leave in the order they were written; the backlog is at most one write of the library's (its
// owner writes no more while bytes wait) plus what its reads wrote meanwhile, and never more than
// kLimit: a peer that asks for answers it does not read fails the write that passes it.

#include <sys/types.h>

#include <cstddef>
#include <vector>

namespace quotarch::common {

class SendBacklog {
 public:
  static constexpr std::size_t kLimit = 1u << 20;

  // Writes `data` behind what waits, sending what the socket takes now (with `flags` besides
  // MSG_NOSIGNAL and MSG_DONTWAIT) and keeping the rest. `len`, or -1 with errno set when the
  // socket failed or the backlog would pass kLimit (ENOBUFS); nothing of `data` is kept then.
  ssize_t write(int fd, const void* data, std::size_t len, int flags = 0);
  // Sends what waits, as much as the socket takes now: 0 (bytes may still wait), or the errno
  // of a send that failed.
  int flush(int fd, int flags = 0);
  bool empty() const noexcept { return begin_ == bytes_.size(); }
  std::size_t size() const noexcept { return bytes_.size() - begin_; }
  // Every byte the socket took.
  std::size_t sent() const noexcept { return sent_; }

 private:
  std::vector<unsigned char> bytes_;
  std::size_t begin_ = 0;
  std::size_t sent_ = 0;
};

}  // namespace quotarch::common
