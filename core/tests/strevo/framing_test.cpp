/*
 * Checks how frames are written to and read from a byte stream, where a frame is a length byte, a
 * code byte and then the payload. Most tests script a FakeSource, call the reader, and compare the
 * result, the payload and the FrameReadState left behind. Time comes from a FakeClock that moves
 * when a scripted step or a silent source moves it, so the deadlines are checked exactly and
 * without real waiting. A read ends as a frame, an empty success for end of stream, or an error;
 * the resumable reader also marks some errors as drain-yields, after which the same payload and
 * state must be passed in again.
 */
#include "strevo/framing/framing.h"

#include <gtest/gtest.h>

#include <string>

#include "fake_stream.h"

namespace quotarch::strevo::framing {
namespace {

using namespace std::chrono_literals;
using testing::FakeClock;
using testing::FakeSink;
using testing::FakeSource;

// Builds the wire form by hand, so the writer is compared with something other than itself:
// frame_bytes(53, 2, 9) gives {2, 53, 9, 9}. The length must be at most 255; 256 would wrap to a
// length byte of 0 with 256 payload bytes behind it.
std::vector<std::uint8_t> frame_bytes(std::uint8_t code, std::size_t len, std::uint8_t fill = 7) {
  std::vector<std::uint8_t> b{static_cast<std::uint8_t>(len), code};
  b.insert(b.end(), len, fill);
  return b;
}

std::string message(const Error& e) {
  return e.to_string();
}

// Keeps what must outlive a single call. A frame cut short by a timeout or an error continues in
// the next read() because payload and state still hold the part already received. The clock is
// declared before the source because the source is built with a reference to it.
struct Reader {
  FakeClock clock;
  FakeSource source{clock};
  std::vector<std::uint8_t> payload;
  FrameReadState state;

  ReadOutcome read(std::chrono::milliseconds stall = 10s) {
    return read_frame_into_with_stall_timeout(source, payload, state, stall, clock);
  }
};

TEST(StrevoFraming, PayloadLengthsRoundTripAndOversizeWritesNothing) {
  // Both ends of what one length byte can hold, plus the smallest payload that is not empty.
  for (std::size_t len : {0u, 1u, 255u}) {
    FakeSink sink;
    std::vector<std::uint8_t> body(len, 0x5A);
    ASSERT_TRUE(write_raw_frame(sink, 21, body)) << len;
    EXPECT_EQ(sink.written, frame_bytes(21, len, 0x5A));
    EXPECT_EQ(sink.writes, 1) << "one write (one TLS record) per frame";

    Reader r;
    r.source.bytes(sink.written).eof();
    auto got = r.read();
    ASSERT_TRUE(got && *got) << len;
    EXPECT_EQ((*got)->code, StreamMsgType::Quote);
    EXPECT_EQ((*got)->payload_len, len);
    EXPECT_EQ(r.payload, body);
    // The second read starts at a frame boundary, so the end of the stream is a success without a
    // frame and not an error.
    auto end = r.read();
    ASSERT_TRUE(end);
    EXPECT_FALSE(*end) << "end of stream right after a complete frame";
  }
  FakeSink sink;
  // One byte more than the length byte can express. The size is checked before the sink is
  // touched, since a header already sent would leave the peer waiting for a payload that never
  // comes.
  auto big = write_frame(sink, Frame{StreamMsgType::Quote, std::vector<std::uint8_t>(256)});
  ASSERT_FALSE(big);
  EXPECT_EQ(message(big.error()),
            "STREVO error (ProtocolError): frame payload too large: 256 bytes (max 255)");
  EXPECT_TRUE(sink.written.empty());
  EXPECT_EQ(sink.writes, 0);
}

TEST(StrevoFraming, WriteFailureIsIo) {
  FakeSink sink;
  sink.fail = true;
  auto r = write_raw_frame(sink, 10, std::vector<std::uint8_t>{0});
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is<Error::Io>());
}

TEST(StrevoFraming, KnownCodes) {
  struct Case {
    std::uint8_t code;
    bool known;
  };
  // The cases sit on the edges of known ranges: 4 is known and 5 is not, likewise 24 and 25, 53
  // and 54. 255 also lies beyond the 64 bits of the mask below.
  for (auto c : {Case{0, true}, Case{4, true}, Case{5, false}, Case{9, false}, Case{24, true},
                 Case{25, false}, Case{40, true}, Case{50, false}, Case{53, true},
                 Case{54, false}, Case{255, false}}) {
    // Bit n of the mask stands for code n. The test for 64 comes first because shifting a 64-bit
    // value by 64 or more is undefined, which 255 would otherwise do.
    const bool bit = c.code < 64 && ((0x380101c1f03c1fULL >> c.code) & 1u);
    EXPECT_EQ(is_known_code(c.code), c.known) << int(c.code);
    EXPECT_EQ(bit, c.known) << int(c.code);
  }
}

TEST(StrevoFraming, UnknownCodesSkippedUpToFour) {
  Reader r;
  // Each unknown frame carries three payload bytes, so skipping must consume the payload too;
  // otherwise the fill bytes 7, 7 would be taken for the next header.
  for (std::uint8_t code : {5, 54, 99, 200}) r.source.bytes(frame_bytes(code, 3));
  r.source.bytes(frame_bytes(53, 2, 9));
  auto got = r.read();
  ASSERT_TRUE(got && *got) << message(got.error().error);
  EXPECT_EQ((*got)->code, StreamMsgType::RemoveOpenInterest);
  EXPECT_EQ(r.payload, (std::vector<std::uint8_t>{9, 9}));
  // The known frame ends the run, so four more unknown codes could follow without an error.
  EXPECT_EQ(r.state.consecutive_unknown, 0u);

  Reader five;
  // The same run with one more code: the fifth, 77, goes over the limit and is the one named in
  // the message.
  for (std::uint8_t code : {5, 54, 99, 200, 77}) five.source.bytes(frame_bytes(code, 1));
  auto bad = five.read();
  ASSERT_FALSE(bad);
  EXPECT_FALSE(bad.error().drain_yield);
  EXPECT_EQ(message(bad.error().error),
            "STREVO error (ProtocolError): framing corruption: 5 consecutive unknown message "
            "codes (last code: 77)");
  // The count is cleared on failure as well, so it does not carry over into a later read with this
  // state.
  EXPECT_EQ(five.state.consecutive_unknown, 0u);
}

TEST(StrevoFraming, EndsOfStream) {
  struct Case {
    const char* name;
    std::vector<std::uint8_t> bytes;
    bool unexpected_eof;
    const char* error;  // nullptr: end of stream
  };
  const Case cases[] = {
      {"boundary", {}, false, nullptr},
      {"boundary, unexpected eof", {}, true, nullptr},
      {"one header byte", {4}, false,
       "STREVO error (ProtocolError): truncated STREVO header: got 1 byte(s), expected 2"},
      {"one header byte, unexpected eof", {4}, true,
       "STREVO error (ProtocolError): truncated STREVO header: got 1 byte(s), expected 2"},
      {"mid-payload", {4, 21, 1, 2}, false,
       "STREVO error (ProtocolError): EOF mid-payload: got 2 of 4 bytes"},
  };
  for (const auto& c : cases) {
    Reader r;
    // An empty bytes step would return zero bytes without an error, which is what eof() returns.
    // The reader would stop there and never reach the unexpected_eof() step of the second case.
    if (!c.bytes.empty()) r.source.bytes(c.bytes);
    if (c.unexpected_eof) {
      // In the header phase this error code counts as a plain end of stream: a success at the
      // boundary, and the truncated header error after one byte.
      r.source.fail(unexpected_eof());
    } else {
      r.source.eof();
    }
    auto got = r.read();
    if (c.error == nullptr) {
      ASSERT_TRUE(got) << c.name;
      EXPECT_FALSE(*got) << c.name;
    } else {
      ASSERT_FALSE(got) << c.name;
      EXPECT_EQ(message(got.error().error), c.error) << c.name;
    }
  }
  // Inside the payload an unexpected end of file is an I/O error like any other.
  Reader r;
  // The plain end of stream in the mid-payload case above gives a ProtocolError, whereas this code
  // after one of four payload bytes stays an Io error.
  r.source.bytes({4, 21, 1}).fail(unexpected_eof());
  auto got = r.read();
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().error.is<Error::Io>());
}

TEST(StrevoFraming, TimeoutAtBoundaryIsIoAndLeavesStateZero) {
  Reader r;
  // No byte of a frame has arrived, so one 50 ms timeout is returned at once with its code intact.
  // No stall deadline is armed, and an idle connection is therefore not counted as a stalled
  // frame.
  r.source.timeouts(1);
  auto got = r.read();
  ASSERT_FALSE(got);
  EXPECT_FALSE(got.error().drain_yield);
  ASSERT_TRUE(got.error().error.is<Error::Io>());
  EXPECT_EQ(got.error().error.get_if<Error::Io>()->error.code,
            std::make_error_code(std::errc::resource_unavailable_try_again));
  EXPECT_EQ(r.state.header_filled, 0);
  EXPECT_FALSE(r.state.stall_deadline);
}

TEST(StrevoFraming, ResumesAfterOneHeaderByte) {
  Reader r;
  // The 3 is the length byte. The failure comes before the code byte, so the next call has to go
  // on with the second header byte.
  r.source.bytes({3}).fail(std::make_error_code(std::errc::connection_reset));
  auto first = r.read();
  ASSERT_FALSE(first);
  EXPECT_TRUE(first.error().error.is<Error::Io>());
  EXPECT_EQ(r.state.header_filled, 1) << "the state keeps the partial header";

  // Resuming with one byte in arms the 200 ms drain deadline in the header phase.
  r.source.timeouts(4);
  auto yield = r.read();
  ASSERT_FALSE(yield);
  EXPECT_TRUE(yield.error().drain_yield);
  const std::string text = message(yield.error().error);
  EXPECT_NE(text.find("drain-yield: bounded retry budget exceeded: mid-header after 1 of 2 "
                      "byte(s) (budget 200 ms): "),
            std::string::npos)
      << text;
  EXPECT_TRUE(r.source.done()) << "yielded after the fourth 50 ms timeout, not before";

  // The 22 completes the header begun by the first call, and the payload length of 3 comes from
  // the byte kept since then. Starting afresh here would read 22 as a length.
  r.source.bytes({22, 1, 2, 3});
  auto got = r.read();
  ASSERT_TRUE(got && *got);
  EXPECT_EQ((*got)->code, StreamMsgType::Trade);
  EXPECT_EQ(r.payload, (std::vector<std::uint8_t>{1, 2, 3}));
}

TEST(StrevoFraming, StalledPayloadYieldsThenTimesOut) {
  Reader r;
  r.source.bytes({4, 21, 1, 2});  // then silence: every read times out after 50 ms
  int yields = 0;
  const auto start = r.clock.now();
  // The stall limit of 1000 ms is longer than the 200 ms drain budget, so a single call gives up
  // several times before the frame counts as stalled.
  ReadOutcome got = r.read(1000ms);
  while (!got && got.error().drain_yield) {
    ++yields;
    // A yield loses nothing: the two payload bytes stay counted, and the next call asks for the
    // remaining two.
    EXPECT_EQ(r.state.payload_read, 2u);
    EXPECT_TRUE(r.state.stall_deadline) << "the stall deadline survives the yield";
    got = r.read(1000ms);
  }
  ASSERT_FALSE(got);
  EXPECT_EQ(message(got.error().error).rfind(
                "STREVO error (ProtocolError): mid-payload read timeout after 2 of 4 byte(s) "
                "without progress for 1000 ms: ",
                0),
            0u)
      << message(got.error().error);
  // The deadline counts from the last byte: a yield every 200 ms until 1000 ms have passed.
  EXPECT_EQ(yields, 4);
  EXPECT_EQ(r.clock.now() - start, 1000ms);

  // A yield followed by the rest of the frame completes it at the same byte.
  Reader resume;
  // Four timeouts of 50 ms use up the 200 ms budget exactly, so the first call yields and the last
  // two bytes are left for the second.
  resume.source.bytes({4, 21, 1, 2}).timeouts(4).bytes({3, 4});
  auto y = resume.read();
  ASSERT_FALSE(y);
  ASSERT_TRUE(y.error().drain_yield);
  EXPECT_NE(message(y.error().error).find("mid-payload after 2 of 4 byte(s) (budget 200 ms)"),
            std::string::npos);
  auto done = resume.read();
  ASSERT_TRUE(done && *done);
  EXPECT_EQ(resume.payload, (std::vector<std::uint8_t>{1, 2, 3, 4}));
  // A finished frame clears the deadline; one left behind could make the next frame fail too
  // early.
  EXPECT_FALSE(resume.state.stall_deadline);
}

TEST(StrevoFraming, LoginReaderSwallowsDrainYields) {
  FakeClock clock;
  FakeSource source(clock);
  // Thirty timeouts of 50 ms make 1500 ms, well past the 200 ms budget but short of the 10 s stall
  // limit, so read_frame keeps going internally and returns the whole frame.
  source.bytes({2, 3}).timeouts(30).bytes({'o', 'k'});
  auto got = read_frame(source, clock);
  ASSERT_TRUE(got && *got);
  EXPECT_EQ((*got)->code, StreamMsgType::Metadata);
  EXPECT_EQ((*got)->payload, (std::vector<std::uint8_t>{'o', 'k'}));

  FakeClock clock2;
  FakeSource stalled(clock2);
  // Here the silence never ends, so the stall error has to come out of read_frame, and not one of
  // the drain-yields before it.
  stalled.bytes({4, 21, 1});
  auto failed = read_frame(stalled, clock2);
  ASSERT_FALSE(failed);
  const std::string text = message(failed.error());
  EXPECT_EQ(text.find("drain-yield"), std::string::npos) << text;
  EXPECT_NE(text.find("mid-payload read timeout after 1 of 4 byte(s) without progress for "
                      "10000 ms"),
            std::string::npos)
      << text;

  FakeClock clock3;
  FakeSource ended(clock3);
  // The skipped unknown frame leaves the reader at a boundary again, so the end that follows is a
  // normal one.
  ended.bytes(frame_bytes(99, 1)).eof();
  auto end = read_frame(ended, clock3);
  ASSERT_TRUE(end);
  EXPECT_FALSE(*end);
}

// Whatever the socket's read timeout, a frame that stops mid-way fails once 10 s have passed
// since its last byte; with a timeout of 200 ms or more every timed-out read is past the
// drain-yield budget too, and the stall must still win.
TEST(StrevoFraming, StalledFrameFailsTenSecondsAfterItsLastByteWhateverTheReadTimeout) {
  const struct {
    std::vector<std::uint8_t> sent;
    const char* text;
  } stalls[] = {
      {{4}, "mid-header read timeout after 1 of 2 byte(s) without progress for 10000 ms"},
      {{4, 21, 1}, "mid-payload read timeout after 1 of 4 byte(s) without progress for 10000 ms"},
  };
  for (const auto each : {50ms, 200ms, 300ms, 10000ms}) {
    for (const auto& k : stalls) {
      FakeClock clock;
      FakeSource source(clock);
      // The script holds just the partial frame, so each later read finds it empty and moves the
      // clock on by this much.
      source.silence = each;
      source.bytes(k.sent);
      const auto start = clock.now();
      auto got = read_frame(source, clock);
      ASSERT_FALSE(got) << each.count();
      EXPECT_NE(message(got.error()).find(k.text), std::string::npos) << each.count() << ": " << message(got.error());
      // The first timed-out read that ends at or past 10 s.
      const auto reads = (10000ms + each - 1ms) / each;
      // The division rounds up: 50 ms takes 200 reads, 200 ms takes 50, 300 ms takes 34 and ends
      // at 10200 ms, and 10000 ms takes one.
      EXPECT_EQ(clock.now() - start, reads * each) << each.count() << " " << k.text;

      // The resumable reader of the I/O loop ends the same way, through its drain-yields.
      Reader r;
      r.source.silence = each;
      r.source.bytes(k.sent);
      const auto resumable_start = r.clock.now();
      // Both the deadline and the partial frame live in the Reader, so repeating the call
      // continues the same 10 s instead of starting them again.
      ReadOutcome step = r.read(10s);
      while (!step && step.error().drain_yield) step = r.read(10s);
      ASSERT_FALSE(step);
      EXPECT_NE(message(step.error().error).find(k.text), std::string::npos) << message(step.error().error);
      EXPECT_EQ(r.clock.now() - resumable_start, reads * each);
    }
  }
}

TEST(StrevoFraming, BufferedReaderNeverTakesMoreThanAsked) {
  FakeClock clock;
  FakeSource source(clock);
  // The two frames are {1, 10, 0} and {0, 4}, delivered as a single step of five bytes.
  std::vector<std::uint8_t> two = frame_bytes(10, 1, 0);
  auto second = frame_bytes(4, 0);
  two.insert(two.end(), second.begin(), second.end());
  source.bytes(two).eof();
  BufferedReader reader(source);
  std::vector<std::uint8_t> payload;
  FrameReadState state;
  auto a = read_frame_into_with_stall_timeout(reader, payload, state, 10s, clock);
  ASSERT_TRUE(a && *a);
  EXPECT_EQ((*a)->code, StreamMsgType::Ping);
  // The buffer took in all five bytes, but the frame reader used three. The two left are the
  // header of the next frame and must be read through this same BufferedReader, as the source no
  // longer has them.
  EXPECT_EQ(reader.buffered(), 2u);
  auto b = read_frame_into_with_stall_timeout(reader, payload, state, 10s, clock);
  ASSERT_TRUE(b && *b);
  EXPECT_EQ((*b)->code, StreamMsgType::Connected);
  // The payload vector is reused between calls, so a frame without payload has to empty it of the
  // byte from the frame before.
  EXPECT_TRUE(payload.empty());
  auto c = read_frame_into_with_stall_timeout(reader, payload, state, 10s, clock);
  ASSERT_TRUE(c);
  EXPECT_FALSE(*c);
}

// Frames the buffer holds whole are taken in one step, others byte by byte; both end alike: an
// unknown frame held whole is skipped and counted, a frame split between two reads of the source
// is put together, and the state is back at zero after each frame.
TEST(StrevoFraming, BufferedFramesWholeOrSplitReadAlike) {
  FakeClock clock;
  FakeSource source(clock);
  std::vector<std::uint8_t> first = frame_bytes(10, 2, 1);
  for (auto part : {frame_bytes(54, 1, 9), frame_bytes(23, 3, 8)}) first.insert(first.end(), part.begin(), part.end());
  const auto split = frame_bytes(21, 4, 3);
  // The first delivery ends after the header and one payload byte of the last frame; the other
  // three bytes come in a separate step, which a single read of the source cannot join to the
  // first.
  first.insert(first.end(), split.begin(), split.begin() + 3);
  source.bytes(first).bytes({split.begin() + 3, split.end()}).eof();
  BufferedReader reader(source);
  std::vector<std::uint8_t> payload;
  FrameReadState state;
  // Code 54 is absent because it is unknown: the second call skips it and returns the frame behind
  // it.
  const std::pair<StreamMsgType, std::vector<std::uint8_t>> expected[] = {
      {StreamMsgType::Ping, {1, 1}}, {StreamMsgType::OpenInterest, {8, 8, 8}}, {StreamMsgType::Quote, {3, 3, 3, 3}}};
  for (const auto& [code, bytes] : expected) {
    auto got = read_frame_into_with_stall_timeout(reader, payload, state, 10s, clock);
    ASSERT_TRUE(got && *got);
    EXPECT_EQ((*got)->code, code);
    EXPECT_EQ(payload, bytes);
    EXPECT_EQ(state.consecutive_unknown, 0u);
    EXPECT_EQ(state.header_filled, 0u);
  }
  auto end = read_frame_into_with_stall_timeout(reader, payload, state, 10s, clock);
  ASSERT_TRUE(end);
  EXPECT_FALSE(*end);
}

}  // namespace
}  // namespace quotarch::strevo::framing
