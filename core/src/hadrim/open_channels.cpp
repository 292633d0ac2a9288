/*
 * Turns the connect timeout into a millisecond bound and builds the errors that open_channels
 * returns when an opening times out or fails.
 */
#include "hadrim/open_channels.h"

namespace quotarch::hadrim {

std::chrono::milliseconds connect_deadline(std::size_t secs) noexcept {
  using std::chrono::milliseconds;
  // The largest count of seconds whose product with 1000 still fits the signed millisecond count;
  // above it the bound saturates instead of overflowing, while 5 gives 5000 ms.
  constexpr auto kMost = static_cast<std::uint64_t>(milliseconds::max().count() / 1000);
  if (secs > kMost) return milliseconds::max();
  return milliseconds(static_cast<milliseconds::rep>(secs) * 1000);
}

Error connect_timeout_error(const ChannelTarget& target, std::size_t secs) {
  return Error::grpc(error::GrpcStatusKind::DeadlineExceeded,
                     {target.tls ? error::Message("tls") : error::Message("h2c"), " connect to ",
                      error::ours(target.host), ":", target.port, " timed out after ", secs, "s"});
}

Error channel_failure(std::size_t index, Error converted) {
  if (const auto* t = converted.get_if<Error::Transport>()) {
    return Error::transport(t->kind, {"channel ", index, ": ", t->message});
  }
  return converted;
}

}  // namespace quotarch::hadrim
