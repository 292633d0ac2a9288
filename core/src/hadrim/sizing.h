#pragma once

// How many channels, permits and decode threads a historical client gets at connect: from the
// configuration and the subscription tiers of the login reply.

#include <array>
#include <cstddef>
#include <cstdint>

#include "auth/galdor/reply.h"
#include "config/config.h"

namespace quotarch::hadrim {

// Channels (and request permits) of a connect. concurrent_requests 0 takes the tier cap (4
// without a user record); a larger configured value is lowered to the cap, with one WARN,
// unless override_tier_clamp is set. Never 0.
std::size_t effective_pool_size(const config::DirectConfig& config,
                                const auth::galdor::AuthResponse& reply);

// Stage-2 decode threads when none are configured: the machine's parallelism, 2 when unknown.
std::size_t default_stage2_thread_count() noexcept;
// Stage-2 queue depth when none is configured: max(64, 64 x pool_size), saturating.
std::size_t default_stage2_queue_depth(std::size_t pool_size) noexcept;

// The decode pipeline of one connect.
struct DecoderSizes {
  std::size_t stage1_threads = 0;
  std::size_t ring_size = 0;
  std::size_t stage2_threads = 0;
  std::size_t queue_depth = 0;
};
// decode_threads and decode_queue_depth when set (0 raised to 1), else the defaults above;
// stage 1 always uses default_decoder_thread_count().
DecoderSizes decoder_sizes(const config::DirectConfig& config, std::size_t pool_size);

// The account's tiers in the order stock, options, indices, interest rate: 0 Free .. 3 Pro, and
// 4 for a tier that is absent or outside 0..3 (all four without a user record).
inline constexpr std::uint32_t kUnknownTier = 4;
using TierNumbers = std::array<std::uint32_t, 4>;
TierNumbers tier_numbers(const auth::galdor::AuthResponse& reply) noexcept;

}  // namespace quotarch::hadrim
