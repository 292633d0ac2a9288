#pragma once

// One logged-in flat-file session: the endpoint walk, TCP and TLS to one endpoint with the
// pinned-key check, and the login exchange (credentials, version announcement, then up to six
// frames until both a session token and the metadata bundle have arrived).
//
// Time bounds (internal; tests shorten them): each TCP connect, the TLS handshake together
// with the login, and the download's silence between bytes. A bound that passes closes the
// connection and fails as Error::Io of kind timed out, which the retry loop treats as
// transient.
//
// A connection's socket, its watchdog and the coroutine using it share one executor, which must
// not run two handlers at once: a strand (every task that runtime::spawn starts has its own) or
// a single-threaded context.

#include <chrono>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <asio/awaitable.hpp>
#include <asio/ssl/context.hpp>
#include <asio/ssl/stream.hpp>

#include "auth/creds/credentials.h"
#include "config/env.h"
#include "error/error.h"
#include "flatfiles/framing.h"
#include "flatfiles/hadrim_spki.h"
#include "flatfiles/watched_socket.h"

namespace quotarch::flatfiles::session {

using auth::creds::Credentials;

inline constexpr std::string_view kEndpointsVariable = "VANTREL_FLATFILES_ENDPOINTS";

struct Endpoint {
  std::string host;
  std::uint16_t port = 0;
  bool operator==(const Endpoint&) const = default;
};

// The four production endpoints (first host on 12000 and 12001, then the second host), or
// the list VANTREL_FLATFILES_ENDPOINTS gives in their place ("host:port,host:port,..."); a
// malformed list fails with config_invalid keyed by the variable.
Result<std::vector<Endpoint>> flatfile_endpoints(
    const config::EnvLookup& env = config::process_env);

struct Timeouts {
  std::chrono::milliseconds connect{10'000};  // one TCP connect
  std::chrono::milliseconds login{30'000};    // TLS handshake and login together
  std::chrono::milliseconds idle{60'000};     // download: so long without a byte
};

using TlsStream = asio::ssl::stream<WatchedSocket>;

// A TLS stream with the configuration and verifier it was made with. Dropping it closes the
// connection at once (no close notification).
class TlsConnection {
 public:
  TlsConnection(TlsConnection&&) noexcept = default;
  TlsConnection& operator=(TlsConnection&&) noexcept = default;
  ~TlsConnection();

  TlsStream& stream() noexcept { return *stream_; }
  WatchedSocket& socket() noexcept { return stream_->next_layer(); }
  const std::string& server_name() const noexcept { return *server_name_; }

  // Sends the close notification once and shuts down the writing side without waiting for
  // the peer's answer; failures are ignored.
  asio::awaitable<void> close_notify();

 private:
  friend asio::awaitable<Result<TlsConnection>> connect_tls(std::string host, std::uint16_t port,
                                                            Timeouts timeouts);
  TlsConnection() = default;

  std::shared_ptr<const HadrimSpkiVerifier> verifier_;
  std::unique_ptr<asio::ssl::context> context_;
  std::unique_ptr<std::string> server_name_;
  std::unique_ptr<TlsStream> stream_;  // last: goes first
};

struct AuthedSession {
  TlsConnection stream;
  error::ServerText bundle;  // the metadata bundle the server sent during login, screened
};

// The 4-byte big-endian length of the JSON text, then
// {"terminal.version":"1.8.6-A","client":"quotarch"}.
std::vector<std::uint8_t> build_version_payload();

// TCP (each resolved address in turn, each connect bounded) and the TLS handshake under the
// pinned-key check; the handshake and login bound starts here. An invalid host name fails
// with config_invalid "hadrim.sni"; everything else is Error::Io, a refused key with the
// verifier's text in its message. A key, certificate or TLS version the handshake refused is of
// kind HandshakeRefused: no other attempt would fare better.
asio::awaitable<Result<TlsConnection>> connect_tls(std::string host, std::uint16_t port,
                                                   Timeouts timeouts = {});

// The login exchange; returns the metadata bundle. A refusal (code 102) closes the TLS
// session and fails with FlatFilesUnavailable/AuthRejected; unexpected frames and missing
// replies fail with Error::Auth of kind ServerError.
asio::awaitable<Result<error::ServerText>> login(TlsConnection& conn, const Credentials& creds);

// Walks the endpoints in order until one logs in. A refused handshake, a refusal or an Auth
// error ends the walk at once; any other failure moves on, and the last one is returned when
// none is left. On success the connection is bounded by the idle span from here on.
asio::awaitable<Result<AuthedSession>> connect_and_login(const Credentials& creds,
                                                         std::vector<Endpoint> endpoints,
                                                         Timeouts timeouts = {});

// Frame reads and writes on a connection; a failure caused by a passed bound is reported as
// Error::Io of kind timed out with the bound's text.
asio::awaitable<Result<framing::Frame>> read_frame(TlsConnection& conn);
asio::awaitable<Result<void>> write_frame(TlsConnection& conn, std::uint16_t code,
                                          std::int64_t id, std::span<const std::uint8_t> payload);

}  // namespace quotarch::flatfiles::session
