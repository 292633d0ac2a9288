#pragma once

// The frames "strevo-io" has taken from the command channel (or built for a re-subscription)
// and not yet handed to the socket, in the order queued. They go out as the socket takes them,
// one TLS record of whole frames (at most 16384 bytes) at a time, and never with a wait: the
// loop writes after each frame it reads, and a read that waits for input writes whenever the
// socket can take bytes. So replies are read while a burst of requests goes out, and a server
// that answers each request before it reads the next one can never stall both directions.
// Bytes the socket took wait on in its own queue until the peer acknowledges them: the outbox
// counts them too when it says how long the bytes on their way have made no progress.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "error/error.h"
#include "strevo/connection/connection.h"
#include "strevo/framing/io.h"

namespace quotarch::strevo::io_loop {

class Outbox final : public connection::PendingWrites {
 public:
  // The record size: a run of whole frames up to this many bytes is one write.
  static constexpr std::size_t kRecord = 16384;

  // Frames from here on go to `stream` (nullptr: nowhere); whatever was queued is dropped.
  // Returns the number of frames dropped.
  std::uint64_t bind(connection::TlsStream* stream);

  // Appends one frame; the payload is at most 255 bytes.
  void push(std::uint8_t code, std::span<const std::uint8_t> payload);

  // Writes what the socket takes now. False once a write failed: the error is in `failure()`
  // and nothing is written any more until the next `bind`.
  bool write();

  std::size_t bytes() const noexcept { return buf_.size() - head_; }
  // Frames not completely written.
  std::uint64_t frames() const noexcept { return frames_; }
  // Frames completely written since the last bind.
  std::uint64_t written() const noexcept { return written_; }
  // When the bytes waiting last moved: the last write that made progress, or the push that
  // found the outbox empty.
  framing::MonoClock::time_point since() const noexcept { return since_; }
  const std::optional<Error>& failure() const noexcept { return failure_; }

  // How long, at `now`, the bytes on their way to the peer have waited without one of them
  // moving on: while the socket's own queue holds bytes, since the peer last acknowledged one
  // (or since the queue was seen holding any); otherwise since `since()`, while bytes wait
  // here. Zero when none wait. It asks the socket: call it at most about once a tick.
  framing::MonoClock::duration stalled_for(framing::MonoClock::time_point now);
  // The bytes the socket's own queue held when `stalled_for` last asked.
  std::uint64_t socket_bytes() const noexcept { return socket_bytes_; }

  bool wants_write() const override { return stream_ != nullptr && !failure_ && bytes() > 0; }
  void on_writable() override { (void)write(); }

 private:
  // The bytes of the next write: whole frames from the first unwritten one, at most kRecord
  // (or the one frame), and never fewer than a record the TLS library holds.
  std::size_t next_write() const noexcept;
  void consumed(std::size_t n) noexcept;

  connection::TlsStream* stream_ = nullptr;
  std::vector<std::uint8_t> buf_;
  std::size_t head_ = 0;    // first byte not written
  std::size_t cursor_ = 0;  // start of the first frame not completely written
  std::size_t held_ = 0;    // length of a write the socket took nothing of, to be repeated
  std::uint64_t frames_ = 0;
  std::uint64_t written_ = 0;
  framing::MonoClock::time_point since_{};
  std::optional<Error> failure_;
  // The socket's queue as last seen: its bytes, the peer's count of acknowledged bytes, and
  // since when that count has not moved (none while the queue was empty).
  std::uint64_t socket_bytes_ = 0;
  std::uint64_t acked_ = 0;
  std::optional<framing::MonoClock::time_point> acked_at_;
};

}  // namespace quotarch::strevo::io_loop
