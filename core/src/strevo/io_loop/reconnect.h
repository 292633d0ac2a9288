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

// The longest wait between two re-logins refused as already connected.
inline constexpr std::uint64_t kStaleSessionMaxWaitMs = 8000;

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

  // After a decision that gave up: the attempts made and a sentence naming the policy's end.
  struct GaveUp {
    std::uint32_t attempts;
    std::string message;
  };
  GaveUp gave_up(vexa::types::enums::RemoveReason reason) const;

  // The wait before try `n` (from 1) of a re-login that the server refused as already connected
  // after this client lost its session: Auto doubles the reconnect wait from try to try, up to
  // kStaleSessionMaxWait; Custom asks the user's function with reason AccountAlreadyConnected
  // and `n`; nothing to stop trying. No attempt of the policy's budget is spent.
  std::optional<std::uint64_t> stale_session_delay(std::uint32_t n);

 private:
  // Asks the user's function; a failure is logged and kept in `failure_`.
  std::optional<config::Duration> ask(const config::ReconnectPolicy::Custom& custom,
                                      vexa::types::enums::RemoveReason reason, std::uint32_t attempt);

  config::ReconnectPolicy policy_;
  std::uint64_t wait_ms_;
  std::uint32_t attempt_ = 0;
  std::optional<std::string> failure_;
};

}  // namespace quotarch::strevo::io_loop
