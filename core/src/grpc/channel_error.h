#pragma once

// The one error of the gRPC transport: connecting a channel, reconnecting it, starting a call
// and reading its response all fail with a ChannelError. `ConnectionClosed` means the channel's
// connection is gone (whoever gets it triggers the channel's reconnect); every other HTTP/2
// failure is `H2Stream`. The historical client never shows a ChannelError itself: `to_error`
// turns it into the core Error.

#include <cstdint>
#include <string>
#include <system_error>
#include <type_traits>
#include <utility>
#include <variant>

#include "error/error.h"
#include "grpc/codec.h"
#include "grpc/status.h"

namespace quotarch::grpc::channel {

using codec::CodecError;
using status::Status;
using status::StatusParseError;

class ChannelError {
 public:
  // Every text is an error::Message: a host or path the client was given goes in through
  // `error::ours`, nghttp2's and the handshake's texts as their Messages.
  struct Tcp {
    error::Message host;
    std::uint16_t port;
    error::IoError source;  // the socket error
  };
  struct Tls {
    error::Message host;
    error::IoError source;  // the TLS handshake's error
  };
  struct InvalidServerName {
    error::Message host;
  };
  struct H2Handshake {
    error::Message message;
  };
  struct H2Stream {
    error::Message message;
  };
  struct InvalidPath {
    error::Message path;
    error::Message message;
  };
  struct Codec {
    CodecError error;
  };
  struct StatusParse {
    StatusParseError error;
  };
  struct Rpc {
    Status status;
  };
  struct EmptyResponse {};
  struct UnexpectedHttpStatus {
    std::uint16_t status;
  };
  struct DeadlineExceeded {
    std::uint64_t duration_ms;
  };
  struct ConnectionClosed {
    error::Message message;
  };

  // Thirteen alternatives, in this order.
  using Variant = std::variant<Tcp, Tls, InvalidServerName, H2Handshake, H2Stream, InvalidPath,
                               Codec, StatusParse, Rpc, EmptyResponse, UnexpectedHttpStatus,
                               DeadlineExceeded, ConnectionClosed>;

  template <class Alt>
  requires std::is_constructible_v<Variant, Alt&&> ChannelError(Alt&& alt)  // NOLINT: implicit
      : v_(std::forward<Alt>(alt)) {}

  const Variant& variant() const noexcept { return v_; }
  Variant& variant() noexcept { return v_; }
  std::size_t index() const noexcept { return v_.index(); }
  template <class Alt>
  bool is() const noexcept {
    return std::holds_alternative<Alt>(v_);
  }
  template <class Alt>
  const Alt* get_if() const noexcept {
    return std::get_if<Alt>(&v_);
  }
  bool is_connection_closed() const noexcept { return is<ConnectionClosed>(); }

  // The display text, e.g. "expected HTTP 200, got 503".
  error::Message to_string() const;
  // The debug form, e.g. DeadlineExceeded { duration_ms: 5000 }.
  std::string debug_string() const;

 private:
  Variant v_;
};

// An HTTP/2 failure as the connection code meets it, described by nghttp2's states and codes:
//  - Io: reading or writing the socket failed (`io` holds the error) or the peer closed it
//    (`io` empty).
//  - GoAway: a GOAWAY was received from the peer (`remote`) or sent by us, with its HTTP/2 error
//    code and last stream id; a stream that will not be processed fails with it.
//  - StreamReset: the stream was closed by RST_STREAM, received from the peer (`remote`) or sent
//    by nghttp2 after a protocol error on that one stream; on_stream_close's error code.
//  - Library: an nghttp2 call (a submit, nghttp2_session_send / _mem_recv, resuming data)
//    returned a negative nghttp2_error.
//  - HeaderListTooLarge: one header block of the response (its head or its trailers) went past
//    the bound the client announced (kMaxResponseHeaderList); the stream was reset.
// `connection_down` says that the connection had already ended or was going away when the
// failure was seen (socket error or EOF, GOAWAY sent or received, session terminated). Set it
// on every failure that follows such an event, e.g. the REFUSED_STREAM close nghttp2 gives the
// streams above a GOAWAY's last stream id, or a submit on a stream the dropped connection closed.
// The most a response's header block (its head, or its trailers) may take, counted as HPACK
// counts a header list (name + value + 32 per field); announced in the client's SETTINGS as
// SETTINGS_MAX_HEADER_LIST_SIZE. A gRPC head is a few hundred bytes.
inline constexpr std::size_t kMaxResponseHeaderList = 64 * 1024;

struct H2Error {
  enum class Source : std::uint8_t { Io, GoAway, StreamReset, Library, HeaderListTooLarge };

  Source source = Source::Library;
  std::error_code io;              // Io
  std::uint32_t h2_code = 0;       // GoAway, StreamReset: NGHTTP2_NO_ERROR, NGHTTP2_CANCEL, ...
  std::int32_t last_stream_id = 0; // GoAway
  bool remote = true;              // GoAway, StreamReset: the frame came from the peer
  int lib_error = 0;               // Library: NGHTTP2_ERR_STREAM_CLOSED, ...
  bool connection_down = false;

  static H2Error io_error(std::error_code ec) { return {Source::Io, ec, 0, 0, true, 0, true}; }
  static H2Error eof() { return io_error({}); }
  static H2Error goaway(bool remote, std::uint32_t h2_code, std::int32_t last_stream_id) {
    return {Source::GoAway, {}, h2_code, last_stream_id, remote, 0, true};
  }
  static H2Error stream_reset(bool remote, std::uint32_t h2_code, bool connection_down = false) {
    return {Source::StreamReset, {}, h2_code, 0, remote, 0, connection_down};
  }
  static H2Error library(int lib_error, bool connection_down) {
    return {Source::Library, {}, 0, 0, true, lib_error, connection_down};
  }
  static H2Error header_list_too_large() {
    return {Source::HeaderListTooLarge, {}, 0, 0, true, 0, false};
  }

  // "connection closed by peer", "GOAWAY received: ENHANCE_YOUR_CALM (last stream id 5)",
  // "stream reset by peer: REFUSED_STREAM", nghttp2's text of the library error, or "response
  // header list larger than 65536 bytes".
  error::Message to_string() const;
};

// ConnectionClosed when the connection is gone or going away: a socket error or EOF, a GOAWAY
// sent or received, anything seen after that (connection_down), a fatal nghttp2 error, a
// session that is closing, or stream ids used up (the connection cannot open another stream).
// H2Stream otherwise: a RST_STREAM either way, a protocol error on one stream, a refused use of
// a stream on a live connection. The text is the failure's display text.
ChannelError classify_h2_error(H2Error&& e);
ChannelError classify_h2_error_ref(const H2Error& e);

// Rpc becomes Grpc with the status's code and message, DeadlineExceeded becomes Timeout with
// the same milliseconds, anything else Transport of the matching kind with the display text.
Error to_error(ChannelError e);

}  // namespace quotarch::grpc::channel
