#pragma once

// The reconnect decision of the I/O loop: give up, or wait this long and try again. Auto
// counts attempts against one budget and starts again once the connection has been stable for
// the window; Custom asks the user's function; Manual never reconnects.

#include <cstdint>
#include <optional>
#include <string>

#include "config/reconnect.h"
#include "strevo/framing/io.h"
#include "vexa/types/enums.h"

namespace quotarch::strevo::io_loop {

struct ReconnectDelay {
  std::uint32_t attempt;
  std::uint64_t delay_ms;
};

class ReconnectDecider {
 public:
  ReconnectDecider(config::ReconnectPolicy policy, std::uint64_t reconnect_wait_ms)
      : policy_(std::move(policy)), wait_ms_(reconnect_wait_ms) {}

  // A frame was read and handled: the attempt counter starts again.
  void frame_read() noexcept { attempt_ = 0; }
  std::uint32_t attempt() const noexcept { return attempt_; }

  // `last_frame`: when the last frame since the last (re)connect was read, if any. A Custom
  // function that throws gives up; its failure is then in `policy_failure`.
  std::optional<ReconnectDelay> decide(vexa::types::enums::RemoveReason reason,
                                       std::optional<framing::MonoClock::time_point> last_frame,
                                       framing::MonoClock::time_point now = framing::MonoClock::now());
  // Why the last decision gave up, when the user's function failed: the text of an Error event.
  std::optional<std::string> policy_failure() const { return failure_; }

 private:
  config::ReconnectPolicy policy_;
  std::uint64_t wait_ms_;
  std::uint32_t attempt_ = 0;
  std::optional<std::string> failure_;
};

}  // namespace quotarch::strevo::io_loop
