#include "stand_in.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace quotarch::flatfiles::testing {

std::uint16_t dead_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

StandIn::StandIn(std::unique_ptr<tests::support::PythonPeer> peer)
    : peer_(std::move(peer)),
      pin_("VANTREL_FLATFILES_PIN", "localhost=" + std::string(peer_->info()["spki_sha256"])),
      endpoints_("VANTREL_FLATFILES_ENDPOINTS", "localhost:" + std::to_string(peer_->port())) {}

std::unique_ptr<StandIn> StandIn::start() {
  auto peer = tests::support::PythonPeer::start({.script = "flatfiles/server.py"});
  EXPECT_TRUE(peer) << (peer ? "" : peer.error());
  if (!peer) return nullptr;
  return std::unique_ptr<StandIn>(new StandIn(std::move(*peer)));
}

nlohmann::json StandIn::command(std::string_view op, nlohmann::json fields) {
  auto r = peer_->command(op, std::move(fields));
  EXPECT_TRUE(r) << op << ": " << (r ? "" : r.error());
  return r ? *r : nlohmann::json();
}

}  // namespace quotarch::flatfiles::testing
