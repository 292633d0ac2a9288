#pragma once

// The login of a streaming connection: the credentials go out in one frame, then frames are
// read until the server grants access (METADATA) or refuses it (DISCONNECTED). Control frames
// that arrive before are held and delivered after the login. Every single read is bounded by
// the socket's read timeout, and the login as a whole by its total bound (a server that keeps
// sending PINGs, or METADATA a byte at a time, is still answered in time); at most
// `kMaxHeldEvents` control frames are held, later ones are dropped with one warning.

#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "auth/creds/credentials.h"
#include "error/error.h"
#include "strevo/connection/connection.h"
#include "strevo/events/events.h"
#include "strevo/framing/io.h"

namespace quotarch::strevo::io_loop::login {

struct LoggedIn {
  std::string permissions;
};
struct Rejected {
  vexa::types::enums::RemoveReason reason;
};
using LoginOutcome = std::variant<LoggedIn, Rejected>;

// The default total bound of a login (the `strevo.login_timeout_ms` setting).
inline constexpr std::chrono::milliseconds kDefaultLoginTimeout{30000};
// Control frames held during one login; a PING's payload is at most 255 bytes.
inline constexpr std::size_t kMaxHeldEvents = 1024;

// How long a login may take in all: until `deadline` when it is set (made before the connect,
// so that the connect and the TLS handshake count too), else `total` from its first read.
// `cap_read_wait`, when set, lowers the source's own read timeout (`read_wait`) once less than
// that is left, so that no read outlasts the bound.
struct LoginBounds {
  std::chrono::milliseconds total{kDefaultLoginTimeout};
  std::chrono::milliseconds read_wait{0};
  std::function<void(std::chrono::milliseconds)> cap_read_wait;
  std::optional<framing::MonoClock::time_point> deadline;
};

// The bounds of a login on `stream`, whose read timeout is `read_timeout`, ending at `deadline`.
LoginBounds bounds_on(connection::TlsStream& stream, std::chrono::milliseconds total,
                      std::chrono::milliseconds read_timeout, framing::MonoClock::time_point deadline);

// The deadline of a login of bound `total` whose connect starts now.
framing::MonoClock::time_point login_deadline(std::chrono::milliseconds total);

// The error of a login that its total bound ended (Strevo Timeout naming the setting).
Error past_bound(std::chrono::milliseconds total, std::uint64_t frames);

// A connect that failed at or past the login's deadline is a login past its bound: then that
// error, else `e` unchanged.
Error bounded_connect_error(Error e, std::chrono::milliseconds total, framing::MonoClock::time_point deadline);

// Reads frames until METADATA, DISCONNECTED, ERROR, the end of the stream, a failure or the
// total bound (Strevo Timeout naming it); Connected, Ping, ReconnectedServer and Restart are
// appended to `held` in arrival order, up to kMaxHeldEvents. A read that times out between
// frames fails the login with that Io error, its text saying so.
Result<LoginOutcome> wait_for_login(framing::ByteSource& stream,
                                    std::vector<events::StrevoControl>& held,
                                    const LoginBounds& bounds,
                                    const framing::Clock& clock = framing::steady_clock());

struct Session {
  std::string permissions;
  std::vector<events::StrevoControl> held;
};

// Writes the CREDENTIALS frame, which runs the TLS handshake (refusing more than 255 payload
// bytes before anything is written). A handshake that the bound or the read timeout ended fails
// with the same errors as the login's own reads.
Result<void> send_credentials(connection::TlsStream& stream, const auth::creds::Credentials& credentials,
                              const LoginBounds& bounds);

// Sends the credentials, waits for the answer within the bound and, once logged in, lifts the
// bound and sets the 50 ms read timeout of the I/O loop. `read_timeout` is the socket's read
// timeout until then; `deadline` is the login's, made before its connect (by default `total`
// from now).
Result<Session> log_in(connection::TlsStream& stream, const std::string& endpoint,
                       const auth::creds::Credentials& credentials, std::chrono::milliseconds total,
                       std::chrono::milliseconds read_timeout,
                       framing::MonoClock::time_point deadline = framing::MonoClock::time_point::max());

}  // namespace quotarch::strevo::io_loop::login
