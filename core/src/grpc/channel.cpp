#include "grpc/channel.h"

#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>

#include <asio/ip/address.hpp>
#include <asio/redirect_error.hpp>
#include <asio/ssl/error.hpp>
#include <asio/use_awaitable.hpp>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <optional>

#include "common/fork_gate.h"
#include "common/name_lookup.h"
#include "error/text.h"
#include "grpc/grpc_timeout.h"
#include "grpc/reconnect.h"
#include "grpc/status.h"
#include "hadrim/tls_config.h"
#include "runtime/task.h"
#include "runtime/time.h"

namespace quotarch::grpc::channel {

namespace {

using Clock = std::chrono::steady_clock;

constexpr bool is_unreserved(unsigned char c) noexcept {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '.' || c == '_' || c == '~';
}
constexpr bool is_sub_delim(unsigned char c) noexcept {
  switch (c) {
    case '!': case '$': case '&': case '\'': case '(': case ')':
    case '*': case '+': case ',': case ';': case '=':
      return true;
    default:
      return false;
  }
}
bool is_hex(unsigned char c) noexcept {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// The bytes a path may hold as they are ('%' starts an escape and is not among them): one
// look-up per byte, as every call checks its path.
constexpr std::array<bool, 256> kPathBytes = [] {
  std::array<bool, 256> ok{};
  for (unsigned c = 0; c < 256; ++c) {
    const auto b = static_cast<unsigned char>(c);
    ok[c] = is_unreserved(b) || is_sub_delim(b) || b == ':' || b == '@' || b == '/' || b == '?';
  }
  return ok;
}();

// A DNS name a TLS server name may be: labels of letters, digits, '-' and '_' (not starting or
// ending with '-'), 1 to 63 bytes each, at most 253 in all, an optional final dot, and a last
// label that is not all digits (that would be an address).
bool is_dns_name(std::string_view host) noexcept {
  if (!host.empty() && host.back() == '.') host.remove_suffix(1);
  if (host.empty() || host.size() > 253) return false;
  std::string_view last;
  while (!host.empty()) {
    const auto dot = host.find('.');
    const std::string_view label = host.substr(0, dot);
    if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-') {
      return false;
    }
    for (unsigned char c : label) {
      const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                      c == '-' || c == '_';
      if (!ok) return false;
    }
    last = label;
    if (dot == std::string_view::npos) break;
    host.remove_prefix(dot + 1);
    if (host.empty()) return false;  // an empty label
  }
  for (unsigned char c : last) {
    if (c < '0' || c > '9') return true;
  }
  return false;
}

// The text of a TLS handshake failure, with the verifier's reason when it refused the chain.
error::IoError tls_error(const std::error_code& ec, SSL* ssl) {
  std::string text = ec.message();
  if (ssl) {
    const long verify = SSL_get_verify_result(ssl);
    if (verify != X509_V_OK) {
      text.append(": ");
      text.append(X509_verify_cert_error_string(verify));
    }
  }
  return error::IoError{ec, error::ours(std::move(text))};
}

bool is_ipv6_literal(const std::string& host) {
  std::error_code not_v6;
  (void)asio::ip::make_address_v6(host, not_v6);
  return !not_v6;
}

// The host a target connects to: an IPv6 literal in brackets, as a URL writes it ("[::1]"),
// without them, so that it resolves and verifies as the address it is.
std::string target_host(std::string host) {
  if (host.size() > 2 && host.front() == '[' && host.back() == ']') {
    std::string inner = host.substr(1, host.size() - 2);
    if (is_ipv6_literal(inner)) return inner;
  }
  return host;
}

}  // namespace

std::string_view to_string(Scheme scheme) noexcept {
  return scheme == Scheme::Https ? "https" : "http";
}

std::optional<error::Message> check_method_path(std::string_view path) {
  if (!path.empty() && path.front() != '/') return error::Message("path must begin with '/'");
  // Every path of ours is plain (no escapes): one pass without branches clears it.
  bool plain = true;
  for (const char c : path) plain &= kPathBytes[static_cast<unsigned char>(c)];
  if (plain) return std::nullopt;
  for (std::size_t i = 0; i < path.size(); ++i) {
    const auto c = static_cast<unsigned char>(path[i]);
    if (c == '%') {
      if (i + 2 >= path.size() || !is_hex(path[i + 1]) || !is_hex(path[i + 2])) {
        return error::Message("invalid percent-encoding in path");
      }
      continue;
    }
    if (!kPathBytes[c]) return error::Message("invalid uri character");
  }
  return std::nullopt;
}

std::optional<error::Message> check_authority(std::string_view authority) {
  if (authority.empty()) return error::Message("empty authority");
  std::string_view host = authority;
  if (const auto at = host.rfind('@'); at != std::string_view::npos) host.remove_prefix(at + 1);
  for (unsigned char c : authority) {
    const bool ok = is_unreserved(c) || is_sub_delim(c) || c == ':' || c == '@' || c == '[' ||
                    c == ']' || c == '%';
    if (!ok) return error::Message("invalid uri character");
  }
  std::string_view port;
  if (!host.empty() && host.front() == '[') {
    const auto close = host.find(']');
    if (close == std::string_view::npos) return error::Message("invalid authority");
    const std::string_view rest = host.substr(close + 1);
    if (!rest.empty()) {
      if (rest.front() != ':') return error::Message("invalid authority");
      port = rest.substr(1);
    }
    host = host.substr(0, close + 1);
  } else {
    const auto colon = host.find(':');
    if (colon != std::string_view::npos) {
      if (host.find(':', colon + 1) != std::string_view::npos) return error::Message("invalid authority");
      port = host.substr(colon + 1);
      host = host.substr(0, colon);
    }
    if (host.find_first_of("[]") != std::string_view::npos) return error::Message("invalid uri character");
  }
  if (host.empty()) return error::Message("invalid authority: empty host");
  for (unsigned char c : port) {
    if (c < '0' || c > '9') return error::Message("invalid port");
  }
  return std::nullopt;
}

// ---- Channel ----

Channel::Channel(connection::SendRequest send, runtime::JoinHandle<void> driver,
                 std::shared_ptr<const ConnectTarget> target, std::string authority)
    : request_headers_{{"content-type", std::string(kContentType)},
                       {"te", std::string(kTe)},
                       {"user-agent", std::string(kUserAgent)}},
      scheme_(target->scheme),
      sender_(std::make_shared<const connection::SendRequest>(std::move(send))),
      authority_(std::move(authority)),
      in_flight_(std::make_shared<std::atomic<std::size_t>>(0)),
      target_(std::move(target)),
      max_message_size_(target_->max_message_size),
      driver_(std::move(driver)) {}

Channel::Opened Channel::from_session(connection::SendRequest send,
                                      runtime::JoinHandle<void> driver,
                                      std::shared_ptr<const ConnectTarget> target) {
  // An IPv6 literal goes in brackets, as in a URL.
  const std::string& host = target->host;
  std::string authority =
      (is_ipv6_literal(host) ? "[" + host + "]" : host) + ":" + std::to_string(target->port);
  if (auto why = check_authority(authority)) {
    // Nobody can use this session: close it rather than leave the connection open.
    driver.abort();
    return vexa::unexpected(
        ChannelError(ChannelError::InvalidPath{error::ours(authority), std::move(*why)}));
  }
  return std::unique_ptr<Channel>(
      new Channel(std::move(send), std::move(driver), std::move(target), std::move(authority)));
}

Channel::~Channel() {
  // A slot whose holder failed while holding it cannot exist here: std::mutex has no poisoning.
  std::optional<runtime::JoinHandle<void>> driver;
  {
    std::lock_guard lock(driver_mu_);
    driver = std::exchange(driver_, std::nullopt);
  }
  if (driver) driver->abort();
  stop_reconnect();
}

connection::SendRequest Channel::current_send_request() const {
  return *sender_.load(std::memory_order_acquire);
}

void Channel::install_session(connection::SendRequest send, runtime::JoinHandle<void> driver) {
  {
    std::lock_guard lock(reconnect_failure_->mu);
    reconnect_failure_->text = {};
  }
  sender_.store(std::make_shared<const connection::SendRequest>(std::move(send)),
                std::memory_order_release);
  std::optional<runtime::JoinHandle<void>> old;
  {
    std::lock_guard lock(driver_mu_);
    old = std::exchange(driver_, std::move(driver));
  }
  if (old) old->abort();
}

void Channel::store_reconnect_task(runtime::JoinHandle<void> task) {
  std::optional<runtime::JoinHandle<void>> previous;  // released without cancelling its task
  {
    std::lock_guard lock(reconnect_mu_);
    if (!retired_.load(std::memory_order_relaxed)) {
      previous = std::exchange(reconnect_task_, std::move(task));
      return;
    }
  }
  task.abort();  // retired between the trigger's look and here
}

void Channel::stop_reconnect() {
  std::optional<runtime::JoinHandle<void>> task;
  {
    std::lock_guard lock(reconnect_mu_);
    task = std::exchange(reconnect_task_, std::nullopt);
  }
  if (task) task->abort();
}

void Channel::retire() {
  std::optional<runtime::JoinHandle<void>> task;
  {
    std::lock_guard lock(reconnect_mu_);
    retired_.store(true, std::memory_order_release);
    task = std::exchange(reconnect_task_, std::nullopt);
  }
  if (!task) return;
  // Ended at its next suspension point; waited for, so that when the owner's drop returns no
  // task of ours still holds the channel (nor logs for it).
  task->abort();
  (void)task->join_blocking();
}

std::shared_ptr<Channel> Channel::into_shared(std::unique_ptr<Channel> channel) {
  std::shared_ptr<Channel> shared(std::move(channel));
  if (shared->self_weak_.expired()) shared->self_weak_ = shared;
  return shared;
}

void Channel::trigger_reconnect() {
  reconnect::trigger_reconnect(*this);
}

void Channel::trigger_reconnect_from(const connection::SendRequest& failed_on) {
  if (sender_.load(std::memory_order_acquire)->same_connection(failed_on)) trigger_reconnect();
}

void Channel::record_reconnect_failure(error::Message text) {
  std::lock_guard lock(reconnect_failure_->mu);
  reconnect_failure_->text = std::move(text);
}

void Channel::share_reconnect_failures(const std::vector<std::unique_ptr<Channel>>& channels) {
  if (channels.empty()) return;
  for (const auto& ch : channels) ch->reconnect_failure_ = channels.front()->reconnect_failure_;
}

ChannelError Channel::fail_h2(connection::H2Error e, const connection::SendRequest& failed_on) {
  auto err = classify_h2_error(std::move(e));
  if (!err.is_connection_closed()) return err;
  trigger_reconnect_from(failed_on);
  // On the connection that is still the channel's, the lost connection alone would hide why
  // calls keep failing: the reconnect's own failure is what the caller can act on.
  if (sender_.load(std::memory_order_acquire)->same_connection(failed_on)) {
    std::lock_guard lock(reconnect_failure_->mu);
    if (!reconnect_failure_->text.empty()) {
      auto& closed = std::get<ChannelError::ConnectionClosed>(err.variant());
      closed.message = {closed.message, "; reconnecting failed: ", reconnect_failure_->text};
    }
  }
  return err;
}

asio::awaitable<Channel::Call> Channel::server_streaming_framed(
    std::string path, vexa::Expected<Bytes, codec::CodecError> frame) {
  return start_call(std::move(path), std::move(frame), std::nullopt);
}

asio::awaitable<Channel::Call> Channel::server_streaming_frame(
    std::string path, Bytes frame, std::optional<config::Duration> deadline) {
  return start_call(std::move(path), std::move(frame), deadline);
}

asio::awaitable<Channel::Call> Channel::start_call(
    std::string path, vexa::Expected<Bytes, codec::CodecError> frame,
    std::optional<config::Duration> deadline) {
  if (!frame) co_return vexa::unexpected(ChannelError(ChannelError::Codec{std::move(frame).error()}));
  const auto start = Clock::now();
  // What is left of the deadline: zero once it has passed.
  auto remaining = [&]() -> config::Duration {
    const auto elapsed = std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - start);
    const config::u128 total = deadline->as_nanos();
    const auto spent = static_cast<config::u128>(elapsed.count() < 0 ? 0 : elapsed.count());
    return config::Duration::from_nanos(spent >= total ? 0 : total - spent);
  };
  auto deadline_error = [&] {
    return vexa::unexpected(ChannelError(ChannelError::DeadlineExceeded{duration_ms(*deadline)}));
  };

  if (auto why = check_method_path(path)) {
    co_return vexa::unexpected(
        ChannelError(ChannelError::InvalidPath{error::ours(path), std::move(*why)}));
  }
  const HeaderList* headers = &request_headers_;
  HeaderList with_timeout;
  if (deadline) {
    if (auto timeout = encode_grpc_timeout(*deadline)) {
      with_timeout = request_headers_;
      with_timeout.emplace_back("grpc-timeout", std::move(*timeout));
      headers = &with_timeout;
    }
  }

  in_flight_->fetch_add(1, std::memory_order_acq_rel);
  auto token = pool::InFlightClaim::adopt(in_flight_);
  const connection::SendRequest send = current_send_request();

  // Opening the stream never waits in this client: the session queues streams beyond the
  // server's concurrency limit itself, so readiness is only "the connection is alive".
  // Awaitables are named before they are awaited: GCC 12 mishandles by-value arguments of a
  // coroutine called inside a co_await expression.
  auto opening = send.send_request(to_string(scheme_), authority_,
                                   path.empty() ? std::string_view("/") : path, *headers,
                                   std::move(*frame));
  auto opened = co_await std::move(opening);
  if (!opened) co_return vexa::unexpected(fail_h2(std::move(opened).error(), send));
  connection::ResponseBody body = std::move(*opened);

  vexa::Expected<connection::ResponseHead, connection::H2Error> head =
      vexa::unexpected(connection::H2Error::eof());
  if (!deadline) {
    head = co_await body.head();
  } else {
    const config::Duration left = remaining();
    if (left.is_zero()) co_return deadline_error();
    const auto ms = std::chrono::ceil<std::chrono::milliseconds>(left.to_chrono());
    auto waiting = runtime::run_with_optional_deadline(ms, body.head());
    auto bounded = co_await std::move(waiting);
    if (!bounded) co_return deadline_error();
    head = std::move(*bounded);
  }
  if (!head) co_return vexa::unexpected(fail_h2(std::move(head).error(), send));

  if (head->status != 200) {
    co_return vexa::unexpected(ChannelError(ChannelError::UnexpectedHttpStatus{head->status}));
  }
  if (find_header(head->headers, "grpc-status")) {
    // Trailers-only: the status came in the head.
    auto st = status::Status::from_trailers(head->headers);
    if (!st) co_return vexa::unexpected(ChannelError(ChannelError::StatusParse{std::move(st).error()}));
    if (!st->ok()) co_return vexa::unexpected(ChannelError(ChannelError::Rpc{std::move(*st)}));
    co_return stream::ServerStreaming::ended();
  }

  // The reader is made in its place in the result, and moved once more, into the promise.
  std::optional<config::Duration> left;
  if (deadline) {
    left = remaining();
    if (left->is_zero()) co_return deadline_error();
  }
  Call out(std::in_place,
           left ? stream::ServerStreaming::with_deadline_and_codec(std::move(body), *left,
                                                                   max_message_size_)
                : stream::ServerStreaming::with_codec(std::move(body), max_message_size_));
  stream::ServerStreaming& reader = *out;
  reader.set_in_flight_token(std::move(token));
  if (!self_weak_.expired()) {
    reader.set_reconnect_handle(reconnect::ReconnectHandle(self_weak_, send));
  }
  if (decoder_) reader.set_decoder(decoder_);
  co_return std::move(out);
}

// ---- connect ----

asio::awaitable<vexa::Expected<connection::TcpStream, ChannelError>> open_h2c(
    std::shared_ptr<const ConnectTarget> target) {
  auto ex = runtime::Runtime::shared().executor();
  auto tcp_error = [&](std::error_code ec) {
    return vexa::unexpected(
        ChannelError(ChannelError::Tcp{error::ours(target->host), target->port, error::IoError{ec, {}}}));
  };
  // Resolved on the blocking pool: an asynchronous resolve would start a thread of the event
  // library's own, outside the fork gate.
  auto resolving = runtime::run_blocking([ex, host = target->host, port = target->port] {
    asio::ip::tcp::resolver resolver(ex);
    std::error_code ec;
    const common::LookupSection section;
    auto found = resolver.resolve(host, std::to_string(port),
                                  asio::ip::resolver_base::numeric_service, ec);
    return std::pair(std::move(found), ec);
  });
  auto resolved = co_await std::move(resolving);
  if (!resolved) co_return tcp_error(asio::error::operation_aborted);
  auto& [results, ec] = *resolved;
  if (ec) co_return tcp_error(ec);
  if (results.empty()) co_return tcp_error(asio::error::host_not_found);
  std::error_code last = asio::error::host_not_found;
  for (const auto& entry : results) {
    // The socket, and the connection over it, live on one of the connections' I/O threads.
    connection::TcpStream socket(runtime::connection_executor());
    co_await socket.async_connect(entry.endpoint(), asio::redirect_error(asio::use_awaitable, last));
    if (!last) {
      std::error_code ignored;  // a socket without no-delay still works
      socket.set_option(asio::ip::tcp::no_delay(true), ignored);
      co_return std::move(socket);
    }
  }
  co_return tcp_error(last);
}

asio::awaitable<vexa::Expected<connection::TlsStream, ChannelError>> open_tls(
    std::shared_ptr<const ConnectTarget> target) {
  auto opening = open_h2c(target);
  auto tcp = co_await std::move(opening);
  if (!tcp) co_return vexa::unexpected(std::move(tcp).error());
  if (!target->tls) {
    std::fputs("open_tls called without a TLS config \xE2\x80\x94 caller bug\n", stderr);
    std::abort();
  }
  const std::string& host = target->host;
  std::error_code not_ip;
  (void)asio::ip::make_address(host, not_ip);
  if (not_ip && !is_dns_name(host)) {
    co_return vexa::unexpected(ChannelError(ChannelError::InvalidServerName{error::ours(host)}));
  }
  // The connection's TLS state is made inside the fork gate (it takes the TLS library's global
  // locks). SNI for a DNS name (never for an address), and the name or address the certificate
  // must carry; without one the shared configuration refuses every certificate.
  std::optional<connection::TlsStream> made;
  bool named = false;
  {
    const common::ForkQuiet quiet;
    made.emplace(std::move(*tcp), *target->tls);
    named = hadrim::set_tls_server_name(made->native_handle(), host).has_value();
  }
  if (!named) co_return vexa::unexpected(ChannelError(ChannelError::InvalidServerName{error::ours(host)}));
  connection::TlsStream& tls = *made;
  auto handshaking = tls.handshake();
  const std::error_code ec = co_await std::move(handshaking);
  if (ec) {
    co_return vexa::unexpected(
        ChannelError(ChannelError::Tls{error::ours(host), tls_error(ec, tls.native_handle())}));
  }
  co_return std::move(tls);
}

namespace {
asio::awaitable<vexa::Expected<connection::Handshaken, ChannelError>> handshake_io(
    std::unique_ptr<connection::IoStream> io, connection::Liveness liveness) {
  auto handshaking = connection::handshake(std::move(io), liveness);
  auto hs = co_await std::move(handshaking);
  if (!hs) {
    co_return vexa::unexpected(ChannelError(ChannelError::H2Handshake{hs.error().to_string()}));
  }
  co_return std::move(*hs);
}

// The connect after its target is made: the transport (`open`), the HTTP/2 handshake over it,
// then the channel.
template <class Open>
asio::awaitable<Channel::Opened> connect_target(std::shared_ptr<const ConnectTarget> target,
                                                Open open) {
  auto opening = open(target);
  auto stream = co_await std::move(opening);
  if (!stream) co_return vexa::unexpected(std::move(stream).error());
  auto handshaking = handshake_over_io(std::move(*stream), target->liveness);
  auto hs = co_await std::move(handshaking);
  if (!hs) co_return vexa::unexpected(std::move(hs).error());
  co_return Channel::from_session(std::move(hs->send), std::move(hs->driver), std::move(target));
}
}  // namespace

asio::awaitable<vexa::Expected<connection::Handshaken, ChannelError>> handshake_over_io(
    connection::TcpStream io, connection::Liveness liveness) {
  return handshake_io(connection::make_io(std::move(io)), liveness);
}
asio::awaitable<vexa::Expected<connection::Handshaken, ChannelError>> handshake_over_io(
    connection::TlsStream io, connection::Liveness liveness) {
  return handshake_io(connection::make_io(std::move(io)), liveness);
}

asio::awaitable<Channel::Opened> Channel::connect_tls_with_max_message_size(
    std::string host, std::uint16_t port, std::shared_ptr<asio::ssl::context> tls,
    std::size_t max_message_size, config::Duration connect_timeout,
    connection::Liveness liveness) {
  auto target = std::make_shared<const ConnectTarget>(ConnectTarget{
      target_host(std::move(host)), Scheme::Https, std::move(tls), max_message_size, port,
      connect_timeout, liveness});
  auto connecting = connect_target(std::move(target), [](auto t) { return open_tls(std::move(t)); });
  co_return co_await std::move(connecting);
}

asio::awaitable<Channel::Opened> Channel::connect_h2c_with_max_message_size(
    std::string host, std::uint16_t port, std::size_t max_message_size,
    config::Duration connect_timeout, connection::Liveness liveness) {
  auto target = std::make_shared<const ConnectTarget>(ConnectTarget{
      target_host(std::move(host)), Scheme::Http, nullptr, max_message_size, port,
      connect_timeout, liveness});
  auto connecting = connect_target(std::move(target), [](auto t) { return open_h2c(std::move(t)); });
  co_return co_await std::move(connecting);
}

}  // namespace quotarch::grpc::channel
