/*
 * Computes the delays between reconnect attempts and words the error for one that ran out of time.
 * The attempt loop jitters the current back-off for its wait, then doubles the unjittered value,
 * so jitter does not build up from one delay to the next.
 */
#include "grpc/reconnect_policy.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <vector>

#include "common/siphash13.h"
#include "config/duration.h"
#include "error/text.h"

namespace quotarch::grpc::reconnect {

double jitter_factor(std::string_view host, std::uint16_t port, std::uint32_t attempt) noexcept {
  // Short host names stay on the stack; a longer one is hashed from the heap.
  std::uint8_t small[256];
  std::vector<std::uint8_t> large;
  const std::size_t len = host.size() + 1 + 2 + 4;
  std::uint8_t* buf = small;
  if (len > sizeof small) {
    large.resize(len);
    buf = large.data();
  }
  std::copy(host.begin(), host.end(), buf);
  std::size_t at = host.size();
  // Marks where the host ends. Port and attempt follow at fixed width, low byte first, so the hash
  // input does not depend on the machine's byte order.
  buf[at++] = 0xff;
  buf[at++] = static_cast<std::uint8_t>(port);
  buf[at++] = static_cast<std::uint8_t>(port >> 8);
  for (int i = 0; i < 4; ++i) buf[at++] = static_cast<std::uint8_t>(attempt >> (8 * i));
  const std::uint64_t h = siphash13(std::span<const std::uint8_t>(buf, len));
  // The low 32 bits scaled to 0 through 1, both ends included: 0 gives a factor of 0.9, all ones
  // gives 1.1.
  const double frac = static_cast<double>(static_cast<std::uint32_t>(h)) / 4294967295.0;
  return (2.0 * frac - 1.0) * 0.1 + 1.0;
}

std::chrono::milliseconds apply_reconnect_jitter(std::chrono::nanoseconds base,
                                                 std::string_view host, std::uint16_t port,
                                                 std::uint32_t attempt) noexcept {
  const auto base_ms =
      static_cast<double>(std::chrono::duration_cast<std::chrono::milliseconds>(base).count());
  double x = base_ms * jitter_factor(host, port, attempt);
  // Written as a negation so that a NaN would also become 1.
  if (!(x >= 1.0)) x = 1.0;
  using Rep = std::chrono::milliseconds::rep;
  // The largest count rounds up to 2^63 as a double, so equality must saturate too: casting that
  // value back would overflow.
  constexpr double kMax = static_cast<double>(std::numeric_limits<Rep>::max());
  if (x >= kMax) return std::chrono::milliseconds(std::numeric_limits<Rep>::max());
  return std::chrono::milliseconds(static_cast<Rep>(x));
}

std::chrono::milliseconds next_backoff(std::chrono::milliseconds backoff) noexcept {
  // Tested before doubling, so a huge back-off cannot overflow. 50 ms gives 100 ms; 15,000 ms and
  // above give the cap.
  if (backoff >= kBackoffCap / 2) return kBackoffCap;
  return std::min(backoff * 2, kBackoffCap);
}

error::Message AttemptTimedOut::to_string() const {
  // The host the client was given and its own setting.
  const std::string after =
      config::Duration::from_millis(static_cast<std::uint64_t>(timeout.count())).to_string();
  if (tls) return {"tls connect to ", error::ours(host), ":", port, " timed out after ", error::ours(after)};
  return {"h2c connect to ", error::ours(host), ":", port, " timed out after ", error::ours(after)};
}

std::string AttemptTimedOut::debug_string() const {
  std::string out;
  error::DebugStruct(out, "AttemptTimedOut")
      .text("host", host)
      .num("port", port)
      .num("timeout_ms", timeout.count())
      .finish();
  return out;
}

}  // namespace quotarch::grpc::reconnect
