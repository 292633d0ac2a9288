/*
 * Queues encoded frames back to back in one buffer and hands them to the TLS stream in batches.
 * One offset follows the bytes the stream took, a second stays at the start of the frame they
 * ended in, so a partial write resumes mid-frame and frame lengths stay readable. A failed write
 * is sticky until the next bind.
 */
#include "strevo/io_loop/outbox.h"

#include <algorithm>

#include "strevo/framing/framing.h"

namespace quotarch::strevo::io_loop {

std::uint64_t Outbox::bind(connection::TlsStream* stream) {
  const std::uint64_t dropped = frames_;
  stream_ = stream;
  buf_.clear();
  head_ = cursor_ = held_ = 0;
  frames_ = written_ = 0;
  failure_.reset();
  socket_bytes_ = 0;
  acked_at_.reset();
  return dropped;
}

framing::MonoClock::duration Outbox::stalled_for(framing::MonoClock::time_point now) {
  const auto queue = stream_ != nullptr ? stream_->send_queue() : std::nullopt;
  socket_bytes_ = queue ? queue->unacked : 0;
  if (socket_bytes_ > 0) {
    // The clock restarts when the queue is first seen holding bytes or the acknowledged count
    // moved; a count unchanged over two calls 3 s apart gives 3 s.
    if (!acked_at_ || queue->acked != acked_) {
      acked_ = queue->acked;
      acked_at_ = now;
    }
    return now - *acked_at_;
  }
  acked_at_.reset();
  if (bytes() == 0) return {};
  return now - since_;
}

void Outbox::push(std::uint8_t code, std::span<const std::uint8_t> payload) {
  if (bytes() == 0) since_ = framing::MonoClock::now();
  const std::size_t at = buf_.size();
  buf_.resize(at + 2 + payload.size());
  framing::encode_frame(code, payload, buf_.data() + at);
  ++frames_;
}

std::size_t Outbox::next_write() const noexcept {
  std::size_t pos = cursor_;
  while (pos < buf_.size()) {
    const std::size_t end = pos + 2 + buf_[pos];
    // The first frame goes in whatever its size. With 257-byte frames from a clean start, 63 fit
    // (16191 bytes) and a 64th would make 16448.
    if (pos != cursor_ && end - head_ > kRecord) break;
    pos = end;
  }
  return std::max(pos - head_, std::min(held_, bytes()));
}

void Outbox::consumed(std::size_t n) noexcept {
  head_ += n;
  // A frame counts as written only with its last byte: 6 bytes taken of a 10-byte frame move
  // `head_` but not `cursor_`.
  while (cursor_ < buf_.size() && cursor_ + 2 + buf_[cursor_] <= head_) {
    cursor_ += 2 + buf_[cursor_];
    --frames_;
    ++written_;
  }
}

bool Outbox::write() {
  if (failure_) return false;
  if (stream_ == nullptr) return true;
  while (bytes() > 0) {
    const std::size_t len = next_write();
    const auto r = stream_->write_some({buf_.data() + head_, len});
    if (r.ec) {
      failure_ = Error::io(r.ec, error::ours(stream_->take_error_detail()));
      return false;
    }
    if (r.n == 0) {
      held_ = len;
      break;
    }
    held_ = 0;
    consumed(r.n);
    since_ = framing::MonoClock::now();
  }
  if (head_ == buf_.size()) {
    // A burst's buffer goes once it is written; the few bytes of pings keep theirs.
    if (buf_.capacity() > kRecord) {
      std::vector<std::uint8_t>().swap(buf_);
    } else {
      buf_.clear();
    }
    head_ = cursor_ = 0;
  } else if (cursor_ >= (std::size_t{1} << 16) && cursor_ * 2 >= buf_.size()) {
    // The written front goes once it is most of the buffer; a record the TLS library holds
    // may be finished from the moved bytes.
    buf_.erase(buf_.begin(), buf_.begin() + static_cast<std::ptrdiff_t>(cursor_));
    head_ -= cursor_;
    cursor_ = 0;
  }
  return true;
}

}  // namespace quotarch::strevo::io_loop
