// gRPC message framing: request frames of exactly 5 + n bytes (and the refusal of a message too
// long for the length field), frame decoding with its header checks, and cutting frames out of
// DATA chunks split at every possible place.

#include "grpc/codec.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "proto/beta_endpoints.h"
#include "proto/wire_builder.h"

namespace quotarch::grpc::codec {
namespace {

using proto::testing::Wire;

// Builds one frame by hand: the flag byte, the four length bytes, then the body. The length is
// written as given and never compared with the body, so a case can announce more than it supplies:
// frame(0, 3, "ab") is a frame still missing one byte.
std::string frame(std::uint8_t flag, std::uint32_t length, std::string_view body) {
  std::string out;
  out.push_back(static_cast<char>(flag));
  // Most significant byte first, the cast keeping the low eight bits of each shift. A length of
  // 4'194'304 (0x00400000) goes out as 00 40 00 00.
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<char>(length >> shift));
  out.append(body);
  return out;
}
// The well-formed variant, with flag 0 and the true body size. frame("") is therefore five zero
// bytes.
std::string frame(std::string_view body) {
  return frame(0, static_cast<std::uint32_t>(body.size()), body);
}

Bytes bytes(std::string_view s) {
  return Bytes::copy_of({reinterpret_cast<const std::uint8_t*>(s.data()), s.size()});
}
// Takes pointer and size rather than a C string, because even a valid frame starts with a zero
// flag byte that would end the text at once.
std::string str(const Bytes& b) {
  return {reinterpret_cast<const char*>(b.data()), b.size()};
}

using ResponseCodec = Codec<proto::CalendarOpenTodayRequest>;

// Checks the encoder against the hand-built frame above, so header and body are compared byte for
// byte.
TEST(CodecEncode, FrameIsHeaderThenExactBody) {
  const auto empty = ResponseCodec::encode(proto::CalendarOpenTodayRequest{});
  ASSERT_TRUE(empty);
  // A message with no field set encodes to nothing, which leaves a header of flag 0 and length 0.
  EXPECT_EQ(str(*empty), std::string(5, '\0'));

  proto::CalendarOpenTodayRequest r;
  r.query_info.emplace().client_type = std::string(300, 'p');  // a two-byte varint length
  r.params.emplace();
  const auto body = proto::encode_to_vector(r);
  // query_info takes one key byte, two length bytes (its 303 bytes are past 127, the most one
  // varint byte holds) and its content: key, two-byte length, 300 letters. The empty params adds a
  // key and a zero length, 308 bytes in total.
  ASSERT_EQ(body.size(), 1 + 2 + (1 + 2 + 300) + 2u);
  const auto framed = ResponseCodec::encode(r);
  ASSERT_TRUE(framed);
  EXPECT_EQ(str(*framed), frame(std::string(body.begin(), body.end())));
  // A submessage that is present but empty must still be written: 0x12 is field 2 with a length
  // prefix, followed by length 0. The explicit size 2 keeps the zero byte in the expected string.
  EXPECT_EQ(str(*framed).substr(framed->size() - 2), std::string("\x12\x00", 2));
}

TEST(CodecEncode, MessageTooLongForTheLengthFieldIsRefusedBeforeAllocating) {
  bool wrote = false;
  auto write = [&](proto::SpanSink&) -> vexa::Expected<void, proto::EncodeError> {
    wrote = true;
    return {};
  };
  // One past the largest 32-bit length, 4294967296. The writer only sets a flag, so the flag
  // staying false shows that the size is checked before the writer runs.
  const auto refused = encode_frame(kMaxFrameLength + 1, write);
  ASSERT_FALSE(refused);
  EXPECT_FALSE(wrote);
  EXPECT_EQ(refused.error().to_string(),
            "protobuf encode error: message of 4294967296 bytes exceeds the largest gRPC frame "
            "length of 4294967295 bytes");

  // An encoder that cannot fit its message fails the frame with its own text.
  const auto short_write = encode_frame(3, [](proto::SpanSink& s) {
    return vexa::Expected<void, proto::EncodeError>(
        vexa::unexpected(proto::EncodeError{4, s.remaining()}));
  });
  ASSERT_FALSE(short_write);
  // The writer reported s.remaining() as its second number, and 3 is expected: the sink it gets
  // covers the body alone, without the five header bytes.
  EXPECT_EQ(short_write.error().to_string(),
            "protobuf encode error: " + (proto::EncodeError{4, 3}).to_string());
}

// A row has one of three outcomes. A non-empty error is tested first; otherwise an unset payload
// means the decoder must wait for more bytes, and a set one is compared with the result. The rows
// with an error leave payload unset, and it is not looked at there.
struct DecodeCase {
  const char* name;
  std::string input;
  std::uint64_t max;
  std::string error;                  // empty: no error
  std::optional<std::string> payload; // the decoded compressed_data, or nullopt for "not yet"
  // Bytes the decoder must take off the front of the view, used only when payload is set. For the
  // frame holding "one" it is 10: five of header, a key, a length and three letters.
  std::size_t consumed = 0;
};

TEST(CodecDecode, HeaderChecksMessagesAndViewMovement) {
  constexpr std::uint64_t kMax = 4'194'304;
  // Field 1 announces five bytes but two follow. The frame around it has the right length, 4, so
  // it passes the header checks and fails only in the protobuf decoder.
  const std::string bad_body = Wire().key(1, 2).varint(5).raw("ab").str();
  const std::string second = frame(Wire().bytes(1, "two").str());
  // The rows also fix the order of checks. Four 0xFF bytes are no error yet, since nothing is
  // judged before the fifth header byte; a bad flag or length is then refused without waiting for
  // the body, as in flag_1_before_body, where 1 of 1000 bytes is there. The limit is inclusive:
  // 4194304 waits, 4194305 fails.
  const std::vector<DecodeCase> cases = {
      {"empty", "", kMax, "", std::nullopt},
      {"four_bytes_bad_flag_not_yet", "\xFF\xFF\xFF\xFF", kMax, "", std::nullopt},
      {"partial_body", frame(0, 3, "ab"), kMax, "", std::nullopt},
      {"flag_1_before_body", frame(1, 1000, "x"), kMax,
       "gRPC frame is marked compressed but the codec only accepts identity-encoded frames"},
      {"flag_2", frame(2, 0, ""), kMax,
       "gRPC frame has invalid compressed flag byte 0x02 (expected 0 or 1)"},
      {"flag_255", frame(255, 0, ""), kMax,
       "gRPC frame has invalid compressed flag byte 0xff (expected 0 or 1)"},
      {"length_at_limit_waits_for_body", frame(0, 4'194'304, ""), kMax, "", std::nullopt},
      {"length_above_limit", frame(0, 4'194'305, ""), kMax,
       "gRPC frame length 4194305 exceeds max message size 4194304"},
      {"largest_length_field", frame(0, 0xFFFFFFFF, ""), kMax,
       "gRPC frame length 4294967295 exceeds max message size 4194304"},
      {"length_zero_gives_defaults", frame(""), kMax, "", "", 5},
      {"two_frames_back_to_back", frame(Wire().bytes(1, "one").str()) + second, kMax, "", "one",
       10},
      {"bad_body", frame(bad_body), kMax,
       "protobuf decode error: failed to decode Protobuf message: ResponseData.compressed_data: "
       "buffer underflow"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes view = bytes(c.input);
    const auto got = ResponseCodec(c.max).decode(view);
    if (!c.error.empty()) {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().to_string(), c.error);
      // A failed decode leaves the view where it was, even for bad_body, whose frame was complete.
      EXPECT_EQ(str(view), c.input);
      continue;
    }
    ASSERT_TRUE(got) << got.error().to_string();
    if (!c.payload) {
      EXPECT_FALSE(got->has_value());
      // Waiting consumes nothing either, not even a complete header, so the same bytes can be
      // offered again once more have arrived.
      EXPECT_EQ(str(view), c.input);
      continue;
    }
    ASSERT_TRUE(got->has_value());
    const auto& m = **got;
    EXPECT_EQ(std::string(m.compressed_data.begin(), m.compressed_data.end()), *c.payload);
    EXPECT_EQ(str(view), c.input.substr(c.consumed));
  }
  // The view left after the first of two frames is exactly the second.
  Bytes two = bytes(frame(Wire().bytes(1, "one").str()) + second);
  ASSERT_TRUE(ResponseCodec(kMax).decode(two));
  EXPECT_EQ(str(two), second);
}

// Feeds `chunks` one at a time, taking every whole frame after each; stops at the first error.
struct Fed {
  std::vector<std::string> frames;
  std::vector<bool> zero_copy;  // the frame lies inside the chunk it came from
  std::optional<std::string> error;
  // Zero-based index of the chunk whose arrival brought the error; it means something only when
  // error is set.
  std::size_t error_after_chunk = 0;
  // Text from finish(), unset when the stream ended on a frame boundary. It is asked for after an
  // error too.
  std::optional<std::string> finish;
};

Fed feed(const std::vector<std::string>& chunks, std::uint64_t max = 1 << 20) {
  Fed out;
  FrameAccumulator acc(max);
  for (std::size_t i = 0; i < chunks.size() && !out.error; ++i) {
    // Kept in a variable of its own so that its address range is still at hand when the frames are
    // compared with it below.
    const Bytes chunk = bytes(chunks[i]);
    acc.push(chunk);
    // One chunk may complete several frames and next_frame() hands out one per call, so it is
    // called until it reports an error or has no whole frame left.
    while (true) {
      auto next = acc.next_frame();
      if (!next) {
        out.error = next.error().to_string();
        out.error_after_chunk = i;
        // Reported again, not consumed.
        EXPECT_EQ(acc.next_frame().error().to_string(), *out.error);
        break;
      }
      if (!next->has_value()) break;
      const Bytes& f = **next;
      out.frames.push_back(str(f));
      // Both ends must lie within the current chunk. A frame joined from two chunks has storage
      // elsewhere and gives false.
      out.zero_copy.push_back(f.data() >= chunk.data() &&
                              f.data() + f.size() <= chunk.data() + chunk.size());
    }
  }
  if (auto e = acc.finish()) out.finish = e->to_string();
  return out;
}

TEST(FrameAccumulator, FramesSurviveEverySplitIntoThreeChunks) {
  const std::vector<std::string> frames = {frame("abc"), frame(""), frame("payload")};
  std::string stream;
  for (const auto& f : frames) stream += f;
  // The frames take 8, 5 and 12 bytes, so both cuts run over 0 to 25. That covers cuts inside
  // headers, inside bodies and on boundaries, and with i == j or a cut at either end some chunks
  // are empty.
  for (std::size_t i = 0; i <= stream.size(); ++i) {
    for (std::size_t j = i; j <= stream.size(); ++j) {
      SCOPED_TRACE(testing::Message() << "split at " << i << ", " << j);
      const Fed fed = feed({stream.substr(0, i), stream.substr(i, j - i), stream.substr(j)});
      EXPECT_EQ(fed.frames, frames);
      EXPECT_FALSE(fed.error);
      EXPECT_FALSE(fed.finish);
    }
  }
}

TEST(FrameAccumulator, FramesInsideOneChunkAreViewsOfIt) {
  // The fourth frame announces nine bytes but gets only "part" and "ial", seven in all. It is
  // never handed out and is what finish() complains about.
  const Fed fed = feed({frame("abc") + frame("") + frame("payload") + frame(0, 9, "part"),
                        std::string("ial")});
  ASSERT_EQ(fed.frames.size(), 3u);
  EXPECT_EQ(fed.zero_copy, (std::vector<bool>{true, true, true}));
  EXPECT_EQ(fed.finish, "protobuf decode error: body closed mid-frame; accumulator non-empty");

  // Here the body is completed by the second chunk, so the frame has to be put together and cannot
  // be a view of either one.
  const Fed spanning = feed({frame(0, 4, "ab"), std::string("cd")});
  EXPECT_EQ(spanning.frames, (std::vector<std::string>{frame("abcd")}));
  EXPECT_FALSE(spanning.zero_copy[0]);
}

TEST(FrameAccumulator, HeaderErrorsComeWithTheFifthByteBeforeAnyBody) {
  const struct {
    const char* name;
    std::string header;
    std::uint64_t max;
    std::string error;  // empty: accepted, waiting for the body
  } cases[] = {
      {"flag_1", frame(1, 10, ""), 100,
       "gRPC frame is marked compressed but the codec only accepts identity-encoded frames"},
      {"flag_2", frame(2, 10, ""), 100,
       "gRPC frame has invalid compressed flag byte 0x02 (expected 0 or 1)"},
      {"flag_255", frame(255, 10, ""), 100,
       "gRPC frame has invalid compressed flag byte 0xff (expected 0 or 1)"},
      {"length_max", frame(0, 4'194'304, ""), 4'194'304, ""},
      {"length_max_plus_one", frame(0, 4'194'305, ""), 4'194'304,
       "gRPC frame length 4194305 exceeds max message size 4194304"},
  };
  for (const auto& c : cases) {
    // Cuts the header after each of its five bytes; at split 5 the second chunk is empty.
    for (std::size_t split = 1; split <= 5; ++split) {
      SCOPED_TRACE(testing::Message() << c.name << " split " << split);
      const Fed fed = feed({c.header.substr(0, split), c.header.substr(split)}, c.max);
      EXPECT_TRUE(fed.frames.empty());
      if (c.error.empty()) {
        EXPECT_FALSE(fed.error);
        EXPECT_TRUE(fed.finish);  // the body never came
      } else {
        EXPECT_EQ(fed.error, c.error);
        // The fifth byte is in chunk 0 only when split is 5. For the smaller splits the error must
        // come with chunk 1, neither earlier nor later.
        EXPECT_EQ(fed.error_after_chunk, split == 5 ? 0u : 1u);
      }
    }
  }
}

TEST(FrameAccumulator, EndOfBodyMidFrame) {
  const std::string mid = "protobuf decode error: body closed mid-frame; accumulator non-empty";
  EXPECT_EQ(feed({frame("x"), std::string("\x00\x00", 2)}).finish, mid);  // inside a header
  EXPECT_EQ(feed({frame(0, 4, "abc")}).finish, mid);                       // inside a body
  EXPECT_FALSE(feed({frame("x"), frame("y")}).finish);                      // on a boundary
  EXPECT_FALSE(feed({}).finish);
}

TEST(FrameAccumulator, DecodedByTheCodec) {
  FrameAccumulator acc(1 << 20);
  const std::string body = Wire().bytes(1, "chunk").uint(3, 42).str();
  const std::string wire = frame(body);
  acc.push(bytes(wire.substr(0, 3)));
  // Three bytes are less than a header: no error, but no frame either.
  ASSERT_FALSE(acc.next_frame()->has_value());
  acc.push(bytes(wire.substr(3)));
  auto f = acc.next_frame();
  ASSERT_TRUE(f && f->has_value());
  // Frames come out with their header still on, which is what decode() expects. It moves the view
  // it is given, hence a separate variable.
  Bytes view = **f;
  const auto m = ResponseCodec(1 << 20).decode(view);
  ASSERT_TRUE(m && m->has_value());
  EXPECT_EQ((*m)->original_size, 42);
  EXPECT_TRUE(view.empty());
  EXPECT_TRUE(acc.empty());
}

}  // namespace
}  // namespace quotarch::grpc::codec
