#include "grpc/reconnect.h"

#include "grpc/channel.h"

namespace quotarch::grpc::reconnect {

void ReconnectHandle::trigger() const {
  if (auto ch = channel_.lock()) ch->trigger_reconnect();
}

void trigger_reconnect(channel::Channel& ch) {
  // The reconnect task (backoff, attempts, install_session) lands here.
  (void)ch;
}

}  // namespace quotarch::grpc::reconnect
