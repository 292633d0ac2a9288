#include "strevo/io_loop/login.h"

#include <chrono>

#include "auth/utf8.h"
#include "observability/log.h"
#include "strevo/framing/framing.h"
#include "strevo/protocol/wire.h"

namespace quotarch::strevo::io_loop::login {

namespace log = observability::log;
using vexa::types::enums::RemoveReason;
using vexa::types::enums::StreamMsgType;
using namespace events;

namespace {

constexpr std::string_view kTarget = "quotarch::strevo";
constexpr std::chrono::milliseconds kLoopReadTimeout{50};

std::string text_of(const std::vector<std::uint8_t>& p) {
  return auth::utf8_lossy(std::string_view(reinterpret_cast<const char*>(p.data()), p.size()));
}

}  // namespace

Result<LoginOutcome> wait_for_login(framing::ByteSource& stream, std::vector<StrevoControl>& held,
                                    const framing::Clock& clock) {
  for (;;) {
    auto frame = framing::read_frame(stream, clock);
    if (!frame) return vexa::unexpected(std::move(frame.error()));
    if (!*frame) {
      return vexa::unexpected(Error::strevo(error::StrevoErrorKind::Disconnected,
                                            "connection closed during login handshake"));
    }
    const framing::Frame& f = **frame;
    switch (StreamMsgType::Value(f.code)) {
      case StreamMsgType::Metadata:
        return LoginOutcome{LoggedIn{text_of(f.payload)}};
      case StreamMsgType::Connected:
        log::debug(kTarget, "STREVO CONNECTED frame received during handshake");
        held.push_back(control::Connected{});
        break;
      case StreamMsgType::Ping:
        held.push_back(control::Ping{f.payload});
        break;
      case StreamMsgType::Error: {
        const std::string message = text_of(f.payload);
        log::warn(kTarget, "server error during login", {{"message", message}});
        return vexa::unexpected(Error::strevo(error::StrevoErrorKind::ConnectionRefused,
                                              "server error during login: " + message));
      }
      case StreamMsgType::Disconnected: {
        const RemoveReason reason =
            f.payload.size() < 2
                ? RemoveReason(RemoveReason::Unspecified)
                : RemoveReason::from_code(
                      static_cast<std::uint16_t>((f.payload[0] << 8) | f.payload[1]));
        return LoginOutcome{Rejected{reason}};
      }
      case StreamMsgType::Reconnected:
        log::debug(kTarget, "STREVO RECONNECTED frame received during handshake");
        held.push_back(control::ReconnectedServer{});
        break;
      case StreamMsgType::Restart:
        log::debug(kTarget, "STREVO RESTART frame received during handshake");
        held.push_back(control::Restart{});
        break;
      default:
        log::trace(kTarget, "ignoring frame during login handshake", {{"code", f.code.code()}});
        break;
    }
  }
}

Result<Session> log_in(connection::TlsStream& stream, const std::string& endpoint,
                       const auth::creds::Credentials& credentials) {
  const auto user = credentials.email();
  const auto password = credentials.password();
  auto payload = protocol::wire::build_credentials_payload(
      {reinterpret_cast<const std::uint8_t*>(user.data()), user.size()},
      {reinterpret_cast<const std::uint8_t*>(password.data()), password.size()});
  struct Wipe {
    std::vector<std::uint8_t>& p;
    ~Wipe() { auth::creds::secure_zero(p.data(), p.size()); }
  } wipe{payload};
  if (payload.size() > framing::kMaxPayload) {
    return vexa::unexpected(framing::payload_too_large(payload.size()));
  }
  if (auto w = framing::write_raw_frame(stream, StreamMsgType(StreamMsgType::Credentials).code(),
                                        payload);
      !w) {
    return vexa::unexpected(std::move(w.error()));
  }
  log::debug(kTarget, "sent CREDENTIALS to " + endpoint);

  Session session;
  auto outcome = wait_for_login(stream, session.held);
  if (!outcome) return vexa::unexpected(std::move(outcome.error()));
  if (const auto* rejected = std::get_if<Rejected>(&*outcome)) {
    const RemoveReason r = rejected->reason;
    if (r == RemoveReason::InvalidCredentials || r == RemoveReason::InvalidLoginValues ||
        r == RemoveReason::InvalidCredentialsNullUser) {
      log::warn(kTarget,
                "STREVO login failed. If your password contains special characters, try "
                "URL-encoding them.");
    }
    return vexa::unexpected(Error::strevo(error::StrevoErrorKind::Disconnected,
                                          "server rejected login: " + std::string(r.name())));
  }
  session.permissions = std::move(std::get<LoggedIn>(*outcome).permissions);
  log::info(kTarget, "STREVO login successful",
            {{"server", endpoint}, {"permissions", session.permissions}});
  if (auto ec = stream.set_read_timeout(kLoopReadTimeout)) {
    return vexa::unexpected(Error::strevo(error::StrevoErrorKind::ConnectionRefused,
                                          "failed to set read timeout: " + ec.message()));
  }
  return session;
}

}  // namespace quotarch::strevo::io_loop::login
