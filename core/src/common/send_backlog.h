#pragma once

// What a TLS library wrote to a non-blocking socket that the socket has not taken yet. A BIO
// that writes through it never reports a failed or partial write, so the library never holds a
// record it began: a read of the library may then write (the answer to a peer's KeyUpdate) while
// a write of ours waits for room, where a record held by the library would refuse the read's. The
// bytes leave in the order they were written; the backlog is at most one write of the library's
// (its owner writes no more while bytes wait) plus what its reads wrote meanwhile.
//
// The bytes wait in a ring that grows as far as kLimit and no further, and is given back once it
// empties: its memory, not only its unsent bytes, stays within the limit however long bytes keep
// waiting. A peer that asks for answers it does not read would pass it: that, or a send the
// socket refused, is the backlog's failure from then on. Its owner reports it; a read of the
// library goes on meanwhile, so that what has come is still delivered.

#include <cstddef>
#include <memory>
#include <system_error>

namespace quotarch::common {

class SendBacklog {
 public:
  static constexpr std::size_t kLimit = 1u << 20;

  // Writes `data` behind what waits, sending what the socket takes now (with `flags` besides
  // MSG_NOSIGNAL and MSG_DONTWAIT) and keeping the rest. Once the backlog has failed, or when
  // keeping the rest would pass kLimit, its bytes are dropped and `failure()` says why.
  void write(int fd, const void* data, std::size_t len, int flags = 0);
  // Sends what waits, as much as the socket takes now (bytes may still wait): the failure.
  std::error_code flush(int fd, int flags = 0);
  // The first send the socket refused, or `peer_stopped_reading()`; nothing goes after it.
  const std::error_code& failure() const noexcept { return failure_; }
  // The failure, when it is the peer's that let the backlog fill (peer_stopped_reading()).
  std::error_code stopped_reading() const;
  bool empty() const noexcept { return size_ == 0; }
  std::size_t size() const noexcept { return size_; }
  // The memory the backlog holds for its bytes.
  std::size_t capacity() const noexcept { return capacity_; }
  // Every byte the socket took.
  std::size_t sent() const noexcept { return sent_; }

 private:
  void keep(const unsigned char* from, std::size_t len);
  void fail(std::error_code ec);

  std::unique_ptr<unsigned char[]> ring_;
  std::size_t capacity_ = 0;
  std::size_t head_ = 0;  // the first unsent byte
  std::size_t size_ = 0;
  std::size_t sent_ = 0;
  std::error_code failure_;
};

// The failure of a backlog that the peer lets fill up to its limit: the peer stopped reading.
std::error_code peer_stopped_reading();

}  // namespace quotarch::common
