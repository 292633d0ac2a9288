// A zstd chunk never yields more than the cap, whatever size it announces.

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "grpc/decoder_support.h"
#include "hadrim/decode/transport.h"

namespace quotarch::hadrim::decode::transport {
namespace {

using grpc::testing_support::zstd_chunk;

TEST(ChunkCap, UnderstatedSizeCannotCarryMoreThanTheCap) {
  const std::vector<std::uint8_t> body(5000, 0x41);
  struct Case {
    std::int32_t announced;
    std::size_t max;
    bool ok;  // else MessageTooLarge with the size the frame yielded
  };
  // The thread's buffer holds at least 1 MiB, far more than these caps.
  for (const Case c : {Case{10, 1000, false},
                       {10, 4999, false},
                       {0, 1000, false},
                       {10, 5000, true},
                       {4000, 1u << 20, true}}) {
    SCOPED_TRACE(std::to_string(c.announced) + " announced, cap " + std::to_string(c.max));
    auto chunk = zstd_chunk(body, c.announced);
    auto r = decompress_response_with_max(chunk, c.max);
    if (c.ok) {
      ASSERT_TRUE(r) << r.error().to_string();
      EXPECT_EQ(*r, body);
    } else {
      ASSERT_FALSE(r);
      const auto* d = r.error().get_if<Error::Decompress>();
      ASSERT_NE(d, nullptr);
      EXPECT_EQ(d->message,
                "decompressed payload size 5000 exceeds max_message_size " + std::to_string(c.max));
    }
  }
  EXPECT_GE(thread_buffer_capacity(), 1u << 20);
}

TEST(ChunkCap, AnnouncedSizeAtAndPastTheCap) {
  const std::vector<std::uint8_t> body(3000, 0x42);
  auto at = zstd_chunk(body, 3000);
  EXPECT_TRUE(decompress_response_with_max(at, 3000));
  auto past = zstd_chunk(body, 3001);
  auto r = decompress_response_with_max(past, 3000);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().get_if<Error::Decompress>()->message,
            "decompressed payload size 3001 exceeds max_message_size 3000");
}

}  // namespace
}  // namespace quotarch::hadrim::decode::transport
