#pragma once

// How the streaming client reconnects after a lost connection. The policy is data here; the
// streaming client interprets it.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>
#include <variant>

#include "config/duration.h"
#include "vexa/types/enums.h"

namespace quotarch::config {

// Which budget an automatic reconnect attempt counts against.
enum class ReconnectClass : std::uint8_t { Transient = 0, RateLimited = 1 };

// "Transient", "RateLimited".
std::string_view to_string(ReconnectClass c) noexcept;

struct ReconnectAttemptLimits {
  std::uint32_t max_attempts = 3;                 // generic transient failures
  std::uint32_t max_rate_limited_attempts = 100;  // too-many-requests rejections

  std::uint32_t budget(ReconnectClass c) const noexcept {
    return c == ReconnectClass::RateLimited ? max_rate_limited_attempts : max_attempts;
  }
};

struct ReconnectPolicy {
  struct Auto {
    // After this long connected, the attempt counters start again.
    Duration stable_window = Duration::from_secs(60);
    ReconnectAttemptLimits limits;
  };
  // No automatic reconnect.
  struct Manual {};
  // Given the disconnect reason and the attempt number, the delay before the next attempt,
  // or nothing to stop.
  using Decide =
      std::function<std::optional<Duration>(vexa::types::enums::RemoveReason, std::uint32_t)>;
  struct Custom {
    std::shared_ptr<const Decide> decide;
  };

  std::variant<Auto, Manual, Custom> value;

  // "auto", "manual", "custom".
  std::string_view name() const noexcept;
};

}  // namespace quotarch::config
