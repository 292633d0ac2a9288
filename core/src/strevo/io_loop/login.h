#pragma once

// The login of a streaming connection: the credentials go out in one frame, then frames are
// read until the server grants access (METADATA) or refuses it (DISCONNECTED). Control frames
// that arrive before are held and delivered after the login. There is no overall deadline: the
// server is pinned, and every single read is bounded by the socket's read timeout.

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

// Reads frames until METADATA, DISCONNECTED, ERROR, the end of the stream or a failure;
// Connected, Ping, ReconnectedServer and Restart are appended to `held` in arrival order.
Result<LoginOutcome> wait_for_login(framing::ByteSource& stream,
                                    std::vector<events::StrevoControl>& held,
                                    const framing::Clock& clock = framing::steady_clock());

struct Session {
  std::string permissions;
  std::vector<events::StrevoControl> held;
};

// Sends the credentials (refusing more than 255 payload bytes before anything is written),
// waits for the answer and, once logged in, sets the 50 ms read timeout of the I/O loop.
Result<Session> log_in(connection::TlsStream& stream, const std::string& endpoint,
                       const auth::creds::Credentials& credentials);

}  // namespace quotarch::strevo::io_loop::login
