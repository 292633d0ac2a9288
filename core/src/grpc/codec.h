#pragma once

// The gRPC message framing: one flag byte (0 = not compressed), the message length as 4 bytes
// big-endian, then the protobuf message. Requests are framed into one exactly sized buffer;
// responses are cut out of received DATA chunks and decoded in place.
//
// Two ways to take frames from received bytes:
//  - `Codec::decode` on a view that starts at a frame: a message, "no message yet", or an error;
//    only a delivered message advances the view.
//  - `FrameAccumulator` for a response body arriving in DATA chunks of any size: it hands out
//    whole frames, each a view into the chunk when the frame lies inside one chunk, or one
//    buffer of exactly the frame's size when it spans chunks. `Codec::decode` then reads it.
// Both refuse a bad flag byte or an oversized length as soon as the 5 header bytes are there.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "error/message.h"
#include "grpc/bytes.h"
#include "proto/encode.h"
#include "proto/response.h"
#include "vexa/error/expected.h"

namespace quotarch::grpc::codec {

inline constexpr std::size_t kHeaderSize = 5;
// The largest message length the 4-byte length field can carry.
inline constexpr std::uint64_t kMaxFrameLength = 0xFFFF'FFFFu;
// Carried by a Decode error when a response body ends inside a frame.
inline constexpr char kBodyClosedMidFrame[] =
    "body closed mid-frame; accumulator non-empty";

struct CodecError {
  struct CompressionUnsupported {};  // flag byte 1
  struct InvalidCompressedFlag {     // flag byte 2 to 255
    std::uint8_t flag;
  };
  struct FrameTooLarge {
    std::uint64_t length;
    std::uint64_t max;
  };
  struct Decode {
    error::Message message;
  };
  struct Encode {
    error::Message message;
  };
  std::variant<CompressionUnsupported, InvalidCompressedFlag, FrameTooLarge, Decode, Encode> value;

  error::Message to_string() const;
  // CompressionUnsupported, InvalidCompressedFlag(2), FrameTooLarge { length: 5, max: 4 },
  // Decode("..."), Encode("...").
  std::string debug_string() const;
};

// Reads the 5-byte header at `header`: the declared message length, or the error for a non-zero
// flag byte or a length above `max_message_size` (a length equal to it is fine).
vexa::Expected<std::uint32_t, CodecError> check_header(const std::uint8_t* header,
                                                       std::uint64_t max_message_size) noexcept;

// Frames a message of `body_len` bytes: one buffer of exactly 5 + body_len bytes, the header,
// then what `write(proto::SpanSink&)` puts into the rest (it returns
// vexa::Expected<void, proto::EncodeError>). A message too long for the length field is refused
// before anything is allocated.
template <class Write>
vexa::Expected<Bytes, CodecError> encode_frame(std::uint64_t body_len, Write&& write);

// Decodes one message body of type Resp.
template <class Resp>
struct MessageDecoder;
template <>
struct MessageDecoder<proto::ResponseData> {
  static auto decode(std::span<const std::uint8_t> body) {
    return proto::decode_response_data(body);
  }
};

// Req: the request message; Resp: the response message (ResponseData for every method).
template <class Req, class Resp = proto::ResponseData>
class Codec {
 public:
  explicit Codec(std::uint64_t max_message_size) noexcept : max_message_size_(max_message_size) {}

  std::uint64_t max_message_size() const noexcept { return max_message_size_; }

  // The complete frame of `request`, ready to be sent as the request body. Fails only with
  // Encode.
  static vexa::Expected<Bytes, CodecError> encode(const Req& request)
    requires proto::Message<Req>
  {
    return encode_frame(proto::encoded_len(request),
                        [&](proto::SpanSink& sink) { return proto::encode(request, sink); });
  }

  // The message of the frame at the start of `view`, with `view` advanced past it; nullopt
  // while the frame is incomplete. On an error or nullopt `view` is unchanged.
  vexa::Expected<std::optional<Resp>, CodecError> decode(Bytes& view) const {
    if (view.size() < kHeaderSize) return std::optional<Resp>();
    auto length = check_header(view.data(), max_message_size_);
    if (!length) return vexa::unexpected(std::move(length).error());
    const std::size_t frame = kHeaderSize + *length;
    if (view.size() < frame) return std::optional<Resp>();
    auto message = MessageDecoder<Resp>::decode(view.span().subspan(kHeaderSize, *length));
    if (!message)
      return vexa::unexpected(
          CodecError{CodecError::Decode{error::ours(message.error().to_string())}});
    view.advance(frame);
    return std::optional<Resp>(std::move(*message));
  }

 private:
  std::uint64_t max_message_size_;
};

// Cuts the frames of one response body out of its DATA chunks, in order. Whole frames come out
// one at a time; a frame that lies in one chunk is a view of that chunk (no copy), one that
// spans chunks is gathered into a single buffer of its exact size, allocated once its header is
// known. Buffered bytes are at most one incomplete frame plus the chunks not yet taken.
class FrameAccumulator {
 public:
  explicit FrameAccumulator(std::uint64_t max_message_size);

  // Appends the next received chunk. Empty chunks are ignored.
  void push(Bytes chunk);

  // The next whole frame (header included), nullopt while it is incomplete, or the header's
  // error as soon as its 5 bytes are buffered. An error is reported again on every further call.
  vexa::Expected<std::optional<Bytes>, CodecError> next_frame();

  // Bytes received but not yet handed out as a frame.
  std::size_t buffered() const noexcept;
  bool empty() const noexcept { return buffered() == 0; }

  // At the end of the body: nullopt when it ended on a frame boundary, else the Decode error
  // carrying kBodyClosedMidFrame.
  std::optional<CodecError> finish() const;

 private:
  Bytes* front() noexcept { return head_ < chunks_.size() ? &chunks_[head_] : nullptr; }
  void pop_if_drained() noexcept;
  // Moves up to n bytes of the queued chunks into `out`; returns how many it moved.
  std::size_t take(std::span<std::uint8_t> out) noexcept;

  std::uint64_t max_message_size_;
  std::vector<Bytes> chunks_;  // received chunks; chunks_[head_] is the oldest not yet taken
  std::size_t head_ = 0;
  std::size_t queued_ = 0;  // bytes in chunks_[head_...]
  std::array<std::uint8_t, kHeaderSize> header_{};  // a header split across chunks
  std::size_t header_len_ = 0;
  BytesMut frame_;  // the frame being gathered from several chunks (capacity 0: none)
};

template <class Write>
vexa::Expected<Bytes, CodecError> encode_frame(std::uint64_t body_len, Write&& write) {
  if (body_len > kMaxFrameLength) {
    return vexa::unexpected(CodecError{CodecError::Encode{error::Message{
        "message of ", body_len, " bytes exceeds the largest gRPC frame length of 4294967295 bytes"}}});
  }
  BytesMut buf(kHeaderSize + static_cast<std::size_t>(body_len));
  const auto n = static_cast<std::uint32_t>(body_len);
  const std::uint8_t header[kHeaderSize] = {0, static_cast<std::uint8_t>(n >> 24),
                                            static_cast<std::uint8_t>(n >> 16),
                                            static_cast<std::uint8_t>(n >> 8),
                                            static_cast<std::uint8_t>(n)};
  buf.append(header);
  proto::SpanSink sink(buf.spare());
  if (auto written = write(sink); !written)
    return vexa::unexpected(CodecError{CodecError::Encode{error::ours(written.error().to_string())}});
  buf.commit(sink.size());
  return std::move(buf).freeze();
}

}  // namespace quotarch::grpc::codec
