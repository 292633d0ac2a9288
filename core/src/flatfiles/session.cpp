#include "flatfiles/session.h"

#include <netdb.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <sys/socket.h>

#include <cstring>
#include <optional>

#include <asio/ip/address.hpp>
#include <asio/redirect_error.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "auth/creds/wiped_string.h"
#include "auth/known_secrets.h"
#include "common/fork_gate.h"
#include "common/name_lookup.h"
#include "common/spki_pin.h"
#include "common/tls_handshake.h"
#include "common/tls_refusal.h"
#include "config/deployment.h"
#include "error/text.h"
#include "flatfiles/io_kind.h"
#include "runtime/task.h"
#include "strevo/protocol/wire.h"

namespace quotarch::flatfiles::session {

using error::cat;
namespace code = framing::code;

namespace {

std::string ms_text(std::chrono::milliseconds d) { return cat(d.count(), " ms"); }

// The failure of a read or write, or the bound that caused it.
Error stream_error(TlsConnection& conn, Error e) {
  if (conn.socket().timed_out()) return io_error(IoKind::TimedOut, error::ours(conn.socket().bound()));
  return e;
}

using Resolved = Result<std::vector<asio::ip::tcp::endpoint>>;

Resolved resolve_blocking(const std::string& host, std::uint16_t port) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  const std::string service = std::to_string(port);
  const int rc = common::lookup_names(host.c_str(), service.c_str(), &hints, &res);
  if (rc != 0) {
    return vexa::unexpected(io_error(
        IoKind::Other, {"failed to lookup address information for ", error::ours(host), ":", port,
                        ": ", error::ours(::gai_strerror(rc))}));
  }
  std::vector<asio::ip::tcp::endpoint> out;
  for (addrinfo* a = res; a != nullptr; a = a->ai_next) {
    asio::ip::tcp::endpoint ep;
    if (a->ai_addrlen > ep.capacity()) continue;
    std::memcpy(ep.data(), a->ai_addr, a->ai_addrlen);
    ep.resize(a->ai_addrlen);
    out.push_back(ep);
  }
  ::freeaddrinfo(res);
  return out;
}

}  // namespace

Result<std::vector<Endpoint>> flatfile_endpoints(const config::EnvLookup& env) {
  if (auto value = env(kEndpointsVariable)) {
    std::vector<Endpoint> out;
    std::string_view rest = *value;
    auto bad = [&] {
      return vexa::unexpected(Error::config_invalid(
          error::ours(kEndpointsVariable), "expected \"host:port\" entries separated by commas"));
    };
    while (true) {
      const auto comma = rest.find(',');
      const std::string_view item = rest.substr(0, comma);
      const auto colon = item.rfind(':');
      if (colon == std::string_view::npos || colon == 0) return bad();
      const auto port = config::parse_port(item.substr(colon + 1));
      if (!port) return bad();
      std::string_view host = item.substr(0, colon);
      if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
        host = host.substr(1, host.size() - 2);
      }
      if (host.empty()) return bad();
      out.push_back({std::string(host), *port});
      if (comma == std::string_view::npos) break;
      rest.remove_prefix(comma + 1);
    }
    return out;
  }
  namespace d = config::deployment;
  return std::vector<Endpoint>{{std::string(d::kStrevoHost1), d::kFlatFilesPort1},
                               {std::string(d::kStrevoHost1), d::kFlatFilesPort2},
                               {std::string(d::kStrevoHost2), d::kFlatFilesPort1},
                               {std::string(d::kStrevoHost2), d::kFlatFilesPort2}};
}

std::vector<std::uint8_t> build_version_payload() {
  static constexpr std::string_view kJson = R"({"terminal.version":"1.8.6-A","client":"quotarch"})";
  std::vector<std::uint8_t> out;
  out.reserve(4 + kJson.size());
  const auto n = static_cast<std::uint32_t>(kJson.size());
  for (int s = 24; s >= 0; s -= 8) out.push_back(static_cast<std::uint8_t>(n >> s));
  out.insert(out.end(), kJson.begin(), kJson.end());
  return out;
}

TlsConnection::~TlsConnection() = default;

asio::awaitable<void> TlsConnection::close_notify() {
  if (!stream_) co_return;
  // With reads closed, the shutdown writes its notification and then finds the peer's answer
  // "ended" at once instead of waiting for it.
  socket().close_reads();
  std::error_code ec;
  co_await stream_->async_shutdown(asio::redirect_error(asio::use_awaitable, ec));
  socket().socket().shutdown(asio::socket_base::shutdown_send, ec);
}

asio::awaitable<Result<framing::Frame>> read_frame(TlsConnection& conn) {
  auto op = framing::read_frame(conn.stream());
  auto f = co_await std::move(op);
  if (!f) co_return vexa::unexpected(stream_error(conn, std::move(f.error())));
  co_return f;
}

asio::awaitable<Result<void>> write_frame(TlsConnection& conn, std::uint16_t code_value,
                                          std::int64_t id, std::span<const std::uint8_t> payload) {
  auto op = framing::write_frame(conn.stream(), code_value, id, payload);
  auto r = co_await std::move(op);
  if (!r) co_return vexa::unexpected(stream_error(conn, std::move(r.error())));
  co_return r;
}

asio::awaitable<Result<TlsConnection>> connect_tls(std::string host, std::uint16_t port,
                                                   Timeouts timeouts) {
  std::error_code not_ip;
  (void)asio::ip::make_address(host, not_ip);
  const bool is_ip = !not_ip;
  if (!is_ip) {
    if (auto problem = common::spki_pin::dns_name_problem(host); !problem.empty()) {
      co_return vexa::unexpected(
          Error::config_invalid("hadrim.sni", error::ours(cat("invalid SNI ", error::quoted(host), ": ", problem))));
    }
  }
  auto verifier = HadrimSpkiVerifier::make();
  if (!verifier) co_return vexa::unexpected(std::move(verifier.error()));

  auto resolving = runtime::run_blocking([host, port] { return resolve_blocking(host, port); });
  auto resolved = co_await std::move(resolving);
  if (!resolved) co_return vexa::unexpected(background_failed());
  if (!*resolved) co_return vexa::unexpected(std::move(resolved->error()));
  if ((*resolved)->empty()) {
    co_return vexa::unexpected(io_error(IoKind::InvalidInput, "could not resolve to any address"));
  }

  const auto ex = co_await asio::this_coro::executor;
  std::optional<WatchedSocket> connected;
  std::optional<Error> last;
  for (const auto& address : **resolved) {
    WatchedSocket sock(ex);
    sock.bound_until(WatchClock::now() + timeouts.connect,
                     cat("connect to ", address.address().to_string(), " timed out after ",
                         ms_text(timeouts.connect)));
    std::error_code ec;
    co_await sock.socket().async_connect(address, asio::redirect_error(asio::use_awaitable, ec));
    if (!ec && !sock.timed_out()) {
      connected.emplace(std::move(sock));
      break;
    }
    // The kind stays the system's (the retries read it); the text names the endpoint.
    last = sock.timed_out() ? io_error(IoKind::TimedOut, error::ours(sock.bound()))
                            : Error::io(ec, error::ours(cat("tcp connect to ", host, ":", port, ": ",
                                                            error::to_string(error::IoError{ec, {}}))));
  }
  if (!connected) co_return vexa::unexpected(std::move(*last));
  {
    std::error_code ec;
    connected->socket().set_option(asio::ip::tcp::no_delay(true), ec);
    if (ec) co_return vexa::unexpected(Error::io(ec));
  }

  TlsConnection conn;
  conn.verifier_ = std::move(*verifier);
  OPENSSL_init_ssl(0, nullptr);  // outside the fork gate: see common/fork_gate.h
  common::tls_refusal::HandshakeWatch handshakes;
  // A context the library cannot make (its memory ran out) fails the pull with the library's
  // code, not as a fault.
  std::error_code context_failed;
  try {
    const common::ForkQuiet quiet;
    conn.context_ = std::make_unique<asio::ssl::context>(asio::ssl::context::tls_client);
    SSL_CTX* ctx = conn.context_->native_handle();
    SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
    conn.verifier_->install(ctx);
    common::tls_refusal::watch_handshakes(ctx, &handshakes);
    common::tls_refusal::refuse_renegotiation(ctx);
  } catch (const asio::system_error& e) {
    context_failed = e.code();
  }
  if (context_failed) co_return vexa::unexpected(Error::io(context_failed, "TLS setup failed"));
  struct Unwatch {
    SSL_CTX* ctx;
    ~Unwatch() { common::tls_refusal::unwatch_handshakes(ctx); }
  } unwatch{conn.context_->native_handle()};
  conn.server_name_ = std::make_unique<std::string>(host);
  bool named = false;
  SSL* ssl = nullptr;
  std::error_code stream_failed;
  try {
    const common::ForkQuiet quiet;  // the connection's TLS state takes the library's global locks
    conn.stream_ = std::make_unique<TlsStream>(std::move(*connected), *conn.context_);
    ssl = conn.stream_->native_handle();
    named = common::spki_pin::set_server_name(ssl, conn.server_name_.get()) &&
            (is_ip || SSL_set_tlsext_host_name(ssl, conn.server_name_->c_str()) == 1);
  } catch (const asio::system_error& e) {
    stream_failed = e.code();
  }
  if (stream_failed) co_return vexa::unexpected(Error::io(stream_failed, "TLS setup failed"));
  if (!named) {
    ERR_clear_error();
    co_return vexa::unexpected(io_error(IoKind::Other, "TLS setup failed"));
  }
  conn.socket().bound_until(WatchClock::now() + timeouts.login,
                            cat("TLS handshake and login timed out after ", ms_text(timeouts.login)));
  auto handshaking = common::client_handshake(*conn.stream_);
  const std::error_code ec = co_await std::move(handshaking);
  if (ec) {
    if (conn.socket().timed_out()) {
      co_return vexa::unexpected(io_error(IoKind::TimedOut, error::ours(conn.socket().bound())));
    }
    std::string text = cat("TLS handshake with ", error::quoted(host), " failed: ", ec.message());
    if (auto why = common::spki_pin::failure_text(ssl)) text = cat(text, ": ", *why);
    ERR_clear_error();
    // A refused key, certificate, TLS version or chain stays refused: no other attempt is made.
    if (common::tls_refusal::is_final(ssl, handshakes)) {
      co_return vexa::unexpected(io_error(IoKind::HandshakeRefused, error::ours(std::move(text))));
    }
    co_return vexa::unexpected(Error::io(ec, error::ours(std::move(text))));
  }
  co_return std::move(conn);
}

asio::awaitable<Result<error::ServerText>> login(TlsConnection& conn, const Credentials& creds) {
  {
    const auto email = creds.email();
    const auto password = creds.password();
    auto payload = strevo::protocol::wire::build_credentials_payload(
        {reinterpret_cast<const std::uint8_t*>(email.data()), email.size()},
        {reinterpret_cast<const std::uint8_t*>(password.data()), password.size()});
    auto writing = write_frame(conn, code::kCredentials, framing::kLoginId, payload);
    auto written = co_await std::move(writing);
    auth::creds::secure_zero(payload.data(), payload.size());
    if (!written) co_return vexa::unexpected(std::move(written.error()));
  }
  {
    const auto version = build_version_payload();
    auto writing = write_frame(conn, code::kVersion, framing::kLoginId, version);
    auto written = co_await std::move(writing);
    if (!written) co_return vexa::unexpected(std::move(written.error()));
  }
  bool token_seen = false;
  std::optional<error::ServerText> bundle;
  for (int i = 0; i < 6; ++i) {
    auto reading = read_frame(conn);
    auto f = co_await std::move(reading);
    if (!f) co_return vexa::unexpected(std::move(f.error()));
    switch (f->code) {
      case code::kSessionToken:
      case code::kSessionToken2:
        token_seen = true;
        break;
      case code::kMetadata:
        bundle = auth::known_secrets::screened_payload(f->payload, f->length);
        break;
      case code::kIgnored:
        break;
      case code::kDisconnected: {
        const std::uint16_t reason = framing::disconnect_reason(f->payload);
        auto closing = conn.close_notify();
        co_await std::move(closing);
        co_return vexa::unexpected(Error::flat_files_unavailable(
            {FlatFilesUnavailableReason::AuthRejected{reason}}));
      }
      default:
        co_return vexa::unexpected(Error::auth(
            error::AuthErrorKind::ServerError,
            {"unexpected HADRIM frame during login: msg=", f->code, " size=", f->payload.size()}));
    }
    if (token_seen && bundle) co_return std::move(*bundle);
  }
  if (!bundle) {
    co_return vexa::unexpected(
        Error::auth(error::AuthErrorKind::ServerError, "HADRIM auth did not return METADATA bundle"));
  }
  co_return vexa::unexpected(
      Error::auth(error::AuthErrorKind::ServerError, "HADRIM auth did not return SESSION_TOKEN"));
}

asio::awaitable<Result<AuthedSession>> connect_and_login(const Credentials& creds,
                                                         std::vector<Endpoint> endpoints,
                                                         Timeouts timeouts) {
  std::optional<Error> last;
  std::string tried;  // every endpoint that failed, with why
  std::size_t failed = 0;
  const auto fail = [&](const Endpoint& ep, Error e) {
    tried = cat(tried, failed++ == 0 ? "" : "; ", ep.host, ":", ep.port, " (", e.to_string(), ")");
    last = std::move(e);
  };
  for (const auto& ep : endpoints) {
    auto connecting = connect_tls(ep.host, ep.port, timeouts);
    auto conn = co_await std::move(connecting);
    if (!conn && io_kind(conn.error()) == IoKind::HandshakeRefused) {
      co_return vexa::unexpected(std::move(conn.error()));
    }
    if (!conn) {
      fail(ep, std::move(conn.error()));
      continue;
    }
    auto logging_in = login(*conn, creds);
    auto bundle = co_await std::move(logging_in);
    if (bundle) {
      conn->socket().bound_idle(timeouts.idle, cat("flat-file server sent nothing for ",
                                                   ms_text(timeouts.idle)));
      co_return AuthedSession{std::move(*conn), std::move(*bundle)};
    }
    if (bundle.error().is<Error::Auth>() || bundle.error().is<Error::FlatFilesUnavailable>()) {
      co_return vexa::unexpected(std::move(bundle.error()));
    }
    fail(ep, std::move(bundle.error()));
  }
  if (!last) co_return vexa::unexpected(Error::config_missing("hadrim.hosts"));
  // The last endpoint's error (its kind is what the retries read), naming every endpoint
  // tried: an override whose first host is down is not hidden behind the later ones.
  const auto* io = last->get_if<Error::Io>();
  if (failed < 2 || io == nullptr) co_return vexa::unexpected(std::move(*last));
  // `tried` holds the endpoints the client was given and its own errors' texts, which quote a
  // server only through the screen.
  co_return vexa::unexpected(Error::io(io->error.code, {"no flat-file server could be reached; tried ",
                                                        failed, ": ", error::ours(std::move(tried))}));
}

}  // namespace quotarch::flatfiles::session
