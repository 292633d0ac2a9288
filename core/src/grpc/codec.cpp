/*
 * Splits a gRPC response body, which arrives in chunks of arbitrary size, back into
 * length-prefixed frames, and renders the codec's errors as text. Chunks go in through push; the
 * caller then repeats next_frame until it yields nullopt, and calls finish once the body has
 * ended. A returned frame still carries its five header bytes. Bytes wait in the chunk queue, in
 * the partly gathered header or in the frame being assembled, and are never in two of these at
 * once.
 */
#include "grpc/codec.h"

#include <algorithm>

#include "error/text.h"

namespace quotarch::grpc::codec {

error::Message CodecError::to_string() const {
  struct Visitor {
    error::Message operator()(const CompressionUnsupported&) const {
      return "gRPC frame is marked compressed but the codec only accepts identity-encoded frames";
    }
    error::Message operator()(const InvalidCompressedFlag& e) const {
      static constexpr char kHex[] = "0123456789abcdef";
      // The high half of the byte comes first, e.g. 0x2f gives '2' then 'f'. The array has no
      // terminating zero, hence the explicit length of 2 below.
      const char hex[2] = {kHex[e.flag >> 4], kHex[e.flag & 0xF]};
      return {"gRPC frame has invalid compressed flag byte 0x", error::ours(std::string_view(hex, 2)),
              " (expected 0 or 1)"};
    }
    error::Message operator()(const FrameTooLarge& e) const {
      return {"gRPC frame length ", e.length, " exceeds max message size ", e.max};
    }
    error::Message operator()(const Decode& e) const { return {"protobuf decode error: ", e.message}; }
    error::Message operator()(const Encode& e) const { return {"protobuf encode error: ", e.message}; }
  };
  return std::visit(Visitor{}, value);
}

std::string CodecError::debug_string() const {
  struct Visitor {
    std::string& out;
    void operator()(const CompressionUnsupported&) const { out.append("CompressionUnsupported"); }
    void operator()(const InvalidCompressedFlag& e) const {
      std::string flag;
      error::append_int(flag, e.flag);
      error::append_tuple(out, "InvalidCompressedFlag", flag);
    }
    void operator()(const FrameTooLarge& e) const {
      error::DebugStruct(out, "FrameTooLarge").num("length", e.length).num("max", e.max).finish();
    }
    void operator()(const Decode& e) const {
      error::append_tuple(out, "Decode", error::quoted(e.message));
    }
    void operator()(const Encode& e) const {
      error::append_tuple(out, "Encode", error::quoted(e.message));
    }
  };
  std::string out;
  std::visit(Visitor{out}, value);
  return out;
}

// The caller must supply five readable bytes: the flag, then the payload length with its most
// significant byte first.
vexa::Expected<std::uint32_t, CodecError> check_header(const std::uint8_t* header,
                                                       std::uint64_t max_message_size) noexcept {
  if (header[0] == 1) return vexa::unexpected(CodecError{CodecError::CompressionUnsupported{}});
  if (header[0] != 0)
    return vexa::unexpected(CodecError{CodecError::InvalidCompressedFlag{header[0]}});
  // Each byte is widened to unsigned 32 bits before the shift, since a plain byte would promote to
  // signed int and could overflow at 24 bits. Bytes 00 01 00 10 give 65536 + 16 = 65552.
  const std::uint32_t length = (std::uint32_t{header[1]} << 24) | (std::uint32_t{header[2]} << 16) |
                               (std::uint32_t{header[3]} << 8) | std::uint32_t{header[4]};
  // The limit covers the payload without the header, and a payload of exactly the limit passes.
  if (length > max_message_size)
    return vexa::unexpected(CodecError{CodecError::FrameTooLarge{length, max_message_size}});
  return length;
}

// Nothing is allocated before the first chunk: a reader is moved several times on its way to
// its caller, and each moved-from one makes an empty accumulator as it is destroyed.
FrameAccumulator::FrameAccumulator(std::uint64_t max_message_size)
    : max_message_size_(max_message_size) {}

void FrameAccumulator::push(Bytes chunk) {
  // An empty chunk at the front would make take copy zero bytes again and again without ending.
  if (chunk.empty()) return;
  queued_ += chunk.size();
  if (chunks_.capacity() == 0) chunks_.reserve(4);
  chunks_.push_back(std::move(chunk));
}

void FrameAccumulator::pop_if_drained() noexcept {
  if (head_ < chunks_.size() && chunks_[head_].empty()) {
    // Lets go of the drained chunk's data now; its slot stays in the vector until the whole queue
    // is drained. Advancing head_ avoids shifting the remaining chunks.
    chunks_[head_] = Bytes();
    if (++head_ == chunks_.size()) {
      chunks_.clear();  // keeps the capacity
      head_ = 0;
    }
  }
}

// Moves bytes across chunk borders and returns how many, fewer than asked when the queue runs dry.
// With room for 5 and chunks of 3 and 10, it copies 3, drops the first chunk, copies 2 and leaves
// 8 queued.
std::size_t FrameAccumulator::take(std::span<std::uint8_t> out) noexcept {
  std::size_t moved = 0;
  while (moved < out.size()) {
    Bytes* chunk = front();
    if (!chunk) break;
    const std::size_t n = std::min(out.size() - moved, chunk->size());
    std::copy_n(chunk->data(), n, out.data() + moved);
    chunk->advance(n);
    queued_ -= n;
    moved += n;
    pop_if_drained();
  }
  return moved;
}

vexa::Expected<std::optional<Bytes>, CodecError> FrameAccumulator::next_frame() {
  // Zero capacity means no frame is being assembled; otherwise the header was already checked and
  // only bytes are lacking.
  if (frame_.capacity() == 0) {
    if (header_len_ == 0) {
      if (Bytes* chunk = front(); chunk && chunk->size() >= kHeaderSize) {
        // The header is only looked at here, not consumed, so a rejected one stays in place and
        // another call reports the same error.
        auto length = check_header(chunk->data(), max_message_size_);
        if (!length) return vexa::unexpected(std::move(length).error());
        const std::size_t size = kHeaderSize + *length;
        if (chunk->size() >= size) {
          queued_ -= size;
          Bytes frame = chunk->split_to(size);
          pop_if_drained();
          return std::optional<Bytes>(std::move(frame));
        }
        // The header is still in the queue and is copied along with the payload by the take at the
        // end, so it is not appended here.
        frame_ = BytesMut(size);
      }
    }
    if (frame_.capacity() == 0) {
      // The header itself is split across chunks: gather it first.
      header_len_ += take(std::span(header_).subspan(header_len_));
      if (header_len_ < kHeaderSize) return std::optional<Bytes>();
      auto length = check_header(header_.data(), max_message_size_);
      if (!length) return vexa::unexpected(std::move(length).error());
      // These header bytes have already left the queue, so they are appended by hand. header_len_
      // then returns to zero, or buffered would count them twice.
      frame_ = BytesMut(kHeaderSize + *length);
      frame_.append(header_);
      header_len_ = 0;
    }
  }
  // The buffer was sized for exactly one frame, so bytes of the next one stay queued. An empty
  // message is complete with its header alone.
  frame_.commit(take(frame_.spare()));
  if (frame_.remaining() > 0) return std::optional<Bytes>();
  // The next call relies on frame_ having no capacity after this move to start on a new header.
  return std::optional<Bytes>(std::move(frame_).freeze());
}

std::size_t FrameAccumulator::buffered() const noexcept {
  return queued_ + header_len_ + frame_.size();
}

// Call it after next_frame has run out of complete frames: what is still held then is a cut-off
// frame, e.g. three of five header bytes.
std::optional<CodecError> FrameAccumulator::finish() const {
  if (empty()) return std::nullopt;
  return CodecError{CodecError::Decode{kBodyClosedMidFrame}};
}

}  // namespace quotarch::grpc::codec
