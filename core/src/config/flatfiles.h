#pragma once

// The flat-file download retry schedule.

#include <cstdint>

#include "config/duration.h"
#include "config/retry.h"

namespace quotarch::config {
namespace flatfiles {

struct FlatFilesConfig {
  Duration initial_backoff = Duration::from_secs(1);
  Duration max_backoff = Duration::from_secs(4);
  std::uint32_t max_attempts = 3;

  // The capped exponential delay before the attempt with this number; never jittered.
  Duration backoff_for_attempt(std::uint32_t attempt) const noexcept {
    return capped_backoff(initial_backoff, max_backoff, attempt);
  }
};

}  // namespace flatfiles

using flatfiles::FlatFilesConfig;

}  // namespace quotarch::config
