/*
 * Turns the client configuration and the login reply into the numbers a connect is sized with. The
 * functions keep no state of their own. The pool size feeds decoder_sizes, which derives the
 * stage-2 queue depth from it when none is configured, while the tier numbers depend on the reply
 * alone.
 */
#include "hadrim/sizing.h"

#include <algorithm>
#include <limits>
#include <optional>
#include <thread>

#include "grpc/decoder_pool.h"
#include "observability/log.h"

namespace quotarch::hadrim {

namespace log = observability::log;

namespace {

constexpr std::string_view kSizingTarget = "quotarch::hadrim::client";
constexpr std::size_t kNoUserPoolSize = 4;
constexpr std::size_t kQueuePerChannel = 64;

}  // namespace

std::size_t effective_pool_size(const config::DirectConfig& config,
                                const auth::galdor::AuthResponse& reply) {
  const std::size_t configured = config.hadrim.concurrent_requests;
  // 0 covers both a missing user record and a user whose cap is 0; the checks below treat either
  // as no cap.
  const std::size_t cap = reply.user ? reply.user->max_concurrent_requests() : 0;
  if (configured == 0) return cap > 0 ? cap : kNoUserPoolSize;
  // With no cap, the configured value passes unchanged. Configured 8 against a cap of 4 falls
  // through to the warning and gives 4.
  if (cap == 0 || configured <= cap || config.hadrim.override_tier_clamp) return configured;
  log::warn(kSizingTarget,
            "hadrim.concurrent_requests exceeds subscription tier cap \u2014 clamping to tier cap; "
            "set HadrimConfig.override_tier_clamp = true to bypass (tests only)",
            {{"configured", configured}, {"tier_cap", cap}});
  return cap;
}

std::size_t default_stage2_thread_count() noexcept {
  const unsigned n = std::thread::hardware_concurrency();
  return n == 0 ? 2 : n;
}

std::size_t default_stage2_queue_depth(std::size_t pool_size) noexcept {
  constexpr std::size_t kMax = std::numeric_limits<std::size_t>::max();
  // Dividing first detects overflow before the product could wrap to a small depth; a pool of 8
  // gives 512.
  const std::size_t depth =
      pool_size > kMax / kQueuePerChannel ? kMax : pool_size * kQueuePerChannel;
  // The floor matters only for a pool size of 0, which gives 64.
  return std::max(kQueuePerChannel, depth);
}

DecoderSizes decoder_sizes(const config::DirectConfig& config, std::size_t pool_size) {
  // An explicit 0 becomes 1; only an unset option takes the fallback.
  const auto at_least_one = [](std::optional<std::size_t> v, std::size_t fallback) {
    return v ? std::max<std::size_t>(*v, 1) : fallback;
  };
  return DecoderSizes{
      .stage1_threads = grpc::decoder_pool::default_decoder_thread_count(),
      .ring_size = config.hadrim.decoder_ring_size,
      .stage2_threads = at_least_one(config.decode_threads, default_stage2_thread_count()),
      .queue_depth = at_least_one(config.decode_queue_depth, default_stage2_queue_depth(pool_size)),
  };
}

TierNumbers tier_numbers(const auth::galdor::AuthResponse& reply) noexcept {
  TierNumbers out{kUnknownTier, kUnknownTier, kUnknownTier, kUnknownTier};
  if (!reply.user) return out;
  const auto& u = *reply.user;
  // Same order as TierNumbers, since the loop copies by index.
  const std::optional<std::int32_t> tiers[] = {u.stock_subscription, u.options_subscription,
                                               u.indices_subscription,
                                               u.interest_rate_subscription};
  for (std::size_t i = 0; i < out.size(); ++i) {
    // Checked while still signed: a cast -1 would become a huge tier, whereas here it stays
    // kUnknownTier.
    if (tiers[i] && *tiers[i] >= 0 && *tiers[i] <= 3)
      out[i] = static_cast<std::uint32_t>(*tiers[i]);
  }
  return out;
}

}  // namespace quotarch::hadrim
