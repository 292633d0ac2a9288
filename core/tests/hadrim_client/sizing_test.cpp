// Channel count, decoder sizes and tier numbers of a connect.

#include "hadrim/sizing.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <optional>
#include <thread>

#include "grpc/decoder_pool.h"
#include "observability/testing.h"

namespace quotarch::hadrim {
namespace {

using auth::galdor::AuthResponse;
using auth::galdor::AuthUser;
using Tier = std::optional<std::int32_t>;

// Checks how a connect turns its configuration and the sign-in reply into a channel count, decoder
// sizes and tier numbers. The two helpers build a reply with or without a user record, and the
// tests pass it with a fresh DirectConfig to effective_pool_size or tier_numbers; decoder_sizes
// takes the configuration and a pool size. Nothing connects: results are compared directly, and
// the clamp's warning is read back through a log capture.
AuthResponse reply_with(std::optional<AuthUser> user) {
  return AuthResponse{"0b5a7e0c-3f5e-4b8e-9a55-1f2d3c4b5a69", std::nullopt, std::move(user)};
}

// An omitted tier stays empty, so user(3) carries a stock tier alone.
AuthUser user(Tier stock, Tier options = {}, Tier indices = {}, Tier rate = {}) {
  return AuthUser{"a@b.c", stock, options, indices, rate};
}

constexpr std::string_view kClampWarning =
    "hadrim.concurrent_requests exceeds subscription tier cap \u2014 clamping to tier cap; set "
    "HadrimConfig.override_tier_clamp = true to bypass (tests only)";

TEST(PoolSize, TableOfConfiguredValuesTiersAndTheOverride) {
  struct Case {
    const char* name;
    std::size_t configured;
    bool override_clamp;
    std::optional<AuthUser> user;
    std::size_t expected;
    bool warns;
  };
  // The highest tier present sets the cap: tier 0 gives 1, 2 gives 4 and 3 gives 8, so user(1, 3)
  // gets 8. A record without tiers gets 1, while no record at all gets 4 and clamps nothing.
  const Case cases[] = {
      {"automatic, no user record", 0, false, std::nullopt, 4, false},
      {"automatic, Pro", 0, false, user(1, 3), 8, false},
      {"automatic, Standard", 0, false, user(2, 2, 2, 2), 4, false},
      {"automatic, user without tiers", 0, false, user({}), 1, false},
      {"above the cap", 16, false, user(3), 8, true},
      {"above the cap, override", 16, true, user(3), 16, false},
      {"below the cap", 2, false, user(3), 2, false},
      {"configured, no user record", 5, false, std::nullopt, 5, false},
      {"equal to the cap", 4, false, user(2), 4, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    observability::testing::LogCapture logs;
    config::DirectConfig config;
    config.hadrim.concurrent_requests = c.configured;
    config.hadrim.override_tier_clamp = c.override_clamp;
    EXPECT_EQ(effective_pool_size(config, reply_with(c.user)), c.expected);
    const auto events = logs.sink().events_of("quotarch::hadrim::client");
    // Must stop here on a mismatch, since events[0] is read next.
    ASSERT_EQ(events.size(), c.warns ? 1u : 0u);
    if (c.warns) {
      EXPECT_EQ(events[0].level, observability::log::Level::Warn);
      EXPECT_EQ(events[0].message, kClampWarning);
      // These literals belong to the single row that warns; another warning row would need its own
      // expected values.
      EXPECT_EQ(events[0].field("configured")->value, "16");
      EXPECT_EQ(events[0].field("tier_cap")->value, "8");
    }
  }
}

TEST(PoolSize, ClampHappensWithWarningsDisabled) {
  // The capture admits errors only, so the clamp from 16 to 1 has to happen even when its warning
  // is filtered out.
  observability::testing::LogCapture logs(observability::log::Level::Error);
  config::DirectConfig config;
  config.hadrim.concurrent_requests = 16;
  EXPECT_EQ(effective_pool_size(config, reply_with(user(0))), 1u);
  EXPECT_TRUE(logs.events().empty());
}

TEST(DecoderSizing, ConfiguredValuesRaisedToOneAndDefaultsFromThePoolSize) {
  config::DirectConfig config;
  auto sizes = decoder_sizes(config, 8);
  EXPECT_EQ(sizes.stage1_threads, grpc::decoder_pool::default_decoder_thread_count());
  EXPECT_EQ(sizes.ring_size, 256u);
  EXPECT_EQ(sizes.stage2_threads, default_stage2_thread_count());
  EXPECT_EQ(sizes.queue_depth, 512u);
  EXPECT_EQ(decoder_sizes(config, 1).queue_depth, 64u);

  // An explicit 0 is not the same as an unset field: it becomes 1 instead of the default. The ring
  // size of 100 is kept, not rounded to a power of two.
  config.decode_threads = 0;
  config.decode_queue_depth = 0;
  config.hadrim.decoder_ring_size = 100;
  sizes = decoder_sizes(config, 8);
  EXPECT_EQ(sizes.stage2_threads, 1u);
  EXPECT_EQ(sizes.queue_depth, 1u);
  EXPECT_EQ(sizes.ring_size, 100u);

  config.decode_threads = 6;
  config.decode_queue_depth = 10;
  sizes = decoder_sizes(config, 8);
  EXPECT_EQ(sizes.stage2_threads, 6u);
  EXPECT_EQ(sizes.queue_depth, 10u);

  const std::size_t hw = std::thread::hardware_concurrency();
  // hardware_concurrency may return 0 when the count is unknown; the default is then 2.
  EXPECT_EQ(default_stage2_thread_count(), hw == 0 ? 2 : hw);
  EXPECT_EQ(default_stage2_queue_depth(0), 64u);
  // 64 per channel would overflow here, so the depth saturates instead of wrapping to a small
  // number.
  EXPECT_EQ(default_stage2_queue_depth(std::numeric_limits<std::size_t>::max() / 2),
            std::numeric_limits<std::size_t>::max());
}

TEST(TierNumbers, OutOfRangeAndAbsentTiersBecomeFour) {
  EXPECT_EQ(tier_numbers(reply_with(std::nullopt)), (TierNumbers{4, 4, 4, 4}));
  // Tier 0 is a valid number and must survive; -1, 7 and the empty tier become 4.
  EXPECT_EQ(tier_numbers(reply_with(user(-1, 7, 0, {}))), (TierNumbers{4, 4, 0, 4}));
  EXPECT_EQ(tier_numbers(reply_with(user(3, 2, 1, 0))), (TierNumbers{3, 2, 1, 0}));
}

}  // namespace
}  // namespace quotarch::hadrim
