#include "hadrim/open_channels.h"

namespace quotarch::hadrim {

std::optional<std::chrono::milliseconds> connect_deadline(std::size_t secs) noexcept {
  using namespace std::chrono;
  const auto room = duration_cast<seconds>(steady_clock::time_point::max() - steady_clock::now());
  if (room.count() < 0 || secs > static_cast<std::uint64_t>(room.count())) return std::nullopt;
  return duration_cast<milliseconds>(seconds(static_cast<seconds::rep>(secs)));
}

Error connect_timeout_error(const ChannelTarget& target, std::size_t secs) {
  return Error::config_invalid("hadrim.connect_timeout_secs",
                               std::string(target.tls ? "tls" : "h2c") + " connect to " +
                                   std::string(target.host) + ":" + std::to_string(target.port) +
                                   " timed out after " + std::to_string(secs) + "s");
}

Error channel_failure(std::size_t index, Error converted) {
  if (const auto* t = converted.get_if<Error::Transport>()) {
    return Error::transport(t->kind, "channel " + std::to_string(index) + ": " + t->message);
  }
  return converted;
}

}  // namespace quotarch::hadrim
