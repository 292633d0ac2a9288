#include "strevo/io_loop/login.h"

#include <algorithm>
#include <chrono>

#include "auth/known_secrets.h"
#include "auth/utf8.h"
#include "common/deadline.h"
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

// The login's source under its total bound: once less than the source's own read timeout is
// left, each read first lowers that timeout to what is left; once nothing is, a read fails at
// once with a code that is no read timeout, so the frame reader gives up instead of waiting for
// the stall rule.
class BoundedSource final : public framing::ByteSource {
 public:
  BoundedSource(framing::ByteSource& inner, const LoginBounds& bounds, const framing::Clock& clock)
      : inner_(inner),
        bounds_(bounds),
        clock_(clock),
        deadline_(bounds.deadline ? *bounds.deadline : clock.now() + bounds.total) {}

  framing::IoRead read_some(std::span<std::uint8_t> into) override {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline_ - clock_.now());
    if (left.count() <= 0) return {0, std::make_error_code(std::errc::stream_timeout)};
    if (bounds_.cap_read_wait && left < std::min(capped_, bounds_.read_wait)) {
      bounds_.cap_read_wait(left);
      capped_ = left;
    }
    return inner_.read_some(into);
  }
  std::string take_error_detail() override { return inner_.take_error_detail(); }
  bool expired() const { return clock_.now() >= deadline_; }

 private:
  framing::ByteSource& inner_;
  const LoginBounds& bounds_;
  const framing::Clock& clock_;
  framing::MonoClock::time_point deadline_;
  std::chrono::milliseconds capped_ = std::chrono::milliseconds::max();
};

// A read of the login that timed out between frames: the text says which wait ran out.
Error read_timed_out(const LoginBounds& bounds, Error e) {
  const auto* io = e.get_if<Error::Io>();
  if (io == nullptr || !framing::is_timed_out(io->error.code) || bounds.read_wait.count() <= 0) return e;
  return Error::io(io->error.code, {"the read timed out after ", bounds.read_wait.count(), " ms during the login"});
}

// One warning for the control frames a login could not hold, whatever its outcome.
struct DroppedHeld {
  std::uint64_t count = 0;
  ~DroppedHeld() {
    if (count == 0) return;
    const error::Message text{"dropped ", count, " control frame(s) received during login beyond the ",
                              kMaxHeldEvents, " held"};
    log::warn(kTarget, text, {{"dropped", count}});
  }
};

}  // namespace

Error past_bound(std::chrono::milliseconds total, std::uint64_t frames) {
  return Error::strevo(error::StrevoErrorKind::Timeout,
                       {"login did not complete within ", total.count(),
                        " ms (strevo.login_timeout_ms): no METADATA after ", frames, " frame(s)"});
}

framing::MonoClock::time_point login_deadline(std::chrono::milliseconds total) {
  return common::deadline_from_now(total);
}

Error bounded_connect_error(Error e, std::chrono::milliseconds total, framing::MonoClock::time_point deadline) {
  if (framing::MonoClock::now() >= deadline) return past_bound(total, 0);
  return e;
}

LoginBounds bounds_on(connection::TlsStream& stream, std::chrono::milliseconds total,
                      std::chrono::milliseconds read_timeout, framing::MonoClock::time_point deadline) {
  return {total, read_timeout, [&stream](std::chrono::milliseconds left) { (void)stream.set_read_timeout(left); },
          deadline};
}

Result<LoginOutcome> wait_for_login(framing::ByteSource& raw, std::vector<StrevoControl>& held,
                                    const LoginBounds& bounds, const framing::Clock& clock) {
  BoundedSource stream(raw, bounds, clock);
  DroppedHeld dropped;
  std::uint64_t frames = 0;
  const auto hold = [&](StrevoControl c) {
    if (held.size() < kMaxHeldEvents) {
      held.push_back(std::move(c));
    } else {
      ++dropped.count;
    }
  };
  for (;;) {
    auto frame = framing::read_frame(stream, clock);
    if (!frame) {
      if (stream.expired()) return vexa::unexpected(past_bound(bounds.total, frames));
      return vexa::unexpected(read_timed_out(bounds, std::move(frame.error())));
    }
    if (!*frame) {
      return vexa::unexpected(Error::strevo(error::StrevoErrorKind::Disconnected,
                                            "connection closed during login handshake"));
    }
    const framing::Frame& f = **frame;
    ++frames;
    switch (StreamMsgType::Value(f.code)) {
      case StreamMsgType::Metadata:
        return LoginOutcome{LoggedIn{text_of(f.payload)}};
      case StreamMsgType::Connected:
        log::debug(kTarget, "STREVO CONNECTED frame received during handshake");
        hold(control::Connected{});
        break;
      case StreamMsgType::Ping:
        hold(control::Ping{f.payload});
        break;
      case StreamMsgType::Error: {
        const error::ServerText message =
            auth::known_secrets::screened_payload(f.payload, f.payload.size());
        log::warn(kTarget, "server error during login", {{"message", message}});
        return vexa::unexpected(Error::strevo(error::StrevoErrorKind::ConnectionRefused,
                                              {"server error during login: ", message}));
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
        hold(control::ReconnectedServer{});
        break;
      case StreamMsgType::Restart:
        log::debug(kTarget, "STREVO RESTART frame received during handshake");
        hold(control::Restart{});
        break;
      default:
        log::trace(kTarget, "ignoring frame during login handshake", {{"code", f.code.code()}});
        break;
    }
  }
}

Result<void> send_credentials(connection::TlsStream& stream, const auth::creds::Credentials& credentials,
                              const LoginBounds& bounds) {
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
  auto w = framing::write_raw_frame(stream, StreamMsgType(StreamMsgType::Credentials).code(), payload);
  if (w) return {};
  if (bounds.deadline && framing::MonoClock::now() >= *bounds.deadline) {
    return vexa::unexpected(past_bound(bounds.total, 0));
  }
  return vexa::unexpected(read_timed_out(bounds, std::move(w.error())));
}

Result<Session> log_in(connection::TlsStream& stream, const std::string& endpoint,
                       const auth::creds::Credentials& credentials, std::chrono::milliseconds total,
                       std::chrono::milliseconds read_timeout, framing::MonoClock::time_point deadline) {
  const auto bounds = bounds_on(stream, total, read_timeout,
                                deadline == framing::MonoClock::time_point::max() ? login_deadline(total) : deadline);
  if (auto sent = send_credentials(stream, credentials, bounds); !sent) {
    return vexa::unexpected(std::move(sent.error()));
  }
  if (log::enabled(kTarget, log::Level::Debug)) {
    const error::Message text{"sent CREDENTIALS to ", error::ours(endpoint)};
    log::debug(kTarget, text);
  }

  Session session;
  auto outcome = wait_for_login(stream, session.held, bounds);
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
                                          {"server rejected login: ", error::ours(r.name())}));
  }
  session.permissions = std::move(std::get<LoggedIn>(*outcome).permissions);
  const error::ServerText permissions = auth::known_secrets::screened(session.permissions, false);
  log::info(kTarget, "STREVO login successful", {{"server", error::ours(endpoint)}, {"permissions", permissions}});
  stream.lift_read_bound();
  if (auto ec = stream.set_read_timeout(kLoopReadTimeout)) {
    return vexa::unexpected(Error::strevo(error::StrevoErrorKind::ConnectionRefused,
                                          {"failed to set read timeout: ", error::ours(ec.message())}));
  }
  return session;
}

}  // namespace quotarch::strevo::io_loop::login
