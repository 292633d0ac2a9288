#pragma once

// The body of the "strevo-io" thread, the only code that uses the socket after login: it
// reads frames, decodes them, publishes the events into the ring and, between reads, writes
// the frames other threads queue as commands. It works per read of the socket: every whole
// frame a read brought is decoded in one pass, and the events are published and the commands
// looked at once for all of them. A lost connection is reported as events and
// handed to the reconnect policy. The body of "strevo-ping" queues a PING at an interval.

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "auth/creds/credentials.h"
#include "config/config.h"
#include "strevo/connection/connection.h"
#include "strevo/events/events.h"
#include "strevo/io_loop/channel.h"
#include "strevo/io_loop/shared.h"
#include "strevo/ring/ring.h"

namespace quotarch::strevo::io_loop {

// How long re-logins refused as already connected go on after this client lost a session of
// its own: longer than a server takes to free a session whose connection went silent. Past it
// (or for such a refusal with no session of ours lost before), the refusal is final. A test
// shortens it with the environment variable QUOTARCH_STREVO_STALE_SESSION_WINDOW_MS.
inline constexpr std::chrono::milliseconds kStaleSessionWindow{150000};

struct IoLoopArgs {
  std::unique_ptr<connection::TlsStream> stream;  // logged in, 50 ms read timeout
  CommandReceiver commands;
  std::unique_ptr<ring::Producer> producer;
  std::vector<events::StrevoControl> held;  // published first, then LoginSuccess
  std::string permissions;
  std::string server;
  // For logging in again after a reconnect.
  auth::creds::Credentials credentials;
  std::vector<config::StrevoEndpoint> hosts;
  config::ReconnectPolicy policy;
  std::uint64_t reconnect_wait_ms = 2000;
  std::uint64_t reconnect_wait_rate_limited_ms = 130000;
  std::chrono::milliseconds read_timeout{10000};
  std::chrono::milliseconds connect_timeout{2000};
  std::chrono::milliseconds login_timeout{30000};  // the total bound of a re-login
  bool flush_each_command = false;
  bool derive_ohlcvc = true;
  // The stored lists were filled before the start (carried over from an ended stream): they go
  // to the server right after the login, as after a reconnect.
  bool resubscribe_at_start = false;
  std::shared_ptr<SharedState> shared;
};

// Runs until the loop ends by itself; then the socket is closed (the shared `socket_closed`
// rises), the producer dropped (the consumer has delivered everything) and the password copy
// wiped.
void io_loop(IoLoopArgs args);

// Sleeps 2 s, then while the shutdown flag is down queues a PING whenever logged in and sleeps
// the interval. Ends when a send fails or the flag rises.
void ping_loop(CommandSender commands, std::shared_ptr<SharedState> shared,
               std::chrono::milliseconds interval);

}  // namespace quotarch::strevo::io_loop
