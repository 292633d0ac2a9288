#pragma once

// A channel: one HTTP/2 connection to the historical server (TCP, optionally TLS), shared by
// every call the channel pool sends over it, each call on its own stream. It keeps the request
// header values built once, the send handle of its current session (swapped atomically by a
// reconnect, read without locks by every call), its in-flight count and where it connects to.
//
//   auto ch = co_await Channel::connect_tls_with_max_message_size(host, port, tls, 4 << 20);
//   auto reader = co_await (*ch)->server_streaming(path, request);
//
// Neither connect operation has a timeout of its own: the caller bounds each one as a whole.
// Nothing here retries or logs a failed call; only the connection driver logs its error end.

#include <asio/awaitable.hpp>
#include <asio/ssl/context.hpp>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "config/duration.h"
#include "grpc/bytes.h"
#include "grpc/channel_error.h"
#include "grpc/codec.h"
#include "grpc/connection.h"
#include "grpc/decoder_pool.h"
#include "grpc/headers.h"
#include "grpc/pool.h"
#include "grpc/stream.h"
#include "runtime/task.h"
#include "vexa/error/expected.h"

namespace quotarch::grpc::channel {

enum class Scheme : std::uint8_t { Http, Https };
// "http" or "https".
std::string_view to_string(Scheme scheme) noexcept;

// Where a channel connects to; made once by the connect and shared, unchanged, by every
// reconnect of the channel.
struct ConnectTarget {
  // As the caller gave it (an IPv6 literal without brackets): TCP connect, TLS server name,
  // authority (where an IPv6 literal is put in brackets).
  std::string host;
  Scheme scheme = Scheme::Http;
  std::shared_ptr<asio::ssl::context> tls;  // present for a TLS channel (shared, not copied)
  std::size_t max_message_size = 0;         // the largest response message accepted, in bytes
  std::uint16_t port = 0;
  config::Duration connect_timeout{};  // the bound the caller puts on one opening; zero: none
  connection::Liveness liveness{};     // how each connection finds a silent peer
};

// The user agent every request carries.
inline constexpr std::string_view kUserAgent = "quotarch-grpc/11.0.1";
inline constexpr std::string_view kContentType = "application/grpc+proto";
inline constexpr std::string_view kTe = "trailers";

class Channel {
 public:
  using Opened = vexa::Expected<std::unique_ptr<Channel>, ChannelError>;
  using Call = vexa::Expected<stream::ServerStreaming, ChannelError>;

  // Builds a channel around a handshaken session. Fails with InvalidPath when "host:port" is
  // not a URI authority; the session is then closed.
  static Opened from_session(connection::SendRequest send, runtime::JoinHandle<void> driver,
                             std::shared_ptr<const ConnectTarget> target);

  // Opens a TLS channel: TCP (every resolved address in order), TLS with `tls` (chain and host
  // name verified), then HTTP/2. Runs on the shared runtime; no timeout of its own.
  static asio::awaitable<Opened> connect_tls_with_max_message_size(
      std::string host, std::uint16_t port, std::shared_ptr<asio::ssl::context> tls,
      std::size_t max_message_size, config::Duration connect_timeout = {},
      connection::Liveness liveness = {});
  // Opens a cleartext channel: TCP, then HTTP/2 with prior knowledge (no HTTP/1.1 upgrade).
  static asio::awaitable<Opened> connect_h2c_with_max_message_size(
      std::string host, std::uint16_t port, std::size_t max_message_size,
      config::Duration connect_timeout = {}, connection::Liveness liveness = {});

  Channel(const Channel&) = delete;
  Channel& operator=(const Channel&) = delete;
  // Aborts the connection driver and any reconnect task.
  ~Channel();

  // A copy of the current send handle; lock-free, never fails.
  connection::SendRequest current_send_request() const;
  // The strand of the current connection (SendRequest::executor).
  asio::any_io_executor executor() const { return current_send_request().executor(); }
  // Replaces the session: later calls use `send`; the old driver is aborted. Thread-safe.
  void install_session(connection::SendRequest send, runtime::JoinHandle<void> driver);

  // Starts a server-streaming call of `path` with an already framed request body and returns
  // its reader once the response head is in. `deadline` (optional) bounds the call up to the
  // head and the reader after it, and is sent as "grpc-timeout" when not zero. The channel must
  // outlive the returned awaitable. Holds one in-flight unit from the start; on success the
  // reader keeps it, on any error it is released before the error is returned.
  asio::awaitable<Call> server_streaming_frame(std::string path, Bytes frame,
                                               std::optional<config::Duration> deadline = {});

  // server_streaming_frame without a deadline, of a request as its framing came out: a framing
  // failure is Codec and touches nothing.
  asio::awaitable<Call> server_streaming_framed(std::string path,
                                                vexa::Expected<Bytes, codec::CodecError> frame);

  // Frames `request` (at once) and runs server_streaming_framed.
  template <class Req>
  asio::awaitable<Call> server_streaming(std::string path, const Req& request) {
    return server_streaming_framed(std::move(path), codec::Codec<Req>::encode(request));
  }

  // Starts the background reconnect unless one runs or the channel is not shared; never blocks.
  void trigger_reconnect();
  // As trigger_reconnect, for a failure seen on the connection of `failed_on`: only while that is
  // still the channel's connection. One that a reconnect has already replaced (and whose streams
  // the replacement ended) says nothing about the connection now in use.
  void trigger_reconnect_from(const connection::SendRequest& failed_on);

  // Moves the channel into its shared handle and records the weak self-reference that
  // reconnects and readers use.
  static std::shared_ptr<Channel> into_shared(std::unique_ptr<Channel> channel);
  const pool::InFlightCounter& in_flight_counter() const noexcept { return in_flight_; }
  std::size_t in_flight() const noexcept { return in_flight_->load(std::memory_order_acquire); }
  // Set once by the pool before the channel is shared; cloned into every reader.
  void set_decoder(std::shared_ptr<const decoder_pool::DecoderHandle> decoder) {
    decoder_ = std::move(decoder);
  }
  const std::shared_ptr<const decoder_pool::DecoderHandle>& decoder() const noexcept {
    return decoder_;
  }

  const std::string& authority() const noexcept { return authority_; }
  Scheme scheme() const noexcept { return scheme_; }
  std::size_t max_message_size() const noexcept { return max_message_size_; }
  const std::shared_ptr<const ConnectTarget>& target() const noexcept { return target_; }
  // The headers of every request, in order: content-type, te, user-agent.
  const HeaderList& request_headers() const noexcept { return request_headers_; }

  // For the reconnect: the guard that allows one reconnect task at a time, the weak
  // self-reference (empty until into_shared), and the slot of the last reconnect task.
  std::atomic<bool>& reconnecting() noexcept { return reconnecting_; }
  const std::weak_ptr<Channel>& self_weak() const noexcept { return self_weak_; }
  // Puts a new reconnect task in the slot; on a retired channel the task is aborted instead.
  void store_reconnect_task(runtime::JoinHandle<void> task);
  // Ends the reconnect under way, if any, at its next suspension point (its flag clears as it
  // unwinds); a later trigger starts a new one. Never blocks.
  void stop_reconnect();
  // As stop_reconnect, and no reconnect starts from now on; returns once the reconnect task
  // has ended. For the owner that lets go of the channel: the reconnect task holds the channel,
  // and would otherwise keep it and its connection attempts alive until its whole budget is
  // spent. Not on the reconnect task itself.
  void retire();
  bool retired() const noexcept { return retired_.load(std::memory_order_acquire); }
  // The display text of the reconnect's last failed attempt, kept until a session is installed:
  // a call that meets the lost connection meanwhile says why it is not back (e.g. the server
  // refuses connections).
  void record_reconnect_failure(error::Message text);
  // Makes the channels keep one such text between them (they reach one server, so a refused
  // reconnect of one says why the others' calls fail too). Before the channels are shared.
  static void share_reconnect_failures(const std::vector<std::unique_ptr<Channel>>& channels);

 private:
  Channel(connection::SendRequest send, runtime::JoinHandle<void> driver,
          std::shared_ptr<const ConnectTarget> target, std::string authority);

  ChannelError fail_h2(connection::H2Error e, const connection::SendRequest& failed_on);
  // The call behind server_streaming_frame and server_streaming_framed (one coroutine for
  // both): a framing failure is Codec and touches nothing.
  asio::awaitable<Call> start_call(std::string path, vexa::Expected<Bytes, codec::CodecError> frame,
                                   std::optional<config::Duration> deadline);

  std::shared_ptr<const decoder_pool::DecoderHandle> decoder_;
  HeaderList request_headers_;  // content-type, te, user-agent
  Scheme scheme_;
  std::atomic<std::shared_ptr<const connection::SendRequest>> sender_;
  std::string authority_;
  pool::InFlightCounter in_flight_;
  std::shared_ptr<const ConnectTarget> target_;
  std::atomic<bool> reconnecting_{false};
  std::size_t max_message_size_;
  std::mutex driver_mu_;
  std::optional<runtime::JoinHandle<void>> driver_;
  std::mutex reconnect_mu_;
  std::optional<runtime::JoinHandle<void>> reconnect_task_;
  std::atomic<bool> retired_{false};  // written under reconnect_mu_
  struct ReconnectFailure {
    std::mutex mu;
    error::Message text;  // empty: none since a session was last installed
  };
  std::shared_ptr<ReconnectFailure> reconnect_failure_ = std::make_shared<ReconnectFailure>();
  std::weak_ptr<Channel> self_weak_;
};

// The checks of a method path as a URI path (and query): nullopt when it is one, else why not.
std::optional<error::Message> check_method_path(std::string_view path);
// The checks of "host:port" as a URI authority: nullopt when it is one, else why not.
std::optional<error::Message> check_authority(std::string_view authority);

// Opens the TCP connection of `target`: every resolved address in order, TCP_NODELAY on.
asio::awaitable<vexa::Expected<connection::TcpStream, ChannelError>> open_h2c(
    std::shared_ptr<const ConnectTarget> target);
// Opens TCP, then TLS with the target's configuration. The server name comes from the host (a
// DNS name or an IP literal; anything else is InvalidServerName before any TLS byte); the
// certificate chain and the host name are both verified.
asio::awaitable<vexa::Expected<connection::TlsStream, ChannelError>> open_tls(
    std::shared_ptr<const ConnectTarget> target);
// Runs the HTTP/2 client handshake over an open transport and starts its connection driver.
asio::awaitable<vexa::Expected<connection::Handshaken, ChannelError>> handshake_over_io(
    connection::TcpStream io, connection::Liveness liveness = {});
asio::awaitable<vexa::Expected<connection::Handshaken, ChannelError>> handshake_over_io(
    connection::TlsStream io, connection::Liveness liveness = {});

}  // namespace quotarch::grpc::channel
