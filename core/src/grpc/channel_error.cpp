/*
 * Turns the ways a gRPC channel can fail into the one error type callers handle, and that error
 * into display text, debug text or the core Error. An HTTP/2 failure enters through the classify
 * functions, which decide whether the whole connection is lost or just one stream and keep the
 * failure's display text. Other failures are built directly as alternatives of the variant. Both
 * text forms visit that variant, and to_error reads its index to choose a transport kind, so the
 * order of the alternatives matters here. Nothing is shared between calls: each function works on
 * its argument alone.
 */
#include "grpc/channel_error.h"

#include <nghttp2/nghttp2.h>

#include <iterator>

#include "error/text.h"

namespace quotarch::grpc::channel {
namespace {

using error::append_tuple;
using error::cat;
using error::DebugStruct;
using error::quoted;
using error::TransportErrorKind;

// Decides between ConnectionClosed and H2Stream. The connection_down flag outranks the source: a
// stream reset with REFUSED_STREAM is a stream failure on a live connection, but counts as a lost
// connection when the flag is set. Calling a dead connection a stream failure would keep the
// caller from triggering a reconnect.
bool connection_gone(const H2Error& e) noexcept {
  if (e.connection_down) return true;
  switch (e.source) {
    case H2Error::Source::Io:
    case H2Error::Source::GoAway:
      return true;
    case H2Error::Source::StreamReset:
    case H2Error::Source::HeaderListTooLarge:
      return false;
    case H2Error::Source::Library:
      // The two named codes are not fatal by nghttp2's own test, yet neither lets the session open
      // another stream, so they are listed beside it. A fatal code such as NGHTTP2_ERR_NOMEM is
      // caught by nghttp2_is_fatal.
      return e.lib_error == NGHTTP2_ERR_SESSION_CLOSING ||
             e.lib_error == NGHTTP2_ERR_STREAM_ID_NOT_AVAILABLE || nghttp2_is_fatal(e.lib_error);
  }
  // Reached only by a value outside the enumeration. The switch has no default, so a compiler can
  // warn when a new source is not handled.
  return false;
}

}  // namespace

error::Message H2Error::to_string() const {
  using error::ours;
  // Each case reads just the fields that belong to its source. The others hold filler, e.g.
  // last_stream_id is 0 in a stream reset and means nothing there.
  switch (source) {
    case Source::Io:
      // An error_code with value zero tests false; that is how eof() marks an orderly close by the
      // peer, which has no system error to print.
      if (!io) return "connection closed by peer";
      return {"connection error: ", ours(error::to_string(error::IoError{io, {}}))};
    case Source::GoAway:
      if (remote) {
        return {"GOAWAY received: ", ours(nghttp2_http2_strerror(h2_code)), " (last stream id ",
                last_stream_id, ")"};
      }
      return {"GOAWAY sent: ", ours(nghttp2_http2_strerror(h2_code)), " (last stream id ",
              last_stream_id, ")"};
    case Source::StreamReset:
      if (remote) return {"stream reset by peer: ", ours(nghttp2_http2_strerror(h2_code))};
      return {"stream reset: ", ours(nghttp2_http2_strerror(h2_code))};
    case Source::Library:
      return ours(nghttp2_strerror(lib_error));
    case Source::HeaderListTooLarge:
      return {"response header list larger than ", kMaxResponseHeaderList, " bytes"};
  }
  return {};
}

ChannelError classify_h2_error_ref(const H2Error& e) {
  if (connection_gone(e)) return ChannelError::ConnectionClosed{e.to_string()};
  return ChannelError::H2Stream{e.to_string()};
}

// The argument is only read, so both forms give the same result and the caller's object keeps its
// contents.
ChannelError classify_h2_error(H2Error&& e) {
  return classify_h2_error_ref(e);
}

error::Message ChannelError::to_string() const {
  using error::Message;
  // One overload per alternative and no catch-all: adding an alternative to the variant stops the
  // build here until it has a text.
  struct Visitor {
    Message operator()(const Tcp& e) const {
      return {"tcp connect to ", e.host, ":", e.port, ": ", error::ours(error::to_string(e.source))};
    }
    Message operator()(const Tls& e) const {
      return {"tls handshake to ", e.host, ": ", error::ours(error::to_string(e.source))};
    }
    Message operator()(const InvalidServerName& e) const {
      return {"invalid server name ", e.host.quoted(), " for TLS"};
    }
    Message operator()(const H2Handshake& e) const { return {"h2 handshake: ", e.message}; }
    Message operator()(const H2Stream& e) const { return {"h2 stream: ", e.message}; }
    Message operator()(const InvalidPath& e) const {
      return {"invalid method path ", e.path.quoted(), ": ", e.message};
    }
    Message operator()(const Codec& e) const { return {"codec: ", e.error.to_string()}; }
    Message operator()(const StatusParse& e) const { return {"status parse: ", e.error.to_string()}; }
    Message operator()(const Rpc& e) const { return {"rpc failed: ", e.status.to_string()}; }
    Message operator()(const EmptyResponse&) const { return "server returned no response body"; }
    Message operator()(const UnexpectedHttpStatus& e) const {
      return {"expected HTTP 200, got ", e.status};
    }
    Message operator()(const DeadlineExceeded& e) const {
      return {"rpc deadline ", e.duration_ms, "ms elapsed"};
    }
    Message operator()(const ConnectionClosed& e) const {
      return {"h2 connection closed: ", e.message};
    }
  };
  return std::visit(Visitor{}, v_);
}

std::string ChannelError::debug_string() const {
  struct Visitor {
    // Refers to the string declared below, which must outlive the visit; the overloads append to
    // it and return nothing.
    std::string& out;
    void operator()(const Tcp& e) const {
      DebugStruct(out, "Tcp")
          .text("host", e.host)
          .num("port", e.port)
          .raw("source", error::debug_string(e.source))
          .finish();
    }
    void operator()(const Tls& e) const {
      DebugStruct(out, "Tls")
          .text("host", e.host)
          .raw("source", error::debug_string(e.source))
          .finish();
    }
    void operator()(const InvalidServerName& e) const {
      DebugStruct(out, "InvalidServerName").text("host", e.host).finish();
    }
    void operator()(const H2Handshake& e) const {
      append_tuple(out, "H2Handshake", quoted(e.message));
    }
    void operator()(const H2Stream& e) const { append_tuple(out, "H2Stream", quoted(e.message)); }
    void operator()(const InvalidPath& e) const {
      DebugStruct(out, "InvalidPath").text("path", e.path).text("message", e.message).finish();
    }
    void operator()(const Codec& e) const { append_tuple(out, "Codec", e.error.debug_string()); }
    void operator()(const StatusParse& e) const {
      append_tuple(out, "StatusParse", e.error.debug_string());
    }
    void operator()(const Rpc& e) const {
      DebugStruct(out, "Rpc").raw("status", e.status.debug_string()).finish();
    }
    void operator()(const EmptyResponse&) const { out.append("EmptyResponse"); }
    void operator()(const UnexpectedHttpStatus& e) const {
      // append_tuple takes finished text, so the number is formatted into its own string first,
      // e.g. 503 gives UnexpectedHttpStatus(503).
      std::string status;
      error::append_int(status, e.status);
      append_tuple(out, "UnexpectedHttpStatus", status);
    }
    void operator()(const DeadlineExceeded& e) const {
      DebugStruct(out, "DeadlineExceeded").num("duration_ms", e.duration_ms).finish();
    }
    void operator()(const ConnectionClosed& e) const {
      append_tuple(out, "ConnectionClosed", quoted(e.message));
    }
  };
  std::string out;
  std::visit(Visitor{out}, v_);
  return out;
}

// Takes the error by value so that the status of an Rpc failure can be moved out. The special
// cases come first and return; what is left goes through the kind table.
Error to_error(ChannelError e) {
  using C = ChannelError;
  if (auto* rpc = std::get_if<C::Rpc>(&e.variant()))
    return status::to_error(std::move(rpc->status));
  if (const auto* d = e.get_if<C::DeadlineExceeded>()) return Error::timeout(d->duration_ms);
  // A socket or TLS failure whose own code says memory ran out is said as that.
  if (const auto* t = e.get_if<C::Tls>(); t && error::says_out_of_memory(t->source.code)) {
    // Checked before the table, which would otherwise report the same failure as an ordinary Tls
    // or Tcp transport error.
    return Error::out_of_memory();
  }
  if (const auto* t = e.get_if<C::Tcp>(); t && error::says_out_of_memory(t->source.code)) {
    return Error::out_of_memory();
  }
  // The transport kind of each variant, in variant order (Rpc and DeadlineExceeded are above).
  using K = TransportErrorKind;
  // Indexed by the variant's index, so an entry must sit at the position of its alternative:
  // InvalidPath is index 5 and takes the sixth entry. StatusParse shares the Codec kind, but its
  // text still begins with "status parse: ".
  static constexpr K kKinds[] = {
      K::Tcp,
      K::Tls,
      K::InvalidServerName,
      K::H2Handshake,
      K::H2Stream,
      K::InvalidPath,
      K::Codec,
      K::Codec,  // StatusParse
      K::Codec,  // Rpc: not used
      K::EmptyResponse,
      K::UnexpectedHttpStatus,
      K::Codec,  // DeadlineExceeded: not used
      K::ConnectionClosed,
  };
  // Catches a missing or extra entry, but not two entries in the wrong order.
  static_assert(std::size(kKinds) == std::variant_size_v<C::Variant>);
  return Error::transport(kKinds[e.index()], e.to_string());
}

}  // namespace quotarch::grpc::channel
