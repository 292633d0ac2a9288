// Chunk decompression under the size cap and the table decode, as the decode threads run them.

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "grpc/decoder_support.h"
#include "hadrim/decode/transport.h"

namespace quotarch::hadrim::decode::transport {
namespace {

using grpc::testing_support::plain_chunk;
using grpc::testing_support::table_bytes;
using grpc::testing_support::zstd_chunk;
using grpc::testing_support::zstd_frame;

// Feeds in-memory chunks through the decompression and table-decode calls, and checks the bytes or
// headers that come back and how bad chunks are refused. Payloads are the byte pattern below or
// tables of padded headers, sent plain or as a zstd frame whose announced size can be made wrong.
// Decompression uses a buffer that belongs to the calling thread, so earlier work on a thread
// matters, and the cases that need an empty buffer start their own thread. The pattern adds i /
// 251 to i * 7 so that it does not repeat every 256 bytes: index 0 holds 0, index 256 holds 1.
std::vector<std::uint8_t> filled(std::size_t n) {
  std::vector<std::uint8_t> v(n);
  for (std::size_t i = 0; i < n; ++i) v[i] = static_cast<std::uint8_t>(i * 7 + i / 251);
  return v;
}

TEST(ChunkDecompress, SizeCapAndAlgorithmCases) {
  const auto body = filled(1000);
  struct Case {
    const char* name;
    proto::ResponseData chunk;
    std::size_t max;
    std::optional<std::string> error;  // nothing: the body comes back
  };
  // The body is labelled with an algorithm but never compressed: algorithm 0 has to hand it back
  // as it is, and algorithm 2 has to fail on the label alone.
  auto described = [&](std::int32_t algo, std::int32_t original) {
    return proto::ResponseData{body, proto::CompressionDescription{algo, 3}, original};
  };
  // An announcement over the cap is refused even if the frame would fit: 1001 fails against 1000
  // though the body has 1000 bytes. An announcement that is too large but under the cap does no
  // harm. A negative one is widened to an unsigned 64-bit size, so -1 becomes 18446744073709551615
  // and exceeds the cap.
  Case cases[] = {
      {"plain at the cap", plain_chunk(body), 1000, std::nullopt},
      {"plain over the cap", plain_chunk(body), 999,
       "decompressed payload size 1000 exceeds max_message_size 999"},
      {"algo 0 ignores original_size", described(0, -5), 1000, std::nullopt},
      {"zstd announcing the cap", zstd_chunk(body), 1000, std::nullopt},
      {"zstd announcing one over the cap", zstd_chunk(body, 1001), 1000,
       "decompressed payload size 1001 exceeds max_message_size 1000"},
      {"zstd announcing a negative size", zstd_chunk(body, -1), 1u << 30,
       "decompressed payload size 18446744073709551615 exceeds max_message_size 1073741824"},
      {"zstd announcing 0", zstd_chunk(body, 0), 1000, std::nullopt},
      {"zstd announcing more than it holds", zstd_chunk(body, 900'000), 1u << 20, std::nullopt},
      {"unknown algorithm before any size check", described(2, -1), 0, "unknown algorithm: 2"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The call may empty c.chunk, so the rows cannot be const and the result is compared with
    // `body`, not with the chunk.
    auto r = decompress_response_with_max(c.chunk, c.max);
    if (c.error) {
      ASSERT_FALSE(r);
      EXPECT_TRUE(r.error().is<Error::Decompress>());
      EXPECT_EQ(r.error().get_if<Error::Decompress>()->message, *c.error);
    } else {
      ASSERT_TRUE(r) << r.error().to_string();
      EXPECT_EQ(*r, body);
    }
  }
}

TEST(ChunkDecompress, PlainBytesMoveOutAndZstdChunksStayUntouched) {
  auto plain = plain_chunk(filled(64));
  ASSERT_TRUE(decompress_response_with_max(plain, 64));
  EXPECT_TRUE(plain.compressed_data.empty());

  auto packed = zstd_chunk(filled(64));
  // Copied before the call, as the comparison needs the frame as it was.
  const auto frame = packed.compressed_data;
  ASSERT_TRUE(decompress_response_with_max(packed, 64));
  EXPECT_EQ(packed.compressed_data, frame);
}

TEST(ChunkDecompress, ZstdFailuresCarryTheLibraryText) {
  auto corrupt = zstd_chunk(filled(100));
  corrupt.compressed_data[0] ^= 0xFF;  // breaks the magic number
  // The announced 100 equals the cap, so the size check passes and the error can only come from
  // zstd.
  auto r = decompress_response_with_max(corrupt, 100);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(),
            "decompression failed (zstd: Unknown frame descriptor): "
            "Unknown frame descriptor");

  // A frame cut short, its size unstated: decompressed as a stream, it ends early.
  auto cut = zstd_chunk(filled(5000), 0);
  // The helper's frame states its size, so it is replaced by one that does not; the announced 0
  // gives no size either.
  cut.compressed_data = zstd_frame(filled(5000), false);
  cut.compressed_data.resize(cut.compressed_data.size() / 2);
  // The cap is far above 5000 bytes, which rules it out as the cause of the failure.
  r = decompress_response_with_max(cut, 1u << 20);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().get_if<Error::Decompress>()->message, "Src size is incorrect");
}

// A DataTable of about `n` bytes: header names, 50 bytes each.
std::vector<std::uint8_t> table_of(std::size_t n) {
  proto::testing::Wire w;
  // Each header takes 52 bytes: a tag byte, a length byte and 50 characters. The loop therefore
  // writes n / 52 headers, rounded up, and the table can pass `n` by up to 51 bytes.
  for (std::size_t i = 0; i * 52 < n; ++i) {
    std::string h = "header-" + std::to_string(i);
    // Padding to a fixed 50 keeps the length in one varint byte (below 128); the header count
    // expected further down relies on 52 bytes per header.
    h.resize(50, '.');
    w.bytes(1, h);
  }
  return w.vec();
}

// A chunk that announces nothing or too little decodes, or fails, the same wherever it is
// decoded: on a fresh thread (the reader's in-place decode, a pool thread's first stage), and
// after a larger chunk has grown the thread's buffer. Only the cap refuses it.
TEST(ChunkDecompress, AnUnstatedOrUnderstatedSizeDecidesNothing) {
  // 2,500,000 / 52 rounds up to 48,077 headers, or 2,500,004 bytes. That lies between the two caps
  // used here, 2,097,152 and 4,194,304, so the same table passes one and fails the other.
  const auto table = table_of(2'500'000);
  const std::size_t cap = 4u << 20;
  struct Case {
    const char* name;
    std::int32_t announced;
    bool frame_states_size;
    std::size_t max;
    std::optional<std::string> error;
  };
  // The two refusals differ in the size they report. A frame that states its size is refused with
  // the full 2,500,004; one that does not is refused with 2,097,153, one byte past the cap.
  const Case cases[] = {
      {"announces 0, frame states its size", 0, true, cap, std::nullopt},
      {"announces 0, frame states nothing", 0, false, cap, std::nullopt},
      {"announces 438, frame states its size", 438, true, cap, std::nullopt},
      {"announces 438, frame states nothing", 438, false, cap, std::nullopt},
      {"over the cap, frame states its size", 0, true, 2u << 20,
       "decompressed payload size " + std::to_string(table.size()) + " exceeds max_message_size 2097152"},
      {"over the cap, frame states nothing", 0, false, 2u << 20,
       "decompressed payload size 2097153 exceeds max_message_size 2097152"},
  };
  enum class Where { FreshReader, FreshPoolStage, Warm };
  for (const auto& c : cases) {
    for (const Where where : {Where::FreshReader, Where::FreshPoolStage, Where::Warm}) {
      SCOPED_TRACE(std::string(c.name) + ", where " + std::to_string(static_cast<int>(where)));
      proto::ResponseData chunk{zstd_frame(table, c.frame_states_size), proto::CompressionDescription{1, 1},
                                c.announced};
      std::optional<std::string> error;
      std::size_t headers = 0;
      // A new thread for each combination starts with an empty buffer. An ASSERT inside the lambda
      // leaves only the lambda, but then `error` and `headers` keep their initial values and the
      // checks after join() fail too.
      std::thread([&] {
        // Fills a whole 4 MiB on this thread first, then falls through to decode_response, the
        // same path as FreshReader.
        if (where == Where::Warm) {
          auto larger = zstd_chunk(filled(cap));
          ASSERT_TRUE(decompress_response_with_max(larger, cap));
        }
        // Takes the two steps separately, decompression and then table decode, where the other
        // cases let decode_response do both.
        if (where == Where::FreshPoolStage) {
          auto r = decompress_response_with_max(chunk, c.max);
          if (!r) {
            error = r.error().get_if<Error::Decompress>()->message;
            return;
          }
          EXPECT_TRUE(*r == table);
          headers = decode_table_payload(*r)->headers.size();
          return;
        }
        auto r = decode_response(chunk, c.max, nullptr);
        if (!r) {
          error = r.error().get_if<Error::Decompress>()->message;
          return;
        }
        headers = r->headers.size();
      }).join();
      EXPECT_EQ(error, c.error);
      // Rounding up recovers the header count: (2,500,004 + 51) / 52 is 48,077. After a refusal
      // the count was never set and stays 0.
      EXPECT_EQ(headers, c.error ? 0u : (table.size() + 51) / 52);
    }
  }
}

// Whether a chunk's size is known before it is decoded: the larger of the announced and the
// stated size, and nothing when its frame states none.
TEST(ChunkDecompress, PayloadSizeBoundIgnoresAnAnnouncementBelowTheFrame) {
  const auto body = filled(300'000);
  proto::ResponseData stated{zstd_frame(body), proto::CompressionDescription{1, 1}, 0};
  EXPECT_EQ(payload_size_bound(stated), body.size());
  stated.original_size = 400'000;
  EXPECT_EQ(payload_size_bound(stated), 400'000u);
  // With no stated size to compare with, the announced 438 is not taken as a bound, since the
  // frame may hold far more, as it does here.
  proto::ResponseData unstated{zstd_frame(body, false), proto::CompressionDescription{1, 1}, 438};
  EXPECT_EQ(payload_size_bound(unstated), std::nullopt);
  EXPECT_EQ(payload_size_bound(plain_chunk(body)), body.size());
}

TEST(ChunkDecompress, ThreadBufferGrowsAndKeepsItsAllocation) {
  const auto large = filled(3u << 20);
  const auto small = filled(100);
  auto first = zstd_chunk(large);
  auto second = zstd_chunk(small);
  ASSERT_EQ(decompress_response_with_max(first, 4u << 20).value(), large);
  ASSERT_EQ(decompress_response_with_max(second, 4u << 20).value(), small);
  // The 100-byte chunk came last, so this fails if the buffer is shrunk to the latest payload.
  // Both calls and this query must run on the same thread.
  EXPECT_GE(thread_buffer_capacity(), large.size());
}

TEST(TableDecode, EmptyPayloadIsAnEmptyTableAndBadBytesAreProtobufErrors) {
  auto empty = plain_chunk({});
  auto table = decode_data_table(empty);
  ASSERT_TRUE(table);
  EXPECT_EQ(*table, proto::DataTable{});

  auto headers = zstd_chunk(table_bytes({"ms_of_day", "price"}));
  table = decode_data_table(headers);
  ASSERT_TRUE(table);
  EXPECT_EQ(table->headers, (std::vector<std::string>{"ms_of_day", "price"}));

  // 0x0A opens field 1 as length-delimited and 0x05 promises five bytes, but only one follows.
  auto bad = plain_chunk({0x0A, 0x05, 'a'});  // a header cut short
  table = decode_data_table(bad);
  ASSERT_FALSE(table);
  const auto* d = table.error().get_if<Error::Decode>();
  ASSERT_NE(d, nullptr);
  EXPECT_TRUE(std::holds_alternative<error::DecodeErrorKind::Protobuf>(d->kind.value));
  EXPECT_TRUE(d->message.view().starts_with("failed to decode Protobuf message: ")) << d->message.str();

  // No cap is passed, so this shows that decode_data_table applies kDefaultMaxMessageSize itself.
  // One byte over it gives a Decompress error, not a Decode one, even though a plain chunk has
  // nothing to decompress.
  auto over = plain_chunk(std::vector<std::uint8_t>(kDefaultMaxMessageSize + 1));
  EXPECT_TRUE(decode_data_table(over).error().is<Error::Decompress>());
}

}  // namespace
}  // namespace quotarch::hadrim::decode::transport
