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

// How long a login may take in all, counted from its first read. `cap_read_wait`, when set,
// lowers the source's own read timeout (`read_wait`) once less than that is left, so that no
// read outlasts the bound.
struct LoginBounds {
  std::chrono::milliseconds total{kDefaultLoginTimeout};
  std::chrono::milliseconds read_wait{0};
  std::function<void(std::chrono::milliseconds)> cap_read_wait;
};

// The bounds of a login on `stream`, whose read timeout is `read_timeout`.
LoginBounds bounds_on(connection::TlsStream& stream, std::chrono::milliseconds total,
                      std::chrono::milliseconds read_timeout);

// Reads frames until METADATA, DISCONNECTED, ERROR, the end of the stream, a failure or the
// total bound (Strevo Timeout naming it); Connected, Ping, ReconnectedServer and Restart are
// appended to `held` in arrival order, up to kMaxHeldEvents.
Result<LoginOutcome> wait_for_login(framing::ByteSource& stream,
                                    std::vector<events::StrevoControl>& held,
                                    const LoginBounds& bounds,
                                    const framing::Clock& clock = framing::steady_clock());

struct Session {
  std::string permissions;
  std::vector<events::StrevoControl> held;
};

// Sends the credentials (refusing more than 255 payload bytes before anything is written),
// waits for the answer within `total` and, once logged in, sets the 50 ms read timeout of the
// I/O loop. `read_timeout` is the socket's read timeout until then.
Result<Session> log_in(connection::TlsStream& stream, const std::string& endpoint,
                       const auth::creds::Credentials& credentials, std::chrono::milliseconds total,
                       std::chrono::milliseconds read_timeout);

}  // namespace quotarch::strevo::io_loop::login
